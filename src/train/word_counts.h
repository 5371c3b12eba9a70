// The count maps of the trainer's counting phase.
#pragma once

#include <cstdint>

#include "common/hash_map.h"
#include "train/top_k_trimmer.h"

namespace quillmere {

// Word -> count within one counting task (one chunk file). The map carries
// the trimmer that enforces the task's caps after every document: code that
// inserts words while a cap is in force reports them to `trimmer` (or the
// next trim makes one full pass to catch up).
//
// Counts are 64-bit: the most common words of a large corpus pass 2^32 in
// one task, and a count that saturated there would reorder the merges.
// (The map's buckets are 8-byte aligned around the std::string key, so the
// wider count costs no memory.)
struct WordCounts : StringMap<uint64_t> {
  using StringMap<uint64_t>::StringMap;
  TopKTrimmer<uint64_t> trimmer;
};

// Word -> count over the whole corpus, after merging the chunks.
using GlobalCounts = StringMap<uint64_t>;

}  // namespace quillmere
