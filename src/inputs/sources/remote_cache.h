// Keeping remote inputs as files in a cache directory.
//
// The cache has no index and no expiry: a file present under its name stands
// for its URL in every later run that uses the same directory. Files appear
// under their final name only once complete: the body is streamed into a
// temporary file beside it, which is renamed when the transfer has ended, so
// neither a failed nor an interrupted download can pose as a cached input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere {

// A 64-bit FNV-1a hash: stable across runs, builds and platforms.
uint64_t stable_string_hash(std::string_view text);

// "remote_" + the hash of normalize_input_id(url) in lower-case hexadecimal
// + the extension chosen from the last path segment (query and fragment
// ignored): a known corpus ending in lower case, else the segment's own last
// ".ext", else ".bin".
std::string remote_cache_file_name(const std::string& url);

// The local cache file for `url` in `cache_dir` (created with its parents),
// downloading it unless something already exists under that name. True when
// the cache file exists afterwards. Messages: those of the fetch, and
// "failed to create remote cache dir: " + dir, "failed to create remote cache
// file: " + path, "failed to write remote cache file: " + path.
bool cache_remote_input(const std::string& url, const std::string& cache_dir,
                        std::string& cache_path, std::string& err);

// Same, downloading at most `max_download_bytes` (0 = no limit) and only a
// body with Content-Length (the limits of http_get_stream); a refused or cut
// download leaves nothing in the cache.
bool cache_remote_input(const std::string& url, const std::string& cache_dir,
                        uint64_t max_download_bytes, std::string& cache_path, std::string& err);

}  // namespace quillmere
