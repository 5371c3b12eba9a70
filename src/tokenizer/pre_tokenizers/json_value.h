// A small in-memory JSON value, read from the scanner, so a component's
// options can be looked at in any order (a file may put "type" last).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/json_scanner.h"

namespace quillmere::tokenize::detail {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // the string's value, or the number as written
  std::vector<JsonValue> elements;
  // An object's members in file order: keys and values side by side (a
  // vector of pairs holding this incomplete type does not compile with
  // every standard library).
  std::vector<std::string> member_keys;
  std::vector<JsonValue> member_values;

  // The member named `key`, or nullptr. The last one wins when repeated.
  const JsonValue* find(std::string_view key) const;
  bool is_null() const { return kind == Kind::Null; }
};

// Reads any value. Nesting deeper than kMaxJsonDepth fails, so a hostile
// file cannot exhaust the stack.
inline constexpr int kMaxJsonDepth = 64;
bool read_json_value(JsonScanner& s, JsonValue& out, int depth = 0);

}  // namespace quillmere::tokenize::detail
