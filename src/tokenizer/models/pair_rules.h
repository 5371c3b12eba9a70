// The merge rules of a BPE model as one flat open-addressing table keyed by
// the pair of symbol ids: 16-byte slots, at most half full, so a lookup
// reads one cache line and is the only memory access of a merge step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmere::tokenize {

class PairRules {
 public:
  static constexpr uint32_t kNoRule = 0xFFFFFFFFu;
  struct Rule {
    uint32_t rank = kNoRule;  // position of the merge in the file's list
    uint32_t merged = 0;      // symbol id of the merged text
  };

  // Sizes the table for `rules` entries; call before the first insert.
  void reserve(size_t rules);
  // Keeps the first rule of a pair (the lowest rank); false when the pair
  // had one already.
  bool insert(uint32_t left, uint32_t right, Rule rule);
  Rule find(uint32_t left, uint32_t right) const {
    const uint64_t key = pack(left, right);
    for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == key) return s.rule;
      if (s.key == kEmpty) return Rule{};
    }
  }
  void prefetch(uint32_t left, uint32_t right) const {
    __builtin_prefetch(&slots_[slot_of(pack(left, right))]);
  }

 private:
  // No pair packs to this: symbol ids stay below 2^32 - 1.
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  struct Slot {
    uint64_t key = kEmpty;
    Rule rule;
  };
  static uint64_t pack(uint32_t left, uint32_t right) { return (uint64_t(left) << 32) | right; }
  size_t slot_of(uint64_t key) const {
    // Fibonacci hashing: the high bits of a multiply spread nearby pairs.
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  std::vector<Slot> slots_ = std::vector<Slot>(2);
  size_t mask_ = 1;
  unsigned shift_ = 63;
};

}  // namespace quillmere::tokenize
