// The one reader of "normalizer" values: reads the value whole, then builds
// the type it names. A type we do not implement is refused, never replaced.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "tokenizer/component_options.h"
#include "tokenizer/normalizer.h"
#include "tokenizer/normalizers/normalizer_options.h"

namespace quillmere::tokenize {

namespace detail {
namespace {

// Values follow the standard base64 alphabet: 'A' is 0, 'a' is 26, '0' is 52. Any other byte gives
// -1, '=' included, so padding left in the middle of a text makes decode_base64 fail.
int base64_digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with optional '=' padding at the end only.
bool decode_base64(std::string_view text, std::string& out) {
  out.clear();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Four digits make three bytes; the extra 3 covers a last group of fewer than four digits.
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (const char ch : text) {
    const int d = base64_digit(static_cast<unsigned char>(ch));
    if (d < 0) return false;
    // The newest `bits` bits of acc still wait to be written. Older ones drift up and fall off the
    // top, which is well defined because acc is unsigned. For "TWE=", T (19) and W (22) give 1238
    // with 12 bits; shifting right by 4 writes 77, 'M'. Adding E (4) gives 10 bits, and shifting
    // by 2 writes 97, 'a'. The 2 bits left over are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return bits < 6;  // a lone trailing digit cannot end a byte
}

bool build_replace(ComponentOptions& o, std::unique_ptr<Normalizer>& out) {
  const JsonValue* pattern = o.require("pattern", JsonValue::Kind::Object, "an object");
  if (pattern == nullptr) return false;
  std::string content;
  if (!o.required_utf8_string("content", content)) return false;
  // The count is tested first, so index 0 exists in the tests after it. An object holding both
  // "String" and "Regex" is refused rather than one of them being picked.
  if (pattern->member_keys.size() != 1 ||
      pattern->member_values[0].kind != JsonValue::Kind::String ||
      (pattern->member_keys[0] != "String" && pattern->member_keys[0] != "Regex")) {
    return o.fail(R"(pattern must be {"String": ...} or {"Regex": ...})");
  }
  const std::string& text = pattern->member_values[0].text;
  // This text comes out of the nested pattern object, not through required_utf8_string as content
  // does, so it needs its own UTF-8 check.
  if (!reencodes_identically(text)) return o.fail("pattern is not valid UTF-8");
  if (pattern->member_keys[0] == "String") {
    out = make_string_replace_normalizer(text, std::move(content));
    return true;
  }
  // The compile error goes into a local string so that o.fail can report it in the same form as
  // the other option errors.
  std::string err;
  if (!make_regex_replace_normalizer(text, std::move(content), out, err)) {
    return o.fail(err);
  }
  return true;
}

// Takes node as well as o because strip_accents may be missing, so it is looked up with find
// instead of a required_ call. With lowercase true, a null strip_accents ends up true and an
// explicit false stays false.
bool build_bert(ComponentOptions& o, const JsonValue& node, std::unique_ptr<Normalizer>& out) {
  BertOptions b;
  if (!o.required_boolean("clean_text", b.clean_text) ||
      !o.required_boolean("handle_chinese_chars", b.handle_chinese_chars) ||
      !o.required_boolean("lowercase", b.lowercase)) {
    return false;
  }
  // strip_accents: true or false, or null/absent to follow lowercase.
  b.strip_accents = b.lowercase;
  if (const JsonValue* v = node.find("strip_accents")) {
    if (v->kind == JsonValue::Kind::Bool) {
      b.strip_accents = v->boolean;
    } else if (v->kind != JsonValue::Kind::Null) {
      return o.fail(std::string("option strip_accents must be a boolean or null, not ") +
                    json_kind_name(v->kind));
    }
  }
  out = make_bert_normalizer(b);
  return true;
}

// Recurses: build_components gets build_normalizer as its callback, so a step may itself be a
// Sequence. The steps gather in a local vector and out is set after the whole list has been built,
// so one bad step fails the Sequence. err is handed down directly, leaving the message of the
// inner failure without a second prefix.
bool build_sequence(ComponentOptions& o, std::unique_ptr<Normalizer>& out, std::string& err) {
  const JsonValue* list = o.require("normalizers", JsonValue::Kind::Array, "an array");
  if (list == nullptr) return false;
  std::vector<std::unique_ptr<Normalizer>> steps;
  if (!build_components(*list, build_normalizer, steps, err)) return false;
  out = make_sequence_normalizer(std::move(steps));
  return true;
}

}  // namespace

bool build_normalizer(const JsonValue& node, std::unique_ptr<Normalizer>& out,
                      std::string& err) {
  // Cleared before any check, so a refusal such as an unknown type does not leave an earlier
  // normalizer in out.
  out.reset();
  if (node.kind != JsonValue::Kind::Object) {
    err = std::string("normalizer must be an object, not ") + json_kind_name(node.kind);
    return false;
  }
  const JsonValue* type_node = node.find("type");
  if (type_node == nullptr || type_node->kind != JsonValue::Kind::String) {
    err = "normalizer without a type";
    return false;
  }
  const std::string& type = type_node->text;
  // A normalizer's options are required; failures read "normalizer <type>: ...".
  ComponentOptions o(node, "normalizer ", type, err);
  if (type == "NFC") {
    out = make_unicode_form_normalizer(UnicodeForm::NFC);
  } else if (type == "NFD") {
    out = make_unicode_form_normalizer(UnicodeForm::NFD);
  } else if (type == "NFKC") {
    out = make_unicode_form_normalizer(UnicodeForm::NFKC);
  } else if (type == "NFKD") {
    out = make_unicode_form_normalizer(UnicodeForm::NFKD);
  } else if (type == "Lowercase") {
    out = make_lowercase_normalizer();
  } else if (type == "StripAccents") {
    out = make_strip_accents_normalizer();
  } else if (type == "Strip") {
    bool left = false;
    bool right = false;
    // Both flags must be present. The false they start with is no default, since a missing one
    // ends the build here.
    if (!o.required_boolean("strip_left", left) || !o.required_boolean("strip_right", right)) {
      return false;
    }
    out = make_strip_normalizer(left, right);
  } else if (type == "Prepend") {
    std::string prefix;
    if (!o.required_utf8_string("prepend", prefix)) return false;
    out = make_prepend_normalizer(std::move(prefix));
  } else if (type == "Replace") {
    return build_replace(o, out);
  } else if (type == "BertNormalizer") {
    return build_bert(o, node, out);
  } else if (type == "Precompiled") {
    // The value passes through two forms, base64 text and then the raw bytes given to
    // make_precompiled_normalizer. That call receives err itself, so its failures do not go
    // through o.fail.
    std::string encoded;
    if (!o.required_utf8_string("precompiled_charsmap", encoded)) return false;
    std::string blob;
    if (!decode_base64(encoded, blob)) return o.fail("precompiled_charsmap is not base64");
    return make_precompiled_normalizer(blob, out, err);
  } else if (type == "Sequence") {
    return build_sequence(o, out, err);
  } else {
    err = "unsupported normalizer type: " + type;
    return false;
  }
  return true;
}

}  // namespace detail

// True with a null out means the value was JSON null, that is, no normalizer, so callers must test
// out before using it. False means err has been set by one of the checks or passed down to the
// builder that failed.
bool read_normalizer(detail::JsonScanner& s, std::unique_ptr<Normalizer>& out, std::string& err) {
  out.reset();
  // No other JSON value starts with 'n', so a failed match here is already malformed input and
  // there is nothing else to try.
  if (s.peek() == 'n') {
    if (s.consume_literal("null")) return true;
    err = "normalizer: malformed or too deeply nested JSON";
    return false;
  }
  // The tree dies when this function returns, so a normalizer must own the strings it keeps.
  // build_replace meets this by passing the pattern to a by-value parameter, which copies it.
  detail::JsonValue node;
  if (!detail::read_json_value(s, node)) {
    err = "normalizer: malformed or too deeply nested JSON";
    return false;
  }
  return detail::build_normalizer(node, out, err);
}

}  // namespace quillmere::tokenize
