// Keeping the most frequent words of a count map.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "train/word_counts.h"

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

// keep_top_k for one task's counts.
WordCounts reduce_top_k(WordCounts& map, uint64_t k);

}  // namespace quillmere
