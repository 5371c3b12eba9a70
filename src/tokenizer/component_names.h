// What a tokenizer.json declares for each stage of its pipeline, named for
// people (a tokenizer's repr): a component's type, with a Sequence's members
// in brackets, as "Sequence[Split, ByteLevel]"; empty for null or absent.
#pragma once

#include <string>
#include <string_view>

#include "tokenizer/json_scanner.h"

namespace quillmere::tokenize {

struct ComponentNames {
  std::string normalizer;
  std::string pre_tokenizer;
  std::string post_processor;
  std::string decoder;

  // The slot for a top-level key ("normalizer", "pre_tokenizer",
  // "post_processor", "decoder"), or null for any other key.
  std::string* slot(std::string_view key);
};

// Names the value at the scanner without consuming it; a value that is not
// a component (malformed, or not an object with a string "type") gives "".
std::string name_component_at(const detail::JsonScanner& s);

}  // namespace quillmere::tokenize
