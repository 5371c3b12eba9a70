// A throttled, self-overwriting progress line on standard error, advanced by
// any number of worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "common/run_log.h"

namespace quillmere {

// The counters and time spans one progress line is computed from.
struct ProgressSnapshot {
  uint64_t done = 0;
  uint64_t total = 0;       // 0 = unknown
  uint64_t docs = 0;
  uint64_t total_docs = 0;  // 0 = unknown
  double elapsed_s = 0;     // since the tracker started
  double window_s = 0;      // since the current rate window started
  uint64_t window_done = 0;
  uint64_t window_docs = 0;
};

// The line text (without the leading carriage return) for a snapshot: label,
// unit count, percentage, documents, window rates (falling back to the
// average since the start) and the remaining time, which prefers the
// document estimate whenever a document total is known and not reached.
std::string format_progress_line(const std::string& label, const std::string& unit,
                                 const ProgressSnapshot& s);

// Thread-safety: add, add_total and maybe_print may be called from any thread;
// set_total, set_total_docs and set_output are for the owner between phases.
// Printing is serialized by `mutex`; a throttled print attempt takes no lock.
class ProgressTracker {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressTracker(uint64_t total, const std::string& label, uint64_t interval_ms,
                  const std::string& unit);

  void add(uint64_t units, uint64_t documents);
  void add_total(uint64_t units) { total.fetch_add(units, std::memory_order_relaxed); }
  void set_total(uint64_t units) { total.store(units, std::memory_order_relaxed); }
  void set_total_docs(uint64_t documents) {
    total_docs.store(documents, std::memory_order_relaxed);
  }
  // Prints when the interval has passed (or always with `force`) and a
  // counter changed since the last line; a forced call also ends the line.
  void maybe_print(bool force);
  void finish() { maybe_print(true); }

  // Where lines go: the run log of the thread that made the tracker by
  // default; a stream here instead lets tests capture them.
  void set_output(std::FILE* stream) { out_ = stream; }

  const std::string label;
  const std::string unit;
  std::atomic<uint64_t> total;
  std::atomic<uint64_t> total_docs{0};
  const uint64_t interval_ms;
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> docs{0};

 private:
  const Clock::time_point start_time;
  // Clock ticks of the last attempt that passed the throttle.
  std::atomic<Clock::rep> last_tick;
  std::mutex mutex;
  // Guarded by mutex:
  Clock::time_point window_start;
  uint64_t window_done = 0;
  uint64_t window_docs = 0;
  uint64_t printed_done = 0;
  uint64_t printed_docs = 0;
  uint64_t printed_total = 0;
  uint64_t printed_total_docs = 0;
  size_t printed_len = 0;
  bool has_printed = false;
  bool line_open = false;
  std::FILE* out_ = nullptr;  // null: sink_
  const RunLogHandle sink_;   // the maker's run log (null: standard error)

  void write(std::string_view text);
};

}  // namespace quillmere
