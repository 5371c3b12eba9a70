// The trainer's view of a counted word: its text cut into symbol ids.
#pragma once

#include <cstdint>
#include <vector>

namespace quillmere {

// One distinct corpus word. `symbols` are indices into the trainer's symbol
// table (never negative), in text order; `count` is the word's corpus
// frequency and weights every pair the word contributes.
struct Word {
  std::vector<int32_t> symbols;
  uint64_t count = 0;
};

// Packs an adjacent symbol pair into one integer so pair tables hash plain
// integers: the left id in the high 32 bits, the right id in the low 32.
inline uint64_t pair_key(int32_t left, int32_t right) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) |
         static_cast<uint64_t>(static_cast<uint32_t>(right));
}

inline int32_t pair_left(uint64_t key) { return static_cast<int32_t>(key >> 32); }
inline int32_t pair_right(uint64_t key) { return static_cast<int32_t>(key & 0xFFFFFFFFu); }

}  // namespace quillmere
