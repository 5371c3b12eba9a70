// WordLevel: a piece is one vocabulary entry, or the unknown id.
#pragma once

#include <string_view>
#include <vector>

#include "tokenizer/models/model.h"

namespace quillmere::tokenize {

class WordLevelModel final : public Model {
 public:
  WordLevelModel(const TokenizerData& data, const StringMap<uint32_t>& vocab, bool maps_bytes);

  ModelType type() const override { return ModelType::WordLevel; }
  const char* name() const override { return "WordLevel"; }
  void encode_word(std::string_view piece, std::vector<uint32_t>& ids) const override;

 private:
  BytesTable vocab_;
};

}  // namespace quillmere::tokenize
