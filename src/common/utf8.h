// Lenient UTF-8 decoding and encoding shared by every part of the system.
//
// Text is a byte string that is assumed, not required, to be UTF-8. Nothing
// here throws: a byte that does not start a complete sequence decodes to
// U+FFFD and consumes one byte, so a decoder loop always makes progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere {

inline constexpr uint32_t kReplacementChar = 0xFFFD;

// Decodes the code point at `pos` and advances `pos` past it. Returns false
// (leaving both outputs untouched) only when `pos` is at or past the end.
// Continuation bytes are not validated and overlong forms are accepted.
inline bool next_codepoint(std::string_view text, size_t& pos, uint32_t& cp) {
  const size_t size = text.size();
  if (pos >= size) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char b = s[pos];
  if (b < 0x80) {
    cp = b;
    pos += 1;
  } else if ((b & 0xE0) == 0xC0 && pos + 1 < size) {
    cp = (uint32_t(b & 0x1F) << 6) | (s[pos + 1] & 0x3F);
    pos += 2;
  } else if ((b & 0xF0) == 0xE0 && pos + 2 < size) {
    cp = (uint32_t(b & 0x0F) << 12) | (uint32_t(s[pos + 1] & 0x3F) << 6) | (s[pos + 2] & 0x3F);
    pos += 3;
  } else if ((b & 0xF8) == 0xF0 && pos + 3 < size) {
    cp = (uint32_t(b & 0x07) << 18) | (uint32_t(s[pos + 1] & 0x3F) << 12) |
         (uint32_t(s[pos + 2] & 0x3F) << 6) | (s[pos + 3] & 0x3F);
    pos += 4;
  } else {
    cp = kReplacementChar;
    pos += 1;
  }
  return true;
}

// Appends the 1 to 4 byte encoding of `cp`; no range check.
inline void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    const char buf[2] = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    out.append(buf, 2);
  } else if (cp <= 0xFFFF) {
    const char buf[3] = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)),
                         char(0x80 | (cp & 0x3F))};
    out.append(buf, 3);
  } else {
    const char buf[4] = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)),
                         char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    out.append(buf, 4);
  }
}

// The first `max_codepoints` code points of `text`, as the input's own bytes
// (malformed bytes are kept, not replaced). A limit of 0 means no limit.
std::string truncate_utf8(std::string_view text, size_t max_codepoints);

// Number of decoder steps over the text; each malformed byte counts as one.
size_t utf8_char_count(std::string_view text);

// True when decoding then re-encoding the text would give back the same
// bytes, i.e. every lead byte is followed by enough bytes. Lets callers take
// substrings directly instead of re-encoding code point by code point.
bool reencodes_identically(std::string_view text);

}  // namespace quillmere
