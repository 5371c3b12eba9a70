/*
 * Checks parsed JSON values and copies typed options out of them, turning each mismatch into a
 * message in the caller's error string. Free functions read the value and its type;
 * ComponentOptions then serves the options through two lookups: find, which treats null as absent,
 * and require, which sees the raw member. The getters write the option's value only after its
 * checks pass, so a default preset by the caller survives both absence and failure.
 */
#include "tokenizer/component_options.h"

#include "common/utf8.h"

namespace quillmere::tokenize::detail {

const char* json_kind_name(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "a boolean";
    case JsonValue::Kind::Number: return "a number";
    case JsonValue::Kind::String: return "a string";
    case JsonValue::Kind::Array: return "an array";
    case JsonValue::Kind::Object: return "an object";
  }
  // Reached only when the value matches none of the enumerators above, so the result is a valid
  // string in every case.
  return "a value";
}

bool read_component_value(JsonScanner& s, const char* component, JsonValue& v, std::string& err) {
  if (read_json_value(s, v)) return true;
  err = std::string("invalid ") + component + ": malformed JSON";
  return false;
}

const std::string* component_type(const JsonValue& v, const char* component, std::string& err) {
  if (v.kind != JsonValue::Kind::Object) {
    err = std::string("invalid ") + component + ": expected an object";
    return nullptr;
  }
  const JsonValue* type = v.find("type");
  if (type == nullptr || type->kind != JsonValue::Kind::String) {
    err = std::string("invalid ") + component + ": missing type";
    return nullptr;
  }
  return &type->text;
}

// The constant false lets a getter report and return in one statement; require, which returns a
// pointer, ignores it and returns nullptr itself.
bool ComponentOptions::fail(const std::string& problem) {
  err_ = prefix_ + type_ + ": " + problem;
  return false;
}

const JsonValue* ComponentOptions::find(const char* key) const {
  const JsonValue* m = value_.find(key);
  return m == nullptr || m->is_null() ? nullptr : m;
}

bool ComponentOptions::boolean(const char* key, bool& out) {
  const JsonValue* m = find(key);
  if (m == nullptr) return true;
  if (m->kind != JsonValue::Kind::Bool) return fail(std::string(key) + " must be true or false");
  out = m->boolean;
  return true;
}

bool ComponentOptions::string(const char* key, std::string& out, bool& present) {
  // Cleared before any check, so an absent, null or wrongly typed member leaves it false.
  present = false;
  const JsonValue* m = find(key);
  if (m == nullptr) return true;
  if (m->kind != JsonValue::Kind::String) return fail(std::string(key) + " must be a string");
  out = m->text;
  present = true;
  return true;
}

bool ComponentOptions::utf8_string(const char* key, std::string& out) {
  const JsonValue* m = find(key);
  if (m == nullptr) return true;
  if (m->kind != JsonValue::Kind::String) return fail(std::string(key) + " must be a string");
  if (!reencodes_identically(m->text)) return fail(std::string(key) + " is not valid UTF-8");
  out = m->text;
  return true;
}

const JsonValue* ComponentOptions::require(const char* key, JsonValue::Kind kind,
                                           const char* expected) {
  // Looks in the value directly, not through this class's find, so a null member is reported as
  // the wrong kind ("must be a boolean, not null") instead of as missing.
  const JsonValue* v = value_.find(key);
  if (v == nullptr) {
    fail(std::string("missing option: ") + key);
    return nullptr;
  }
  if (v->kind != kind) {
    fail(std::string("option ") + key + " must be " + expected + ", not " +
         json_kind_name(v->kind));
    return nullptr;
  }
  return v;
}

bool ComponentOptions::required_boolean(const char* key, bool& out) {
  const JsonValue* v = require(key, JsonValue::Kind::Bool, "a boolean");
  // On nullptr the message is already in place, and out keeps its value.
  if (v != nullptr) out = v->boolean;
  return v != nullptr;
}

bool ComponentOptions::required_utf8_string(const char* key, std::string& out) {
  const JsonValue* v = require(key, JsonValue::Kind::String, "a string");
  if (v == nullptr) return false;
  if (!reencodes_identically(v->text)) {
    return fail(std::string("option ") + key + " is not valid UTF-8");
  }
  out = v->text;
  return true;
}

}  // namespace quillmere::tokenize::detail
