/*
 * Hands out caches from a mutex-guarded stack, last returned first, and builds a new one outside
 * the lock when the stack is empty.
 */
#include "tokenizer/piece_cache_pool.h"

#include <utility>

namespace quillmere::tokenize {

PieceCachePool::Lease PieceCachePool::lease() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<PieceCache> cache = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(cache));
    }
  }
  return Lease(*this, std::make_unique<PieceCache>());
}

void PieceCachePool::give_back(std::unique_ptr<PieceCache> cache) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(cache));
}

void PieceCachePool::clear_idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& cache : idle_) cache->clear();
}

void PieceCachePool::release_idle() {
  // Declared outside the locked block, so the caches are destroyed after the mutex is released and
  // no other thread waits on the frees.
  std::vector<std::unique_ptr<PieceCache>> freed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    freed.swap(idle_);
  }
}

}  // namespace quillmere::tokenize
