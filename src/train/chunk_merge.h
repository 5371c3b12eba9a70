// Merging all count chunk files of a run into one global word count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "train/config.h"
#include "train/merged_counts.h"
#include "train/word_counts.h"

namespace quillmere {

class ChunkPreloads;

// Clears `global` and `docs_total`, then merges chunk ids 0 .. chunks-1 in id
// order, showing a "merging" progress line. When `cap` is not 0 and the map
// grows past it after a chunk, it is pruned to the `cap` most frequent words,
// the smaller word first among equal counts (so counts become approximate: a pruned word restarts from zero). Fails with
// "no chunks to merge" or "failed to read chunk: <path>"; `global` is then
// partly filled and should be discarded.
bool merge_count_chunks(const Config& config, uint64_t chunks, uint64_t cap,
                        GlobalCounts& global, uint64_t& docs_total, std::string& err);

// The chunk files 0 .. chunks-1 of one chunk directory.
struct ChunkSpan {
  std::string dir;
  uint64_t chunks = 0;
};

// merge_count_chunks over several directories, as one sequence of chunks:
// each span in order, by id within it, with the same sizing and pruning, so
// spans that cut one run's chunk sequence into parts merge to exactly what
// the run merges. Fails as merge_count_chunks does.
bool merge_count_chunk_spans(const Config& config, const std::vector<ChunkSpan>& spans,
                             uint64_t cap, GlobalCounts& global, uint64_t& docs_total,
                             std::string& err);

// The merge the trainers use, giving the same words and counts as
// merge_count_chunk_spans. Without a cap, chunks whose records fit
// kSortedMergeMaxEntries are sorted and merged on `config.threads` threads;
// otherwise the spans are merged in a map, which is then sorted. The sorted
// merge takes the chunks `preloads` holds instead of reading them. Fails as
// merge_count_chunk_spans does; `out` is then empty.
bool merge_chunks_for_training(const Config& config, const std::vector<ChunkSpan>& spans,
                               uint64_t cap, MergedCounts& out, uint64_t& docs_total,
                               std::string& err, ChunkPreloads* preloads = nullptr);

}  // namespace quillmere
