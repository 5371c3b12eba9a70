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
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    // Two-byte characters (Latin, Greek, Cyrillic...) are the commonest
    // non-ASCII ones: test them inline. Everything else asks the decoder
    // itself, so this can never disagree with it: a U+FFFD that was not
    // spelled EF BF BD in the text marks damage.
    const unsigned char b = s[i];
    if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    const size_t start = i;
    uint32_t cp;
    detail::next_codepoint_multibyte(s, n, i, cp);
    if (cp == kReplacementChar && (i - start != 3 || b != 0xEF)) return false;
  }
  return true;
}

}  // namespace quillmere
