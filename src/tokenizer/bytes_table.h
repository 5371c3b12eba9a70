// A read-only map from byte strings to ids, built once and probed on every
// piece: one flat open-addressing array of 16-byte slots. A key of up to 8
// bytes lives inside its slot, so the probe for a common word touches one
// cache line and compares one machine word; longer keys live in one arena.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/piece_hash.h"

namespace quillmere::tokenize {

class BytesTable {
 public:
  // Adds `key` unless it is already there (the first id stays). Call
  // `reserve` first when the count is known.
  void reserve(size_t keys);
  void insert(std::string_view key, uint32_t id);
  bool find(std::string_view key, uint32_t& id) const { return find(key, hash(key), id); }
  // With the key's hash already known (see `hash`).
  bool find(std::string_view key, uint64_t key_hash, uint32_t& id) const {
    if (slots_.empty()) return false;
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = tag_of(key_hash, key.size());
    const uint64_t inline_key = key.size() <= kInlineBytes ? pack(key) : 0;
    for (size_t i = static_cast<size_t>(key_hash) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.tag == 0) return false;
      if (s.tag != tag) continue;
      if (key.size() <= kInlineBytes ? s.payload == inline_key : long_key_equals(s, key)) {
        id = s.id;
        return true;
      }
    }
  }
  // Starts loading the slot a key of this hash is probed at first.
  void prefetch(uint64_t key_hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<size_t>(key_hash) & (slots_.size() - 1)]);
  }
  size_t size() const { return count_; }
  static uint64_t hash(std::string_view key) { return piece_hash(key); }

 private:
  static constexpr size_t kInlineBytes = 8;
  struct Slot {
    uint32_t tag = 0;      // hash bits and the key's length (see tag_of); 0 marks an empty slot
    uint32_t id = 0;
    uint64_t payload = 0;  // the key's bytes (up to 8), or its arena offset and length
  };
  // High hash bits, the length in the low byte (255 for 255 and more), and
  // never 0.
  static uint32_t tag_of(uint64_t key_hash, size_t length) {
    const uint32_t len = length < 255 ? static_cast<uint32_t>(length) : 255u;
    return (static_cast<uint32_t>(key_hash >> 32) & 0xFFFFFF00u) | len | 0x100u;
  }
  static uint64_t pack(std::string_view key) { return load_short(key.data(), key.size()); }
  bool long_key_equals(const Slot& s, std::string_view key) const {
    const auto offset = static_cast<uint32_t>(s.payload);
    const auto length = static_cast<uint32_t>(s.payload >> 32);
    return length == key.size() && std::memcmp(arena_.data() + offset, key.data(), length) == 0;
  }
  std::string_view key_of(const Slot& s) const;
  void place(const Slot& slot, uint64_t key_hash);

  std::vector<Slot> slots_;  // a power of two, at most half full
  std::string arena_;        // keys longer than kInlineBytes
  size_t count_ = 0;
};

}  // namespace quillmere::tokenize
