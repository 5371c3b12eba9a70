// Unigram piece encoding: Viterbi search for the highest-scoring
// segmentation into vocabulary pieces.
//
// Performance notes: instead of testing every piece that shares the first
// code point at each position, the candidates are found by walking a byte
// trie of the pieces along the text, so each position costs the length of
// its longest match. Positions are still visited in increasing order and a
// score only replaces a strictly smaller one, so ties resolve as before.
#include <algorithm>

#include "common/utf8.h"
#include "tokenizer/piece_cache_lookup.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

namespace {
constexpr double kUnreachable = -1e100;
constexpr double kReachableAbove = -5e99;
}  // namespace

void TokenizerEncoder::unigram_encode(std::string_view piece, std::vector<uint32_t>& out) const {
  if (piece.empty() || unigram_pieces.empty()) return;
  std::string text;
  std::vector<size_t> offsets;
  detail::cut_codepoints(piece, text, offsets);
  const size_t n = offsets.size() - 1;
  std::vector<double> best(n + 1, kUnreachable);
  std::vector<int32_t> from(n + 1, -1);
  std::vector<int64_t> which(n + 1, -1);  // vocab id of the last piece, -1 for none
  best[0] = 0;
  const auto relax = [&](size_t start, size_t end, double score, int64_t id) {
    if (best[end] < score) {
      best[end] = score;
      from[end] = static_cast<int32_t>(start);
      which[end] = id;
    }
  };
  for (size_t i = 0; i < n; ++i) {
    if (best[i] <= kReachableAbove) continue;
    uint32_t node = 0;
    size_t cp_end = i;  // code points consumed so far
    bool single = false;  // some piece is exactly the code point at i
    for (size_t b = offsets[i]; b < text.size(); ++b) {
      node = token_trie.step(node, static_cast<unsigned char>(text[b]));
      if (node == ByteTrie::kNone) break;
      if (b + 1 != offsets[cp_end + 1]) continue;  // inside a code point
      ++cp_end;
      const TrieTerminal& t = trie_terminals[node];
      if (t.id < 0) continue;
      if (cp_end == i + 1) single = true;
      relax(i, cp_end, best[i] + t.score, t.id);
    }
    // A character no piece spells alone is covered by the unknown piece,
    // scored below every real piece, so the rest of the word is kept.
    if (!single && has_unk_id) relax(i, i + 1, best[i] + unigram_unk_score, unk_id);
  }
  if (best[n] <= kReachableAbove) {
    if (has_unk_id) out.push_back(unk_id);
    return;
  }
  const size_t first = out.size();
  int64_t p = static_cast<int64_t>(n);
  while (p >= 1) {
    const int64_t id = which[p];
    const int32_t f = from[p];
    if (id < 0 || f < 0) break;
    out.push_back(static_cast<uint32_t>(id));
    p = f;
  }
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  // A run of unknown pieces is one unknown id.
  if (has_unk_id) {
    size_t w = first;
    for (size_t r = first; r < out.size(); ++r) {
      if (out[r] == unk_id && w > first && out[w - 1] == unk_id) continue;
      out[w++] = out[r];
    }
    out.resize(w);
  }
}

const std::vector<uint32_t>& TokenizerEncoder::encode_piece_unigram(std::string_view piece,
                                                                    PieceCache& cache) const {
  std::string key;
  return detail::lookup_or_insert_tagged(
      cache, "uni:", piece, key, [&](std::vector<uint32_t>& out) { unigram_encode(piece, out); });
}

}  // namespace quillmere::tokenize
