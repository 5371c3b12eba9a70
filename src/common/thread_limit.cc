/*
 * Derives the thread ceiling from the hardware and words the refusal of a larger request.
 */
#include "common/thread_limit.h"

#include <algorithm>
#include <thread>

namespace quillmere {

size_t max_worker_threads() {
  // hardware_concurrency may return 0 when the count is unknown.
  const size_t hardware = std::max<size_t>(1, std::thread::hardware_concurrency());
  // 16 hardware threads allow 64 workers; from 256 on the cap of 1024 holds.
  return std::min<size_t>(4 * hardware, 1024);
}

std::string thread_limit_text() {
  return "at most " + std::to_string(max_worker_threads()) +
         ": 4 per hardware thread, at most 1024";
}

bool check_thread_count(size_t threads, std::string& err) {
  if (threads <= max_worker_threads()) return true;
  err = "too many threads: " + std::to_string(threads) + " (" + thread_limit_text() + ")";
  return false;
}

}  // namespace quillmere
