// Turning the input settings of a run into local files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inputs/input_limits.h"

namespace quillmere {

// One resolved input; a plain value, copied freely.
struct InputSource {
  std::string source;      // the entry as resolved (unchanged by normalization)
  std::string local_path;  // the file readers open (cache file for remote entries)
  std::string id;          // normalize_input_id(source)
  uint64_t size = 0;       // bytes of local_path at resolution time
  int64_t mtime = 0;       // raw file-system clock ticks of local_path
  bool is_remote = false;  // source is an http(s) URL
};

// Size and raw last-write ticks of `path`; false when either query fails (a
// directory fails the size query).
bool stat_input_file(const std::string& path, uint64_t& size, int64_t& mtime);

// Resolves Python entries, else a data glob, else a data list into an ordered,
// de-duplicated list (downloading remote entries into `remote_cache_dir`).
// True with an empty list means nothing was named or the glob matched nothing.
// Exactly one setting is used: Python entries (verbatim, in order), else the
// data list (local or remote; relative lines resolve against the list's own
// directory or URL and are glob-expanded when local), else the data glob
// (`expand_data_glob`). Records are de-duplicated by `id`, the first
// occurrence keeping its place. On failure `err` is set and `out` holds the
// records resolved before the failing candidate.
bool resolve_input_sources(const std::vector<std::string>& python_entries,
                           const std::string& data_glob, const std::string& data_list,
                           const std::string& remote_cache_dir,
                           std::vector<InputSource>& out, std::string& err);

// Same within `limits`: every remote input and a remote data list is held to
// `max_download_bytes` (cache_remote_input, http_get_stream), and a data list,
// which is read whole into memory, also to `max_record_bytes` (a longer local
// one fails with record_limit_message("data list", ...)).
bool resolve_input_sources(const std::vector<std::string>& python_entries,
                           const std::string& data_glob, const std::string& data_list,
                           const std::string& remote_cache_dir, const InputLimits& limits,
                           std::vector<InputSource>& out, std::string& err);

}  // namespace quillmere
