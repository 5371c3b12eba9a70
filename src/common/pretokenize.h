// The three ways the system cuts text into pieces before subword encoding.
// All of them decode with next_codepoint and re-encode with append_utf8, so a
// malformed byte becomes U+FFFD in every piece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace quillmere {

// The whitespace set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+180E,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Nothing else.
inline bool is_whitespace_cp(uint32_t cp) {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x180E: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Our whitespace rule as regexes of the tokenizer.json format (Oniguruma
// syntax, which PCRE2 also reads). The class spells the set above, since the
// format's \s is Unicode White_Space, which leaves out U+180E.
// kWhitespacePiecePattern, as a Split that isolates its matches, cuts as
// `pretokenize` does; kWhitespaceRunPattern, as a Split that removes its
// matches, cuts as `split_whitespace_words` does.
extern const char* const kWhitespacePiecePattern;
extern const char* const kWhitespaceRunPattern;

// Runs of non-whitespace, each carrying the whitespace run before it; trailing
// whitespace (or a whitespace-only text) becomes a last piece of its own.
std::vector<std::string> pretokenize(std::string_view text);

// Maximal runs of non-whitespace; whitespace is dropped.
std::vector<std::string> split_whitespace_words(std::string_view text);

// One piece per code point.
std::vector<std::string> split_codepoints(std::string_view text);

// The cuts of `pretokenize`, handed to `on_piece` as views into `text`
// without copying. Only valid when reencodes_identically(text) holds, since
// the views keep the input's bytes instead of re-encoding them. With
// kUnicodeWhiteSpace the whitespace set is Unicode White_Space (the set
// above without U+180E), as tokenizer files' regexes define it.
template <bool kUnicodeWhiteSpace = false, typename OnPiece>
void for_each_pretoken_view(std::string_view text, OnPiece&& on_piece);

// The cuts of `split_whitespace_words` as views; same precondition and
// whitespace choice.
template <bool kUnicodeWhiteSpace = false, typename OnPiece>
void for_each_whitespace_word_view(std::string_view text, OnPiece&& on_piece);

namespace detail {

// Whether the code point at `pos` is whitespace; advances past it. ASCII,
// the common case, skips the decoder.
template <bool kUnicodeWhiteSpace = false>
[[gnu::always_inline]] inline bool next_is_whitespace(std::string_view text, size_t& pos) {
  const unsigned char b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b == 0x20 || (b >= 0x09 && b <= 0x0D);
  }
  uint32_t cp = 0;
  next_codepoint(text, pos, cp);
  return is_whitespace_cp(cp) && !(kUnicodeWhiteSpace && cp == 0x180E);
}

}  // namespace detail

template <bool kUnicodeWhiteSpace, typename OnPiece>
void for_each_pretoken_view(std::string_view text, OnPiece&& on_piece) {
  // piece_start marks the pending whitespace run, or the current piece (its
  // leading whitespace included) once a non-whitespace code point was seen.
  size_t pos = 0;
  size_t piece_start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    const size_t cp_start = pos;
    if (detail::next_is_whitespace<kUnicodeWhiteSpace>(text, pos)) {
      if (in_word) {
        on_piece(text.substr(piece_start, cp_start - piece_start));
        piece_start = cp_start;
        in_word = false;
      }
    } else {
      in_word = true;
    }
  }
  if (piece_start < text.size()) on_piece(text.substr(piece_start));
}

template <bool kUnicodeWhiteSpace, typename OnPiece>
void for_each_whitespace_word_view(std::string_view text, OnPiece&& on_piece) {
  size_t pos = 0;
  size_t word_start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    const size_t cp_start = pos;
    if (detail::next_is_whitespace<kUnicodeWhiteSpace>(text, pos)) {
      if (in_word) on_piece(text.substr(word_start, cp_start - word_start));
      in_word = false;
    } else if (!in_word) {
      word_start = cp_start;
      in_word = true;
    }
  }
  if (in_word) on_piece(text.substr(word_start));
}

}  // namespace quillmere
