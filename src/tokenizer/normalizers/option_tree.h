// A small JSON value tree for component options (a normalizer and its
// nested steps): the scanner reads forward only, but a component's keys may
// come in any order, so its value is read whole first and then built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/json_scanner.h"

namespace quillmere::tokenize::detail {

struct OptionNode {
  enum class Kind : unsigned char { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;                // a string's value, or a number's text
  std::vector<OptionNode> items;   // array elements, or object member values
  std::vector<std::string> keys;   // object member keys, beside `items`

  // The value of an object's member (the last one when a key repeats), or
  // null when absent or when this is not an object.
  const OptionNode* find(std::string_view key) const;
};

// Names a node kind in messages: "null", "a boolean", "a number", ...
const char* option_kind_name(OptionNode::Kind kind);

// Reads one value at the scanner. Nesting deeper than kMaxOptionDepth fails
// (the reader recurses), as does malformed JSON; `err` names the problem.
inline constexpr int kMaxOptionDepth = 64;
bool read_option_tree(JsonScanner& s, OptionNode& out, std::string& err);

}  // namespace quillmere::tokenize::detail
