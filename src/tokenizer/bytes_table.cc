#include "tokenizer/bytes_table.h"

#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace quillmere::tokenize {

namespace {
uint32_t tag_of(uint64_t key_hash) { return static_cast<uint32_t>(key_hash >> 32) | 1u; }
}  // namespace

uint64_t BytesTable::hash(std::string_view key) { return XXH3_64bits(key.data(), key.size()); }

void BytesTable::reserve(size_t keys) {
  size_t want = 16;
  while (want * 7 < keys * 10) want *= 2;
  if (want <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(want, Slot{});
  for (const Slot& s : old) {
    if (s.tag != 0) place(s, hash(std::string_view(arena_).substr(s.offset, s.length)));
  }
}

void BytesTable::grow() { reserve(slots_.empty() ? 16 : slots_.size()); }

void BytesTable::place(const Slot& slot, uint64_t key_hash) {
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(key_hash) & mask;
  while (slots_[i].tag != 0) i = (i + 1) & mask;
  slots_[i] = slot;
  slots_[i].tag = tag_of(key_hash);
}

void BytesTable::insert(std::string_view key, uint32_t id) {
  const uint64_t h = hash(key);
  uint32_t existing = 0;
  if (find(key, h, existing)) return;
  if ((count_ + 1) * 10 > slots_.size() * 7) grow();
  Slot s;
  s.id = id;
  s.offset = static_cast<uint32_t>(arena_.size());
  s.length = static_cast<uint32_t>(key.size());
  arena_.append(key);
  place(s, h);
  ++count_;
}

bool BytesTable::find(std::string_view key, uint64_t key_hash, uint32_t& id) const {
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = tag_of(key_hash);
  for (size_t i = static_cast<size_t>(key_hash) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.tag == 0) return false;
    if (s.tag == tag && s.length == key.size() &&
        std::memcmp(arena_.data() + s.offset, key.data(), key.size()) == 0) {
      id = s.id;
      return true;
    }
  }
}

void BytesTable::clear() {
  slots_.clear();
  arena_.clear();
  count_ = 0;
}

}  // namespace quillmere::tokenize
