// A read-only map from byte strings to ids, built once and probed on every
// piece: one flat open-addressing array of slots (hash tag, key position,
// id) over one arena of key bytes, so a probe touches two cache lines and
// never chases a pointer to a heap string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::tokenize {

class BytesTable {
 public:
  // Adds `key` unless it is already there (the first id stays). Call
  // before any lookup; `reserve` first when the count is known.
  void reserve(size_t keys);
  void insert(std::string_view key, uint32_t id);
  bool find(std::string_view key, uint32_t& id) const { return find(key, hash(key), id); }
  // With the key's hash already known (see `hash`).
  bool find(std::string_view key, uint64_t key_hash, uint32_t& id) const;
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear();
  static uint64_t hash(std::string_view key);

 private:
  struct Slot {
    uint32_t tag = 0;  // high hash bits | 1; 0 marks an empty slot
    uint32_t id = 0;
    uint32_t offset = 0;  // into arena_
    uint32_t length = 0;
  };
  void grow();
  void place(const Slot& slot, uint64_t key_hash);

  std::vector<Slot> slots_;  // a power of two, at most 70% full
  std::string arena_;
  size_t count_ = 0;
};

}  // namespace quillmere::tokenize
