// JSON string escaping for the files the system writes.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Escapes quote, backslash and control bytes (\b \t \n \f \r, else \u00XX);
// every other byte, including 0x7F and non-ASCII, is copied unchanged. The
// caller adds the enclosing quotes.
std::string json_escape(std::string_view text);

// Same, appending into `out`.
void json_escape_append(std::string_view text, std::string& out);

// `text` as a JSON string, quotes included, appended to `out`.
inline void append_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  json_escape_append(text, out);
  out.push_back('"');
}

}  // namespace quillmere
