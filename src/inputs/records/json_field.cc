#include "inputs/records/json_field.h"

namespace quillmere {
namespace {

// Performance notes: the line scan runs once per corpus line; the string
// walk it spends its time in is the lexer's (SSE2, inline). Keys without
// escapes are compared in place; the output string is reused by the caller,
// so a steady stream of lines allocates nothing.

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
  if (!parse_json_string(text, pos, key_buf)) return false;
  equal = key_buf == field;
  return true;
}

}  // namespace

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
