// BPE tables and piece encoding.
//
// Performance notes: pieces that are whole entries never get here (see
// model.h), so this runs only on cache misses. Every iteration merges all
// non-overlapping occurrences of the lowest-ranked pair present, left to
// right, before any pair that those merges create is considered. Short
// pieces (nearly all of them in natural text) use that rule literally on
// fixed arrays: a scan for the lowest rank, then one in-place rebuild. Long
// pieces (minified code, base64, DNA) would make that quadratic, so they use
// an index-linked symbol list and a min-heap of candidate pairs ordered by
// (rank, position); all entries of the lowest rank are popped as one batch
// and applied left to right, which reproduces the same rule in O(n log n).
// Stale heap entries are recognised by re-checking the two symbols they were
// pushed for.
#include "tokenizer/models/bpe_model.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "common/strings.h"
#include "common/utf8.h"

namespace quillmere::tokenize {

namespace {

// Pieces with more symbols than this take the heap path.
constexpr size_t kLongPieceSymbols = 48;
constexpr uint32_t kNoRule = std::numeric_limits<uint32_t>::max();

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

// merge_long's working lists, kept by each thread while no piece has needed
// them longer than kKeptScratchSymbols.
constexpr size_t kKeptScratchSymbols = 65536;
struct LongMergeScratch {
  std::vector<int32_t> prev;
  std::vector<int32_t> next;
  std::vector<PairCandidate> heap;
  std::vector<PairCandidate> batch;
};

}  // namespace

BpeModel::BpeModel(const TokenizerData& data, const StringMap<uint32_t>& vocab, bool maps_bytes)
    : Model(maps_bytes, find_unknown(vocab, data.unk_token)),
      prefix_(data.continuing_subword_prefix),
      end_of_word_suffix_(data.end_of_word_suffix),
      fuse_unk_(data.fuse_unk),
      byte_fallback_(data.byte_fallback),
      ignore_merges_(data.ignore_merges) {
  const size_t capacity = data.merges.size() + vocab.size() + 256;
  symbols_.reserve(capacity);
  symbol_ids_.reserve(capacity);
  rules_.reserve(data.merges.size());
  const ByteToUnicodeStr alphabet = build_byte_to_unicode_str(build_byte_to_unicode_cp());
  if (maps_bytes) {
    for (const std::string& s : alphabet) ensure_symbol(s);  // byte b gets symbol b
  }
  for (const auto& entry : vocab) ensure_symbol(entry.first);
  if (unknown().present) unk_symbol_ = ensure_symbol(unknown().text);
  // Every symbol a merge names, and its result, must be an entry, as the
  // format's home library requires: a result with no id would delete text.
  // Symbols made so far are the entries, plus (mapping bytes) the alphabet.
  const size_t entry_symbols = symbols_.size();
  std::array<bool, 256> alphabet_is_entry{};
  if (maps_bytes) {
    for (size_t b = 0; b < 256; ++b) alphabet_is_entry[b] = vocab.contains(alphabet[b]);
  }
  const auto is_entry = [&](uint32_t id) {
    return id < entry_symbols && (!maps_bytes || id >= 256 || alphabet_is_entry[id]);
  };
  std::string merged;
  for (size_t i = 0; i < data.merges.size(); ++i) {
    const auto& [left, right] = data.merges[i];
    const uint32_t l = ensure_symbol(left);
    const uint32_t r = ensure_symbol(right);
    // The right part's continuation prefix does not survive the merge:
    // ("l", "##o") makes "lo", ("##l", "##o") makes "##lo".
    merged.assign(left);
    if (!prefix_.empty() && right.starts_with(prefix_)) {
      merged.append(right, prefix_.size());
    } else {
      merged.append(right);
    }
    const uint32_t m = ensure_symbol(merged);
    if (load_error_.empty() && !(is_entry(l) && is_entry(r) && is_entry(m))) {
      const uint32_t missing = !is_entry(l) ? l : !is_entry(r) ? r : m;
      load_error_ = "invalid BPE merge " + std::to_string(i + 1) + " (" + quoted_for_message(left) + " " +
                    quoted_for_message(right) + "): " + quoted_for_message(symbols_[missing]) + " is not in the vocabulary";
    }
    // A repeated pair keeps its first (lowest) rank.
    if (rules_.insert(l, r, MergeRule{static_cast<uint32_t>(i), m})) ++rule_count_;
  }
  symbol_vocab_ids_.assign(symbols_.size(), -1);
  for (size_t i = 0; i < symbols_.size(); ++i) {
    const auto it = vocab.find(symbols_[i]);
    if (it != vocab.end()) symbol_vocab_ids_[i] = it->second;
  }
  byte_fallback_symbols_.fill(-1);
  suffixed_byte_symbols_.fill(-1);
  for (uint32_t b = 0; b < 256; ++b) {
    char byte_token[8];
    std::snprintf(byte_token, sizeof byte_token, "<0x%02X>", b);
    if (!vocab.contains(std::string_view(byte_token))) continue;
    const auto it = symbol_ids_.find(std::string_view(byte_token));
    if (it != symbol_ids_.end()) byte_fallback_symbols_[b] = it->second;  // every vocab entry is one
  }
  if (maps_bytes) {
    raw_bytes_ = prefix_.empty();
    for (uint32_t b = 0; b < 256; ++b) raw_bytes_ = raw_bytes_ && symbol_vocab_ids_[b] >= 0;
    if (!end_of_word_suffix_.empty()) {
      for (uint32_t b = 0; b < 256; ++b) {
        const auto it = symbol_ids_.find(alphabet[b] + end_of_word_suffix_);
        if (it != symbol_ids_.end() && symbol_vocab_ids_[it->second] >= 0) {
          suffixed_byte_symbols_[b] = it->second;
        }
      }
    }
  }
  if (ignore_merges_) {
    vocab_.reserve(vocab.size());
    for (const auto& [token, id] : vocab) vocab_.insert(token, id);
  }
  build_whole_entries(vocab);
}

uint32_t BpeModel::ensure_symbol(std::string_view text) {
  const auto it = symbol_ids_.find(text);
  if (it != symbol_ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(symbols_.size());
  symbols_.emplace_back(text);
  symbol_ids_.emplace(symbols_.back(), id);
  return id;
}

void BpeModel::encode_word(std::string_view piece, std::vector<uint32_t>& ids) const {
  thread_local std::vector<uint32_t> syms;  // reused: a miss allocates only its result
  if (!raw_bytes_ || ignore_merges_) {
    thread_local std::string spelled;
    encode_spelled(in_alphabet(piece, spelled), ids);
    return;
  }
  // Byte-level with every byte a symbol: the raw bytes are the initial
  // symbols, so the mapped text is never made.
  syms.assign(reinterpret_cast<const unsigned char*>(piece.data()),
              reinterpret_cast<const unsigned char*>(piece.data()) + piece.size());
  if (!end_of_word_suffix_.empty()) {
    // The last character carries the suffix ("a</w>"), as a symbol of its
    // own; when that is not in the vocabulary the character-wise rule
    // decides.
    const int64_t last = suffixed_byte_symbols_[syms.back()];
    if (last < 0) {
      thread_local std::string spelled;
      encode_spelled(in_alphabet(piece, spelled), ids);
      return;
    }
    syms.back() = static_cast<uint32_t>(last);
  }
  merge(syms);
  emit(syms.data(), syms.size(), ids);
}

void BpeModel::encode_spelled(std::string_view text, std::vector<uint32_t>& ids) const {
  if (text.empty()) return;
  if (ignore_merges_) {
    // The format's "ignore_merges": a piece that is a vocabulary entry as a
    // whole is that one token, whatever the merges would make of it.
    uint32_t id = 0;
    if (vocab_.find(text, id)) {
      ids.push_back(id);
      return;
    }
  }
  thread_local std::vector<uint32_t> syms;
  syms.clear();
  symbols_from_text(text, syms);
  merge(syms);
  emit(syms.data(), syms.size(), ids);
}

void BpeModel::emit(const uint32_t* syms, size_t size, std::vector<uint32_t>& ids) const {
  for (size_t i = 0; i < size; ++i) {
    const int64_t id = symbol_vocab_ids_[syms[i]];
    if (id >= 0) {
      ids.push_back(static_cast<uint32_t>(id));
    } else if (unknown().present) {
      ids.push_back(unknown().id);
    }
  }
}

void BpeModel::symbols_from_text(std::string_view piece, std::vector<uint32_t>& syms) const {
  // A character after the first carries the continuation prefix, the last
  // one the end-of-word suffix; the marked text is built only when the
  // model has either.
  thread_local std::string marked;
  const bool marks = !prefix_.empty() || !end_of_word_suffix_.empty();
  size_t pos = 0;
  uint32_t cp = 0;
  // An unknown symbol is held back until the next vocabulary symbol, the
  // next unknown that it is not fused with, or the end, while byte tokens
  // are placed at once: "X" + "é" + "Y" (X and Y unknown, é spelled in
  // bytes) gives <0xC3> <0xA9> <unk> <unk>, as the format's home library
  // orders them.
  bool pending_unknown = false;
  const auto flush_unknown = [&]() {
    if (pending_unknown && unknown().present) syms.push_back(unk_symbol_);
    pending_unknown = false;
  };
  while (pos < piece.size()) {
    const size_t start = pos;
    next_codepoint(piece, pos, cp);
    std::string_view symbol = piece.substr(start, pos - start);
    if (marks) {
      marked.clear();
      if (start > 0) marked.append(prefix_);
      marked.append(symbol);
      if (pos == piece.size()) marked.append(end_of_word_suffix_);
      symbol = marked;
    }
    const auto it = symbol_ids_.find(symbol);
    if (it != symbol_ids_.end() && symbol_vocab_ids_[it->second] >= 0) {
      flush_unknown();
      syms.push_back(it->second);
      continue;
    }
    // A symbol outside the vocabulary: its bytes as <0xNN> tokens when the
    // model falls back to bytes and has all of them, else the unknown token
    // (one for a whole run when the model fuses them). Without an unknown
    // token it is left out and its neighbours may still merge.
    if (byte_fallback_ && append_byte_symbols(symbol, syms)) continue;
    if (!fuse_unk_) flush_unknown();
    pending_unknown = true;
  }
  flush_unknown();
}

bool BpeModel::append_byte_symbols(std::string_view text, std::vector<uint32_t>& syms) const {
  for (char c : text) {
    if (byte_fallback_symbols_[static_cast<unsigned char>(c)] < 0) return false;
  }
  for (char c : text) {
    syms.push_back(static_cast<uint32_t>(byte_fallback_symbols_[static_cast<unsigned char>(c)]));
  }
  return true;
}

void BpeModel::merge(std::vector<uint32_t>& syms) const {
  if (syms.size() > kLongPieceSymbols) {
    merge_long(syms);
    return;
  }
  size_t size = syms.size();
  merge_short(syms.data(), size);
  syms.resize(size);
}

void BpeModel::merge_short(uint32_t* syms, size_t& size) const {
  // rules[j] is the rule of the pair (syms[j], syms[j + 1]) as one word,
  // rank above merged id, so the lowest word is the lowest rank and no pair
  // is a sentinel above every rule. A rank belongs to one pair only, so a
  // word equal to the best one is another occurrence of the same pair.
  const size_t n = size;
  if (n < 2) return;
  constexpr uint64_t kNone = ~uint64_t{0};
  uint64_t rules[kLongPieceSymbols];
  const auto rule_word = [&](uint32_t a, uint32_t b) {
    const MergeRule rule = rule_of(a, b);
    return rule.rank == kNoRule ? kNone : (uint64_t{rule.rank} << 32) | rule.merged;
  };
  // The rule slots are requested together before any is read: their
  // memory latencies overlap instead of adding up.
  for (size_t j = 0; j + 1 < n; ++j) rules_.prefetch(syms[j], syms[j + 1]);
  for (size_t j = 0; j + 1 < n; ++j) rules[j] = rule_word(syms[j], syms[j + 1]);
  rules[n - 1] = kNone;  // the last symbol starts no pair
  uint8_t merged_at[kLongPieceSymbols];
  while (size >= 2) {
    size_t best = 0;
    uint64_t lowest = rules[0];
    for (size_t j = 1; j + 1 < size; ++j) {
      // Without a branch: which pair wins is data the predictor cannot learn.
      const bool lower = rules[j] < lowest;
      lowest = lower ? rules[j] : lowest;
      best = lower ? j : best;
    }
    if (lowest == kNone) break;
    const auto merged = static_cast<uint32_t>(lowest);
    // One left-to-right pass merges every non-overlapping occurrence. Nothing
    // before `best` can match (it is the leftmost pair of the lowest rank),
    // so the pass starts there; rules of untouched pairs move along with
    // their symbols.
    size_t merges = 0;
    size_t w = best;
    for (size_t j = best; j < size; ++w) {
      if (rules[j] == lowest) {
        syms[w] = merged;
        merged_at[merges++] = static_cast<uint8_t>(w);
        j += 2;
      } else {
        syms[w] = syms[j];
        rules[w] = rules[j];
        j += 1;
      }
    }
    size = w;
    rules[size - 1] = kNone;
    // Only the pairs on either side of a merged symbol changed.
    for (size_t m = 0; m < merges; ++m) {
      const size_t k = merged_at[m];
      if (k > 0) rules_.prefetch(syms[k - 1], syms[k]);
      if (k + 1 < size) rules_.prefetch(syms[k], syms[k + 1]);
    }
    for (size_t m = 0; m < merges; ++m) {
      const size_t k = merged_at[m];
      if (k > 0) rules[k - 1] = rule_word(syms[k - 1], syms[k]);
      if (k + 1 < size) rules[k] = rule_word(syms[k], syms[k + 1]);
    }
  }
}

void BpeModel::merge_long(std::vector<uint32_t>& syms) const {
  constexpr uint32_t kDead = std::numeric_limits<uint32_t>::max();
  const auto n = static_cast<uint32_t>(syms.size());
  // Working lists kept by each thread across pieces: a long piece (a run of
  // spaces, a word of a script written without them) would otherwise
  // allocate four of them, and grow the heap step by step.
  thread_local LongMergeScratch scratch;
  std::vector<int32_t>& prev = scratch.prev;
  std::vector<int32_t>& next = scratch.next;
  std::vector<PairCandidate>& heap = scratch.heap;
  std::vector<PairCandidate>& batch = scratch.batch;
  prev.resize(n);
  next.resize(n);
  heap.clear();
  for (uint32_t i = 0; i < n; ++i) {
    prev[i] = static_cast<int32_t>(i) - 1;
    next[i] = i + 1 < n ? static_cast<int32_t>(i + 1) : -1;
  }
  const auto greater = [](const PairCandidate& a, const PairCandidate& b) { return a > b; };
  const auto push_pair = [&](int32_t l, int32_t r) {
    if (l < 0 || r < 0) return;
    const MergeRule rule = rule_of(syms[l], syms[r]);
    if (rule.rank == kNoRule) return;
    heap.push_back({rule.rank, static_cast<uint32_t>(l), syms[l], syms[r], rule.merged});
    std::push_heap(heap.begin(), heap.end(), greater);
  };
  for (uint32_t i = 0; i + 1 < n; ++i) push_pair(static_cast<int32_t>(i), static_cast<int32_t>(i + 1));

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
  // A huge piece must not leave its lists behind for the life of the thread.
  if (n > kKeptScratchSymbols) scratch = LongMergeScratch();
}

}  // namespace quillmere::tokenize
