// Merging all count chunk files of a run into one global word count.
#pragma once

#include <cstdint>
#include <string>

#include "train/config.h"
#include "train/word_counts.h"

namespace quillmere {

// Clears `global` and `docs_total`, then merges chunk ids 0 .. chunks-1 in id
// order, showing a "merging" progress line. When `cap` is not 0 and the map
// grows past it after a chunk, it is pruned to the `cap` most frequent words,
// the smaller word first among equal counts (so counts become approximate: a pruned word restarts from zero). Fails with
// "no chunks to merge" or "failed to read chunk: <path>"; `global` is then
// partly filled and should be discarded.
bool merge_count_chunks(const Config& config, uint64_t chunks, uint64_t cap,
                        GlobalCounts& global, uint64_t& docs_total, std::string& err);

}  // namespace quillmere
