// Hand-written matchers for the three split patterns that dominate encode
// time. Each gives exactly the matches PCRE2 gives for its pattern (with
// regex.h's class meanings and iteration); a test compares them on random
// and real text.
//
//   GPT-2:   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
//   cl100k:  (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|
//            ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+   (also Llama-3's)
//   o200k:   tiktoken's o200k_base pattern (kO200kPattern)
//
// Character classes come from ICU (general category and White_Space), with
// a table for ASCII.
//
// Performance notes: the scanners walk the bytes once and classify each
// character when they reach it; ASCII never leaves a table, other characters
// cost one ICU lookup. Lookahead is at most one character, except the
// whitespace rules, which look at a run once. On the benchmark corpus they
// cut 2 to 3.5 times faster than PCRE2's JIT on the same pattern
// (bench/pre_tokenize_bench.cc).
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmere::tokenize {

enum class KnownPattern { None, Gpt2, Cl100k, O200k };

inline constexpr std::string_view kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
inline constexpr std::string_view kCl100kPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
inline constexpr std::string_view kO200kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// The scanner for `pattern` when it is one of the three strings exactly.
KnownPattern recognize_pattern(std::string_view pattern);

namespace detail {
// The end (byte offset) of the match that starts at `pos` (< text.size()).
// These patterns match at every position and never match empty, so
// repeated calls tile the text.
size_t gpt2_match_end(std::string_view text, size_t pos);
size_t cl100k_match_end(std::string_view text, size_t pos);
size_t o200k_match_end(std::string_view text, size_t pos);
// Length in bytes of the contraction ('s 't 're 've 'm 'll 'd, in either
// case when `caseless`) at `pos` (text[pos] is '\''), or 0.
size_t contraction_length(std::string_view text, size_t pos, bool caseless);

template <typename MatchEnd, typename OnMatch>
void tile(std::string_view text, MatchEnd match_end, OnMatch& on_match) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = match_end(text, pos);
    on_match(pos, end);
    pos = end;
  }
}
}  // namespace detail

// The ends of up to `max` consecutive matches of `which` (not None) from
// `pos` on, into `ends`; returns how many (0 only at the end of the text).
// The matches of a long text come a block at a time, so the scanner runs
// in one tight loop and the caller can look ahead across a block.
size_t scan_ends(KnownPattern which, std::string_view text, size_t pos, size_t* ends, size_t max);

// Calls on_match(begin, end) for each match of `which` (not None) in `text`
// (well-formed UTF-8), left to right.
template <typename OnMatch>
void for_each_scanned_match(KnownPattern which, std::string_view text, OnMatch&& on_match) {
  switch (which) {
    case KnownPattern::Gpt2:
      return detail::tile(text, detail::gpt2_match_end, on_match);
    case KnownPattern::Cl100k:
      return detail::tile(text, detail::cl100k_match_end, on_match);
    case KnownPattern::O200k:
      return detail::tile(text, detail::o200k_match_end, on_match);
    case KnownPattern::None:
      return;
  }
}

}  // namespace quillmere::tokenize
