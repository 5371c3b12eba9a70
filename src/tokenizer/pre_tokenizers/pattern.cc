#include "tokenizer/pre_tokenizers/pattern.h"

namespace quillmere::tokenize {

void Pattern::set_literal(std::string_view literal) {
  scanner_ = KnownPattern::None;
  is_regex_ = false;
  literal_.assign(literal);
}

bool Pattern::set_regex(std::string_view pattern, bool use_scanners, std::string& err) {
  // Compiled even when a scanner will run, so a pattern is refused or
  // accepted the same way either way.
  if (!regex_.compile(pattern, err)) return false;
  is_regex_ = true;
  scanner_ = use_scanners ? recognize_pattern(pattern) : KnownPattern::None;
  return true;
}

}  // namespace quillmere::tokenize
