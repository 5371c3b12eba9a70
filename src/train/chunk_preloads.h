// Count chunks read and sorted ahead of the merge. A counting worker with
// no task left while others still count reads the chunks already written,
// so the merge finds them ready instead of reading them after the last task
// ends; the core that would idle through the last tasks does the merge's
// reading.
//
// Thread-safe: workers load while the merge (or other workers) take.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "train/sorted_chunk_merge.h"

namespace quillmere {

class ChunkPreloads {
 public:
  // Keeps chunks until their records pass `max_entries` in all: what the
  // sorted merge holds at most (past that the merge goes through a map and
  // reads the chunks itself).
  explicit ChunkPreloads(uint64_t max_entries = kSortedMergeMaxEntries)
      : max_entries_(max_entries) {}

  // Tells of a chunk of `entries` records written (or found) for the run.
  // Once the run's chunks pass the bound together, the merge will not take
  // the sorted path, and nothing more is read ahead.
  void announce(uint64_t entries);
  // Reads and sorts the chunk at `path` and keeps it. Nothing is kept when
  // it cannot be read or there is no room left: the merge then reads it
  // itself, and reports what is wrong with it.
  void load(const std::string& path);
  // Moves the chunk kept for `path` into `out`; false when none is.
  bool take(const std::string& path, SortedChunk& out);
  // Drops every chunk kept (a merge that reads in a map has no use for them).
  void clear();
  // How many chunks are kept.
  size_t size();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, SortedChunk> chunks_;  // guarded by mutex_
  uint64_t entries_ = 0;            // records kept; guarded by mutex_
  uint64_t announced_entries_ = 0;  // records of the run's chunks; guarded by mutex_
  const uint64_t max_entries_;
};

}  // namespace quillmere
