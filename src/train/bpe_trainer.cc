#include "train/bpe_trainer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "common/hash_map.h"
#include "common/huge_page_allocator.h"
#include "common/run_log.h"

namespace quillmere {
namespace {

// A pair's count as it was when the item was pushed. Items go stale when the
// count changes; they are filtered when popped rather than re-keyed.
struct HeapItem {
  uint64_t key = 0;
  uint64_t count = 0;
};

// Max-heap order: larger count first; among equal counts the smaller key
// first, so equal counts never depend on push order or hash layout.
struct HeapCmp {
  bool operator()(const HeapItem& a, const HeapItem& b) const {
    if (a.count != b.count) return a.count < b.count;
    return a.key > b.key;
  }
};

// Performance notes: only the words listed under the merged pair are visited.
// The heap is never re-keyed. Every pair with a non-zero count has an item
// at or above its count, so the first item popped that matches its pair's
// count is the true best. A merge pushes one item per pair it raised, after
// all its words are rewritten; lowered pairs push nothing and are re-pushed
// at their real count when their outdated item surfaces. Pushing on every
// change, as first written, kept tens of millions of stale items (the bulk
// of the loop's memory and time on a 150 MB corpus).
// The hash table maps a packed pair to a dense index, and counts and
// occurrence lists live in plain vectors under that index: with the lists
// inside the table, its empty buckets (it stays at most half full) cost
// 48 bytes each instead of 24, which was most of the loop's peak memory.
// The rewritten word is built in one reused buffer and copied back into the
// word's own storage, so merging allocates only for growing lists.
class BpeMerger {
 public:
  BpeMerger(std::vector<Word>& words, std::vector<std::string>& symbols,
            std::vector<std::string>& merges, size_t pair_max_entries)
      : words_(words), symbols_(symbols), merges_(merges), cap_(pair_max_entries) {}

  void run(size_t target_symbols, size_t min_pair_freq) {
    build_initial_stats();
    if (skipped_ != 0) {
      log_line("pair cap active: skipped " + std::to_string(skipped_) +
               " new pair keys while building initial stats");
    }
    // A new symbol's id must fit in a non-negative 32-bit integer.
    const size_t id_limit = static_cast<size_t>(std::numeric_limits<int32_t>::max()) + 1;
    const size_t stop_at = std::min(target_symbols, id_limit);
    const size_t needed = stop_at > symbols_.size() ? stop_at - symbols_.size() : 0;
    size_t done = 0;
    while (done < needed && !heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), HeapCmp{});
      const HeapItem top = heap_.back();
      heap_.pop_back();
      const auto it = index_.find(top.key);
      if (it == index_.end()) continue;
      const uint32_t pair = it->second;
      const uint64_t current = counts_[pair];
      if (current != top.count) {
        // Decrements push nothing, so an item may overstate its pair: put
        // the pair back at its true count. An understated item is stale; the
        // increase that outdated it pushed a newer one.
        if (current < top.count && current != 0) push(pair);
        continue;
      }
      // A zero count means the pair no longer occurs anywhere; merging it
      // would add a symbol no word can use.
      if (current == 0 || current < min_pair_freq) break;
      merge(pair);
      ++done;
      if (done % 1000 == 0) {
        log_line("Merges: " + std::to_string(done) + "/" + std::to_string(needed));
      }
    }
    if (skipped_ != 0) {
      log_line("pair cap total skipped new pair keys: " + std::to_string(skipped_));
    }
  }

 private:
  static constexpr uint32_t kNoPair = std::numeric_limits<uint32_t>::max();
  // How far ahead of the rewritten word its record and its symbols are
  // fetched; the record must arrive before its symbols can be located.
  static constexpr size_t kWordAhead = 8;
  static constexpr size_t kSymbolsAhead = 4;

  // The dense index is 32-bit, so the table is full at 2^32 - 1 pairs even
  // without a cap.
  bool has_room() const {
    return keys_.size() < kNoPair && (cap_ == 0 || keys_.size() < cap_);
  }

