// The count maps of the trainer's counting phase.
#pragma once

#include <cstdint>

#include "common/hash_map.h"

namespace quillmere {

// Word -> count within one counting task (one chunk file).
using WordCounts = StringMap<uint32_t>;

// Word -> count over the whole corpus, after merging the chunks.
using GlobalCounts = StringMap<uint64_t>;

}  // namespace quillmere
