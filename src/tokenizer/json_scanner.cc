#include "tokenizer/json_scanner.h"

#include <cstring>
#include <vector>

#include "common/utf8.h"

namespace quillmere::tokenize::detail {

namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// First quote or backslash in [p, end), or end.
const char* find_quote_or_backslash(const char* p, const char* end) {
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

}  // namespace

void JsonScanner::skip_ws() {
  while (p_ < end_ && is_ws(*p_)) ++p_;
}

char JsonScanner::peek() {
  skip_ws();
  return p_ < end_ ? *p_ : '\0';
}

bool JsonScanner::consume(char c) {
  skip_ws();
  if (p_ < end_ && *p_ == c) {
    ++p_;
    return true;
  }
  return false;
}

bool JsonScanner::consume_literal(std::string_view word) {
  skip_ws();
  if (static_cast<size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

bool JsonScanner::read_hex4(uint32_t& value) {
  if (end_ - p_ < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(p_[i]);
    if (h < 0) return false;
    value = (value << 4) | static_cast<uint32_t>(h);
  }
  p_ += 4;
  return true;
}

bool JsonScanner::read_plain_string(std::string_view& out) {
  skip_ws();
  if (p_ >= end_ || *p_ != '"') return false;
  const char* start = p_ + 1;
  const char* stop = find_quote_or_backslash(start, end_);
  if (stop >= end_ || *stop != '"') return false;
  out = std::string_view(start, static_cast<size_t>(stop - start));
  p_ = stop + 1;
  return true;
}

bool JsonScanner::read_string(std::string& out) {
  skip_ws();
  if (p_ >= end_ || *p_ != '"') return false;
  ++p_;
  out.clear();
  for (;;) {
    const char* stop = find_quote_or_backslash(p_, end_);
    out.append(p_, static_cast<size_t>(stop - p_));
    p_ = stop;
    if (p_ >= end_) return false;  // unterminated
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    ++p_;  // the backslash
    if (p_ >= end_) return false;
    const char esc = *p_++;
    switch (esc) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          const char* save = p_;
          p_ += 2;
          uint32_t low = 0;
          if (read_hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + (cp - 0xD800) * 1024 + (low - 0xDC00);
          } else {
            p_ = save;  // not a low surrogate: leave it for the next round
          }
        }
        append_utf8(cp, out);
        break;
      }
      default:
        out.push_back(esc);  // \" \\ \/ and any unknown escape give the character
    }
  }
}

bool JsonScanner::skip_string() {
  skip_ws();
  if (p_ >= end_ || *p_ != '"') return false;
  ++p_;
  for (;;) {
    p_ = find_quote_or_backslash(p_, end_);
    if (p_ >= end_) return false;
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    ++p_;
    if (p_ >= end_) return false;
    if (*p_++ == 'u') {
      uint32_t ignored = 0;
      if (!read_hex4(ignored)) return false;
    }
  }
}

bool JsonScanner::read_uint32(uint32_t& value) {
  skip_ws();
  if (p_ >= end_ || !is_digit(*p_)) return false;
  uint64_t v = 0;
  while (p_ < end_ && is_digit(*p_)) {
    v = v * 10 + static_cast<uint64_t>(*p_ - '0');
    if (v > 0xFFFFFFFFULL) return false;
    ++p_;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

bool JsonScanner::read_number(std::string_view& out) {
  skip_ws();
  const char* start = p_;
  bool digits = false;
  if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
  while (p_ < end_ && is_digit(*p_)) ++p_, digits = true;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    while (p_ < end_ && is_digit(*p_)) ++p_, digits = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    while (p_ < end_ && is_digit(*p_)) ++p_, digits = true;
  }
  if (!digits) {
    p_ = start;
    return false;
  }
  out = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool JsonScanner::skip_scalar() {
  switch (peek()) {
    case '"': return skip_string();
    case 't': return consume_literal("true");
    case 'f': return consume_literal("false");
    case 'n': return consume_literal("null");
    default: {
      std::string_view ignored;
      return read_number(ignored);
    }
  }
}

bool JsonScanner::skip_value() {
  // Each open container pushes its closing byte; objects also need a key
  // before every value, which the loop reads when it opens or continues one.
  std::vector<char> open;
  for (;;) {
    // Read one value, or open a container.
    const char c = peek();
    if (c == '{' || c == '[') {
      ++p_;
      const char close = c == '{' ? '}' : ']';
      if (consume(close)) {
        // empty container: falls through to the separator handling
      } else {
        open.push_back(close);
        if (close == '}' && (!skip_string() || !consume(':'))) return false;
        continue;
      }
    } else if (!skip_scalar()) {
      return false;
    }
    // After a value: close containers or move to the next member.
    for (;;) {
      if (open.empty()) return true;
      const char close = open.back();
      if (consume(',')) {
        if (consume(close)) {
          open.pop_back();
          continue;
        }
        if (close == '}' && (!skip_string() || !consume(':'))) return false;
        break;
      }
      if (!consume(close)) return false;
      open.pop_back();
    }
  }
}

}  // namespace quillmere::tokenize::detail
