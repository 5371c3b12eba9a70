#include "train/wordpiece_merger.h"

#include <cstdint>
#include <string>
#include <utility>

#include "common/hash_map.h"
#include "common/run_log.h"

namespace quillmere {
namespace {

constexpr int32_t kNotInHeap = -1;

// Performance notes: the plain loop recounts every word for every new piece,
// which takes hours at tens of thousands of pieces. Here counts are kept
// incrementally: a merge visits only the words listed under the merged pair
// and applies the local change around each occurrence, as the BPE merge loop
// does. Unlike BPE counts, a score also moves when a piece count moves
// (merging (a, b) lowers count(a) and count(b), which raises the score of
// every other pair holding a or b), so a lazy heap of stale items would not
// stay exact. Instead each pair has one slot in an indexed heap that is
// re-keyed in place: after a merge, the pairs whose counts changed and every
// pair incident to a piece whose count changed are re-scored. Scores are
// computed from the same integers with the same formula as a full recount,
// so the choice is bit for bit the one the plain loop makes. Scored by pair
// count alone, a pair's score moves only with its own count, so the pairs
// incident to the merged pieces are neither listed nor re-scored.
class WordPieceMerger {
 public:
  WordPieceMerger(std::vector<Word>& words, std::vector<std::string>& pieces, PieceIds& ids,
                  const std::string& prefix, size_t min_pair_freq, WordPieceScore score)
      : words_(words),
        pieces_(pieces),
        ids_(ids),
        prefix_(prefix),
        min_pair_freq_(min_pair_freq),
        likelihood_(score == WordPieceScore::kLikelihood) {}

  void run(size_t target) {
    build_initial_stats();
    size_t iterations = 0;
    while (pieces_.size() < target && !heap_.empty()) {
      const uint32_t best = heap_.front();
      const int32_t a = pair_left(slot_key_[best]);
      const int32_t b = pair_right(slot_key_[best]);
      std::string text = pieces_[a];
      const std::string& right = pieces_[b];
      if (!prefix_.empty() && right.compare(0, prefix_.size(), prefix_) == 0) {
        text.append(right, prefix_.size(), std::string::npos);
      } else {
        text += right;
      }
      const int32_t merged = ensure_symbol(text, ids_, pieces_);
      if (static_cast<size_t>(merged) >= piece_count_.size()) {
        piece_count_.resize(merged + 1, 0);
        piece_slots_.resize(merged + 1);
      }
      if (!apply_merge(best, a, b, merged)) break;
      ++iterations;
      if (iterations % 1000 == 0) {
        log_line("WordPiece merges: " + std::to_string(iterations) +
                 " vocab=" + std::to_string(pieces_.size()) + "/" + std::to_string(target));
      }
    }
  }

 private:
  // ---- pair slots ----

  uint32_t slot_for(uint64_t key) {
    const auto [it, inserted] = slot_of_.try_emplace(key, static_cast<uint32_t>(slot_key_.size()));
    if (inserted) {
      slot_key_.push_back(key);
      slot_count_.push_back(0);
      slot_occ_.push_back(0);
      slot_words_.emplace_back();
      slot_heap_pos_.push_back(kNotInHeap);
      slot_score_.push_back(0.0);
      slot_listed_.push_back(0);
      slot_stamp_.push_back(0);
      pending_count_.push_back(0);
      pending_occ_.push_back(0);
      pending_touched_.push_back(0);
    }
    return it->second;
  }

  // Lists the slot under both of its pieces, so a piece count change finds it.
  void list_under_pieces(uint32_t slot) {
    if (!likelihood_ || slot_listed_[slot]) return;
    slot_listed_[slot] = 1;
    const uint64_t key = slot_key_[slot];
    piece_slots_[pair_left(key)].push_back(slot);
    if (pair_right(key) != pair_left(key)) piece_slots_[pair_right(key)].push_back(slot);
  }

  void add_word_to_slot(uint32_t slot, uint32_t w) {
    std::vector<uint32_t>& list = slot_words_[slot];
    if (list.empty() || list.back() != w) list.push_back(w);
  }

  // Deltas wrap modulo 2^64; the settled totals are exact.
  void pend(uint64_t key, uint64_t count_delta, uint64_t occ_delta) {
    const uint32_t slot = slot_for(key);
    if (!pending_touched_[slot]) {
      pending_touched_[slot] = 1;
      touched_.push_back(slot);
    }
    pending_count_[slot] += count_delta;
    pending_occ_[slot] += occ_delta;
  }

