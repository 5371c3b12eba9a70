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

}  // namespace quillmere::tokenize::detail
