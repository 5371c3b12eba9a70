// Allocation-free forms of pretokenize and split_whitespace_words for the
// counting hot path: they hand out views into the text instead of strings.
//
// Both require text that re-encodes identically (reencodes_identically);
// other text is first rewritten with reencode_utf8, after which the views
// equal, piece for piece, what pretokenize / split_whitespace_words return
// for the original text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/pretokenize.h"
#include "common/utf8.h"

namespace quillmere {

// Decodes `text` and appends every code point re-encoded, so each malformed
// byte becomes U+FFFD exactly as the piece splitters do.
inline void reencode_utf8(std::string_view text, std::string& out) {
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(text, pos, cp)) append_utf8(cp, out);
}

namespace detail {

// Whether the code point at `pos` is whitespace; advances past it.
inline bool next_is_whitespace(std::string_view text, size_t& pos) {
  const unsigned char b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b == 0x20 || (b >= 0x09 && b <= 0x0D);
  }
  uint32_t cp = 0;
  next_codepoint(text, pos, cp);
  return is_whitespace_cp(cp);
}

}  // namespace detail

// Calls on_piece(view) for each pretokenize piece: a run of non-whitespace
// with the whole whitespace run before it; trailing whitespace is a last
// piece of its own.
template <typename OnPiece>
void for_each_pretoken_view(std::string_view text, OnPiece&& on_piece) {
  constexpr size_t kNone = std::string_view::npos;
  size_t ws_start = kNone;   // start of the pending whitespace run
  size_t cur_start = kNone;  // start of the piece being built
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t at = pos;
    if (detail::next_is_whitespace(text, pos)) {
      if (cur_start != kNone) {
        on_piece(text.substr(cur_start, at - cur_start));
        cur_start = kNone;
      }
      if (ws_start == kNone) ws_start = at;
    } else if (cur_start == kNone) {
      cur_start = ws_start != kNone ? ws_start : at;
      ws_start = kNone;
    }
  }
  if (cur_start != kNone) {
    on_piece(text.substr(cur_start));
  } else if (ws_start != kNone) {
    on_piece(text.substr(ws_start));
  }
}

// Calls on_word(view) for each maximal run of non-whitespace.
template <typename OnWord>
void for_each_whitespace_word_view(std::string_view text, OnWord&& on_word) {
  constexpr size_t kNone = std::string_view::npos;
  size_t word_start = kNone;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t at = pos;
    if (detail::next_is_whitespace(text, pos)) {
      if (word_start != kNone) {
        on_word(text.substr(word_start, at - word_start));
        word_start = kNone;
      }
    } else if (word_start == kNone) {
      word_start = at;
    }
  }
  if (word_start != kNone) on_word(text.substr(word_start));
}

}  // namespace quillmere
