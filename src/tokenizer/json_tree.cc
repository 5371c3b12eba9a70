/*
 * Builds a tree by recursive descent over the scanner and answers lookups on it. The next byte
 * picks the kind of value, and the scanner's iteration calls back into `read_json_tree` for each
 * child with one level less to spend. Duplicate keys are all stored, and `find` returns the first.
 */
#include "tokenizer/json_tree.h"

namespace quillmere::tokenize::detail {

const JsonTree* JsonTree::find(std::string_view key) const {
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::string_view JsonTree::string_member(std::string_view key) const {
  const JsonTree* v = find(key);
  return v != nullptr && v->kind == Kind::String ? std::string_view(v->text) : std::string_view();
}

// Other kinds count as set, even the number 0 or the string "false".
bool JsonTree::flag_unset(std::string_view key) const {
  const JsonTree* v = find(key);
  return v == nullptr || v->kind == Kind::Null || (v->kind == Kind::Bool && !v->boolean);
}

bool read_json_tree(JsonScanner& s, JsonTree& out, int max_depth) {
  // A limit of 1 admits a scalar or "[]", while "[1]" needs 2.
  if (max_depth <= 0) return false;
  out = JsonTree();
  switch (s.peek()) {
    case '{':
      out.kind = JsonTree::Kind::Object;
      return s.for_each_member([&](const std::string& key) {
        out.members.emplace_back(key, JsonTree());
        // The reference to the new child stays valid because the recursion grows only the child's
        // own vectors.
        return read_json_tree(s, out.members.back().second, max_depth - 1);
      });
    case '[':
      out.kind = JsonTree::Kind::Array;
      return s.for_each_element([&]() {
        out.items.emplace_back();
        return read_json_tree(s, out.items.back(), max_depth - 1);
      });
    case '"':
      out.kind = JsonTree::Kind::String;
      return s.read_string(out.text);
    case 'n':
      return s.consume_literal("null");
    case 't':
      out.kind = JsonTree::Kind::Bool;
      out.boolean = true;
      return s.consume_literal("true");
    case 'f':
      out.kind = JsonTree::Kind::Bool;
      return s.consume_literal("false");
    default: {
      std::string_view number;
      if (!s.read_number(number)) return false;
      out.kind = JsonTree::Kind::Number;
      // The number keeps its spelling from the file; nothing is converted or range-checked here.
      out.text.assign(number);
      return true;
    }
  }
}

}  // namespace quillmere::tokenize::detail
