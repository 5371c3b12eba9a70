// A fixed visiting order for the global word counts.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "train/word_counts.h"

namespace quillmere {

struct WordCountRef {
  std::string_view word;  // points into the map's key
  uint64_t count = 0;
};

// A word with its first 8 bytes as a big-endian number beside it (zero
// padded): most words differ within those bytes, so ordering by the number
// first, then by the whole words, orders them bytewise while rarely reading
// the words themselves.
struct KeyedWord {
  uint64_t prefix = 0;
  WordCountRef ref;
};

KeyedWord keyed_word(const WordCountRef& ref);

struct KeyedWordLess {
  bool operator()(const KeyedWord& a, const KeyedWord& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.ref.word < b.ref.word;
  }
};

// Sorts `entries` by word text (bytewise). The words should be distinct;
// equal words keep no particular order.
void sort_by_word(std::vector<WordCountRef>& entries);

// Every entry of `counts`, sorted by word text (bytewise). Hash map order
// depends on the map's history (insertion order, growth), and the back ends'
// results depend on visiting order (alphabet ids, merge ties), so they all
// visit the counts through this. The views stay valid while `counts` is not
// modified.
std::vector<WordCountRef> sorted_word_counts(const GlobalCounts& counts);

// Only the entries with count >= `minimum`, in the same order; cheaper than
// sorting everything when most words are rare.
std::vector<WordCountRef> sorted_word_counts(const GlobalCounts& counts, uint64_t minimum);

}  // namespace quillmere
