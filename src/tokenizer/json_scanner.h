// A forward-only JSON scanner over an in-memory document, lenient in the ways
// tokenizer files need: trailing commas before a closing bracket or brace,
// unknown backslash escapes, raw control bytes in strings and loose numbers.
// A cursor over the shared JSON lexer (common/json_lexer.h), which reads the
// tokens.
//
// Every read checks the end of the text first, so truncated input fails
// instead of reading past it. Skipping is iterative: arbitrarily deep nesting
// costs heap, never stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_lexer.h"

namespace quillmere::tokenize::detail {

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  // Skips the six whitespace bytes (space, \t, \n, \v, \f, \r).
  void skip_ws() { skip_json_ws(text_, pos_); }
  // After whitespace: the next byte, or '\0' at the end of the text.
  char peek() {
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  // After whitespace: consumes `c` when it is next.
  bool consume(char c);
  // Consumes the literal (true, false, null) when it is next.
  bool consume_literal(std::string_view word) { return consume_json_literal(text_, pos_, word); }

  // A string value, unescaped into `out` (replacing its content).
  bool read_string(std::string& out);
  // A string value that must contain no backslash: returns a view into the
  // document. Falls back to false with the position unchanged when the
  // string holds an escape, so callers can retry with read_string.
  bool read_plain_string(std::string_view& out);
  // One or more decimal digits fitting in 32 bits; nothing else.
  bool read_uint32(uint32_t& value);
  // A lenient number (sign, digits, fraction, exponent, at least one digit);
  // `out` views its text.
  bool read_number(std::string_view& out);
  // Skips any value, checking it (skip_json_value_checked).
  bool skip_value();

  // Where reading stopped and why, for a document that failed: "at byte N
  // (line L, column C): expected X" with what the reads that failed
  // furthest into the text were looking for, or "...: unexpected 'c'" /
  // "unexpected end of text" when the stop was a choice of the caller's.
  std::string failure() const;

  // Iterates an object's members: `on_member(key)` must consume the value.
  // Accepts a trailing comma before the closing brace.
  template <typename OnMember>
  bool for_each_member(OnMember&& on_member) {
    if (!consume('{')) return false;
    if (consume('}')) return true;
    std::string key;
    for (;;) {
      if (!read_string(key) || !consume(':')) return false;
      if (!on_member(static_cast<const std::string&>(key))) return false;
      if (consume(',')) {
        if (consume('}')) return true;
        continue;
      }
      return consume('}');
    }
  }

  // Iterates an array's elements: `on_element()` must consume the element.
  template <typename OnElement>
  bool for_each_element(OnElement&& on_element) {
    if (!consume('[')) return false;
    if (consume(']')) return true;
    for (;;) {
      if (!on_element()) return false;
      if (consume(',')) {
        if (consume(']')) return true;
        continue;
      }
      return consume(']');
    }
  }

 private:
  // Notes that a read wanted `what` at `at`. Only the failures furthest
  // into the text are kept: earlier ones were alternatives a later read
  // moved past.
  void expected(size_t at, const char* what);

  std::string_view text_;
  size_t pos_ = 0;
  size_t failed_at_ = 0;
  std::string expected_;  // "',' or '}'"
};

}  // namespace quillmere::tokenize::detail
