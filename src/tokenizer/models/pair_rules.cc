/*
 * Sizes the table and fills it by linear probing, which needs a free slot to stop at.
 */
#include "tokenizer/models/pair_rules.h"

namespace quillmere::tokenize {

void PairRules::reserve(size_t rules) {
  size_t size = 2;
  unsigned bits = 1;
  while (size < rules * 2) {
    size *= 2;
    ++bits;
  }
  // For 3 rules, size reaches 8 and bits 3, so shift_ becomes 61.
  slots_.assign(size, Slot{});
  mask_ = size - 1;
  shift_ = 64 - bits;
}

bool PairRules::insert(uint32_t left, uint32_t right, Rule rule) {
  const uint64_t key = pack(left, right);
  size_t i = slot_of(key);
  while (slots_[i].key != kEmpty) {
    if (slots_[i].key == key) return false;
    i = (i + 1) & mask_;
  }
  slots_[i] = Slot{key, rule};
  return true;
}

}  // namespace quillmere::tokenize
