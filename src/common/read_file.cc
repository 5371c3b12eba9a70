/*
 * Reads a file into a string in steps of up to 64 KiB through a POSIX descriptor; once it is open,
 * each status leaves by the same path, which closes it.
 */
#include "common/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere {

ReadFileStatus read_whole_file(const std::string& path, uint64_t max_bytes, std::string& out) {
  out.clear();
  const uint64_t limit = max_bytes == 0 ? UINT64_MAX : max_bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadFileStatus::failed;
  ReadFileStatus status = ReadFileStatus::ok;
  struct stat st{};
  // The size serves only for an early refusal and to reserve memory. Pipes and files reporting
  // size 0 skip this and are bounded by the loop.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > limit) {
      status = ReadFileStatus::too_large;
    } else {
      out.reserve(static_cast<size_t>(st.st_size));
    }
  }
  char buf[1 << 16];
  while (status == ReadFileStatus::ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // The size can grow after fstat, and only regular files have one.
      if (static_cast<uint64_t>(n) > limit - out.size()) {
        status = ReadFileStatus::too_large;
      } else {
        out.append(buf, static_cast<size_t>(n));
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      status = ReadFileStatus::failed;
    }
  }
  const int saved = errno;  // close must not hide why the read failed
  ::close(fd);
  errno = saved;
  return status;
}

}  // namespace quillmere

namespace quillmere::tokenize {

std::string read_file_all(const std::string& path) {
  std::string content;
  // A read that fails midway leaves the bytes read so far, which must not pass for the file.
  if (read_whole_file(path, 0, content) != ReadFileStatus::ok) content.clear();
  return content;
}

}  // namespace quillmere::tokenize
