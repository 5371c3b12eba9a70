// The count maps of the trainer's counting phase.
#pragma once

#include <cstdint>

#include "common/hash_map.h"
#include "common/release_memory.h"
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
// Hashed with XXH3 (the library's std::hash was a twentieth of the counting
// phase), under a seed so that the global map's own XXH3 does not meet the
// keys in its own order.
struct WordCounts : FastStringMap<uint64_t, 0x9E3779B97F4A7C15ULL> {
  using FastStringMap<uint64_t, 0x9E3779B97F4A7C15ULL>::FastStringMap;
  TopKTrimmer<uint64_t> trimmer;
};

// Word -> count over the whole corpus, after merging the chunks. Its hash
// (XXH3 without a seed) is not the chunk maps' own: chunk files list their
// words in the order of that hash, and inserting keys in hash order into a
// smaller table of the same hash piles them into long probe runs (merging
// ten chunks took 4.3 s while the table grew, against 0.8 s presized; with
// another hash, 0.9 s).
using GlobalCounts = FastStringMap<uint64_t>;

// Empties `counts` and hands its memory back: the trainers call it once
// their own word lists carry everything they need, before their structures
// grow to the run's peak.
inline void release_global_counts(GlobalCounts& counts) {
  GlobalCounts().swap(counts);
  release_free_memory();
}

// The count maps are the largest tables of a run and are probed by string
// with the hash stored, so they run fuller than the library's default of
// one half: a quarter less memory for slightly longer probes.
inline constexpr float kCountMapLoadFactor = 0.8f;

}  // namespace quillmere
