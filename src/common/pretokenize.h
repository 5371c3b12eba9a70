// The three ways the system cuts text into pieces before subword encoding.
// All of them decode with next_codepoint and re-encode with append_utf8, so a
// malformed byte becomes U+FFFD in every piece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Runs of non-whitespace, each carrying the whitespace run before it; trailing
// whitespace (or a whitespace-only text) becomes a last piece of its own.
std::vector<std::string> pretokenize(std::string_view text);

// Maximal runs of non-whitespace; whitespace is dropped.
std::vector<std::string> split_whitespace_words(std::string_view text);

// One piece per code point.
std::vector<std::string> split_codepoints(std::string_view text);

}  // namespace quillmere
