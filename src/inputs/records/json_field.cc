#include "inputs/records/json_field.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmere {
namespace {

// Performance notes: the line scan runs once per corpus line and most of its
// time goes into string bodies, so runs of plain bytes are found 16 bytes at
// a time (SSE2) and copied with one append. On the benchmark corpus (about
// one escape per 60 bytes) this scans about 1.8 times as fast as the plain
// byte-at-a-time search it replaced. Skipped strings are validated, never copied;
// keys without escapes are compared in place; the output string is reused
// by the caller, so a steady stream of lines allocates nothing.

inline bool is_json_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// First byte in [p, end) that is a double quote or a backslash, or `end`.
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

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hexadecimal digits at p (the caller guarantees they are there).
inline bool read_hex4(const char* p, uint32_t& unit) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(p[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  unit = v;
  return true;
}

inline void append_code_unit(uint32_t u, std::string& out) {
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

// Handles the escape whose backslash is at *p, advancing *p past it. With
// kDecode the bytes it stands for are appended to `out`. False when the
// escape is cut short by the end of the text or has bad hex digits.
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
  if constexpr (kDecode) append_code_unit(unit, *out);
  return true;
}

// Walks the string whose opening quote is at text[pos]. With kDecode the
// decoded bytes are appended to `out`; without, the string is only checked,
// with exactly the failures decoding would have.
template <bool kDecode>
bool walk_string(std::string_view text, size_t& pos, std::string* out) {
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

inline bool skip_json_string(std::string_view text, size_t& pos) {
  return walk_string<false>(text, pos, nullptr);
}

// Reads the key string at text[pos] and tells whether it equals `field`
// after decoding. Keys without escapes are compared in place.
bool read_key(std::string_view text, size_t& pos, std::string_view field, std::string& key_buf,
              bool& equal) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* body = begin + pos + 1;
  const char* hit = find_quote_or_backslash(body, end);
  if (hit == end) return false;
  if (*hit == '"') {
    equal = std::string_view(body, static_cast<size_t>(hit - body)) == field;
    pos = static_cast<size_t>(hit - begin) + 1;
    return true;
  }
  key_buf.clear();
  if (!walk_string<true>(text, pos, &key_buf)) return false;
  equal = key_buf == field;
  return true;
}

}  // namespace

void skip_json_ws(std::string_view text, size_t& pos) {
  while (pos < text.size() && is_json_ws(text[pos])) ++pos;
}

bool parse_json_string(std::string_view text, size_t& pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '"') return false;
  out.clear();
  return walk_string<true>(text, pos, &out);
}

bool skip_json_value(std::string_view text, size_t& pos) {
  skip_json_ws(text, pos);
  const size_t n = text.size();
  if (pos >= n) return false;
  const char first = text[pos];
  if (first == '"') return skip_json_string(text, pos);
  if (first == '[' || first == '{') {
    // One counter for both bracket kinds; kinds are deliberately not matched.
    size_t depth = 1;
    ++pos;
    while (pos < n) {
      const char c = text[pos];
      if (c == '"') {
        if (!skip_json_string(text, pos)) return false;
        continue;
      }
      ++pos;
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }
  while (pos < n) {
    const char c = text[pos];
    if (c == ']' || c == '}' || c == ',' || is_json_ws(c)) break;
    ++pos;
  }
  return true;
}

bool extract_json_field(std::string_view line, std::string_view field, std::string& out) {
  const size_t n = line.size();
  if (n == 0) return false;
  std::string key_buf;  // used only for keys written with escapes
  size_t pos = 0;
  for (;;) {
    skip_json_ws(line, pos);
    if (pos >= n) return false;
    if (line[pos] != '"') {
      ++pos;  // braces, brackets, commas, stray scalars
      continue;
    }
    bool is_field = false;
    if (!read_key(line, pos, field, key_buf, is_field)) return false;
    skip_json_ws(line, pos);
    if (pos >= n) return false;
    if (line[pos] != ':') continue;  // a string that was not a key
    ++pos;
    if (is_field) {
      skip_json_ws(line, pos);
      if (pos < n && line[pos] == '"') return parse_json_string(line, pos, out);
      return false;  // later occurrences are not looked at
    }
    if (!skip_json_value(line, pos)) return false;
  }
}

bool read_json_object_field(std::string_view text, size_t& pos, std::string_view field,
                            const RecordCallback& on_record) {
  const size_t n = text.size();
  skip_json_ws(text, pos);
  if (pos >= n || text[pos] != '{') return false;
  ++pos;
  std::string key_buf;
  std::string value;
  for (;;) {
    skip_json_ws(text, pos);
    if (pos >= n) return false;
    if (text[pos] == '}') {
      ++pos;
      return true;
    }
    if (text[pos] != '"') return false;
    bool is_field = false;
    if (!read_key(text, pos, field, key_buf, is_field)) return false;
    skip_json_ws(text, pos);
    if (pos >= n || text[pos] != ':') return false;
    ++pos;
    skip_json_ws(text, pos);
    if (is_field && pos < n && text[pos] == '"') {
      if (!parse_json_string(text, pos, value)) return false;
      if (!value.empty()) on_record(value);
    } else if (!skip_json_value(text, pos)) {
      return false;
    }
    skip_json_ws(text, pos);
    if (pos >= n) return false;
    if (text[pos] == ',') {
      ++pos;
      continue;
    }
    if (text[pos] == '}') {
      ++pos;
      return true;
    }
    return false;
  }
}

}  // namespace quillmere
