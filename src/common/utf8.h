// UTF-8 decoding and encoding shared by every part of the system.
//
// Text is a byte string that is assumed, not required, to be UTF-8. Nothing
// here throws. Damaged input is decoded the way the Unicode standard
// recommends (and Python's errors="replace" does): each maximal subpart of
// an ill-formed sequence becomes one U+FFFD, so a damaged byte never
// swallows the good bytes after it. Overlong forms, surrogates and values
// above U+10FFFF are ill-formed. A decoder loop always makes progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere {

inline constexpr uint32_t kReplacementChar = 0xFFFD;

namespace detail {

// The multi-byte case of next_codepoint; `s[pos]` is 0x80 or above.
// Well-formed sequences, with the ranges the second byte may take:
//   C2..DF 80..BF | E0 A0..BF | E1..EC,EE..EF 80..BF | ED 80..9F
//   F0 90..BF | F1..F3 80..BF | F4 80..8F
// followed by 80..BF for the remaining bytes. A lead byte outside these
// (80..C1, F5..FF) is one U+FFFD of one byte; a sequence that breaks off
// (a byte out of range, or the end of the text) is one U+FFFD covering the
// lead byte and the continuation bytes accepted before the break.
inline void next_codepoint_multibyte(const unsigned char* s, size_t size, size_t& pos,
                                     uint32_t& cp) {
  // Straight-line per length: this runs for every non-ASCII character of
  // the corpus, and a generic loop over the continuation bytes was slower.
  const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < size && s[i] >= lo && s[i] <= hi;
  };
  const unsigned char b = s[pos];
  cp = kReplacementChar;
  if (b >= 0xC2 && b <= 0xDF) {
    if (!cont(pos + 1)) {
      pos += 1;
    } else {
      cp = (uint32_t(b & 0x1F) << 6) | (s[pos + 1] & 0x3F);
      pos += 2;
    }
  } else if (b >= 0xE0 && b <= 0xEF) {
    // E0 below A0: overlong; ED above 9F: surrogates.
    if (!cont(pos + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF)) {
      pos += 1;
    } else if (!cont(pos + 2)) {
      pos += 2;
    } else {
      cp = (uint32_t(b & 0x0F) << 12) | (uint32_t(s[pos + 1] & 0x3F) << 6) | (s[pos + 2] & 0x3F);
      pos += 3;
    }
  } else if (b >= 0xF0 && b <= 0xF4) {
    // F0 below 90: overlong; F4 above 8F: beyond U+10FFFF.
    if (!cont(pos + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF)) {
      pos += 1;
    } else if (!cont(pos + 2)) {
      pos += 2;
    } else if (!cont(pos + 3)) {
      pos += 3;
    } else {
      cp = (uint32_t(b & 0x07) << 18) | (uint32_t(s[pos + 1] & 0x3F) << 12) |
           (uint32_t(s[pos + 2] & 0x3F) << 6) | (s[pos + 3] & 0x3F);
      pos += 4;
    }
  } else {
    pos += 1;  // a continuation byte, C0, C1 or F5..FF
  }
}

}  // namespace detail

// Decodes the code point at `pos` and advances `pos` past it. Returns false
// (leaving both outputs untouched) only when `pos` is at or past the end.
// An ill-formed sequence gives U+FFFD and advances past its maximal subpart
// (at least one byte).
inline bool next_codepoint(std::string_view text, size_t& pos, uint32_t& cp) {
  const size_t size = text.size();
  if (pos >= size) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  if (s[pos] < 0x80) {
    cp = s[pos];
    pos += 1;
    return true;
  }
  detail::next_codepoint_multibyte(s, size, pos, cp);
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

// Number of decoder steps over the text; each maximal ill-formed subpart
// counts as one (as one U+FFFD).
size_t utf8_char_count(std::string_view text);

// True when the text is well-formed UTF-8, which is exactly when decoding
// then re-encoding it gives back the same bytes. Lets callers take
// substrings directly instead of re-encoding code point by code point.
bool reencodes_identically(std::string_view text);

// Decodes `text` and appends every code point re-encoded to `out`, so each
// maximal ill-formed subpart becomes U+FFFD exactly as the piece splitters
// make it.
inline void reencode_utf8(std::string_view text, std::string& out) {
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(text, pos, cp)) append_utf8(cp, out);
}

}  // namespace quillmere
