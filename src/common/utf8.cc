#include "common/utf8.h"

#include <cstring>

namespace quillmere {

std::string truncate_utf8(std::string_view text, size_t max_codepoints) {
  if (max_codepoints == 0 || text.empty()) return std::string(text);
  size_t pos = 0;
  size_t count = 0;
  uint32_t cp = 0;
  while (next_codepoint(text, pos, cp)) {
    if (++count == max_codepoints) return std::string(text.substr(0, pos));
  }
  return std::string(text);
}

size_t utf8_char_count(std::string_view text) {
  size_t pos = 0;
  size_t count = 0;
  uint32_t cp = 0;
  while (next_codepoint(text, pos, cp)) ++count;
  return count;
}

bool reencodes_identically(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs are the common case: test eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min_cp;
    uint32_t cp;
    if ((b & 0xE0) == 0xC0) {
      len = 2, min_cp = 0x80, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min_cp = 0x800, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min_cp = 0x10000, cp = b & 0x07;
    } else {
      return false;  // stray continuation byte or 0xF8..0xFF
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min_cp) return false;  // overlong: re-encodes shorter
    i += len;
  }
  return true;
}

}  // namespace quillmere
