/*
 * Holds the sorted word list together with the storage its views point into, either a count map or
 * raw chunk blocks.
 */
#include "train/merged_counts.h"

#include <utility>

#include "common/release_memory.h"

namespace quillmere {

MergedCounts MergedCounts::from_map(GlobalCounts counts) {
  MergedCounts merged;
  // The map moves in before sorting, so the views taken next point at the keys this object keeps.
  merged.map_ = std::move(counts);
  merged.words_ = sorted_word_counts(merged.map_);
  return merged;
}

MergedCounts MergedCounts::from_sorted(std::vector<WordCountRef> words,
                                       std::vector<std::vector<char>> blocks) {
  MergedCounts merged;
  merged.blocks_ = std::move(blocks);
  merged.words_ = std::move(words);
  return merged;
}

std::vector<WordCountRef> MergedCounts::words_at_least(uint64_t minimum) const {
  size_t kept = 0;
  for (const WordCountRef& word : words_) kept += word.count >= minimum;
  std::vector<WordCountRef> out;
  out.reserve(kept);
  for (const WordCountRef& word : words_) {
    if (word.count >= minimum) out.push_back(word);
  }
  return out;
}

void MergedCounts::release() {
  // Swapping with an empty temporary gives up the capacity, which clear() would keep. The views go
  // first, before their bytes.
  std::vector<WordCountRef>().swap(words_);
  std::vector<std::vector<char>>().swap(blocks_);
  GlobalCounts().swap(map_);
  release_free_memory();
}

}  // namespace quillmere
