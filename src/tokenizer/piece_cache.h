// A bounded memo from a piece's bytes to the ids its model gives it, one per
// encoding thread.
//
// The cache holds a fixed number of entries, so a thread that encodes a
// corpus of millions of distinct words stays at the size it started with.
// Entries live in sets of kWays slots chosen by the key's hash; each slot
// keeps a small hit count. A hit raises the count; a miss that inserts into
// a full set evicts the slot with the lowest count and lowers the others by
// one, so pieces that keep coming back stay while one-off pieces pass
// through. Short pieces (up to kMaxKeyBytes, with up to kMaxIds ids: nearly
// every word) live inside 64-byte slots; longer ones (runs of dashes or
// spaces in code, long words) in a smaller second table of 1/32 as many
// entries, up to kMaxLongKeyBytes and kMaxLongIds. Anything longer is not
// kept: it is rare, and the model encodes it again.
//
// A cache serves one loaded model at a time: `bind` empties it when handed
// to a different one. Not thread-safe; each thread uses its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/piece_hash.h"

namespace quillmere::tokenize {

class PieceCache {
 public:
  static constexpr size_t kMaxKeyBytes = 30;
  static constexpr size_t kMaxIds = 8;
  static constexpr size_t kMaxLongKeyBytes = 256;
  static constexpr size_t kMaxLongIds = 64;
  static constexpr size_t kWays = 8;
  // 4 MiB of short slots. On the benchmark corpus a GPT-2 style file meets
  // about 240,000 distinct pieces in 40 MB that are not single entries, yet
  // on text seen once a cache that holds them all is no faster (whole-corpus
  // runs from 4,096 to 262,144 entries were within the machine's noise):
  // a larger cache's probes miss the processor's caches more often.
  static constexpr size_t kDefaultEntries = size_t{1} << 16;

  // Room for at most `entries` short pieces (whole sets of kWays, a power
  // of two of them; one set at least) and 1/32 as many long ones; 0 keeps
  // nothing. Memory is taken on first use, so an idle cache costs nothing.
  explicit PieceCache(size_t entries = kDefaultEntries);

  // Empties the cache unless it already serves the model numbered `owner`.
  void bind(uint64_t owner);
  void clear();

  // The cached ids of `key` (hash from `hash`), or null; `count` receives
  // their number.
  const uint32_t* find(std::string_view key, uint64_t key_hash, uint32_t& count);
  // Keeps `ids` for `key` when both fit; may evict another piece.
  void insert(std::string_view key, uint64_t key_hash, const uint32_t* ids, size_t count);

  // Starts loading the tags of the set `key` (hash from `hash`) belongs to,
  // when it is a short key and the cache holds any.
  void prefetch(std::string_view key, uint64_t key_hash) const {
    if (short_.size != 0 && key.size() <= kMaxKeyBytes) {
      __builtin_prefetch(&short_.tags[short_.first_slot(key_hash)]);
    }
  }
  static uint64_t hash(std::string_view key) { return piece_hash(key); }
  size_t size() const { return short_.size + long_.size; }
  size_t capacity() const { return (short_.sets + long_.sets) * kWays; }
  // Bytes held for entries (0 until first use).
  size_t memory_bytes() const;

 private:
  struct alignas(64) ShortSlot {
    uint8_t key_length = 0;
    uint8_t id_count = 0;
    char key[kMaxKeyBytes];
    uint32_t ids[kMaxIds];
  };
  struct LongSlot {
    std::string key;
    std::vector<uint32_t> ids;
  };
  // The tags and hit counts of one table; slots live beside them.
  struct Sets {
    size_t sets = 0;
    size_t size = 0;
    std::vector<uint32_t> tags;  // per slot: high hash bits | 1, or 0 when empty
    std::vector<uint8_t> hits;   // per slot

    void allocate();
    void clear();
    size_t first_slot(uint64_t key_hash) const { return (key_hash & (sets - 1)) * kWays; }
    // The slot for a new key in the set at `first`: an empty one, else the
    // least hit one after ageing the set. Counts it in `size` when it was
    // empty.
    size_t victim(size_t first);
    // The slot holding the key (`same(slot)` tells, among slots of its
    // tag), its hit count raised; kNoSlot when absent.
    template <typename Same>
    size_t find(uint64_t key_hash, uint32_t tag, Same&& same) {
      if (size == 0) return kNoSlot;
      const size_t first = first_slot(key_hash);
      for (size_t i = first; i < first + kWays; ++i) {
        if (tags[i] != tag || !same(i)) continue;
        if (hits[i] != 255) ++hits[i];
        return i;
      }
      return kNoSlot;
    }
    // The slot a key goes to: its own when present (its ids are replaced in
    // place), else a victim; tagged and counted as new.
    template <typename Same>
    size_t place(uint64_t key_hash, uint32_t tag, Same&& same) {
      const size_t first = first_slot(key_hash);
      size_t slot = kNoSlot;
      for (size_t i = first; i < first + kWays && slot == kNoSlot; ++i) {
        if (tags[i] == tag && same(i)) slot = i;
      }
      if (slot == kNoSlot) slot = victim(first);
      tags[slot] = tag;
      hits[slot] = 1;
      return slot;
    }
  };
  static constexpr size_t kNoSlot = ~size_t{0};

  bool short_key_is(size_t slot, std::string_view key) const {
    const ShortSlot& s = short_slots_[slot];
    return s.key_length == key.size() &&
           (key.empty() || std::memcmp(s.key, key.data(), key.size()) == 0);
  }

  Sets short_;
  Sets long_;
  std::vector<ShortSlot> short_slots_;
  std::vector<LongSlot> long_slots_;
  uint64_t owner_ = 0;
};

}  // namespace quillmere::tokenize
