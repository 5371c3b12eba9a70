/*
 * Turns one JSON value into a tree by recursive descent and looks up members in it. Each nested
 * value fills a slot its parent has just appended, one level deeper. The levels share err, and a
 * level writes its general message there only if nothing more specific is set.
 */
#include "tokenizer/normalizers/option_tree.h"

namespace quillmere::tokenize::detail {

const OptionNode* OptionNode::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  // Scanning from the end picks the last duplicate: for {"a":1,"a":2}, index 1 matches first.
  for (size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

const char* option_kind_name(OptionNode::Kind kind) {
  switch (kind) {
    case OptionNode::Kind::Null:
      return "null";
    case OptionNode::Kind::Bool:
      return "a boolean";
    case OptionNode::Kind::Number:
      return "a number";
    case OptionNode::Kind::String:
      return "a string";
    case OptionNode::Kind::Array:
      return "an array";
    case OptionNode::Kind::Object:
      return "an object";
  }
  return "a value";
}

namespace {

bool read_node(JsonScanner& s, OptionNode& out, int depth, std::string& err) {
  // The root has depth 0, so depth 64 is still read and 65 fails.
  if (depth > kMaxOptionDepth) {
    err = "options nested too deeply";
    return false;
  }
  // The null and false cases below rely on these defaults.
  out = OptionNode();
  bool ok = false;
  switch (s.peek()) {
    case '{':
      out.kind = OptionNode::Kind::Object;
      ok = s.for_each_member([&](const std::string& key) {
        out.keys.push_back(key);
        // Key and slot are appended together, so keys[i] always names items[i]. The nested call
        // grows only its own vectors, which keeps the reference to this slot valid.
        out.items.emplace_back();
        return read_node(s, out.items.back(), depth + 1, err);
      });
      break;
    case '[':
      out.kind = OptionNode::Kind::Array;
      ok = s.for_each_element([&] {
        out.items.emplace_back();
        return read_node(s, out.items.back(), depth + 1, err);
      });
      break;
    case '"':
      out.kind = OptionNode::Kind::String;
      ok = s.read_string(out.text);
      break;
    case 't':
      out.kind = OptionNode::Kind::Bool;
      out.boolean = true;
      ok = s.consume_literal("true");
      break;
    case 'f':
      out.kind = OptionNode::Kind::Bool;
      ok = s.consume_literal("false");
      break;
    case 'n':
      ok = s.consume_literal("null");
      break;
    default: {
      std::string_view number;
      out.kind = OptionNode::Kind::Number;
      ok = s.read_number(number);
      if (ok) out.text.assign(number);
      break;
    }
  }
  if (!ok && err.empty()) err = "malformed JSON";
  return ok;
}

}  // namespace

bool read_option_tree(JsonScanner& s, OptionNode& out, std::string& err) {
  // A leftover message would suppress the one for malformed JSON.
  err.clear();
  return read_node(s, out, 0, err);
}

}  // namespace quillmere::tokenize::detail
