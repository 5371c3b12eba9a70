// A fixed visiting order for the global word counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Compares two words whose first 8 bytes are equal by the rest, 8 bytes at
// a time: negative, 0 or positive as a is before, equal to or after b. The
// words are short, and a library call per comparison cost more than the
// comparing.
inline int compare_tails(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 8;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// When the prefixes are equal and one word fits in them, it is the start of
// the other, and the shorter is the smaller; only words that both pass 8
// bytes need their other bytes compared.
struct KeyedWordLess {
  bool operator()(const KeyedWord& a, const KeyedWord& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const size_t la = a.ref.word.size();
    const size_t lb = b.ref.word.size();
    if (la <= 8 || lb <= 8) return la < lb;
    return compare_tails(a.ref.word, b.ref.word) < 0;
  }
};

inline bool same_keyed_word(const KeyedWord& a, const KeyedWord& b) {
  const size_t n = a.ref.word.size();
  return a.prefix == b.prefix && n == b.ref.word.size() &&
         (n <= 8 || compare_tails(a.ref.word, b.ref.word) == 0);
}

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
