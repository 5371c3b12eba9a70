// Where a run's settings block, progress lines and summary go: standard error,
// unless the calling thread installed a sink (the Python layer does, to reach
// sys.stderr, a callable, or nothing). A progress tracker keeps the sink of
// the thread that made it, so the run's worker threads write to it too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillmere {

// Receives text as the run writes it: whole lines ending in "\n", or a
// progress line starting with "\r" that the next one overwrites.
using RunLogSink = std::function<void(std::string_view text)>;
using RunLogHandle = std::shared_ptr<const RunLogSink>;

// The calling thread's sink; null means standard error.
const RunLogHandle& current_run_log();

// Writes `text` to `sink`, or to standard error (flushed) when it is null.
void write_run_log(const RunLogHandle& sink, std::string_view text);

// `line` and a line feed, to the calling thread's sink.
void log_line(std::string_view line);

// Installs a sink for the calling thread for its lifetime (null: standard
// error), restoring the previous one after.
class ScopedRunLog {
 public:
  explicit ScopedRunLog(RunLogHandle sink);
  ~ScopedRunLog();
  ScopedRunLog(const ScopedRunLog&) = delete;
  ScopedRunLog& operator=(const ScopedRunLog&) = delete;

 private:
  RunLogHandle previous_;
};

}  // namespace quillmere
