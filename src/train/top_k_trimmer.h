// Keeping the most frequent words of a count map: once (keep_top_k), or
// again and again at a cost that follows what changed since the last cut
// rather than the size of the map (TopKTrimmer).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {

// Moves every entry out of `map` (leaving it empty) and returns a map of at
// most `k` entries, those with the highest counts, pre-sized for
// kept * 13 / 10 + 8 buckets. Equal counts at the cut are decided by the
// word's bytes (smaller first), so the result never depends on map order.
template <typename Map>
Map keep_top_k(Map& map, uint64_t k) {
  using Count = typename Map::mapped_type;
  std::vector<std::pair<std::string, Count>> entries;
  entries.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) {
    entries.emplace_back(std::move(const_cast<std::string&>(it->first)), it->second);
  }
  map.clear();
  if (k < entries.size()) {
    const auto higher = [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    };
    std::nth_element(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(k),
                     entries.end(), higher);
    entries.resize(static_cast<size_t>(k));
  }
  Map kept(entries.size() * 13 / 10 + 8);
  for (auto& e : entries) kept.emplace(std::move(e.first), e.second);
  return kept;
}

// Keeps, beside a word -> count map, a min-heap of the entries at the bottom
// of the top-k order: count, then the word's bytes (a smaller word ranks
// higher among equal counts), the order keep_top_k cuts by.
//
// trim(map, k) erases from `map` exactly the entries keep_top_k(map, k) would
// drop, so a sequence of trims gives the same maps as a sequence of full
// reductions, ties included. It works because between trims a map only grows:
// words are inserted (reported through added()) and counts rise; nothing else
// may change it.
//
// State: a bound entry B; every map entry not in the heap ranks above B. The
// heap holds the other entries (each word's bytes copied into one arena) with
// the count they had when pushed, which can only be lower than their count
// now: a popped entry whose count has risen is pushed again, or left out once
// it ranks above B. A popped entry whose count is current is therefore the
// lowest of the whole map, and is erased. When the heap runs dry, one pass
// over the map takes its lowest quarter (or all that must go) as the new heap
// and B as the highest of them. Every heap operation is paid for by a word
// inserted or counted since the pass, and a pass by a quarter of the map's
// worth of them.
//
// Performance notes. Cutting to a lower watermark (so that cuts are rare)
// would be simpler but changes which words survive, so it was not taken. The
// pass takes a quarter of the map so that passes stay rare while the heap and
// its arena stay small beside the map.
//
// A map whose size is not what the trimmer expects (an insertion it was not
// told of, a clear()) is detected, and the next trim starts with a full pass;
// counts must never fall. Not thread-safe; one trimmer per map.
template <typename Count>
class TopKTrimmer {
 public:
  // Reports a word just inserted into the map with `count`.
  void added(std::string_view word, Count count) {
    ++added_;
    if (tracking_ && !ranks_above_bound(count, word)) push_new(word, count);
  }

  // Erases the lowest entries of `map` until it holds at most k.
  template <typename Map>
  void trim(Map& map, uint64_t k) {
    if (!tracking_ || map.size() != size_after_ + added_) tracking_ = false;
    while (map.size() > k) {
      if (!tracking_ || heap_.empty()) {
        rebuild(map, map.size() - k);
        continue;
      }
      Slot top = heap_.front();
      std::pop_heap(heap_.begin(), heap_.end(), HeapOrder{this});
      heap_.pop_back();
      const std::string_view word = word_of(top);
      auto it = map.find(word);
      if (it == map.end()) {
        live_bytes_ -= top.len;
        continue;
      }
      if (it->second != top.count) {
        top.count = it->second;
        if (ranks_above_bound(top.count, word)) {
          live_bytes_ -= top.len;
        } else {
          heap_.push_back(top);
          std::push_heap(heap_.begin(), heap_.end(), HeapOrder{this});
        }
        continue;
      }
      map.erase(it);
      live_bytes_ -= top.len;
    }
    size_after_ = map.size();
    added_ = 0;
    if (arena_.size() > 4096 && arena_.size() / 2 > live_bytes_) compact_arena();
  }

 private:
  struct Slot {
    size_t offset;  // into arena_
    uint32_t len;
    Count count;
  };

  // a ranks below b: a lower count, or an equal count and a larger word.
  static bool lower(Count ca, std::string_view wa, Count cb, std::string_view wb) {
    return ca != cb ? ca < cb : wa > wb;
  }

  // std heap order that puts the lowest entry at the front.
  struct HeapOrder {
    const TopKTrimmer* self;
    bool operator()(const Slot& a, const Slot& b) const {
      return lower(b.count, self->word_of(b), a.count, self->word_of(a));
    }
  };

  std::string_view word_of(const Slot& s) const {
    return std::string_view(arena_.data() + s.offset, s.len);
  }

  bool ranks_above_bound(Count count, std::string_view word) const {
    return lower(bound_count_, bound_word_, count, word);
  }

  void push_new(std::string_view word, Count count) {
    heap_.push_back(Slot{arena_.size(), static_cast<uint32_t>(word.size()), count});
    arena_.append(word);
    live_bytes_ += word.size();
    std::push_heap(heap_.begin(), heap_.end(), HeapOrder{this});
  }

  // One pass over the map: the heap becomes its lowest max(must_go, size / 4)
  // entries. Called with must_go >= 1.
  template <typename Map>
  void rebuild(const Map& map, uint64_t must_go) {
    struct Ref {
      Count count;
      const std::string* word;
    };
    std::vector<Ref> refs;
    refs.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it) refs.push_back(Ref{it->second, &it->first});
    const size_t take = static_cast<size_t>(
        std::min<uint64_t>(refs.size(), std::max<uint64_t>(must_go, refs.size() / 4)));
    const auto ref_lower = [](const Ref& a, const Ref& b) {
      return lower(a.count, *a.word, b.count, *b.word);
    };
    std::nth_element(refs.begin(), refs.begin() + static_cast<std::ptrdiff_t>(take - 1), refs.end(),
                     ref_lower);
    bound_count_ = refs[take - 1].count;
    bound_word_ = *refs[take - 1].word;
    heap_.clear();
    arena_.clear();
    live_bytes_ = 0;
    heap_.reserve(take);
    for (size_t i = 0; i < take; ++i) {
      heap_.push_back(Slot{arena_.size(), static_cast<uint32_t>(refs[i].word->size()),
                           refs[i].count});
      arena_.append(*refs[i].word);
    }
    live_bytes_ = arena_.size();
    std::make_heap(heap_.begin(), heap_.end(), HeapOrder{this});
    tracking_ = true;
    size_after_ = map.size();
    added_ = 0;
  }

  // Drops the bytes of words no longer in the heap.
  void compact_arena() {
    std::string packed;
    packed.reserve(live_bytes_);
    for (Slot& s : heap_) {
      const size_t offset = packed.size();
      packed.append(word_of(s));
      s.offset = offset;
    }
    arena_.swap(packed);
  }

  bool tracking_ = false;   // the bound and the heap describe the map
  uint64_t size_after_ = 0;  // the map's size after the last trim or pass
  uint64_t added_ = 0;       // insertions reported since then
  Count bound_count_ = 0;
  std::string bound_word_;
  std::vector<Slot> heap_;
  std::string arena_;
  size_t live_bytes_ = 0;  // arena bytes still referenced by the heap
};

}  // namespace quillmere
