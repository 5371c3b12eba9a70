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

// The bytes of a piece of at most 8 bytes as one little-endian word, zero
// above its length: what copying them into a zeroed word gives, without the
// library call that a copy of variable length becomes (and the store-to-load
// stall after it). Every read stays inside the piece.
[[gnu::always_inline]] inline uint64_t load_short(const char* p, size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  if (n >= 4) {
    uint32_t lo = 0, hi = 0;
    std::memcpy(&lo, b, 4);
    std::memcpy(&hi, b + n - 4, 4);  // overlaps `lo` when n < 8: the same bytes
    return uint64_t{lo} | (uint64_t{hi} << (8 * (n - 4)));
  }
  if (n == 0) return 0;
  return uint64_t{b[0]} | (uint64_t{b[n / 2]} << (8 * (n / 2))) | (uint64_t{b[n - 1]} << (8 * (n - 1)));
}

[[gnu::always_inline]] inline uint64_t piece_hash(std::string_view piece) {
  if (piece.size() > 8) return XXH3_64bits(piece.data(), piece.size());
  const uint64_t v = load_short(piece.data(), piece.size());
  // The length goes in too: "a" and "a\0" pad to the same word.
  uint64_t h = (v + piece.size() * 0xD6E8FEB86659FD93ULL) * 0x9E3779B97F4A7C15ULL;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 32);
}

}  // namespace quillmere::tokenize
