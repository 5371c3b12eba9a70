#include "train/sorted_counts.h"

#include <algorithm>

namespace quillmere {

std::vector<WordCountRef> sorted_word_counts(const GlobalCounts& counts) {
  return sorted_word_counts(counts, 0);
}

std::vector<WordCountRef> sorted_word_counts(const GlobalCounts& counts, uint64_t minimum) {
  size_t kept = 0;
  for (const auto& entry : counts) kept += entry.second >= minimum;
  std::vector<WordCountRef> entries;
  entries.reserve(kept);
  for (const auto& [word, count] : counts) {
    if (count >= minimum) entries.push_back({word, count});
  }
  // Keys are distinct, so the order is total.
  std::sort(entries.begin(), entries.end(),
            [](const WordCountRef& a, const WordCountRef& b) { return a.word < b.word; });
  return entries;
}

}  // namespace quillmere
