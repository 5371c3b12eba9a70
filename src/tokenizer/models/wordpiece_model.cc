// WordPiece piece encoding.
//
// Performance notes: trying every end position from the longest down makes
// long unbroken pieces quadratic, and capping the candidate length at the
// longest vocabulary entry still costs a hash of every candidate. Walking a
// byte trie of the vocabulary from each start finds the same longest match
// in one pass over it.
#include "tokenizer/models/wordpiece_model.h"

#include "tokenizer/models/codepoint_offsets.h"

namespace quillmere::tokenize {

WordPieceModel::WordPieceModel(const TokenizerData& data, const StringMap<uint32_t>& vocab,
                               bool maps_bytes)
    : Model(maps_bytes, find_unknown(vocab, data.unk_token)),
      prefix_(data.continuing_subword_prefix),
      max_input_chars_per_word_(data.max_input_chars_per_word) {
  // The longest vocabulary entry matching at a position is the deepest
  // terminal on the walk along the text.
  for (const auto& [token, id] : vocab) {
    const uint32_t node = trie_.insert(token);
    if (trie_ids_.size() < trie_.node_count()) trie_ids_.resize(trie_.node_count(), -1);
    trie_ids_[node] = id;
  }
  trie_ids_.resize(trie_.node_count(), -1);
  build_whole_entries(vocab);
}

void WordPieceModel::encode_word(std::string_view piece, std::vector<uint32_t>& ids) const {
  thread_local std::string spelled;
  encode_spelled(in_alphabet(piece, spelled), ids);
}

void WordPieceModel::encode_spelled(std::string_view piece, std::vector<uint32_t>& out) const {
  thread_local CodepointOffsets cut;
  cut.assign(piece);
  const std::string& text = cut.text();
  const std::vector<size_t>& offsets = cut.offsets();
  const size_t n = offsets.size() - 1;
  const bool has_unk = unknown().present;
  if (max_input_chars_per_word_ != 0 && n > max_input_chars_per_word_) {
    if (has_unk) out.push_back(unknown().id);  // too long to spell, as the format rules
    return;
  }
  const uint32_t prefix_node = trie_.walk(0, prefix_);
  const size_t first = out.size();
  size_t start = 0;
  while (start < n) {
    // Longest candidate in the vocabulary: the deepest token end, at a code
    // point boundary, on the walk from the start (after the prefix).
    int64_t match_id = -1;
    size_t match_end = start;
    uint32_t node = start > 0 ? prefix_node : 0;
    size_t cp_end = start;
    for (size_t b = offsets[start]; node != ByteTrie::kNone && b < text.size(); ++b) {
      node = trie_.step(node, static_cast<unsigned char>(text[b]));
      if (node == ByteTrie::kNone) break;
      if (b + 1 != offsets[cp_end + 1]) continue;  // inside a code point
      ++cp_end;
      if (trie_ids_[node] >= 0) {
        match_id = trie_ids_[node];
        match_end = cp_end;
      }
    }
    if (match_id < 0) {
      // With an unknown token the partial match is discarded; without one
      // it stays, as it always has.
      if (has_unk) {
        out.resize(first);
        out.push_back(unknown().id);
      }
      return;
    }
    out.push_back(static_cast<uint32_t>(match_id));
    start = match_end;
  }
}

}  // namespace quillmere::tokenize
