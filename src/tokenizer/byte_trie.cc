/*
 * Builds and walks the trie, numbering nodes in creation order.
 */
#include "tokenizer/byte_trie.h"

namespace quillmere::tokenize {

uint32_t ByteTrie::insert(std::string_view text) {
  uint32_t node = 0;
  for (unsigned char b : text) {
    // An existing edge stays as it is, so node_count_ advances only when its value became a new
    // node's number.
    const auto [it, added] =
        edges_.try_emplace((uint64_t(node) << 8) | b, static_cast<uint32_t>(node_count_));
    if (added) ++node_count_;
    node = it->second;
  }
  return node;
}

uint32_t ByteTrie::walk(uint32_t node, std::string_view text) const {
  for (unsigned char b : text) {
    node = step(node, b);
    if (node == kNone) return kNone;
  }
  return node;
}

}  // namespace quillmere::tokenize
