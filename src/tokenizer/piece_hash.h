// The hash of a piece, computed once per piece and shared by every table it
// is looked up in (the single-entry table, the piece cache). Pieces of up
// to 16 bytes (nearly every word with its space) are one or two loads and a
// multiply-mix; longer ones go through XXH3.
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
  const size_t n = piece.size();
  if (n > 16) return XXH3_64bits(piece.data(), n);
  // The length goes in too: "a" and "a\0" pad to the same word.
  uint64_t h;
  if (n <= 8) {
    h = (load_short(piece.data(), n) + n * 0xD6E8FEB86659FD93ULL) * 0x9E3779B97F4A7C15ULL;
  } else {
    // 9 to 16 bytes (a long word with its space): the first and the last 8,
    // which overlap below 16, mixed inline; the library call cost more than
    // the rest of the lookup.
    uint64_t head = 0, tail = 0;
    std::memcpy(&head, piece.data(), 8);
    std::memcpy(&tail, piece.data() + n - 8, 8);
    h = ((head + n * 0xD6E8FEB86659FD93ULL) * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL);
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 32);
}

}  // namespace quillmere::tokenize
