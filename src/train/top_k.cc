/*
 * Instantiates keep_top_k for WordCounts behind an ordinary, non-template function.
 */
#include "train/top_k.h"

namespace quillmere {

WordCounts reduce_top_k(WordCounts& map, uint64_t k) { return keep_top_k(map, k); }

}  // namespace quillmere
