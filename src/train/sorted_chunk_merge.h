// Merging count chunks whose counts are plain sums (no cap prunes them) by
// sorting instead of hashing: each chunk's records are sorted on their own,
// then all chunks are merged in one pass that adds up equal words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "train/chunk_file.h"
#include "train/merged_counts.h"

namespace quillmere {

class ChunkPreloads;

// One chunk read whole, with its records sorted by word.
struct SortedChunk {
  ChunkRecords records;
  std::vector<KeyedWord> words;
};

// Reads the chunk at `path` into `chunk` and sorts its records; false when
// it cannot be read or does not parse as announced.
bool read_sorted_chunk(const std::string& path, SortedChunk& chunk);

// Chunks whose records, all together, pass this many entries are merged in a
// hash map instead: the sorted merge holds every chunk's records at once.
inline constexpr uint64_t kSortedMergeMaxEntries = uint64_t(8) << 20;

// Merges the chunks at `paths` into `out` and adds their docs to
// `docs_total`, on up to `threads` threads; the result is the same for any
// thread count. Fails with "failed to read chunk: <path>" naming the first
// chunk, in path order, that cannot be read or does not parse as announced.
// `on_chunk_read` is called once per chunk read, from any thread. Chunks
// found in `preloads` (when given) are taken from there instead of read.
bool merge_chunks_sorted(const std::vector<std::string>& paths, size_t threads,
                         MergedCounts& out, uint64_t& docs_total, std::string& err,
                         const std::function<void()>& on_chunk_read,
                         ChunkPreloads* preloads = nullptr);

}  // namespace quillmere
