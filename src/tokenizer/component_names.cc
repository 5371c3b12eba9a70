/*
 * Turns the JSON of one pipeline stage into a short display name. The value is parsed from a copy
 * of the scanner, its type is read, and a Sequence is expanded by recursion through its member
 * list. Input that cannot be named ends as an empty string rather than an error.
 */
#include "tokenizer/component_names.h"

#include "tokenizer/pre_tokenizers/json_value.h"

namespace quillmere::tokenize {

namespace {

using detail::JsonValue;

std::string name_of(const JsonValue& v) {
  const JsonValue* type = v.find("type");
  if (v.kind != JsonValue::Kind::Object || type == nullptr || type->kind != JsonValue::Kind::String) {
    return std::string();
  }
  std::string name = type->text;
  if (name != "Sequence") return name;
  // The first key that holds an array wins. A Sequence with none stays plain "Sequence", and a
  // member without a type leaves a gap, as in "Sequence[, ByteLevel]".
  for (const char* key : {"normalizers", "pretokenizers", "processors", "decoders"}) {
    const JsonValue* list = v.find(key);
    if (list == nullptr || list->kind != JsonValue::Kind::Array) continue;
    name += '[';
    for (size_t i = 0; i < list->elements.size(); ++i) {
      if (i != 0) name += ", ";
      name += name_of(list->elements[i]);
    }
    name += ']';
    break;
  }
  return name;
}

}  // namespace

std::string* ComponentNames::slot(std::string_view key) {
  if (key == "normalizer") return &normalizer;
  if (key == "pre_tokenizer") return &pre_tokenizer;
  if (key == "post_processor") return &post_processor;
  if (key == "decoder") return &decoder;
  return nullptr;
}

std::string name_component_at(const detail::JsonScanner& s) {
  detail::JsonScanner probe = s;
  JsonValue v;
  if (!detail::read_json_value(probe, v)) return std::string();
  return name_of(v);
}

}  // namespace quillmere::tokenize