  void build_initial_stats() {
    piece_count_.assign(pieces_.size(), 0);
    piece_slots_.assign(pieces_.size(), {});
    slot_of_.reserve(2 * words_.size() + 1024);
    std::vector<uint32_t> word_slots;
    for (size_t w = 0; w < words_.size() && w < UINT32_MAX; ++w) {
      const Word& word = words_[w];
      const std::vector<int32_t>& s = word.symbols;
      for (int32_t p : s) piece_count_[p] += word.count;
      for (size_t i = 1; i < s.size(); ++i) {
        const uint32_t slot = slot_for(pair_key(s[i - 1], s[i]));
        slot_count_[slot] += word.count;
        slot_occ_[slot] += 1;
        add_word_to_slot(slot, static_cast<uint32_t>(w));
      }
    }
    for (uint32_t slot = 0; slot < slot_key_.size(); ++slot) {
      list_under_pieces(slot);
      refresh(slot);
    }
  }

  // Rewrites the words holding (a, b), settles the counts and re-scores
  // what moved. False when no word held the pair.
  bool apply_merge(uint32_t best, int32_t a, int32_t b, int32_t merged) {
    ++stamp_;
    std::vector<uint32_t> candidates = std::move(slot_words_[best]);
    slot_words_[best].clear();
    uint64_t piece_delta_a = 0, piece_delta_b = 0, piece_delta_n = 0;
    bool changed_any = false;
    for (uint32_t w : candidates) {
      Word& word = words_[w];
      const std::vector<int32_t>& s = word.symbols;
      const size_t n = s.size();
      if (n < 2) continue;
      const uint64_t c = word.count;
      rewritten_.clear();
      bool changed = false;
      for (size_t i = 0; i < n;) {
        if (i + 1 < n && s[i] == a && s[i + 1] == b) {
          changed = true;
          const int32_t left = rewritten_.empty() ? -1 : rewritten_.back();
          const int32_t right = i + 2 < n ? s[i + 2] : -1;
          piece_delta_a -= c;
          piece_delta_b -= c;
          piece_delta_n += c;
          pend(pair_key(a, b), 0 - c, uint64_t(0) - 1);
          if (left != -1) {
            pend(pair_key(left, a), 0 - c, uint64_t(0) - 1);
            pend(pair_key(left, merged), c, 1);
            add_word_to_slot(slot_for(pair_key(left, merged)), w);
          }
          if (right != -1) {
            pend(pair_key(b, right), 0 - c, uint64_t(0) - 1);
            pend(pair_key(merged, right), c, 1);
            add_word_to_slot(slot_for(pair_key(merged, right)), w);
          }
          rewritten_.push_back(merged);
          i += 2;
        } else {
          rewritten_.push_back(s[i]);
          i += 1;
        }
      }
      if (!changed) continue;
      changed_any = true;
      word.symbols.assign(rewritten_.begin(), rewritten_.end());
    }
    // Words listed under the pair that no longer hold it are dropped from
    // its list; words that hold it again (possible when the merged text
    // equals an existing piece) were re-added above.
    if (!changed_any) return false;

    piece_count_[a] += piece_delta_a;
    piece_count_[b] += piece_delta_b;
    piece_count_[merged] += piece_delta_n;

    for (uint32_t slot : touched_) {
      slot_count_[slot] += pending_count_[slot];
      slot_occ_[slot] += pending_occ_[slot];
      pending_count_[slot] = 0;
      pending_occ_[slot] = 0;
      pending_touched_[slot] = 0;
      if (slot_occ_[slot] != 0) list_under_pieces(slot);
      refresh(slot);
    }
    touched_.clear();
    if (likelihood_) {
      refresh_incident(a);
      if (b != a) refresh_incident(b);
      if (merged != a && merged != b) refresh_incident(merged);
    }
    return true;
  }

  // Re-scores every listed pair holding `piece`, forgetting pairs that no
  // longer occur.
  void refresh_incident(int32_t piece) {
    std::vector<uint32_t>& list = piece_slots_[piece];
    size_t kept = 0;
    for (uint32_t slot : list) {
      if (slot_occ_[slot] == 0) {
        // Unlisted once, from both pieces' lists; a pair that comes back is
        // listed again.
        slot_listed_[slot] = 0;
        refresh(slot);
        continue;
      }
      list[kept++] = slot;
      refresh(slot);
    }
    list.resize(kept);
  }

  // ---- scores and the indexed heap ----

