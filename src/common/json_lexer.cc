#include "common/json_lexer.h"

#include <cstring>
#include <vector>

namespace quillmere {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// After white space: the next byte, or '\0' at the end of the text.
char peek(std::string_view text, size_t& pos) {
  skip_json_ws(text, pos);
  return pos < text.size() ? text[pos] : '\0';
}

// After white space: consumes `c` when it is next.
bool consume(std::string_view text, size_t& pos, char c) {
  skip_json_ws(text, pos);
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// After white space: a string, then a colon.
bool skip_key(std::string_view text, size_t& pos) {
  skip_json_ws(text, pos);
  return skip_json_string(text, pos) && consume(text, pos, ':');
}

bool skip_scalar(std::string_view text, size_t& pos) {
  switch (peek(text, pos)) {
    case '"': return skip_json_string(text, pos);
    case 't': return consume_json_literal(text, pos, "true");
    case 'f': return consume_json_literal(text, pos, "false");
    case 'n': return consume_json_literal(text, pos, "null");
    default: {
      std::string_view ignored;
      return scan_json_number(text, pos, ignored);
    }
  }
}

}  // namespace

bool scan_json_number(std::string_view text, size_t& pos, std::string_view& out) {
  size_t p = pos;
  skip_json_ws(text, p);
  const size_t start = p;
  const size_t n = text.size();
  bool digits = false;
  if (p < n && (text[p] == '+' || text[p] == '-')) ++p;
  while (p < n && is_digit(text[p])) ++p, digits = true;
  if (p < n && text[p] == '.') {
    ++p;
    while (p < n && is_digit(text[p])) ++p, digits = true;
  }
  if (p < n && (text[p] == 'e' || text[p] == 'E')) {
    ++p;
    if (p < n && (text[p] == '+' || text[p] == '-')) ++p;
    while (p < n && is_digit(text[p])) ++p, digits = true;
  }
  if (!digits) return false;
  out = text.substr(start, p - start);
  pos = p;
  return true;
}

bool consume_json_literal(std::string_view text, size_t& pos, std::string_view word) {
  size_t p = pos;
  skip_json_ws(text, p);
  if (text.size() - p < word.size() ||
      std::memcmp(text.data() + p, word.data(), word.size()) != 0) {
    return false;
  }
  pos = p + word.size();
  return true;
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
    if (c == ']' || c == '}' || c == ',' || is_ascii_space(c)) break;
    ++pos;
  }
  return true;
}

bool skip_json_value_checked(std::string_view text, size_t& pos) {
  // Each open container pushes its closing byte; objects also need a key
  // before every value, which the loop reads when it opens or continues one.
  std::vector<char> open;
  for (;;) {
    // Read one value, or open a container.
    const char c = peek(text, pos);
    if (c == '{' || c == '[') {
      ++pos;
      const char close = c == '{' ? '}' : ']';
      if (consume(text, pos, close)) {
        // empty container: falls through to the separator handling
      } else {
        open.push_back(close);
        if (close == '}' && !skip_key(text, pos)) return false;
        continue;
      }
    } else if (!skip_scalar(text, pos)) {
      return false;
    }
    // After a value: close containers or move to the next member.
    for (;;) {
      if (open.empty()) return true;
      const char close = open.back();
      if (consume(text, pos, ',')) {
        if (consume(text, pos, close)) {
          open.pop_back();
          continue;
        }
        if (close == '}' && !skip_key(text, pos)) return false;
        break;
      }
      if (!consume(text, pos, close)) return false;
      open.pop_back();
    }
  }
}

}  // namespace quillmere
