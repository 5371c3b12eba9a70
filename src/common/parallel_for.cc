/*
 * Splits a range into chunks that the workers, the calling thread among them as worker 0, claim
 * from a shared atomic counter, so a fast worker takes more of them. The first exception stops
 * further claims and is rethrown to the caller once every thread has been joined.
 */
#include "common/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/thread_limit.h"

namespace quillmere {

size_t resolve_thread_count(size_t requested, size_t chunks) {
  size_t threads = requested;
  if (threads == 0) threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  threads = std::min(threads, max_worker_threads());
  return std::max<size_t>(1, std::min(threads, chunks));
}

void parallel_for(size_t count, size_t chunk, size_t threads,
                  const std::function<void(size_t, size_t, size_t)>& body) {
  if (count == 0) return;
  chunk = std::max<size_t>(1, chunk);
  // Rounded up: 10 items in chunks of 4 make 3 chunks, the last being [8, 10).
  const size_t chunks = (count + chunk - 1) / chunk;
  threads = std::max<size_t>(1, std::min(threads, chunks));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  const auto work = [&](size_t worker) {
    try {
      for (;;) {
        // Checked between chunks only; a body already running finishes its chunk.
        if (failed.load(std::memory_order_relaxed)) return;
        const size_t c = next.fetch_add(1, std::memory_order_relaxed);
        if (c >= chunks) return;
        const size_t begin = c * chunk;
        body(begin, std::min(count, begin + chunk), worker);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
      failed.store(true);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (size_t w = 1; w < threads; ++w) pool.emplace_back(work, w);
  } catch (const std::system_error&) {
    // A thread that could not start: the ones running finish the work.
  }
  work(0);
  // The workers use this frame's locals by reference, so all must end before it returns or throws;
  // after the joins `error` can be read without the lock.
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace quillmere