  bool ids_in_range(const std::vector<int32_t>& ids) const {
    const size_t n = symbols_.size();
    return std::all_of(ids.begin(), ids.end(),
                       [n](int32_t id) { return id >= 0 && static_cast<size_t>(id) < n; });
  }

  // The pair's index, admitting it at count 0 when there is room; kNoPair
  // (and one more skip) when the table is full.
  uint32_t find_or_admit(uint64_t key) {
    const auto it = index_.find(key);
    if (it != index_.end()) return it->second;
    if (!has_room()) {
      ++skipped_;
      return kNoPair;
    }
    const auto pair = static_cast<uint32_t>(keys_.size());
    index_.emplace(key, pair);
    keys_.push_back(key);
    counts_.push_back(0);
    raised_in_.push_back(0);
    occurrences_.emplace_back();
    return pair;
  }

  void note_word(uint32_t pair, uint32_t w) {
    std::vector<uint32_t>& words = occurrences_[pair];
    if (words.empty() || words.back() != w) words.push_back(w);
  }

  void build_initial_stats() {
    const size_t word_limit = std::min<size_t>(words_.size(), std::numeric_limits<uint32_t>::max());
    if (word_limit < words_.size()) {
      log_line("bpe merge: words past index " + std::to_string(word_limit) + " take no part");
    }
    // Merging creates far more pairs than the words start with (byte-level
    // words of a 150 MB corpus: 15 thousand pairs at first, a million after
    // 30 thousand merges), so reserve for the words, not the initial pairs.
    const size_t reserve = word_limit + 1024;
    index_.reserve(cap_ != 0 ? std::min(cap_, reserve) : reserve);
    for (size_t w = 0; w < word_limit; ++w) {
      const Word& word = words_[w];
      const std::vector<int32_t>& s = word.symbols;
      if (s.size() < 2 || !ids_in_range(s)) continue;
      for (size_t i = 1; i < s.size(); ++i) {
        const uint32_t pair = find_or_admit(pair_key(s[i - 1], s[i]));
        if (pair == kNoPair) continue;
        counts_[pair] += word.count;
        // Words arrive in index order, so a repeat within this word is the
        // list's last entry: no per-word sort is needed to drop it.
        note_word(pair, static_cast<uint32_t>(w));
      }
    }
    heap_.reserve(keys_.size());
    for (size_t pair = 0; pair < keys_.size(); ++pair) heap_.push_back(HeapItem{keys_[pair], counts_[pair]});
    std::make_heap(heap_.begin(), heap_.end(), HeapCmp{});
  }

  void push(uint32_t pair) {
    heap_.push_back(HeapItem{keys_[pair], counts_[pair]});
    std::push_heap(heap_.begin(), heap_.end(), HeapCmp{});
  }

  // Decrements stop at 0; untracked pairs are left alone. Nothing is pushed:
  // the pair's older item overstates it and is corrected when popped.
  void subtract(uint64_t key, uint64_t amount) {
    const auto it = index_.find(key);
    if (it == index_.end()) return;
    uint64_t& count = counts_[it->second];
    count = count > amount ? count - amount : 0;
  }

  void add(uint64_t key, uint32_t w, uint64_t amount) {
    const uint32_t pair = find_or_admit(key);
    if (pair == kNoPair) return;
    counts_[pair] += amount;
    // Each raised pair is listed once per merge: its stamp says whether this
    // merge listed it already (sorting the list to drop repeats was a tenth
    // of the loop).
    if (raised_in_[pair] != merge_stamp_) {
      raised_in_[pair] = merge_stamp_;
      raised_.push_back(pair);
    }
    note_word(pair, w);
  }

