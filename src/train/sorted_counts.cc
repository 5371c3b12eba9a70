#include "train/sorted_counts.h"

#include <algorithm>
#include <cstring>

namespace quillmere {
namespace {

// The word's first 8 bytes as a big-endian number, zero-padded: comparing
// these orders words as their bytes do, up to ties.
uint64_t prefix_key(std::string_view word) {
  unsigned char bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(bytes, word.data(), std::min<size_t>(word.size(), 8));
  uint64_t key = 0;
  for (unsigned char b : bytes) key = (key << 8) | b;
  return key;
}

struct KeyedRef {
  uint64_t prefix;
  WordCountRef ref;
};

}  // namespace

void sort_by_word(std::vector<WordCountRef>& entries) {
  // Comparing strings in place reads each word's bytes from wherever its
  // map put them, on every comparison; most words differ in their first 8
  // bytes, so those are compared as one number kept beside the reference.
  std::vector<KeyedRef> keyed;
  keyed.reserve(entries.size());
  for (const WordCountRef& ref : entries) keyed.push_back({prefix_key(ref.word), ref});
  // Equal prefixes are settled by the whole words ("a" against "a\0" too).
  std::sort(keyed.begin(), keyed.end(), [](const KeyedRef& a, const KeyedRef& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.ref.word < b.ref.word;
  });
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
