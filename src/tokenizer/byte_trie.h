// A byte trie over token texts, for longest-match and all-matches walks.
// Node 0 is the root; edges live in one open-addressing map keyed by
// (node << 8 | byte), which keeps the structure compact for large
// vocabularies and makes one step one hash probe.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/hash_map.h"

namespace quillmere::tokenize {

class ByteTrie {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  // Adds `text` and returns the node it ends at (the root for an empty text).
  uint32_t insert(std::string_view text);
  // The child of `node` along `byte`, or kNone.
  uint32_t step(uint32_t node, unsigned char byte) const {
    const auto it = edges_.find((uint64_t(node) << 8) | byte);
    return it == edges_.end() ? kNone : it->second;
  }
  // The node reached from `node` along all of `text`, or kNone.
  uint32_t walk(uint32_t node, std::string_view text) const;
  size_t node_count() const { return node_count_; }
  void clear() {
    edges_.clear();
    node_count_ = 1;
  }

 private:
  IntMap<uint64_t, uint32_t> edges_;
  size_t node_count_ = 1;
};

}  // namespace quillmere::tokenize
