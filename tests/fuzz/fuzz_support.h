// Helpers shared by the fuzz targets.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quillmere::fuzz {

// Stops the run with a crash report: a broken contract is a finding.
#define QM_FUZZ_CHECK(cond)                                                    \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

// One scratch file per process, for readers that only take a path. The name
// ends in `suffix` because the readers choose the format from the name. Each
// `write` replaces the content; the file is removed when the process exits
// normally (a crashing input is kept by libFuzzer as an artifact anyway).
//
// The file lives in $TMPDIR when set, else in /dev/shm: rewriting a file in
// place on a disk file system costs milliseconds (ext4 flushes a truncated
// file on close), which would cut a target to a few hundred runs a second.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& suffix) {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    std::string pattern = dir + "/qm_fuzz_XXXXXX" + suffix;
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
      std::perror("mkstemps");
      std::abort();
    }
    ::close(fd);
    path_ = pattern;
  }
  ~ScratchFile() { ::unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& write(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    QM_FUZZ_CHECK(f != nullptr);
    QM_FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
    QM_FUZZ_CHECK(std::fclose(f) == 0);
    return path_;
  }

 private:
  std::string path_;
};

// One scratch directory per process (in $TMPDIR, else /dev/shm, as for
// ScratchFile) for writers that make several files; `fresh` empties it.
class ScratchDir {
 public:
  ScratchDir() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    std::string pattern = dir + "/qm_fuzz_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& fresh() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
    return path_;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmere::fuzz
