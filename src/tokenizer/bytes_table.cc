/*
 * Stores byte-string keys with ids in an open-addressing table, short keys inside the slot and
 * longer ones in a shared arena.
 */
#include "tokenizer/bytes_table.h"

namespace quillmere::tokenize {

std::string_view BytesTable::key_of(const Slot& s) const {
  const size_t length = s.tag & 0xFFu;
  if (length <= kInlineBytes) {
    // This view points into the slot itself, so it lasts only as long as that slot.
    return std::string_view(reinterpret_cast<const char*>(&s.payload), length);
  }
  return std::string_view(arena_).substr(static_cast<uint32_t>(s.payload),
                                         static_cast<uint32_t>(s.payload >> 32));
}

void BytesTable::reserve(size_t keys) {
  size_t want = 16;
  while (want < keys * 2) want *= 2;
  if (want <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(want, Slot{});
  for (const Slot& s : old) {
    if (s.tag != 0) place(s, hash(key_of(s)));
  }
}

void BytesTable::place(const Slot& slot, uint64_t key_hash) {
  // The mask needs a power-of-two slot count, and the probe below needs a free slot to stop.
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(key_hash) & mask;
  while (slots_[i].tag != 0) i = (i + 1) & mask;
  slots_[i] = slot;
}

void BytesTable::insert(std::string_view key, uint32_t id) {
  const uint64_t h = hash(key);
  uint32_t existing = 0;
  if (find(key, h, existing)) return;
  // Keeps the table at most half full: a 17th key in 32 slots gives 34 > 32, and reserve(34) grows
  // it to 128.
  if ((count_ + 1) * 2 > slots_.size()) reserve(count_ + 1 > 8 ? (count_ + 1) * 2 : 16);
  Slot s;
  s.tag = tag_of(h, key.size());
  s.id = id;
  if (key.size() <= kInlineBytes) {
    s.payload = pack(key);
  } else {
    s.payload = (uint64_t(key.size()) << 32) | static_cast<uint32_t>(arena_.size());
    arena_.append(key);
  }
  place(s, h);
  ++count_;
}

}  // namespace quillmere::tokenize
