// Reading a pipeline component of a tokenizer.json (a normalizer,
// pre_tokenizer, post_processor or decoder value) from its parsed JSON
// value: the steps the four readers share, each failure worded with the
// reader's own prefix.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tokenizer/json_scanner.h"
#include "tokenizer/pre_tokenizers/json_value.h"

namespace quillmere::tokenize::detail {

// "null", "a boolean", "a number", "a string", "an array" or "an object".
const char* json_kind_name(JsonValue::Kind kind);

// Reads the component value at the scanner (null included); a value that
// does not read fails with "invalid <component>: malformed JSON".
bool read_component_value(JsonScanner& s, const char* component, JsonValue& v, std::string& err);

// The type a component object names, or nullptr after failing with
// "invalid <component>: expected an object" or "invalid <component>:
// missing type". The result points into `v`.
const std::string* component_type(const JsonValue& v, const char* component, std::string& err);

// The options of one component object of type `type`. Every failure is
// written into `err` as `prefix` + type + ": " + problem (the prefix is the
// reader's own: "invalid decoder ", "normalizer "...) and returns false (or
// nullptr). The value, the type and `err` must outlive the reader.
class ComponentOptions {
 public:
  ComponentOptions(const JsonValue& value, const char* prefix, const std::string& type,
                   std::string& err)
      : value_(value), prefix_(prefix), type_(type), err_(err) {}

  const JsonValue& value() const { return value_; }
  std::string& err() { return err_; }

  bool fail(const std::string& problem);

  // Optional options: an absent member or null keeps `out` as it is.
  // The member named `key`, or nullptr when it is absent or null.
  const JsonValue* find(const char* key) const;
  // Fails with "<key> must be true or false".
  bool boolean(const char* key, bool& out);
  // Fails with "<key> must be a string"; `present` tells whether it was set.
  bool string(const char* key, std::string& out, bool& present);
  // A string that goes into the text: also "<key> is not valid UTF-8" when
  // it is not well-formed (a raw ill-formed byte or an unpaired surrogate
  // escape would corrupt the text).
  bool utf8_string(const char* key, std::string& out);

  // Required options: absence fails with "missing option: <key>", another
  // kind with "option <key> must be <expected>, not <kind name>".
  const JsonValue* require(const char* key, JsonValue::Kind kind, const char* expected);
  bool required_boolean(const char* key, bool& out);
  // Also "option <key> is not valid UTF-8".
  bool required_utf8_string(const char* key, std::string& out);

 private:
  const JsonValue& value_;
  const char* prefix_;
  const std::string& type_;
  std::string& err_;
};

// The components of a Sequence's array `list`, in order, each built by
// `build_one(element, component, err)`; a failing element stops the read
// with its own message.
template <typename Component, typename BuildOne>
bool build_components(const JsonValue& list, BuildOne&& build_one,
                      std::vector<std::unique_ptr<Component>>& out, std::string& err) {
  out.reserve(list.elements.size());
  for (const JsonValue& element : list.elements) {
    std::unique_ptr<Component> component;
    if (!build_one(element, component, err)) return false;
    out.push_back(std::move(component));
  }
  return true;
}

// Same, for the list under `key`, which fails with "<key> must be a list"
// when it is absent or not an array.
template <typename Component, typename BuildOne>
bool build_component_list(ComponentOptions& o, const char* key, BuildOne&& build_one,
                          std::vector<std::unique_ptr<Component>>& out) {
  const JsonValue* list = o.value().find(key);
  if (list == nullptr || list->kind != JsonValue::Kind::Array) {
    return o.fail(std::string(key) + " must be a list");
  }
  return build_components(*list, build_one, out, o.err());
}

}  // namespace quillmere::tokenize::detail
