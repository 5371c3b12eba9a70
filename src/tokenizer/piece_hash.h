// The hash of a piece, computed once per piece and shared by every table it
// is looked up in (the single-entry table, the piece cache). Pieces of up
// to 8 bytes (most words with their space) are one load and a multiply-mix;
// longer ones go through XXH3.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace quillmere::tokenize {

[[gnu::always_inline]] inline uint64_t piece_hash(std::string_view piece) {
  if (piece.size() > 8) return XXH3_64bits(piece.data(), piece.size());
  uint64_t v = 0;
  if (!piece.empty()) std::memcpy(&v, piece.data(), piece.size());  // never a null source
  // The length goes in too: "a" and "a\0" pad to the same word.
  uint64_t h = (v + piece.size() * 0xD6E8FEB86659FD93ULL) * 0x9E3779B97F4A7C15ULL;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 32);
}

}  // namespace quillmere::tokenize
