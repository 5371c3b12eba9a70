// The one JSON lexer: white space, strings, numbers, literals and whole
// values skipped, over text held in memory. Both JSON readers are built on
// it: the tokenizer.json scanner (tokenizer/json_scanner.h) and the field
// scanner of JSON Lines and JSON documents (inputs/json_field.h).
//
// Every function works on a byte offset `pos` into `text` and checks the end
// of the text before each read, so truncated input fails instead of reading
// past it.
// Nothing here allocates beyond the caller's output string, except the
// checked skip, which keeps its stack of open containers on the heap (deep
// nesting costs heap, never stack).
//
// The lexer is lenient in the ways both readers need: unknown backslash
// escapes stand for the escaped byte, a surrogate escape without its partner
// is encoded as three bytes, raw control bytes and ill-formed UTF-8 inside
// strings are copied unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/strings.h"
#include "common/utf8.h"

namespace quillmere {

// Advances `pos` past space, tab, line feed, vertical tab, form feed and
// carriage return; never beyond the end.
inline void skip_json_ws(std::string_view text, size_t& pos) {
  while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
}

// Decodes the string whose opening quote is at `pos` into `out` (cleared
// first). True when the closing quote was found; `pos` is then just after it.
// On failure `pos` is unchanged and `out` holds what was decoded so far.
inline bool parse_json_string(std::string_view text, size_t& pos, std::string& out);

// Checks the string whose opening quote is at `pos` with exactly the
// failures parse_json_string has, without decoding it; `pos` is then just
// after the closing quote; unchanged on failure.
inline bool skip_json_string(std::string_view text, size_t& pos);

// A number after optional white space, leniently: an optional sign, digits,
// an optional fraction and exponent, at least one digit in all. `out` views
// its text; `pos` is just after it, or unchanged on failure.
bool scan_json_number(std::string_view text, size_t& pos, std::string_view& out);

// After optional white space, consumes `word` (true, false, null) when it is
// next; otherwise `pos` is unchanged.
bool consume_json_literal(std::string_view text, size_t& pos, std::string_view word);

// Skips one value after optional white space, tolerantly: arrays and objects
// by bracket depth (kinds are not matched, separators not checked), strings
// must decode, bare scalars run to the next delimiter and are not validated.
// For scanning text that need not be valid JSON. `pos` is unspecified on
// failure.
bool skip_json_value(std::string_view text, size_t& pos);

// Skips one value after optional white space, checking it: brackets must
// match, members need a string key and a colon, elements are separated by
// commas (a trailing comma before a closing bracket or brace is accepted),
// literals must be spelled out and numbers read as scan_json_number does.
// `pos` is unspecified on failure.
bool skip_json_value_checked(std::string_view text, size_t& pos);

// Performance notes: most of a JSON Lines corpus is string bodies, so runs
// of plain bytes are found 16 bytes at a time (SSE2) and copied with one
// append. On the benchmark corpus (about one escape per 60 bytes) this scans
// about 1.8 times as fast as the plain byte-at-a-time search it replaced.
// Skipped strings are validated, never copied. The string walk is inline
// here so the field scanner's per-line loop keeps it inlined.

// The first double quote or backslash in [p, end), or `end`.
inline const char* find_quote_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

namespace json_detail {

// Four hexadecimal digits at p (the caller checked that four bytes are there).
inline bool read_hex4(const char* p, uint32_t& unit) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_digit_value(p[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  unit = v;
  return true;
}

// Handles the escape whose backslash is at *p, advancing p past it. With
// kDecode the bytes it stands for are appended to `out`. False when the
// escape is cut short by the end of the text or has bad hex digits. A high
// surrogate takes the following \u escape along when that is a low one.
template <bool kDecode>
inline bool take_escape(const char*& p, const char* end, std::string* out) {
  if (end - p < 2) return false;
  const char e = p[1];
  if (e != 'u') {
    if constexpr (kDecode) {
      char c = e;  // unknown escapes stand for the byte itself
      switch (e) {
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        default: break;
      }
      out->push_back(c);
    }
    p += 2;
    return true;
  }
  if (end - (p + 2) < 4) return false;
  uint32_t unit = 0;
  if (!read_hex4(p + 2, unit)) return false;
  p += 6;
  if (unit >= 0xD800 && unit <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
    uint32_t low = 0;
    if (read_hex4(p + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
      p += 6;
      unit = 0x10000 + (((unit - 0xD800) << 10) | (low - 0xDC00));
    }
  }
  if constexpr (kDecode) append_utf8(unit, *out);
  return true;
}

// Walks the string whose opening quote is at text[pos]. With kDecode the
// decoded bytes are appended to `out`; without, the string is only checked,
// with exactly the failures decoding would have.
template <bool kDecode>
inline bool walk_string(std::string_view text, size_t& pos, std::string* out) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + pos + 1;
  for (;;) {
    const char* hit = find_quote_or_backslash(p, end);
    if constexpr (kDecode) out->append(p, static_cast<size_t>(hit - p));
    if (hit == end) return false;
    if (*hit == '"') {
      pos = static_cast<size_t>(hit - begin) + 1;
      return true;
    }
    p = hit;
    if (!take_escape<kDecode>(p, end, out)) return false;
  }
}

}  // namespace json_detail

inline bool parse_json_string(std::string_view text, size_t& pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '"') return false;
  out.clear();
  return json_detail::walk_string<true>(text, pos, &out);
}

inline bool skip_json_string(std::string_view text, size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return false;
  return json_detail::walk_string<false>(text, pos, nullptr);
}

}  // namespace quillmere
