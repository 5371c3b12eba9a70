// The cache protocol shared by the piece encoders.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize::detail {

// Returns the cached ids under `key`, computing and inserting them (empty
// results too) on a miss. The reference lives until the cache next changes.
template <typename Compute>
const std::vector<uint32_t>& lookup_or_insert(PieceCache& cache, std::string_view key,
                                              Compute&& compute) {
  const auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::vector<uint32_t> ids;
  compute(ids);
  return cache.emplace(std::string(key), std::move(ids)).first->second;
}

// The same for a piece under its model tag ("bpe:", "wp:", "uni:"); the key
// is built in `key`, a buffer the caller may reuse across pieces.
template <typename Compute>
const std::vector<uint32_t>& lookup_or_insert_tagged(PieceCache& cache, std::string_view tag,
                                                     std::string_view piece, std::string& key,
                                                     Compute&& compute) {
  key.assign(tag).append(piece);
  return lookup_or_insert(cache, key, std::forward<Compute>(compute));
}

// The piece with malformed bytes re-encoded as U+FFFD, and the byte offset of
// every code point boundary (offsets.size() == code points + 1).
void cut_codepoints(std::string_view piece, std::string& text, std::vector<size_t>& offsets);

}  // namespace quillmere::tokenize::detail
