// Regular expressions on PCRE2 (UTF and Unicode properties, JIT-compiled),
// with the class meanings and the match iteration of the regex dialect that
// tokenizer.json files are written in.
//
// Thread safety: a compiled Regex is immutable. Matching borrows match data
// and a JIT stack that belong to the calling thread, so any number of
// threads may match with one Regex at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmere::tokenize {

// PCRE2's bounds on one match, set explicitly: backtracking steps, nesting
// depth of backtracking, and the JIT stack (a match beyond the JIT stack
// runs again without JIT, bounded by the other two).
inline constexpr uint32_t kRegexMatchLimit = 10000000;
inline constexpr uint32_t kRegexDepthLimit = 1000000;
inline constexpr size_t kRegexJitStackBytes = size_t{8} << 20;

// A match that reached a limit: the text cannot be cut as the pattern says,
// which must never pass for "no match". "regex match limit reached for
// pattern <pattern> at byte <n> of a text of <m> bytes".
class RegexLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Regex {
 public:
  Regex() = default;
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;

  // Compiles `pattern`. On failure sets `err` to PCRE2's reason and the
  // offset in the pattern where it stopped.
  bool compile(std::string_view pattern, std::string& err);
  bool compiled() const { return code_ != nullptr; }

  // Calls on_match(begin, end) for each match in `text` (well-formed UTF-8),
  // left to right, as byte offsets. After a match, the search resumes at its
  // end; an empty match at the end of the previous match is skipped, and
  // after an empty match the search resumes one character on.
  template <typename OnMatch>
  void for_each_match(std::string_view text, OnMatch&& on_match) const;

  // The first match at or after `start`; false when there is none. Throws
  // RegexLimitError when the search reaches a limit.
  // `check_utf` validates the whole text (do it once per text).
  bool find(std::string_view text, size_t start, bool check_utf, size_t& begin,
            size_t& end) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8
  std::string pattern_;   // as compiled, for messages
};

// Rewrites what differs between PCRE2 with Unicode properties and the
// dialect of tokenizer.json patterns: the class escapes \s and \S
// (White_Space), \w and \W (alphabetic, marks, decimal digits, connector
// punctuation, U+00B2, U+00B3, U+00B9, U+00BC..U+00BE), \h and \H
// (hexadecimal digits) become explicit classes, and the option letter "m"
// (dot matches a line break) becomes PCRE2's "s". \S, \W and \H inside a
// class keep PCRE2's meaning. Everything else is kept byte for byte.
std::string translate_pattern(std::string_view pattern);

template <typename OnMatch>
void Regex::for_each_match(std::string_view text, OnMatch&& on_match) const {
  size_t pos = 0;
  size_t last_match_end = std::string_view::npos;
  bool check_utf = true;
  size_t begin = 0;
  size_t end = 0;
  while (pos <= text.size() && find(text, pos, check_utf, begin, end)) {
    check_utf = false;
    if (begin == end && begin == last_match_end) {
      // Skipped; resume one character on.
      if (end >= text.size()) break;
      pos = end + 1;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    on_match(begin, end);
    last_match_end = end;
    if (begin == end) {
      if (end >= text.size()) break;
      pos = end + 1;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    } else {
      pos = end;
    }
  }
}

}  // namespace quillmere::tokenize
