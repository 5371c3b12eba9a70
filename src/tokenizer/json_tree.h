// A small JSON value tree for the few tokenizer.json sections that must be
// inspected as a whole (pre-tokenizer shapes, decoder and post-processor
// types). Large sections (vocabularies, merges) are never read this way.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/json_scanner.h"

namespace quillmere::tokenize::detail {

struct JsonTree {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;                                        // String value or Number text
  std::vector<JsonTree> items;                             // Array
  std::vector<std::pair<std::string, JsonTree>> members;   // Object, in file order

  // The first member named `key`, or null (also when this is no object).
  const JsonTree* find(std::string_view key) const;
  bool is_string(std::string_view value) const { return kind == Kind::String && text == value; }
  // The string member `key`, or an empty view when it is absent or no string.
  std::string_view string_member(std::string_view key) const;
  // True when member `key` is absent, null or false.
  bool flag_unset(std::string_view key) const;
};

// Reads the value at the scanner into `out`. Fails on malformed JSON and on
// nesting deeper than `max_depth`, so hostile input cannot exhaust the stack.
bool read_json_tree(JsonScanner& s, JsonTree& out, int max_depth = 64);

}  // namespace quillmere::tokenize::detail
