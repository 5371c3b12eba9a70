/*
 * Reads JSON tokens by moving `pos_` through `text_`, and turns a failed read into a message with
 * a position. Reads that fail mostly leave a note through `expected()`, and the caller may then
 * try something else at the same place. `failure()` weighs that note against `pos_`, so it is
 * meant to be called once the caller has given up.
 */
#include "tokenizer/json_scanner.h"

#include <algorithm>

namespace quillmere::tokenize::detail {

namespace {

// The quoted form of each byte the scanner consumes by itself.
const char* quoted_byte(char c) {
  switch (c) {
    case '{': return "'{'";
    case '}': return "'}'";
    case '[': return "'['";
    case ']': return "']'";
    case ':': return "':'";
    case ',': return "','";
    default: return "a delimiter";
  }
}

}  // namespace

// Notes at the same position are joined: in "[1 2]" both ',' and ']' are tried at byte 3, giving
// "',' or ']'". A note further on replaces the old ones, and the substring test keeps a repeated
// attempt from being listed twice.
void JsonScanner::expected(size_t at, const char* what) {
  if (at < failed_at_) return;
  if (at > failed_at_ || expected_.empty()) {
    failed_at_ = at;
    expected_ = what;
    return;
  }
  if (expected_.find(what) == std::string::npos) {
    expected_ += " or ";
    expected_ += what;
  }
}

std::string JsonScanner::failure() const {
  const size_t at = std::max(pos_, failed_at_);
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < at && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string out = "at byte " + std::to_string(at) + " (line " + std::to_string(line) +
                    ", column " + std::to_string(at - line_start + 1) + "): ";
  // When `pos_` has moved beyond the last note, that note is out of date and the byte at `pos_` is
  // reported instead.
  if (!expected_.empty() && failed_at_ >= pos_) return out + "expected " + expected_;
  if (at >= text_.size()) return out + "unexpected end of text";
  const unsigned char c = static_cast<unsigned char>(text_[at]);
  if (c >= 0x20 && c < 0x7F) return out + "unexpected '" + static_cast<char>(c) + "'";
  return out + "unexpected byte " + std::to_string(c);
}

bool JsonScanner::consume(char c) {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  expected(pos_, quoted_byte(c));
  return false;
}

bool JsonScanner::skip_value() {
  skip_ws();
  size_t end = pos_;
  // The skip works on a copy of the position, so on failure `pos_` still marks the start of the
  // value.
  if (skip_json_value_checked(text_, end)) {
    pos_ = end;
    return true;
  }
  expected(pos_, "a JSON value");
  return false;
}

bool JsonScanner::read_number(std::string_view& out) {
  if (scan_json_number(text_, pos_, out)) return true;
  skip_ws();
  expected(pos_, "a number");
  return false;
}

bool JsonScanner::read_plain_string(std::string_view& out) {
  skip_ws();
  // No note is left here or below, since a caller may retry with `read_string`, which leaves its
  // own.
  if (pos_ >= text_.size() || text_[pos_] != '"') return false;
  const char* start = text_.data() + pos_ + 1;
  const char* end = text_.data() + text_.size();
  const char* stop = find_quote_or_backslash(start, end);
  if (stop >= end || *stop != '"') return false;
  out = std::string_view(start, static_cast<size_t>(stop - start));
  pos_ = static_cast<size_t>(stop - text_.data()) + 1;
  return true;
}

bool JsonScanner::read_string(std::string& out) {
  skip_ws();
  if (parse_json_string(text_, pos_, out)) return true;
  expected(pos_, pos_ < text_.size() && text_[pos_] == '"' ? "a closing quote" : "a string");
  return false;
}

bool JsonScanner::read_uint32(uint32_t& value) {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') {
    expected(pos_, "an id (an integer from 0 to 4294967295)");
    return false;
  }
  const size_t start = pos_;
  uint64_t v = 0;
  while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
    v = v * 10 + static_cast<uint64_t>(text_[pos_] - '0');
    // Testing after each digit keeps `v` below 2^36, so the 64-bit sum cannot wrap. 4294967296
    // fails at its last digit, and `pos_` returns to the first.
    if (v > 0xFFFFFFFFULL) {
      pos_ = start;
      expected(start, "an id (an integer from 0 to 4294967295)");
      return false;
    }
    ++pos_;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace quillmere::tokenize::detail
