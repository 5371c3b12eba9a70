// Unigram: the segmentation of a piece into vocabulary pieces with the
// highest total score (Viterbi), unknown characters covered by an unknown
// piece scored below every real one.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/byte_trie.h"
#include "tokenizer/models/model.h"

namespace quillmere::tokenize {

class UnigramModel final : public Model {
 public:
  struct Piece {
    std::string text;
    double score = 0.0;
    uint32_t id = 0;
  };

  UnigramModel(const TokenizerData& data, const StringMap<uint32_t>& vocab, bool maps_bytes);

  ModelType type() const override { return ModelType::Unigram; }
  const char* name() const override { return "Unigram"; }
  void encode_word(std::string_view piece, std::vector<uint32_t>& ids) const override;

  // The scored pieces in file order (those in the vocabulary), for tests.
  const std::vector<Piece>& pieces() const { return pieces_; }
  // The score of a character no piece spells: the lowest score minus 10.
  double unknown_score() const { return unknown_score_; }
  bool byte_fallback() const { return byte_fallback_; }

 private:
  void encode_spelled(std::string_view piece, std::vector<uint32_t>& ids) const;

  struct Terminal {
    double score = 0.0;
    int64_t id = -1;  // -1: no piece ends at this node
  };
  bool byte_fallback_;
  double unknown_score_ = 0.0;
  std::array<int64_t, 256> byte_ids_{};  // vocab id of "<0xNN>", -1 when absent
  std::vector<Piece> pieces_;
  ByteTrie trie_;
  std::vector<Terminal> terminals_;  // indexed by trie node
};

}  // namespace quillmere::tokenize
