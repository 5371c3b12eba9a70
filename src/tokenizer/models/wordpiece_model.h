// WordPiece: greedy longest match against the vocabulary, the pieces after
// the first spelled with the continuation prefix ("##"); a word it cannot
// spell whole is one unknown id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/byte_trie.h"
#include "tokenizer/models/model.h"

namespace quillmere::tokenize {

class WordPieceModel final : public Model {
 public:
  WordPieceModel(const TokenizerData& data, const StringMap<uint32_t>& vocab, bool maps_bytes);

  ModelType type() const override { return ModelType::WordPiece; }
  const char* name() const override { return "WordPiece"; }
  void encode_word(std::string_view piece, std::vector<uint32_t>& ids) const override;
  const std::string& continuing_subword_prefix() const { return prefix_; }

 private:
  void encode_spelled(std::string_view piece, std::vector<uint32_t>& ids) const;

  std::string prefix_;
  uint32_t max_input_chars_per_word_;  // longer pieces are unknown; 0 = no limit
  ByteTrie trie_;                      // the vocabulary
  std::vector<int64_t> trie_ids_;      // per trie node: the entry ending there, or -1
};

}  // namespace quillmere::tokenize
