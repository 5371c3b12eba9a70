// Whitespace-driven pre-tokenizers.
#pragma once

#include "tokenizer/pre_tokenizer.h"

namespace quillmere::tokenize {

// "WhitespaceSplit": maximal runs of non-whitespace; whitespace is dropped.
class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  void split(std::string_view text, PieceList& out) const override;
};

}  // namespace quillmere::tokenize
