#include "train/sorted_counts.h"

#include <algorithm>
#include <cstring>

namespace quillmere {

KeyedWord keyed_word(const WordCountRef& ref) {
  unsigned char bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(bytes, ref.word.data(), std::min<size_t>(ref.word.size(), 8));
  uint64_t prefix = 0;
  for (unsigned char b : bytes) prefix = (prefix << 8) | b;
  return KeyedWord{prefix, ref};
}

void sort_by_word(std::vector<WordCountRef>& entries) {
  // Comparing strings in place reads each word's bytes from wherever its
  // map put them, on every comparison.
  std::vector<KeyedWord> keyed;
  keyed.reserve(entries.size());
  for (const WordCountRef& ref : entries) keyed.push_back(keyed_word(ref));
  std::sort(keyed.begin(), keyed.end(), KeyedWordLess{});
  for (size_t i = 0; i < keyed.size(); ++i) entries[i] = keyed[i].ref;
}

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
  sort_by_word(entries);
  return entries;
}

}  // namespace quillmere
