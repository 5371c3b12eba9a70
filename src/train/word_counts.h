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
struct WordCounts : StringMap<uint32_t> {
  using StringMap<uint32_t>::StringMap;
  TopKTrimmer<uint32_t> trimmer;
};

// Word -> count over the whole corpus, after merging the chunks.
using GlobalCounts = StringMap<uint64_t>;

}  // namespace quillmere
