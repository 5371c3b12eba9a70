// Hash containers for the hot paths: open addressing (robin hood) instead of
// the node-based standard maps, with transparent string lookup so a
// std::string_view probes a std::string-keyed map without allocating.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/huge_page_allocator.h"

namespace quillmere {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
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

// XXH3 hashes short keys several times faster than std::hash. `kSeed`
// gives a map a hash of its own: a table filled in the order of its own
// hash piles keys into long probe runs, so a map whose keys another one
// takes in its order must not share that other's hash.
template <uint64_t kSeed>
struct Xxh3StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    return static_cast<size_t>(XXH3_64bits_withSeed(s.data(), s.size(), kSeed));
  }
};

// The counting maps: the largest tables of a training run.
template <typename V, uint64_t kSeed = 0>
using FastStringMap = tsl::robin_map<std::string, V, Xxh3StringHash<kSeed>, StringEqual,
                                     HugePageAllocator<std::pair<std::string, V>>, true>;

template <typename K, typename V>
using IntMap = tsl::robin_map<K, V, IntHash, std::equal_to<K>, HugePageAllocator<std::pair<K, V>>>;

template <typename K>
using IntSet = tsl::robin_set<K, IntHash>;

}  // namespace quillmere
