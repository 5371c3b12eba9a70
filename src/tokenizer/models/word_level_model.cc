/*
 * Maps each piece to at most one id by a single lookup in a table the constructor fills from the
 * vocabulary.
 */
#include "tokenizer/models/word_level_model.h"

namespace quillmere::tokenize {

WordLevelModel::WordLevelModel(const TokenizerData& data, const StringMap<uint32_t>& vocab,
                               bool maps_bytes)
    : Model(maps_bytes, find_unknown(vocab, data.unk_token)) {
  vocab_.reserve(vocab.size());
  for (const auto& [token, id] : vocab) vocab_.insert(token, id);
  build_whole_entries(vocab);
}

void WordLevelModel::encode_word(std::string_view piece, std::vector<uint32_t>& ids) const {
  thread_local std::string spelled;
  uint32_t id = 0;
  // Without an unknown token, a piece missing from the table adds no id at all.
  if (vocab_.find(in_alphabet(piece, spelled), id)) {
    ids.push_back(id);
  } else if (unknown().present) {
    ids.push_back(unknown().id);
  }
}

}  // namespace quillmere::tokenize
