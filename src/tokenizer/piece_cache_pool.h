// Piece caches kept between calls, so each encoding thread finds a warm
// cache without sharing one: a caller leases a cache for the length of its
// work and hands it back. Only the lease and the return take the lock; the
// hot path never does.
//
// Thread safety: every member may be called from any number of threads.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "tokenizer/piece_cache.h"

namespace quillmere::tokenize {

class PieceCachePool {
 public:
  class Lease {
   public:
    Lease(PieceCachePool& pool, std::unique_ptr<PieceCache> cache)
        : pool_(&pool), cache_(std::move(cache)) {}
    Lease(Lease&& other) noexcept = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (cache_) pool_->give_back(std::move(cache_));
    }
    PieceCache& operator*() const { return *cache_; }
    PieceCache* operator->() const { return cache_.get(); }

   private:
    PieceCachePool* pool_;
    std::unique_ptr<PieceCache> cache_;
  };

  // A cache of its own for the caller: an idle one, or a new one.
  Lease lease();
  // Empties every idle cache (the leased ones are their holders' to empty).
  void clear_idle();
  // Frees every idle cache.
  void release_idle();

 private:
  void give_back(std::unique_ptr<PieceCache> cache);

  std::mutex mutex_;
  std::vector<std::unique_ptr<PieceCache>> idle_;  // guarded by mutex_
};

}  // namespace quillmere::tokenize
