// WordPiece piece encoding: greedy longest match against the vocabulary.
//
// Performance notes: trying every end position from the longest down makes
// long unbroken pieces quadratic, and capping the candidate length at the
// longest vocabulary entry still costs a hash of every candidate. Walking a
// byte trie of the vocabulary from each start finds the same longest match
// in one pass over it.

#include "common/utf8.h"
#include "tokenizer/piece_cache_lookup.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

namespace detail {

void cut_codepoints(std::string_view piece, std::string& text, std::vector<size_t>& offsets) {
  text.clear();
  offsets.clear();
  offsets.push_back(0);
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(piece, pos, cp)) {
    append_utf8(cp, text);
    offsets.push_back(text.size());
  }
}

}  // namespace detail

void TokenizerEncoder::wordpiece_encode(std::string_view piece, std::vector<uint32_t>& out) const {
  std::string text;
  std::vector<size_t> offsets;
  detail::cut_codepoints(piece, text, offsets);
  const size_t n = offsets.size() - 1;
  if (max_input_chars_per_word != 0 && n > max_input_chars_per_word) {
    if (has_unk_id) out.push_back(unk_id);  // too long to spell, as the format rules
    return;
  }
  const uint32_t prefix_node = token_trie.walk(0, continuing_subword_prefix);
  size_t start = 0;
  while (start < n) {
    // Longest candidate in the vocabulary: the deepest token end, at a code
    // point boundary, on the walk from the start (after the prefix).
    int64_t match_id = -1;
    size_t match_end = start;
    uint32_t node = start > 0 ? prefix_node : 0;
    size_t cp_end = start;
    for (size_t b = offsets[start]; node != ByteTrie::kNone && b < text.size(); ++b) {
      node = token_trie.step(node, static_cast<unsigned char>(text[b]));
      if (node == ByteTrie::kNone) break;
      if (b + 1 != offsets[cp_end + 1]) continue;  // inside a code point
      ++cp_end;
      if (trie_terminals[node].id >= 0) {
        match_id = trie_terminals[node].id;
        match_end = cp_end;
      }
    }
    if (match_id < 0) {
      if (has_unk_id) out.assign(1, unk_id);  // the partial match is discarded
      return;
    }
    out.push_back(static_cast<uint32_t>(match_id));
    start = match_end;
  }
}

const std::vector<uint32_t>& TokenizerEncoder::encode_piece_wordpiece(std::string_view piece,
                                                                      PieceCache& cache) const {
  std::string key;
  return detail::lookup_or_insert_tagged(
      cache, "wp:", piece, key, [&](std::vector<uint32_t>& out) { wordpiece_encode(piece, out); });
}

}  // namespace quillmere::tokenize
