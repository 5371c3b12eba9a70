// BPE piece encoding: split into symbols, merge by rank, map to vocab ids.
//
// Performance notes: every iteration merges all non-overlapping occurrences
// of the lowest-ranked pair present, left to right, before any pair that
// those merges create is considered. Short pieces (nearly all of them in
// natural text) use that rule literally: a scan for the lowest rank, then one
// in-place rebuild. Long pieces (minified code, base64, DNA) would make that
// quadratic, so they use an index-linked symbol list and a min-heap of
// candidate pairs ordered by (rank, position); all entries of the lowest rank
// are popped as one batch and applied left to right, which reproduces the
// same rule in O(n log n). Stale heap entries are recognised by re-checking
// the two symbols they were pushed for.
#include <algorithm>
#include <limits>

#include "common/utf8.h"
#include "tokenizer/piece_cache_lookup.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

namespace {

// Pieces with more symbols than this take the heap path.
constexpr size_t kLongPieceSymbols = 48;

struct PairCandidate {
  uint32_t rank;
  uint32_t pos;  // index of the left symbol in the original sequence
  uint32_t left;
  uint32_t right;
  uint32_t merged;
  bool operator>(const PairCandidate& o) const {
    return rank != o.rank ? rank > o.rank : pos > o.pos;
  }
};

}  // namespace

void TokenizerEncoder::bpe_symbols_from_text(std::string_view piece,
                                             std::vector<uint32_t>& syms) const {
  // A character after the first carries the continuation prefix, the last
  // one the end-of-word suffix; the marked text is built only when the
  // model has either.
  thread_local std::string marked;
  const bool marks = !continuing_subword_prefix.empty() || !end_of_word_suffix.empty();
  size_t pos = 0;
  uint32_t cp = 0;
  // An unknown symbol is held back until the next vocabulary symbol, the
  // next unknown that it is not fused with, or the end, while byte tokens
  // are placed at once: "X" + "é" + "Y" (X and Y unknown, é spelled in
  // bytes) gives <0xC3> <0xA9> <unk> <unk>, as the format's home library
  // orders them.
  bool pending_unknown = false;
  const auto flush_unknown = [&]() {
    if (pending_unknown && has_unk_id) syms.push_back(unk_symbol);
    pending_unknown = false;
  };
  while (pos < piece.size()) {
    const size_t start = pos;
    next_codepoint(piece, pos, cp);
    std::string_view symbol = piece.substr(start, pos - start);
    if (marks) {
      marked.clear();
      if (start > 0) marked.append(continuing_subword_prefix);
      marked.append(symbol);
      if (pos == piece.size()) marked.append(end_of_word_suffix);
      symbol = marked;
    }
    const auto it = symbol_ids.find(symbol);
    if (it != symbol_ids.end() && symbol_vocab_ids[it->second] >= 0) {
      flush_unknown();
      syms.push_back(it->second);
      continue;
    }
    // A symbol outside the vocabulary: its bytes as <0xNN> tokens when the
    // model falls back to bytes and has all of them, else the unknown token
    // (one for a whole run when the model fuses them). Without an unknown
    // token it is left out and its neighbours may still merge.
    if (byte_fallback && append_byte_symbols(symbol, syms)) continue;
    if (!fuse_unk) flush_unknown();
    pending_unknown = true;
  }
  flush_unknown();
}

bool TokenizerEncoder::append_byte_symbols(std::string_view text,
                                           std::vector<uint32_t>& syms) const {
  for (char c : text) {
    if (byte_fallback_symbols[static_cast<unsigned char>(c)] < 0) return false;
  }
  for (char c : text) {
    syms.push_back(static_cast<uint32_t>(byte_fallback_symbols[static_cast<unsigned char>(c)]));
  }
  return true;
}

void TokenizerEncoder::bpe_merge(std::vector<uint32_t>& syms) const {
  if (syms.size() > kLongPieceSymbols) {
    bpe_merge_long(syms);
    return;
  }
  constexpr uint32_t kNoRule = std::numeric_limits<uint32_t>::max();
  // ranks[j] is the rule rank of the pair (syms[j], syms[j + 1]); after a
  // merge only the pairs touching a merged symbol are looked up again.
  const size_t n = syms.size();
  if (n < 2) return;
  uint32_t ranks[kLongPieceSymbols];
  uint32_t merged_ids[kLongPieceSymbols];
  bool fresh[kLongPieceSymbols] = {};  // set for positions at or after each pass start
  const auto rank_of = [&](uint32_t a, uint32_t b, uint32_t& merged) {
    const auto it = merge_rules.find(pair_key(a, b));
    if (it == merge_rules.end()) return kNoRule;
    merged = it->second.id;
    return it->second.rank;
  };
  for (size_t j = 0; j + 1 < n; ++j) ranks[j] = rank_of(syms[j], syms[j + 1], merged_ids[j]);
  ranks[n - 1] = kNoRule;  // the last symbol starts no pair
  merged_ids[n - 1] = 0;
  size_t size = n;
  while (size >= 2) {
    size_t best = 0;
    for (size_t j = 1; j + 1 < size; ++j) {
      if (ranks[j] < ranks[best]) best = j;
    }
    if (ranks[best] == kNoRule) break;
    const uint32_t left = syms[best], right = syms[best + 1], merged = merged_ids[best];
    // One left-to-right pass merges every non-overlapping occurrence. Nothing
    // before `best` can match (it is the leftmost pair of the lowest rank),
    // so the pass starts there; ranks of untouched pairs move along with
    // their symbols.
    size_t w = best;
    for (size_t j = best; j < size; ++w) {
      if (j + 1 < size && syms[j] == left && syms[j + 1] == right) {
        syms[w] = merged;
        fresh[w] = true;
        j += 2;
      } else {
        if (w != j) {
          syms[w] = syms[j];
          ranks[w] = ranks[j];
          merged_ids[w] = merged_ids[j];
        }
        fresh[w] = false;
        j += 1;
      }
    }
    size = w;
    for (size_t k = best > 0 ? best - 1 : 0; k + 1 < size; ++k) {
      if (fresh[k] || fresh[k + 1]) ranks[k] = rank_of(syms[k], syms[k + 1], merged_ids[k]);
    }
    ranks[size - 1] = kNoRule;
  }
  syms.resize(size);
}

