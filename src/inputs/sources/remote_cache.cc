/*
 * Downloads remote inputs into a cache directory and returns the path of the local file.
 * cache_remote_input derives a fixed name from the URL and returns at once if that name exists.
 * Otherwise it streams the body through a TempDownload, which must be opened, written, finished
 * and committed in that order. Until the commit succeeds, its destructor removes the partial file
 * on every return.
 */
#include "inputs/sources/remote_cache.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/os_error.h"
#include "common/strings.h"
#include "inputs/sources/input_url.h"
#include "inputs/sources/remote_fetch.h"

namespace quillmere {
namespace fs = std::filesystem;
namespace {

// First match wins, so compound endings come before ".gz" and ".xz".
constexpr std::string_view kRemoteExtensions[] = {
    ".jsonl.gz", ".json.gz", ".jsonl.xz", ".json.xz", ".jsonl",
    ".json",     ".ndjson",  ".parquet",  ".gz",       ".xz",
};

// For example, ".../Data.JSON.GZ?x=1" gives ".json.gz", "notes.TXT" keeps its own ".TXT", and a
// URL ending in "/" gives ".bin".
std::string cache_extension(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  const size_t slash = url.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name.empty()) return ".bin";
  std::string lower(name);
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& ext : kRemoteExtensions) {
    if (ends_with(lower, ext)) return std::string(ext);
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return ".bin";
  return std::string(name.substr(dot));
}

// Removes the temporary download unless it was renamed into place.
class TempDownload {
 public:
  explicit TempDownload(std::string path) : path_(std::move(path)) {}
  TempDownload(const TempDownload&) = delete;
  TempDownload& operator=(const TempDownload&) = delete;
  ~TempDownload() {
    close();
    if (!committed_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  // Exclusive create: never reuses a file another writer still holds.
  bool open() {
    file_ = std::fopen(path_.c_str(), "wbx");
    return file_ != nullptr;
  }
  bool write(const char* data, size_t size) {
    return std::fwrite(data, 1, size, file_) == size;
  }
  // Flushes to stable storage and closes: a rename must not publish a file
  // whose bytes a crash could still lose.
  bool finish() {
    bool ok = std::fflush(file_) == 0 && ::fsync(fileno(file_)) == 0;
    // fclose stands before `&& ok` so that the file is closed even when the flush or sync failed.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    return ok;
  }
  bool commit(const std::string& final_path) {
    std::error_code ec;
    fs::rename(path_, final_path, ec);
    committed_ = !ec;
    return committed_;
  }

 private:
  void close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  std::string path_;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
};

// The process id separates processes and the counter separates calls within one, as in
// "x.gz.part-4711-0". Staying beside the final file keeps the rename within one directory.
std::string temp_name_for(const std::string& cache_path) {
  static std::atomic<uint64_t> counter{0};
  return cache_path + ".part-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

// Cache file names depend on this value, so changing a constant or the xor-then-multiply order
// would orphan every cached file. The product wraps modulo 2^64, and bytes are read unsigned so
// that 0x80 and above hash alike everywhere.
uint64_t stable_string_hash(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string remote_cache_file_name(const std::string& url) {
  char hex[17];
  // Sixteen digits at most, without leading zeros or a terminator; res.ptr marks the end.
  const auto res = std::to_chars(hex, hex + sizeof(hex), stable_string_hash(normalize_input_id(url)), 16);
  return "remote_" + std::string(hex, res.ptr) + cache_extension(url);
}

bool cache_remote_input(const std::string& url, const std::string& cache_dir,
                        std::string& cache_path, std::string& err) {
  return cache_remote_input(url, cache_dir, 0, cache_path, err);
}

bool cache_remote_input(const std::string& url, const std::string& cache_dir,
                        uint64_t max_download_bytes, std::string& cache_path, std::string& err) {
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) {
    err = "failed to create remote cache dir: " + cache_dir + os_reason(ec);
    return false;
  }
  cache_path = (fs::path(cache_dir) / remote_cache_file_name(url)).string();
  // A hit returns before any request, so the download limit does not apply to a file already
  // cached.
  if (fs::exists(cache_path, ec)) return true;

  TempDownload download(temp_name_for(cache_path));
  // Cleared so that a value left by an earlier call is not reported as the reason.
  errno = 0;
  if (!download.open()) {
    err = "failed to create remote cache file: " + cache_path + os_reason(errno);
    return false;
  }
  const bool fetched = http_get_stream(
      url, max_download_bytes,
      [&](const char* data, size_t size) {
        errno = 0;
        if (download.write(data, size)) return true;
        // http_get_stream keeps this message when the sink returns false.
        err = "failed to write remote cache file: " + cache_path + os_reason(errno);
        return false;
      },
      err);
  if (!fetched) return false;
  errno = 0;
  // A failed finish skips the commit, so an incompletely written file never gets the final name.
  if (!download.finish() || !download.commit(cache_path)) {
    err = "failed to write remote cache file: " + cache_path + os_reason(errno);
    return false;
  }
  return true;
}

}  // namespace quillmere
