/*
 * Creates a directory with owner-only access, or accepts an existing one if it belongs to the
 * effective user and neither group nor others may write to it. Only the last path component is
 * created, so the parent must exist.
 */
#include "inputs/sources/private_dir.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere {

bool ensure_private_dir(const std::string& path, std::string& err) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the owner needs all three.
    ::chmod(path.c_str(), 0700);
  } else if (errno != EEXIST) {
    err = "failed to create remote cache dir: " + path;
    return false;
  }
  const uid_t me = ::geteuid();
  struct stat st {};
  // lstat describes a link itself, so its owner is checked before stat replaces st with the
  // target's data for the remaining checks.
  if (::lstat(path.c_str(), &st) != 0) {
    err = "failed to create remote cache dir: " + path;
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != me) {
      err = "refusing remote cache dir owned by another user: " + path;
      return false;
    }
    if (::stat(path.c_str(), &st) != 0) {
      err = "remote cache dir is not a directory: " + path;
      return false;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    err = "remote cache dir is not a directory: " + path;
    return false;
  }
  if (st.st_uid != me) {
    err = "refusing remote cache dir owned by another user: " + path;
    return false;
  }
  // Read and search bits are tolerated: 0755 passes, 0775 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    err = "refusing remote cache dir writable by other users: " + path;
    return false;
  }
  return true;
}

}  // namespace quillmere
