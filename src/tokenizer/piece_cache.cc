#include "tokenizer/piece_cache.h"

#include <algorithm>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace quillmere::tokenize {

namespace {
uint32_t tag_of(uint64_t key_hash) { return static_cast<uint32_t>(key_hash >> 32) | 1u; }
}  // namespace

PieceCache::PieceCache(size_t entries) {
  // A power of two of sets, so the set index is a mask of the hash; never
  // more entries than asked for (but one set at least), none for 0.
  sets_ = entries == 0 ? 0 : 1;
  while (sets_ != 0 && sets_ * 2 * kWays <= entries) sets_ *= 2;
}

uint64_t PieceCache::hash(std::string_view key) { return XXH3_64bits(key.data(), key.size()); }

void PieceCache::allocate() {
  tags_.assign(sets_ * kWays, 0);
  hits_.assign(sets_ * kWays, 0);
  slots_.resize(sets_ * kWays);
}

void PieceCache::bind(uint64_t owner) {
  if (owner == owner_) return;
  clear();
  owner_ = owner;
}

void PieceCache::clear() {
  if (size_ == 0) return;
  std::fill(tags_.begin(), tags_.end(), 0u);
  std::fill(hits_.begin(), hits_.end(), uint8_t{0});
  size_ = 0;
}

size_t PieceCache::memory_bytes() const {
  return tags_.capacity() * sizeof(uint32_t) + hits_.capacity() + slots_.capacity() * sizeof(Slot);
}

const uint32_t* PieceCache::find(std::string_view key, uint64_t key_hash, uint32_t& count) {
  if (size_ == 0 || key.size() > kMaxKeyBytes) return nullptr;
  const uint32_t tag = tag_of(key_hash);
  const size_t first = (static_cast<size_t>(key_hash) & (sets_ - 1)) * kWays;
  for (size_t i = first; i < first + kWays; ++i) {
    if (tags_[i] != tag) continue;
    const Slot& s = slots_[i];
    if (s.key_length != key.size() || std::memcmp(s.key, key.data(), key.size()) != 0) continue;
    if (hits_[i] != 255) ++hits_[i];
    count = s.id_count;
    return s.ids;
  }
  return nullptr;
}

void PieceCache::insert(std::string_view key, uint64_t key_hash, const uint32_t* ids,
                        size_t count) {
  if (sets_ == 0 || key.size() > kMaxKeyBytes || count > kMaxIds) return;
  if (slots_.empty()) allocate();
  const uint32_t tag = tag_of(key_hash);
  const size_t first = (static_cast<size_t>(key_hash) & (sets_ - 1)) * kWays;
  size_t victim = first;
  bool full = true;
  for (size_t i = first; i < first + kWays; ++i) {
    if (tags_[i] == tag && slots_[i].key_length == key.size() &&
        std::memcmp(slots_[i].key, key.data(), key.size()) == 0) {
      // The piece is here already: its ids are replaced in place.
      slots_[i].id_count = static_cast<uint8_t>(count);
      std::memcpy(slots_[i].ids, ids, count * sizeof(uint32_t));
      return;
    }
    if (tags_[i] == 0) {
      victim = i;
      full = false;
      break;
    }
    if (hits_[i] < hits_[victim]) victim = i;
  }
  if (full) {
    // Age the set, so a piece that was hot once does not stay forever.
    for (size_t i = first; i < first + kWays; ++i) hits_[i] -= hits_[i] != 0;
  } else {
    ++size_;
  }
  tags_[victim] = tag;
  hits_[victim] = 1;
  Slot& s = slots_[victim];
  s.key_length = static_cast<uint8_t>(key.size());
  s.id_count = static_cast<uint8_t>(count);
  std::memcpy(s.key, key.data(), key.size());
  std::memcpy(s.ids, ids, count * sizeof(uint32_t));
}

}  // namespace quillmere::tokenize
