/*
 * Turns a run's input settings into an ordered list of local files, each with an id, size and
 * modification time. One setting supplies the candidates; relative lines of a data list are joined
 * to the list's own location and, when local, expanded as globs. Candidates are then resolved one
 * by one, remote ones through the download cache, and the id decides whether an earlier record
 * already covers the entry. The first candidate that fails ends the work with err set.
 */
#include "inputs/sources/input_source.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "common/read_file.h"
#include "common/strings.h"
#include "inputs/sources/glob.h"
#include "inputs/sources/input_url.h"
#include "inputs/sources/remote_cache.h"
#include "inputs/sources/remote_fetch.h"

namespace quillmere {
namespace fs = std::filesystem;
namespace {

// Judges by text alone and accepts both Unix and Windows forms on any platform. "C:/data" is
// absolute, while "C:data" and "C:" are not, because a separator must follow the colon.
bool is_absolute_entry(std::string_view e) {
  if (!e.empty() && (e[0] == '/' || e[0] == '\\')) return true;
  return e.size() >= 3 && is_ascii_letter(e[0]) && e[1] == ':' && (e[2] == '/' || e[2] == '\\');
}

// Non-empty, non-comment lines of a list, trimmed.
std::vector<std::string_view> list_lines(std::string_view text) {
  // The views point into the caller's text, which must stay alive and unchanged while they are
  // used.
  std::vector<std::string_view> lines;
  size_t start = 0;
  // At start == size the remainder is an empty line and is skipped; start then becomes size + 1,
  // which ends the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
    // Tested after trimming, so an indented "#" also starts a comment, while a "#" further along
    // belongs to the entry.
    if (line.empty() || line.front() == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

// Loads the list, settles the base for relative lines, then appends candidates in line order.
// Existence is not decided here: an entry that matches nothing is still passed on, so that
// resolve_candidate can report it by name.
bool candidates_from_list(const std::string& data_list, const InputLimits& limits,
                          std::vector<std::string>& candidates, std::string& err) {
  const bool remote = is_remote_http_url(data_list);
  std::string text;
  std::string base;  // what a relative entry is appended to
  if (remote) {
    uint64_t list_limit = limits.max_download_bytes;
    // The stricter limit wins, and zero counts as no limit: a download limit of 0 with a record
    // limit of 64 gives 64, while 50 with 64 stays 50.
    if (limits.max_record_bytes != 0 &&
        (list_limit == 0 || limits.max_record_bytes < list_limit)) {
      list_limit = limits.max_record_bytes;
    }
    if (!http_get_bytes(data_list, list_limit, text, err)) return false;
    base = data_list.substr(0, data_list.rfind('/') + 1);
  } else {
    const std::string list_path = is_file_url(data_list) ? file_url_to_path(data_list) : data_list;
    const ReadFileStatus read = read_whole_file(list_path, limits.max_record_bytes, text);
    if (read != ReadFileStatus::ok) {
      err = read == ReadFileStatus::too_large
                ? record_limit_message("data list", limits.max_record_bytes, data_list)
                : "failed to open list file: " + data_list;
      return false;
    }
    std::error_code ec;
    // A bare "list.txt" has no parent path of its own, so the absolute form supplies the
    // directory. If that fails, the path's own parent is used.
    fs::path absolute = fs::absolute(list_path, ec);
    base = (ec ? fs::path(list_path) : absolute).parent_path().string();
  }

  for (std::string_view line : list_lines(text)) {
    std::string entry(line);
    // URLs bypass globbing, so a "?" that starts a query is not read as a wildcard.
    if (is_input_url(entry)) {
      candidates.push_back(std::move(entry));
      continue;
    }
    if (!is_absolute_entry(entry)) {
      if (remote) {
        candidates.push_back(base + entry);  // a URL: used verbatim, never globbed
        continue;
      }
      entry = (fs::path(base) / entry).string();
    }
    std::vector<std::string> expanded = expand_data_glob(entry);
    if (expanded.empty()) {
      candidates.push_back(std::move(entry));  // fails the existence check later
    } else {
      for (auto& path : expanded) candidates.push_back(std::move(path));
    }
  }
  // Reached only when the list has no usable lines, since unmatched entries were kept as
  // candidates above.
  if (candidates.empty()) {
    err = "no inputs found from data list: " + data_list;
    return false;
  }
  return true;
}

// Fills record from one candidate. The id comes from the candidate's text rather than local_path,
// so a remote input is identified by its URL and not by its place in the cache. On failure the
// record may be partly filled, and the caller discards it.
bool resolve_candidate(const std::string& candidate, const std::string& remote_cache_dir,
                       const InputLimits& limits, InputSource& record, std::string& err) {
  record.source = candidate;
  record.id = normalize_input_id(candidate);
  if (is_remote_http_url(candidate)) {
    record.is_remote = true;
    if (!cache_remote_input(candidate, remote_cache_dir, limits.max_download_bytes,
                            record.local_path, err)) {
      return false;
    }
    if (!stat_input_file(record.local_path, record.size, record.mtime)) {
      err = "failed to stat remote cache file: " + record.local_path;
      return false;
    }
    return true;
  }
  record.is_remote = false;
  record.local_path = is_file_url(candidate) ? file_url_to_path(candidate) : candidate;
  std::error_code ec;
  const fs::file_status status = fs::status(record.local_path, ec);
  // A missing path can set ec as well, so the type is tested first to give the more exact message.
  if (status.type() == fs::file_type::not_found) {
    err = "input does not exist: " + candidate;
    return false;
  }
  // Other status failures (say, no permission on a parent) are reported like
  // any stat failure instead of escaping as exceptions.
  if (ec || !stat_input_file(record.local_path, record.size, record.mtime)) {
    err = "failed to stat input file: " + record.local_path;
    return false;
  }
  return true;
}

}  // namespace

bool stat_input_file(const std::string& path, uint64_t& size, int64_t& mtime) {
  std::error_code ec;
  const uintmax_t bytes = fs::file_size(path, ec);
  if (ec) return false;
  const fs::file_time_type written = fs::last_write_time(path, ec);
  if (ec) return false;
  // Assigned only after both queries succeed, so a failure leaves the caller's values as they
  // were.
  size = static_cast<uint64_t>(bytes);
  // Epoch and tick length depend on the standard library, so the number suits comparison rather
  // than display as a date.
  mtime = static_cast<int64_t>(written.time_since_epoch().count());
  return true;
}

bool resolve_input_sources(const std::vector<std::string>& python_entries,
                           const std::string& data_glob, const std::string& data_list,
                           const std::string& remote_cache_dir,
                           std::vector<InputSource>& out, std::string& err) {
  return resolve_input_sources(python_entries, data_glob, data_list, remote_cache_dir,
                               InputLimits(), out, err);
}

bool resolve_input_sources(const std::vector<std::string>& python_entries,
                           const std::string& data_glob, const std::string& data_list,
                           const std::string& remote_cache_dir, const InputLimits& limits,
                           std::vector<InputSource>& out, std::string& err) {
  out.clear();
  std::vector<std::string> candidates;
  if (!python_entries.empty()) {
    // No glob expansion happens for these entries, so a "*" in one is looked up as part of a
    // literal file name.
    candidates = python_entries;
  } else if (!data_list.empty()) {
    if (!candidates_from_list(data_list, limits, candidates, err)) return false;
  } else if (!data_glob.empty()) {
    candidates = expand_data_glob(data_glob);
  }

  std::unordered_set<std::string> seen_ids;
  for (const auto& candidate : candidates) {
    InputSource record;
    if (!resolve_candidate(candidate, remote_cache_dir, limits, record, err)) return false;
    if (!seen_ids.insert(record.id).second) continue;
    out.push_back(std::move(record));
  }
  return true;
}

}  // namespace quillmere
