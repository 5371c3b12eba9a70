// Builds a pre-tokenizer from its tokenizer.json value. Options are read
// from a parsed value so their order in the file does not matter; options we
// do not know are ignored, types we do not know are refused.
#include <memory>
#include <string>

#include "tokenizer/pre_tokenizer.h"
#include "tokenizer/pre_tokenizers/byte_level.h"
#include "tokenizer/pre_tokenizers/json_value.h"
#include "tokenizer/pre_tokenizers/whitespace.h"

namespace quillmere::tokenize {

namespace {

using detail::JsonValue;

bool build(const JsonValue& v, std::unique_ptr<PreTokenizer>& out, std::string& err) {
  if (v.kind != JsonValue::Kind::Object) {
    err = "invalid pre_tokenizer: expected an object";
    return false;
  }
  const JsonValue* type = v.find("type");
  if (type == nullptr || type->kind != JsonValue::Kind::String) {
    err = "invalid pre_tokenizer: missing type";
    return false;
  }
  const std::string& t = type->text;
  if (t == "ByteLevel") {
    out = std::make_unique<ByteLevelPreTokenizer>();
    return true;
  }
  if (t == "WhitespaceSplit") {
    out = std::make_unique<WhitespaceSplitPreTokenizer>();
    return true;
  }
  err = "unsupported pre_tokenizer type: " + t;
  return false;
}

}  // namespace

bool read_pre_tokenizer(detail::JsonScanner& s, std::unique_ptr<PreTokenizer>& out,
                        std::string& err) {
  out.reset();
  JsonValue v;
  if (!detail::read_json_value(s, v)) {
    err = "invalid pre_tokenizer: malformed JSON";
    return false;
  }
  if (v.is_null()) return true;
  return build(v, out, err);
}

}  // namespace quillmere::tokenize
