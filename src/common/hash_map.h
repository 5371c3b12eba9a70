// Hash containers for the hot paths: open addressing (robin hood) instead of
// the node-based standard maps, with transparent string lookup so a
// std::string_view probes a std::string-keyed map without allocating.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

namespace quillmere {

// Word-at-a-time multiply-mix hash with a final avalanche, so the low bits
// that a power-of-two table uses are well mixed. Keys here are short (pieces,
// words, tokens), where this is several times cheaper than std::hash.
inline uint64_t hash_bytes(const char* p, size_t n) noexcept {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  uint64_t h = 0x243F6A8885A308D3ULL ^ (n * kMul);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    return static_cast<size_t>(hash_bytes(s.data(), s.size()));
  }
  size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
  size_t operator()(const char* s) const noexcept { return (*this)(std::string_view(s)); }
};

struct StringEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// Integer keys: a multiplicative mix, since robin hood probing with an
// identity hash clusters badly on sequential ids and packed pair keys.
struct IntHash {
  size_t operator()(uint64_t x) const noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
};

// Strings store their hash so growth and probing skip most key compares.
template <typename V>
using StringMap = tsl::robin_map<std::string, V, StringHash, StringEqual,
                                 std::allocator<std::pair<std::string, V>>, true>;

template <typename K, typename V>
using IntMap = tsl::robin_map<K, V, IntHash>;

template <typename K>
using IntSet = tsl::robin_set<K, IntHash>;

}  // namespace quillmere
