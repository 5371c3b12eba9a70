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
#include "tokenizer/models/unigram_model.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tokenizer/models/codepoint_offsets.h"

namespace quillmere::tokenize {

namespace {
constexpr double kUnreachable = -1e100;
constexpr double kReachableAbove = -5e99;
constexpr int64_t kNoPiece = -1;
constexpr int64_t kUnknownPiece = -2;  // a character no piece spells alone

// The unknown token: the file's unk_token, else the piece at unk_id.
std::string unknown_text(const TokenizerData& data) {
  if (!data.unk_token.empty()) return data.unk_token;
  if (data.unk_id >= 0 && static_cast<uint64_t>(data.unk_id) < data.unigram_entries.size()) {
    return data.unigram_entries[static_cast<size_t>(data.unk_id)].piece;
  }
  return std::string();
}

}  // namespace

UnigramModel::UnigramModel(const TokenizerData& data, const StringMap<uint32_t>& vocab,
                           bool maps_bytes)
    : Model(maps_bytes, find_unknown(vocab, unknown_text(data))), byte_fallback_(data.byte_fallback) {
  for (uint32_t b = 0; b < 256; ++b) {
    char byte_token[8];
    std::snprintf(byte_token, sizeof byte_token, "<0x%02X>", b);
    const auto it = vocab.find(std::string_view(byte_token));
    byte_ids_[b] = it == vocab.end() ? -1 : int64_t{it->second};
  }
  std::vector<UnigramEntry> from_vocab;
  const std::vector<UnigramEntry>* candidates = &data.unigram_entries;
  if (candidates->empty()) {
    // Vocabulary given as an object: every piece scores -1, in id order.
    std::vector<std::pair<uint32_t, const std::string*>> by_id;
    by_id.reserve(vocab.size());
    for (const auto& [token, id] : vocab) by_id.emplace_back(id, &token);
    std::sort(by_id.begin(), by_id.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    from_vocab.reserve(by_id.size());
    for (const auto& [id, token] : by_id) from_vocab.push_back(UnigramEntry{*token, -1.0});
    candidates = &from_vocab;
  }
  pieces_.reserve(candidates->size());
  double min_score = 0.0;
  for (const UnigramEntry& entry : *candidates) {
    const auto it = vocab.find(entry.piece);
    if (it == vocab.end()) continue;
    if (pieces_.empty() || entry.score < min_score) min_score = entry.score;
    pieces_.push_back(Piece{entry.piece, entry.score, it->second});
  }
  unknown_score_ = min_score - 10.0;
  // Matching walks the text once per start position. Duplicate pieces keep
  // the best score (the first on ties), which is what the search would pick
  // among them anyway.
  CodepointOffsets cut;
  for (const Piece& p : pieces_) {
    cut.assign(p.text);
    if (cut.text().empty()) continue;
    const uint32_t node = trie_.insert(cut.text());
    if (terminals_.size() < trie_.node_count()) terminals_.resize(trie_.node_count());
    Terminal& t = terminals_[node];
    if (t.id < 0 || p.score > t.score) t = Terminal{p.score, p.id};
  }
  terminals_.resize(trie_.node_count());
  build_whole_entries(vocab);
}

void UnigramModel::encode_word(std::string_view piece, std::vector<uint32_t>& ids) const {
  thread_local std::string spelled;
  encode_spelled(in_alphabet(piece, spelled), ids);
}

void UnigramModel::encode_spelled(std::string_view piece, std::vector<uint32_t>& out) const {
  if (piece.empty() || pieces_.empty()) return;
  thread_local CodepointOffsets cut;
  thread_local std::vector<double> best;
  thread_local std::vector<int32_t> from;
  thread_local std::vector<int64_t> which;  // vocab id of the last piece
  thread_local std::vector<std::pair<size_t, int64_t>> path;
  cut.assign(piece);
  const std::string& text = cut.text();
  const std::vector<size_t>& offsets = cut.offsets();
  const size_t n = offsets.size() - 1;
  best.assign(n + 1, kUnreachable);
  from.assign(n + 1, -1);
  which.assign(n + 1, kNoPiece);
  best[0] = 0;
  const auto relax = [&](size_t start, size_t end, double score, int64_t id) {
    if (best[end] < score) {
      best[end] = score;
      from[end] = static_cast<int32_t>(start);
      which[end] = id;
    }
  };
  const bool has_unk = unknown().present;
  const uint32_t unk_id = unknown().id;
  // A character no piece spells alone is covered by the unknown piece,
  // scored below every real piece, so the rest of the word is kept; it ends
  // up as the unknown id or as byte tokens.
  const bool cover_unknown = has_unk || byte_fallback_;
  for (size_t i = 0; i < n; ++i) {
    if (best[i] <= kReachableAbove) continue;
    uint32_t node = 0;
    size_t cp_end = i;  // code points consumed so far
    bool single = false;  // some piece is exactly the code point at i
    for (size_t b = offsets[i]; b < text.size(); ++b) {
      node = trie_.step(node, static_cast<unsigned char>(text[b]));
      if (node == ByteTrie::kNone) break;
      if (b + 1 != offsets[cp_end + 1]) continue;  // inside a code point
      ++cp_end;
      const Terminal& t = terminals_[node];
      if (t.id < 0) continue;
      if (cp_end == i + 1) single = true;
      relax(i, cp_end, best[i] + t.score, t.id);
    }
    if (!single && cover_unknown) relax(i, i + 1, best[i] + unknown_score_, kUnknownPiece);
  }
  if (best[n] <= kReachableAbove) {
    if (has_unk) out.push_back(unk_id);
    return;
  }
  // The pieces in text order, as (start code point, id).
  path.clear();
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
    if (!has_unk) return;
    if (out.size() > first && out.back() == unk_id) return;
    out.push_back(unk_id);
  };
  for (size_t k = 0; k < path.size(); ++k) {
    if (path[k].second != kUnknownPiece) {
      const auto id = static_cast<uint32_t>(path[k].second);
      if (has_unk && id == unk_id) {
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
    bool spelled = byte_fallback_;
    for (size_t b = 0; spelled && b < run.size(); ++b) {
      spelled = byte_ids_[static_cast<unsigned char>(run[b])] >= 0;
    }
    if (spelled) {
      for (char c : run) out.push_back(static_cast<uint32_t>(byte_ids_[static_cast<unsigned char>(c)]));
    } else {
      push_unknown();
    }
    k = end - 1;
  }
}

}  // namespace quillmere::tokenize
