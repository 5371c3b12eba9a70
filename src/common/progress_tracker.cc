/*
 * Counts work from several threads and turns the counters into a status line that overwrites
 * itself. add bumps the atomics and calls maybe_print, which drops out without a lock while the
 * interval is running. A call that passes copies the counters into a snapshot under the mutex, has
 * format_progress_line build the text, and starts a new rate window. finish forces a last pass
 * that also ends the line.
 */
#include "common/progress_tracker.h"

#include <climits>
#include <cstdio>

namespace quillmere {
namespace {

// snprintf returns the length of the full text, so a longer result is cut to the 63 characters
// that fit, and an error appends nothing.
void append_format(std::string& out, const char* fmt, double value) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, fmt, value);
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

double seconds_between(ProgressTracker::Clock::time_point from,
                       ProgressTracker::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::string format_progress_line(const std::string& label, const std::string& unit,
                                 const ProgressSnapshot& s) {
  // A counter below its window start counts as no progress, since the unsigned subtraction would
  // wrap to a huge rate.
  const uint64_t d_done = s.done > s.window_done ? s.done - s.window_done : 0;
  const uint64_t d_docs = s.docs > s.window_docs ? s.docs - s.window_docs : 0;
  double rate = 0;
  double doc_rate = 0;
  if (s.window_s > 0) {
    rate = double(d_done) / s.window_s;
    doc_rate = double(d_docs) / s.window_s;
    if (s.elapsed_s > 0) {
      // With 0 units in a 2 s window but 300 units in 60 s overall, the rate shown is 5.00 instead
      // of vanishing.
      if (!(rate > 0)) rate = double(s.done) / s.elapsed_s;
      if (!(doc_rate > 0)) doc_rate = double(s.docs) / s.elapsed_s;
    }
  } else if (s.elapsed_s > 0) {
    rate = double(s.done) / s.elapsed_s;
    doc_rate = double(s.docs) / s.elapsed_s;
  }
  const double pct = s.total != 0 ? double(s.done) * 100.0 / double(s.total) : 0.0;
  double eta = 0;
  // 250 of 1000 documents at 50 per second leave 15 s. When neither total is known or still ahead,
  // eta stays 0 and the field is left out.
  if (s.docs < s.total_docs && doc_rate > 0) {
    eta = double(s.total_docs - s.docs) / doc_rate;
  } else if (s.total != 0 && s.done < s.total && rate > 0) {
    eta = double(s.total - s.done) / rate;
  }

  std::string line;
  line.reserve(128);
  line += '[';
  line += label;
  line += "] ";
  line += unit;
  line += ' ';
  line += std::to_string(s.done);
  if (s.total != 0) {
    line += '/';
    line += std::to_string(s.total);
    line += " (";
    append_format(line, "%.1f", pct);
    line += "%)";
  }
  if (s.docs != 0 || s.total_docs != 0) {
    line += " docs ";
    line += std::to_string(s.docs);
    if (s.total_docs != 0) {
      line += '/';
      line += std::to_string(s.total_docs);
    }
    line += " (";
    append_format(line, "%.1f", double(s.docs) / 1000000.0);
    line += "M)";
  }
  if (rate > 0) {
    line += " rate ";
    append_format(line, "%.2f", rate);
    line += " c/s";
  }
  if (doc_rate > 0) {
    line += ' ';
    append_format(line, "%.2f", doc_rate / 1000.0);
    line += " kdoc/s";
  }
  if (eta > 0) {
    // Clamped so an absurd estimate cannot overflow the conversion.
    const double rounded = eta + 0.5;
    // An eta of 3725.4 s becomes 3725 after rounding and prints as 01:02:05.
    const int32_t secs = rounded >= double(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(rounded);
    char buf[48];
    std::snprintf(buf, sizeof buf, " ETA %02d:%02d:%02d", secs / 3600, (secs % 3600) / 60,
                  secs % 60);
    line += buf;
  }
  return line;
}

// last_tick and window_start are initialised from start_time, so start_time must stay declared
// before them. The first unforced line therefore waits a full interval after construction.
ProgressTracker::ProgressTracker(uint64_t total_units, const std::string& label_text,
                                 uint64_t interval, const std::string& unit_text)
    : label(label_text),
      unit(unit_text),
      total(total_units),
      interval_ms(interval),
      start_time(Clock::now()),
      last_tick(start_time.time_since_epoch().count()),
      window_start(start_time),
      sink_(current_run_log()) {}

void ProgressTracker::write(std::string_view text) {
  if (out_ != nullptr) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
    return;
  }
  write_run_log(sink_, text);
}

// Relaxed order is enough because the counters guard no other data; a line may show the units of
// one add without its documents.
void ProgressTracker::add(uint64_t units, uint64_t documents) {
  done.fetch_add(units, std::memory_order_relaxed);
  docs.fetch_add(documents, std::memory_order_relaxed);
  maybe_print(false);
}

void ProgressTracker::maybe_print(bool force) {
  auto throttled = [this](Clock::time_point now) {
    const Clock::time_point last{Clock::duration(last_tick.load(std::memory_order_relaxed))};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    // The difference is negative when another thread stored a later tick after this thread read
    // the clock. It counts as throttled, since the cast would make it a huge elapsed time.
    return ms < 0 || static_cast<uint64_t>(ms) < interval_ms;
  };
  if (!force && throttled(Clock::now())) return;
  std::lock_guard<std::mutex> lock(mutex);
  const Clock::time_point now = Clock::now();
  // Another thread may have printed between the first test and the lock.
  if (!force && throttled(now)) return;
  // Stored even if nothing is printed below, so an idle tracker also waits a full interval before
  // it takes the lock again.
  last_tick.store(now.time_since_epoch().count(), std::memory_order_relaxed);

  ProgressSnapshot s;
  s.total = total.load(std::memory_order_relaxed);
  s.total_docs = total_docs.load(std::memory_order_relaxed);
  s.done = done.load(std::memory_order_relaxed);
  s.docs = docs.load(std::memory_order_relaxed);
  s.elapsed_s = seconds_between(start_time, now);
  s.window_s = seconds_between(window_start, now);
  s.window_done = window_done;
  s.window_docs = window_docs;

  const bool changed = !has_printed || s.done != printed_done || s.docs != printed_docs ||
                       s.total != printed_total || s.total_docs != printed_total_docs;
  if (changed) {
    std::string line = "\r";
    line += format_progress_line(label, unit, s);
    const size_t len = line.size() - 1;
    // Spaces blank the tail of a longer previous line: 55 characters after 60 get 5 spaces. len
    // leaves out the carriage return, which takes no column.
    if (len < printed_len) line.append(printed_len - len, ' ');
    write(line);
    printed_done = s.done;
    printed_docs = s.docs;
    printed_total = s.total;
    printed_total_docs = s.total_docs;
    printed_len = len;
    has_printed = true;
    line_open = true;
  }
  // The next line starts on a fresh row and needs no padding. A second forced call with unchanged
  // counters writes nothing, as line_open is already false.
  if (force && line_open) {
    write("\n");
    line_open = false;
    printed_len = 0;
  }
  // The window restarts on unchanged passes too, so the next rate covers only the time since this
  // one.
  window_start = now;
  window_done = s.done;
  window_docs = s.docs;
}

}  // namespace quillmere