  void merge(uint32_t pair) {
    const uint64_t key = keys_[pair];
    const int32_t a = pair_left(key);
    const int32_t b = pair_right(key);
    const auto new_id = static_cast<int32_t>(symbols_.size());
    std::string joined = symbols_[a] + symbols_[b];
    merges_.push_back(symbols_[a] + " " + symbols_[b]);
    symbols_.push_back(std::move(joined));

    // The list is taken out because admitting new pairs may move the list
    // vector. It is not needed afterwards: every pair created from here on
    // contains the new symbol, so this pair's count can never rise again.
    const std::vector<uint32_t> candidates = std::move(occurrences_[pair]);
    occurrences_[pair] = std::vector<uint32_t>();
    raised_.clear();
    ++merge_stamp_;
    // Candidate words lie all over memory, and loading each word and then
    // its symbols was half of the loop's time: fetch both a few words ahead.
    const size_t n = candidates.size();
    for (size_t k = 0; k < n; ++k) {
      if (k + kWordAhead < n) __builtin_prefetch(&words_[candidates[k + kWordAhead]]);
      if (k + kSymbolsAhead < n) __builtin_prefetch(words_[candidates[k + kSymbolsAhead]].symbols.data());
      rewrite_word(candidates[k], a, b, new_id);
    }
    counts_[pair] = 0;
    // One item per raised pair at its final count, rather than one per
    // occurrence: a frequent new pair is raised in thousands of words.
    // The heap orders items by (count, key) alone, so the push order of
    // the raised pairs does not matter.
    for (const uint32_t raised : raised_) {
      if (counts_[raised] != 0) push(raised);
    }
  }

  // Replaces the occurrences of (a, b) left to right and moves the counts of
  // the neighbouring pairs over to the new symbol. The left neighbour comes
  // from the rewritten sequence, so in "a b a b" the second occurrence takes
  // back the (new, a) pair the first one created and adds (new, new) instead.
  void rewrite_word(uint32_t w, int32_t a, int32_t b, int32_t new_id) {
    Word& word = words_[w];
    const std::vector<int32_t>& s = word.symbols;
    const size_t n = s.size();
    if (n < 2) return;
    const uint64_t c = word.count;
    rewritten_.clear();
    bool found = false;
    size_t i = 0;
    while (i < n) {
      if (i + 1 < n && s[i] == a && s[i + 1] == b) {
        found = true;
        const int32_t left = rewritten_.empty() ? -1 : rewritten_.back();
        const int32_t right = i + 2 < n ? s[i + 2] : -1;
        if (left != -1) subtract(pair_key(left, a), c);
        if (right != -1) subtract(pair_key(b, right), c);
        if (left != -1) add(pair_key(left, new_id), w, c);
        if (right != -1) add(pair_key(new_id, right), w, c);
        rewritten_.push_back(new_id);
        i += 2;
      } else {
        rewritten_.push_back(s[i]);
        ++i;
      }
    }
    if (found) word.symbols.assign(rewritten_.begin(), rewritten_.end());
  }

  std::vector<Word>& words_;
  std::vector<std::string>& symbols_;
  std::vector<std::string>& merges_;
  const size_t cap_;
  // The per-pair tables grow to millions of entries and are probed at
  // random: they live in huge pages.
  template <typename T>
  using PairTable = std::vector<T, HugePageAllocator<T>>;
  // Tracked pairs: packed key -> dense index into the three vectors below.
  // Entries are never removed; a merged pair keeps a count of 0.
  IntMap<uint64_t, uint32_t> index_;
  PairTable<uint64_t> keys_;
  PairTable<uint64_t> counts_;
  // Candidate words per pair: every word that contains the pair is listed,
  // but listed words may no longer contain it, and may repeat.
  PairTable<std::vector<uint32_t>> occurrences_;
  PairTable<HeapItem> heap_;
  std::vector<int32_t> rewritten_;
  std::vector<uint32_t> raised_;  // pairs whose count rose during this merge
  PairTable<uint32_t> raised_in_;  // per pair: the stamp of the merge that last raised it
  uint32_t merge_stamp_ = 0;         // 0 is never a merge's stamp
  uint64_t skipped_ = 0;
};

}  // namespace

void train_bpe(std::vector<Word>& words, std::vector<std::string>& symbols,
               std::vector<std::string>& merges, size_t target_symbols,
               size_t min_pair_freq, size_t pair_max_entries) {
  BpeMerger merger(words, symbols, merges, pair_max_entries);
  merger.run(target_symbols, min_pair_freq);
}

}  // namespace quillmere