void TokenizerEncoder::bpe_merge_long(std::vector<uint32_t>& syms) const {
  constexpr uint32_t kDead = std::numeric_limits<uint32_t>::max();
  const auto n = static_cast<uint32_t>(syms.size());
  std::vector<int32_t> prev(n), next(n);
  for (uint32_t i = 0; i < n; ++i) {
    prev[i] = static_cast<int32_t>(i) - 1;
    next[i] = i + 1 < n ? static_cast<int32_t>(i + 1) : -1;
  }
  std::vector<PairCandidate> heap;
  const auto greater = [](const PairCandidate& a, const PairCandidate& b) { return a > b; };
  const auto push_pair = [&](int32_t l, int32_t r) {
    if (l < 0 || r < 0) return;
    const auto it = merge_rules.find(pair_key(syms[l], syms[r]));
    if (it == merge_rules.end()) return;
    heap.push_back({it->second.rank, static_cast<uint32_t>(l), syms[l], syms[r], it->second.id});
    std::push_heap(heap.begin(), heap.end(), greater);
  };
  for (uint32_t i = 0; i + 1 < n; ++i) push_pair(static_cast<int32_t>(i), static_cast<int32_t>(i + 1));

  std::vector<PairCandidate> batch;
  while (!heap.empty()) {
    // Everything of the lowest rank, in position order, before anything new.
    const uint32_t rank = heap.front().rank;
    batch.clear();
    while (!heap.empty() && heap.front().rank == rank) {
      std::pop_heap(heap.begin(), heap.end(), greater);
      batch.push_back(heap.back());
      heap.pop_back();
    }
    for (const PairCandidate& c : batch) {
      if (syms[c.pos] != c.left) continue;  // absorbed or already merged
      const int32_t r = next[c.pos];
      if (r < 0 || syms[r] != c.right) continue;
      syms[c.pos] = c.merged;
      syms[r] = kDead;
      next[c.pos] = next[r];
      if (next[r] >= 0) prev[next[r]] = static_cast<int32_t>(c.pos);
      push_pair(prev[c.pos], static_cast<int32_t>(c.pos));
      push_pair(static_cast<int32_t>(c.pos), next[c.pos]);
    }
  }
  size_t w = 0;
  for (int32_t i = 0; i >= 0; i = next[i]) syms[w++] = syms[i];
  syms.resize(w);
}

const std::vector<uint32_t>& TokenizerEncoder::cached_bpe(std::string_view key,
                                                          std::string_view raw_piece,
                                                          PieceCache& cache) const {
  return detail::lookup_or_insert(cache, key, [&](std::vector<uint32_t>& ids) {
    // The piece in the vocabulary's alphabet: the key after its tag, or for
    // a raw-bytes key its byte-level mapping, made here on the miss.
    thread_local std::string mapped;
    std::string_view text = key.substr(4);
    if (!raw_piece.empty()) {
      mapped.clear();
      byte_level_encode_append(raw_piece, byte_level_codes, mapped);
      text = mapped;
    }
    if (ignore_merges) {
      // The format's "ignore_merges": a piece that is a vocabulary entry as
      // a whole is that one token, whatever the merges would make of it.
      const auto it = vocab.find(text);
      if (it != vocab.end()) {
        ids.push_back(it->second);
        return;
      }
    }
    thread_local std::vector<uint32_t> syms;  // reused: a miss allocates only its result
    syms.clear();
    if (!raw_piece.empty()) {
      // Byte-level with every byte in the vocabulary and no continuation
      // prefix: the alphabet symbol of byte b has id b, so the raw bytes are
      // the initial symbols; no need to decode the mapped key.
      syms.assign(reinterpret_cast<const unsigned char*>(raw_piece.data()),
                  reinterpret_cast<const unsigned char*>(raw_piece.data()) + raw_piece.size());
      if (!end_of_word_suffix.empty()) {
        // The last character carries the suffix ("a</w>"), as a symbol of
        // its own; when that is not in the vocabulary the character-wise
        // rule decides.
        const int64_t last = suffixed_byte_symbols[syms.back()];
        if (last >= 0) {
          syms.back() = static_cast<uint32_t>(last);
        } else {
          syms.clear();
          bpe_symbols_from_text(text, syms);
        }
      }
    } else {
      bpe_symbols_from_text(text, syms);
    }
    bpe_merge(syms);
    ids.reserve(syms.size());
    for (uint32_t s : syms) {
      const int64_t id = symbol_vocab_ids[s];
      if (id >= 0) {
        ids.push_back(static_cast<uint32_t>(id));
      } else if (has_unk_id) {
        ids.push_back(unk_id);
      }
    }
  });
}

const std::vector<uint32_t>& TokenizerEncoder::encode_piece_bpe(std::string_view piece,
                                                                PieceCache& cache) const {
  std::string key;
  key.reserve(4 + piece.size());
  key.assign("bpe:").append(piece);
  return cached_bpe(key, {}, cache);
}

}  // namespace quillmere::tokenize
