#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/os_error.h"

namespace quillmere {
namespace fs = std::filesystem;
namespace {

std::string temp_path_for(const std::string& target) {
  static std::atomic<unsigned long long> counter{0};
  return target + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The rename is durable only once the directory entry is; a failure here
// does not undo a replacement that already happened, so it is not reported.
void sync_directory_of(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Targets that are not regular files (a device such as /dev/full or
// /dev/stdout, a pipe) are written through, as an ordinary open would: a
// rename would put a regular file in the place of the device.
FileReplace write_through(const std::string& path,
                          const std::function<bool(const FileSink&)>& produce) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return FileReplace::open_failed;
  errno = 0;
  bool ok = produce([fd](std::string_view bytes) { return write_all(fd, bytes); });
  int saved = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  errno = saved;
  return ok ? FileReplace::ok : FileReplace::write_failed;
}

}  // namespace

FileReplace replace_file_with(const std::string& path,
                              const std::function<bool(const FileSink&)>& produce) {
  std::string target = path;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    const fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved.string();
  }
  struct stat old_stat {};
  const bool exists = ::stat(target.c_str(), &old_stat) == 0;
  if (exists && !S_ISREG(old_stat.st_mode)) return write_through(target, produce);

  const std::string temp = temp_path_for(target);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return FileReplace::open_failed;
  if (exists) ::fchmod(fd, old_stat.st_mode & 07777);
  // The reason kept is that of the first step that failed.
  errno = 0;
  bool ok = produce([fd](std::string_view bytes) { return write_all(fd, bytes); });
  int saved = ok ? 0 : errno;
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    saved = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = saved;  // the reason the file failed, not the clean-up's
    return FileReplace::write_failed;
  }
  sync_directory_of(target);
  return FileReplace::ok;
}

FileReplace replace_file(const std::string& path, std::string_view content) {
  return replace_file_with(path, [content](const FileSink& sink) { return sink(content); });
}

bool replace_output_file(const std::string& path, std::string_view content,
                         std::string_view what, std::string& err) {
  const FileReplace result = replace_file(path, content);
  const int reason = errno;
  switch (result) {
    case FileReplace::ok:
      return true;
    case FileReplace::open_failed:
      err = "failed to write " + std::string(what) + ": " + path + os_reason(reason);
      return false;
    case FileReplace::write_failed:
      break;
  }
  err = "failed to flush " + std::string(what) + ": " + path + os_reason(reason);
  return false;
}

}  // namespace quillmere
