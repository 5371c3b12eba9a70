/*
 * Turns a path pattern into a sorted list of existing paths. glob_files finds the directory in
 * front of the first wildcard, walks everything below it and tests each regular file against the
 * full pattern with slashes unified. expand_data_glob does that once for the pattern as given and,
 * only when nothing is found, again for the other known extensions. File-system errors are caught
 * in error codes and shorten the result instead of being reported.
 */
#include "inputs/sources/glob.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "common/strings.h"

namespace quillmere {
namespace fs = std::filesystem;
namespace {

// The order matters: the first ending a pattern has decides which ones are
// tried instead.
constexpr std::string_view kFallbackExtensions[] = {
    ".json.gz", ".jsonl.gz", ".json.xz", ".jsonl.xz", ".json", ".jsonl", ".ndjson", ".parquet",
};

std::string with_forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

// Backtracks only to the latest star: star is its place in the pattern, mark the text position
// where its run currently ends. On a mismatch the run grows by one byte and matching resumes just
// after the star, so no recursion is needed. For "*.gz" against "a.gz.gz", the first ".gz" matches
// but text remains, so the run grows until it covers "a.gz".
bool wildcard_match(std::string_view pattern, std::string_view text) {
  size_t i = 0;
  size_t j = 0;
  size_t star = std::string_view::npos;
  size_t mark = 0;
  while (j < text.size()) {
    if (i < pattern.size() && (pattern[i] == '?' || pattern[i] == text[j])) {
      ++i;
      ++j;
    } else if (i < pattern.size() && pattern[i] == '*') {
      star = i++;
      mark = j;
    } else if (star != std::string_view::npos) {
      i = star + 1;
      j = ++mark;
    } else {
      return false;
    }
  }
  while (i < pattern.size() && pattern[i] == '*') ++i;
  return i == pattern.size();
}

std::vector<std::string> glob_files(const std::string& pattern) {
  const std::string p = with_forward_slashes(pattern);
  std::vector<std::string> out;
  const size_t first_wild = p.find_first_of("*?");
  std::error_code ec;
  if (first_wild == std::string::npos) {
    // The pattern is tested and returned as written, not in its slash-converted form. Only
    // existence counts, so a directory is accepted too.
    if (fs::exists(pattern, ec)) out.push_back(pattern);
    return out;
  }
  const size_t slash = p.rfind('/', first_wild);
  const bool rooted_at_cwd = slash == std::string::npos;
  // "/*.jsonl" walks from the file-system root.
  const std::string root = rooted_at_cwd ? std::string(".")
                           : slash == 0  ? std::string("/")
                                         : p.substr(0, slash);
  if (!fs::exists(root, ec)) return out;

  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  const fs::recursive_directory_iterator end;
  std::string text;
  while (!ec && it != end) {
    // Kept apart from ec, so a failed type query skips one file instead of ending the walk.
    std::error_code type_ec;
    if (fs::is_regular_file(it->path(), type_ec)) {
      std::string yielded = it->path().string();
      text = with_forward_slashes(yielded);
      std::string_view candidate = text;
      // Walking "." yields paths such as "./a.jsonl", which a pattern like "a*.jsonl" could not
      // match with the prefix in place.
      if (rooted_at_cwd && starts_with(candidate, "./")) candidate.remove_prefix(2);
      if (wildcard_match(p, candidate)) out.push_back(std::move(yielded));
    }
    it.increment(ec);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> expand_data_glob(const std::string& pattern) {
  std::vector<std::string> found = glob_files(pattern);
  if (!found.empty()) return found;

  const std::string p = with_forward_slashes(pattern);
  std::vector<std::string> fallbacks;
  const std::string_view* matched = nullptr;
  for (const auto& ext : kFallbackExtensions) {
    if (ends_with(p, ext)) {
      matched = &ext;
      break;
    }
  }
  const std::string stem = matched ? pattern.substr(0, pattern.size() - matched->size()) : pattern;
  for (const auto& ext : kFallbackExtensions) {
    if (matched != nullptr && ext == *matched) continue;
    fallbacks.push_back(stem + std::string(ext));
  }

  std::unordered_set<std::string> seen;  // normalized forms of what was collected
  for (const auto& fallback : fallbacks) {
    for (auto& path : glob_files(fallback)) {
      if (!seen.insert(with_forward_slashes(path)).second) continue;
      found.push_back(std::move(path));
    }
  }
  // Each expansion is sorted only within itself, so the joined list needs its own sort.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace quillmere
