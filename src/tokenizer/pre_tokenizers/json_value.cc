/*
 * Builds a JsonValue tree by recursive descent: the first character picks the kind, and arrays and
 * objects call the reader again for their children. A failure at any level is passed up, and `out`
 * may then be partly filled.
 */
#include "tokenizer/pre_tokenizers/json_value.h"

namespace quillmere::tokenize::detail {

const JsonValue* JsonValue::find(std::string_view key) const {
  // Going backwards finds the last duplicate first: {"a":1,"a":2} gives 2.
  for (size_t i = member_keys.size(); i-- > 0;) {
    if (member_keys[i] == key) return &member_values[i];
  }
  return nullptr;
}

bool read_json_value(JsonScanner& s, JsonValue& out, int depth) {
  // The outermost value has depth 0; in [[1]] the number is read at depth 2.
  if (depth > kMaxJsonDepth) return false;
  // Clears a reused value and leaves Null and false as the defaults the cases below rely on.
  out = JsonValue{};
  switch (s.peek()) {
    case 'n':
      return s.consume_literal("null");
    case 't':
      out.kind = JsonValue::Kind::Bool;
      out.boolean = true;
      return s.consume_literal("true");
    case 'f':
      out.kind = JsonValue::Kind::Bool;
      return s.consume_literal("false");
    case '"':
      out.kind = JsonValue::Kind::String;
      return s.read_string(out.text);
    case '[':
      out.kind = JsonValue::Kind::Array;
      return s.for_each_element([&]() {
        out.elements.emplace_back();
        return read_json_value(s, out.elements.back(), depth + 1);
      });
    case '{':
      out.kind = JsonValue::Kind::Object;
      return s.for_each_member([&](const std::string& key) {
        // Key and value slots are added together, so both vectors keep matching indexes.
        out.member_keys.push_back(key);
        out.member_values.emplace_back();
        return read_json_value(s, out.member_values.back(), depth + 1);
      });
    default: {
      std::string_view number;
      if (!s.read_number(number)) return false;
      out.kind = JsonValue::Kind::Number;
      out.text.assign(number);
      return true;
    }
  }
}

}  // namespace quillmere::tokenize::detail
