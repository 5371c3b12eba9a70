/*
 * Sorted chunks wait in a map keyed by path, filled by load and emptied by take or clear; one
 * mutex guards the map and totals, but files are read without it.
 */
#include "train/chunk_preloads.h"

#include <utility>

namespace quillmere {

void ChunkPreloads::announce(uint64_t entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  announced_entries_ += entries;
}

void ChunkPreloads::load(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_ >= max_entries_ || announced_entries_ > max_entries_ ||
        chunks_.count(path) != 0) {
      return;
    }
  }
  SortedChunk chunk;
  if (!read_sorted_chunk(path, chunk)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Other loads may have added records during the unlocked read: with a bound of 100 and 70 kept,
  // a chunk of 40 is dropped and loads return early until clear.
  if (entries_ + chunk.records.entries > max_entries_) {
    entries_ = max_entries_;  // the merge reads everything itself from here
    return;
  }
  entries_ += chunk.records.entries;
  chunks_.emplace(path, std::move(chunk));
}

bool ChunkPreloads::take(const std::string& path, SortedChunk& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = chunks_.find(path);
  if (it == chunks_.end()) return false;
  out = std::move(it->second);
  chunks_.erase(it);
  return true;
}

void ChunkPreloads::clear() {
  // Outlives the lock below, so the chunks are freed after the mutex is released.
  std::unordered_map<std::string, SortedChunk> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(chunks_);
    entries_ = 0;
  }
}

size_t ChunkPreloads::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return chunks_.size();
}

}  // namespace quillmere
