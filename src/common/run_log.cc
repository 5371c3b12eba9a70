/*
 * Routes log text to a sink held per thread, which ScopedRunLog swaps in and out, or to standard
 * error when that handle is null.
 */
#include "common/run_log.h"

#include <cstdio>

namespace quillmere {
namespace {

RunLogHandle& thread_sink() {
  thread_local RunLogHandle sink;
  return sink;
}

}  // namespace

const RunLogHandle& current_run_log() { return thread_sink(); }

void write_run_log(const RunLogHandle& sink, std::string_view text) {
  if (sink) {
    (*sink)(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void log_line(std::string_view line) {
  // Joined first so the sink gets the line and its line feed in one call.
  std::string text(line);
  text.push_back('\n');
  write_run_log(current_run_log(), text);
}

// Scopes must end in reverse order, on the thread that opened them.
ScopedRunLog::ScopedRunLog(RunLogHandle sink) : previous_(std::move(thread_sink())) {
  thread_sink() = std::move(sink);
}

ScopedRunLog::~ScopedRunLog() { thread_sink() = std::move(previous_); }

}  // namespace quillmere