  void refresh(uint32_t slot) {
    if (slot_stamp_[slot] == stamp_ && stamp_ != 0) return;
    slot_stamp_[slot] = stamp_;
    const uint64_t key = slot_key_[slot];
    const uint64_t left = piece_count_[pair_left(key)];
    const uint64_t right = piece_count_[pair_right(key)];
    const bool eligible = slot_occ_[slot] != 0 && slot_count_[slot] >= min_pair_freq_ &&
                          left != 0 && right != 0;
    if (!eligible) {
      if (slot_heap_pos_[slot] != kNotInHeap) heap_remove(slot);
      return;
    }
    slot_score_[slot] = likelihood_ ? static_cast<double>(slot_count_[slot]) /
                                          (static_cast<double>(left) * static_cast<double>(right))
                                    : static_cast<double>(slot_count_[slot]);
    if (slot_heap_pos_[slot] == kNotInHeap) {
      slot_heap_pos_[slot] = static_cast<int32_t>(heap_.size());
      heap_.push_back(slot);
    }
    const size_t pos = static_cast<size_t>(slot_heap_pos_[slot]);
    sift_down(sift_up(pos));
  }

  bool better(uint32_t x, uint32_t y) const {
    if (slot_score_[x] != slot_score_[y]) return slot_score_[x] > slot_score_[y];
    if (slot_count_[x] != slot_count_[y]) return slot_count_[x] > slot_count_[y];
    return slot_key_[x] < slot_key_[y];
  }

  void place(size_t pos, uint32_t slot) {
    heap_[pos] = slot;
    slot_heap_pos_[slot] = static_cast<int32_t>(pos);
  }

  size_t sift_up(size_t pos) {
    const uint32_t slot = heap_[pos];
    while (pos > 0) {
      const size_t parent = (pos - 1) / 2;
      if (!better(slot, heap_[parent])) break;
      place(pos, heap_[parent]);
      pos = parent;
    }
    place(pos, slot);
    return pos;
  }

  void sift_down(size_t pos) {
    const uint32_t slot = heap_[pos];
    const size_t size = heap_.size();
    for (;;) {
      size_t child = 2 * pos + 1;
      if (child >= size) break;
      if (child + 1 < size && better(heap_[child + 1], heap_[child])) ++child;
      if (!better(heap_[child], slot)) break;
      place(pos, heap_[child]);
      pos = child;
    }
    place(pos, slot);
  }

  void heap_remove(uint32_t slot) {
    const size_t pos = static_cast<size_t>(slot_heap_pos_[slot]);
    slot_heap_pos_[slot] = kNotInHeap;
    const uint32_t last = heap_.back();
    heap_.pop_back();
    if (pos == heap_.size()) return;
    place(pos, last);
    sift_down(sift_up(pos));
  }

  std::vector<Word>& words_;
  std::vector<std::string>& pieces_;
  PieceIds& ids_;
  const std::string& prefix_;
  const size_t min_pair_freq_;
  const bool likelihood_;

  std::vector<uint64_t> piece_count_;                // weighted, by piece id
  std::vector<std::vector<uint32_t>> piece_slots_;   // pairs listed under a piece

  IntMap<uint64_t, uint32_t> slot_of_;               // pair_key -> slot
  std::vector<uint64_t> slot_key_;
  std::vector<uint64_t> slot_count_;                 // weighted by word counts
  std::vector<uint64_t> slot_occ_;                   // occurrences, unweighted
  std::vector<std::vector<uint32_t>> slot_words_;    // candidate words, may be stale
  std::vector<int32_t> slot_heap_pos_;
  std::vector<double> slot_score_;
  std::vector<uint8_t> slot_listed_;
  std::vector<uint32_t> slot_stamp_;                 // last merge that re-scored the slot
  uint32_t stamp_ = 0;

  std::vector<uint64_t> pending_count_, pending_occ_;  // one merge's deltas
  std::vector<uint8_t> pending_touched_;
  std::vector<uint32_t> touched_;

  std::vector<uint32_t> heap_;  // slots; heap_[0] is the best eligible pair
  std::vector<int32_t> rewritten_;
};

}  // namespace

void run_wordpiece_merges(std::vector<Word>& words, std::vector<std::string>& pieces,
                          PieceIds& ids, const std::string& prefix, size_t target,
                          size_t min_pair_freq, WordPieceScore score) {
  WordPieceMerger(words, pieces, ids, prefix, min_pair_freq, score).run(target);
}

int32_t ensure_symbol(const std::string& text, PieceIds& ids, std::vector<std::string>& pieces) {
  const auto it = ids.find(text);
  if (it != ids.end()) return it->second;
  const auto id = static_cast<int32_t>(pieces.size());
  pieces.push_back(text);
  ids.emplace(text, id);
  return id;
}

}  // namespace quillmere
