// Unigram piece encoding: Viterbi search for the highest-scoring
// segmentation into vocabulary pieces.
//
// Performance notes: instead of testing every piece that shares the first
// code point at each position, the candidates are found by walking a byte
// trie of the pieces along the text, so each position costs the length of
// its longest match. Positions are still visited in increasing order and a
// score only replaces a strictly smaller one, so among equal totals the
// segmentation whose last piece starts earliest wins at every position, as
// in the format's home library (found on generated vocabularies of equal
// scores). Totals that differ by an ulp are decided by how the scores were
// read; see parse_score in the reader.
#include <algorithm>
#include <utility>

#include "common/utf8.h"
#include "tokenizer/piece_cache_lookup.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

namespace {
constexpr double kUnreachable = -1e100;
constexpr double kReachableAbove = -5e99;
constexpr int64_t kNoPiece = -1;
constexpr int64_t kUnknownPiece = -2;  // a character no piece spells alone
}  // namespace

void TokenizerEncoder::unigram_encode(std::string_view piece, std::vector<uint32_t>& out) const {
  if (piece.empty() || unigram_pieces.empty()) return;
  std::string text;
  std::vector<size_t> offsets;
  detail::cut_codepoints(piece, text, offsets);
  const size_t n = offsets.size() - 1;
  std::vector<double> best(n + 1, kUnreachable);
  std::vector<int32_t> from(n + 1, -1);
  std::vector<int64_t> which(n + 1, kNoPiece);  // vocab id of the last piece
  best[0] = 0;
  const auto relax = [&](size_t start, size_t end, double score, int64_t id) {
    if (best[end] < score) {
      best[end] = score;
      from[end] = static_cast<int32_t>(start);
      which[end] = id;
    }
  };
  // A character no piece spells alone is covered by the unknown piece,
  // scored below every real piece, so the rest of the word is kept; it ends
  // up as the unknown id or as byte tokens.
  const bool cover_unknown = has_unk_id || byte_fallback;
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
    if (!single && cover_unknown) relax(i, i + 1, best[i] + unigram_unk_score, kUnknownPiece);
  }
  if (best[n] <= kReachableAbove) {
    if (has_unk_id) out.push_back(unk_id);
    return;
  }
  // The pieces in text order, as (start code point, id).
  std::vector<std::pair<size_t, int64_t>> path;
  for (int64_t p = static_cast<int64_t>(n); p >= 1;) {
    const int64_t id = which[p];
    const int32_t f = from[p];
    if (id == kNoPiece || f < 0) break;
    path.emplace_back(static_cast<size_t>(f), id);
    p = f;
  }
  std::reverse(path.begin(), path.end());
  const size_t first = out.size();
  const auto push_unknown = [&]() {
    // A run of unknown ids is one.
    if (!has_unk_id) return;
    if (out.size() > first && out.back() == unk_id) return;
    out.push_back(unk_id);
  };
  for (size_t k = 0; k < path.size(); ++k) {
    if (path[k].second != kUnknownPiece) {
      const auto id = static_cast<uint32_t>(path[k].second);
      if (has_unk_id && id == unk_id) {
        push_unknown();
      } else {
        out.push_back(id);
      }
      continue;
    }
    // A run of unknown characters is one unit: with byte fallback its
    // bytes, when every <0xNN> token is there, else one unknown id.
    size_t end = k + 1;
    while (end < path.size() && path[end].second == kUnknownPiece) ++end;
    const size_t stop = end < path.size() ? path[end].first : n;
    const std::string_view run(text.data() + offsets[path[k].first],
                               offsets[stop] - offsets[path[k].first]);
    bool spelled = byte_fallback;
    for (size_t b = 0; spelled && b < run.size(); ++b) {
      spelled = byte_token_ids[static_cast<unsigned char>(run[b])] >= 0;
    }
    if (spelled) {
      for (char c : run) out.push_back(static_cast<uint32_t>(byte_token_ids[static_cast<unsigned char>(c)]));
    } else {
      push_unknown();
    }
    k = end - 1;
  }
}

const std::vector<uint32_t>& TokenizerEncoder::encode_piece_unigram(std::string_view piece,
                                                                    PieceCache& cache) const {
  std::string key;
  return detail::lookup_or_insert_tagged(
      cache, "uni:", piece, key, [&](std::vector<uint32_t>& out) { unigram_encode(piece, out); });
}

}  // namespace quillmere::tokenize
