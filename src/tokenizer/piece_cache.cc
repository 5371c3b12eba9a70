/*
 * Remembers the ids found for a piece of text, in two set-associative tables chosen by key length.
 * Short keys and their ids sit inside fixed slots, while longer ones use a string and a vector per
 * slot. find and insert derive a tag from the key's hash and pass the table a full key comparison,
 * so equal hashes alone do not make a hit. Storage is allocated by the first insert a table
 * accepts. bind empties both tables when the owner changes, and a pointer returned by find must be
 * used before the next insert, clear or change of owner.
 */
#include "tokenizer/piece_cache.h"

#include <algorithm>
#include <cstring>

namespace quillmere::tokenize {

namespace {

// The low bit is forced on because tag 0 marks an empty way. Upper halves 6 and 7 therefore share
// tag 7, which the key comparison sorts out.
uint32_t tag_of(uint64_t key_hash) { return static_cast<uint32_t>(key_hash >> 32) | 1u; }

// A power of two of sets holding at most `entries` (one set at least), or
// none for 0.
size_t sets_for(size_t entries) {
  // If kWays were 4, 100 entries would give 16 sets, as 32 sets would need 128.
  size_t sets = entries == 0 ? 0 : 1;
  while (sets != 0 && sets * 2 * PieceCache::kWays <= entries) sets *= 2;
  return sets;
}

}  // namespace

PieceCache::PieceCache(size_t entries) {
  short_.sets = sets_for(entries);
  // The long table gets a thirty-second of the entries, raised to one full set when that is less.
  long_.sets = entries == 0 ? 0 : sets_for(std::max<size_t>(kWays, entries / 32));
}

void PieceCache::Sets::allocate() {
  tags.assign(sets * kWays, 0);
  hits.assign(sets * kWays, 0);
}

void PieceCache::Sets::clear() {
  if (size == 0) return;
  std::fill(tags.begin(), tags.end(), 0u);
  std::fill(hits.begin(), hits.end(), uint8_t{0});
  size = 0;
}

// Takes the first empty way, else the one with the fewest hits, the lowest index winning ties.
// Hits 3, 1, 1, 2 choose the second way and age to 2, 0, 0, 1; zero stays zero instead of
// wrapping. An empty way is counted in size here, so its tag must be written afterwards.
size_t PieceCache::Sets::victim(size_t first) {
  size_t chosen = first;
  for (size_t i = first; i < first + kWays; ++i) {
    if (tags[i] == 0) {
      ++size;
      return i;
    }
    if (hits[i] < hits[chosen]) chosen = i;
  }
  // Age the set, so a piece that was hot once does not stay forever.
  for (size_t i = first; i < first + kWays; ++i) hits[i] -= hits[i] != 0;
  return chosen;
}

void PieceCache::bind(uint64_t owner) {
  if (owner == owner_) return;
  clear();
  owner_ = owner;
}

void PieceCache::clear() {
  short_.clear();
  if (long_.size != 0) {
    long_.clear();
    for (LongSlot& s : long_slots_) {
      // Swapping with a temporary frees the heap memory, which clear() on the string or vector
      // would normally keep.
      std::string().swap(s.key);
      std::vector<uint32_t>().swap(s.ids);
    }
  }
}

size_t PieceCache::memory_bytes() const {
  size_t bytes = short_.tags.capacity() * sizeof(uint32_t) + short_.hits.capacity() +
                 short_slots_.capacity() * sizeof(ShortSlot) +
                 long_.tags.capacity() * sizeof(uint32_t) + long_.hits.capacity() +
                 long_slots_.capacity() * sizeof(LongSlot);
  for (const LongSlot& s : long_slots_) {
    bytes += s.key.capacity() + s.ids.capacity() * sizeof(uint32_t);
  }
  return bytes;
}

const uint32_t* PieceCache::find(std::string_view key, uint64_t key_hash, uint32_t& count) {
  const uint32_t tag = tag_of(key_hash);
  if (key.size() <= kMaxKeyBytes) {
    const size_t i = short_.find(key_hash, tag, [&](size_t k) { return short_key_is(k, key); });
    if (i == kNoSlot) return nullptr;
    count = short_slots_[i].id_count;
    return short_slots_[i].ids;
  }
  if (key.size() > kMaxLongKeyBytes) return nullptr;
  const size_t i = long_.find(key_hash, tag, [&](size_t k) { return long_slots_[k].key == key; });
  if (i == kNoSlot) return nullptr;
  count = static_cast<uint32_t>(long_slots_[i].ids.size());
  return long_slots_[i].ids.data();
}

void PieceCache::insert(std::string_view key, uint64_t key_hash, const uint32_t* ids,
                        size_t count) {
  const uint32_t tag = tag_of(key_hash);
  if (key.size() <= kMaxKeyBytes) {
    // Tested before allocating, so a refused result costs no memory. These limits also keep both
    // lengths within the uint8_t fields below.
    if (short_.sets == 0 || count > kMaxIds) return;
    if (short_.tags.empty()) {
      short_.allocate();
      short_slots_.resize(short_.sets * kWays);
    }
    const size_t slot = short_.place(key_hash, tag, [&](size_t k) { return short_key_is(k, key); });
    ShortSlot& s = short_slots_[slot];
    s.key_length = static_cast<uint8_t>(key.size());
    s.id_count = static_cast<uint8_t>(count);
    // An empty key or result may come with a null pointer, which memcpy
    // must not be given even for zero bytes.
    if (!key.empty()) std::memcpy(s.key, key.data(), key.size());
    if (count != 0) std::memcpy(s.ids, ids, count * sizeof(uint32_t));
    return;
  }
  if (long_.sets == 0 || key.size() > kMaxLongKeyBytes || count > kMaxLongIds) return;
  if (long_.tags.empty()) {
    long_.allocate();
    long_slots_.resize(long_.sets * kWays);
  }
  const size_t slot = long_.place(key_hash, tag, [&](size_t k) { return long_slots_[k].key == key; });
  long_slots_[slot].key.assign(key);
  long_slots_[slot].ids.assign(ids, ids + count);
}

}  // namespace quillmere::tokenize
