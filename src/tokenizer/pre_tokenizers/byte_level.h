// "ByteLevel": the pre-tokenizer of GPT-2 style byte-level BPE.
#pragma once

#include "tokenizer/pre_tokenizer.h"

namespace quillmere::tokenize {

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  void split(std::string_view text, PieceList& out) const override;
  bool leaves_bytes_unmapped() const override { return true; }
};

}  // namespace quillmere::tokenize
