/*
 * Sets up what a Pattern searches for, either directly or from a parsed JSON member, and picks a
 * hand-written scanner when the regex text is a known one.
 */
#include "tokenizer/pre_tokenizers/pattern.h"

namespace quillmere::tokenize {

void Pattern::set_literal(std::string_view literal) {
  // for_each_match looks at scanner_ first and is_regex_ second, so both must be reset or an
  // earlier regex would still win over the literal.
  scanner_ = KnownPattern::None;
  is_regex_ = false;
  literal_.assign(literal);
}

bool Pattern::set_regex(std::string_view pattern, bool use_scanners, std::string& err) {
  // Compiled even when a scanner will run, so a pattern is refused or
  // accepted the same way either way.
  if (!regex_.compile(pattern, err)) return false;
  is_regex_ = true;
  scanner_ = use_scanners ? recognize_pattern(pattern) : KnownPattern::None;
  return true;
}

bool read_pattern(const detail::JsonValue* value, Pattern& out, std::string& why) {
  using detail::JsonValue;
  const char* bad_pattern = "pattern must be {\"String\": ...} or {\"Regex\": ...}";
  // The order matters: member_values[0] may be read only once the object is known to have exactly
  // one member.
  if (value == nullptr || value->kind != JsonValue::Kind::Object ||
      value->member_keys.size() != 1 || value->member_values[0].kind != JsonValue::Kind::String) {
    why = bad_pattern;
    return false;
  }
  const std::string& kind = value->member_keys[0];
  const std::string& text = value->member_values[0].text;
  if (kind == "String") {
    out.set_literal(text);
    return true;
  }
  if (kind == "Regex") return out.set_regex(text, true, why);
  // Reached by an object with a single string member under another key, such as {"Other": "x"}.
  why = bad_pattern;
  return false;
}

}  // namespace quillmere::tokenize
