/*
 * Checks the progress display in two layers. The ProgressLine tests fill a ProgressSnapshot by
 * hand and compare the text that format_progress_line makes of it, so rates and times are exact
 * and need no clock. The ProgressTracker tests drive a real tracker through add, set_total and
 * finish, with its output sent to a temporary stream, and look at when a line is printed and how
 * it replaces the previous one. In that stream a carriage return starts each line and finish adds
 * the newline.
 */
#include "common/progress_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

// The size test comes first because the subtraction is unsigned and would wrap for a suffix longer
// than the string.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Everything written to a temporary stream so far.
std::string contents(std::FILE* f) {
  std::fflush(f);
  // Writing leaves the position at the end of the stream, so ftell gives the number of bytes
  // written.
  const long end = std::ftell(f);
  std::string out(static_cast<size_t>(end), '\0');
  std::rewind(f);
  if (end > 0) {
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  }
  // Back to the end, so that the next print appends. A stream open for update also needs a
  // positioning call between reading and writing.
  std::fseek(f, 0, SEEK_END);
  return out;
}

// Owns the temporary stream and a tracker that prints to it. An interval of 0 turns throttling off
// for the tests that count on a print after each change.
struct CapturedTracker {
  explicit CapturedTracker(uint64_t total, const char* label, uint64_t interval_ms,
                           const char* unit)
      : stream(std::tmpfile()), tracker(total, label, interval_ms, unit) {
    tracker.set_output(stream);
  }
  ~CapturedTracker() { std::fclose(stream); }
  std::string output() { return contents(stream); }

  std::FILE* stream;
  ProgressTracker tracker;
};

TEST(ProgressLine, UnitsPercentageAndDocuments) {
  ProgressSnapshot s;
  s.done = 3;
  s.total = 10;
  s.docs = 12345;
  const std::string line = format_progress_line("tokenizing", "files", s);
  EXPECT_EQ(line, "[tokenizing] files 3/10 (30.0%) docs 12345 (0.0M)");
}

TEST(ProgressLine, BareCountWithoutTotals) {
  EXPECT_EQ(format_progress_line("scanning", "files", ProgressSnapshot{}), "[scanning] files 0");
}

// 150000 docs are left at 1000 docs/s, which is 150 s or 00:02:30; the unit estimate would have
// been 450 s. 50000 docs are 0.05 million, shown as 0.1M.
TEST(ProgressLine, DocumentEstimateWinsOverUnitEstimate) {
  ProgressSnapshot s;
  s.done = 1;
  s.total = 10;  // the unit rate alone would give 9 * 50 s
  s.docs = 50000;
  s.total_docs = 200000;
  s.elapsed_s = 50;
  s.window_s = 50;  // 50000 docs in 50 s: 1000 docs/s
  const std::string line = format_progress_line("tokenizing", "files", s);
  EXPECT_TRUE(ends_with(line, " 1.00 kdoc/s ETA 00:02:30")) << line;
  EXPECT_NE(line.find(" docs 50000/200000 (0.1M)"), std::string::npos) << line;
}

TEST(ProgressLine, EtaRoundingAndLongDurations) {
  struct Case {
    uint64_t docs, total_docs;
    double window_s;
    const char* suffix;
  };
  // The first case has 400 docs left at 1000 docs/s and rounds down to zero. The second shows that
  // hours neither wrap at 24 nor stop at two digits. The third leaves 3661 s, one of each unit.
  const std::vector<Case> cases = {
      {600, 1000, 0.6, " ETA 00:00:00"},          // 0.4 s left
      {1, 360001, 1.0, " ETA 100:00:00"},         // 360000 s left
      {1, 3662, 1.0, " ETA 01:01:01"},
  };
  for (const Case& c : cases) {
    ProgressSnapshot s;
    s.docs = c.docs;
    s.total_docs = c.total_docs;
    s.elapsed_s = c.window_s;
    s.window_s = c.window_s;
    const std::string line = format_progress_line("x", "files", s);
    EXPECT_TRUE(ends_with(line, c.suffix)) << line;
  }
}

TEST(ProgressLine, AverageRateWhenTheWindowSawNoProgress) {
  ProgressSnapshot s;
  s.done = 20;
  s.total = 40;
  s.elapsed_s = 10;
  s.window_s = 1;
  // Equal to done, so the window's rate is 0 and gives no ETA. The whole run gives 20 chunks in 10
  // s, 2 per second, and 10 s for the other 20.
  s.window_done = 20;  // nothing new in the window
  const std::string line = format_progress_line("x", "chunks", s);
  EXPECT_TRUE(ends_with(line, " rate 2.00 c/s ETA 00:00:10")) << line;
}

// Both adds have to land within the 1000 ms interval for the output to stay empty; finish does not
// wait for the interval to pass.
TEST(ProgressTracker, ThrottlesThenFinishPrintsAtOnce) {
  CapturedTracker t(0, "counting", 1000, "files");
  t.tracker.add(1, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  t.tracker.add(1, 5);
  EXPECT_EQ(t.output(), "");
  t.tracker.finish();
  const std::string out = t.output();
  ASSERT_TRUE(out.rfind("\r[counting] files 2 docs 10 (0.0M)", 0) == 0) << out;
  EXPECT_TRUE(ends_with(out, "\n")) << out;
}

TEST(ProgressTracker, FinishTwiceEndsTheLineOnce) {
  CapturedTracker t(0, "scanning", 1000, "files");
  t.tracker.finish();
  t.tracker.finish();
  EXPECT_EQ(t.output(), "\r[scanning] files 0\n");
}

TEST(ProgressTracker, ShorterLineBlanksTheRestOfTheOldOne) {
  CapturedTracker t(0, "x", 0, "files");
  t.tracker.set_total(1000000);
  t.tracker.add(1, 0);
  t.tracker.set_total(0);
  t.tracker.add(0, 0);  // a changed total reprints even without progress
  const std::string out = t.output();
  // The last carriage return starts the second print. A position above 0 proves that there were
  // two, since the first one sits at 0.
  const size_t second = out.rfind('\r');
  ASSERT_NE(second, std::string::npos);
  ASSERT_GT(second, 0u);
  const std::string first_line = out.substr(1, second - 1);
  const std::string second_line = out.substr(second + 1);
  EXPECT_NE(first_line.find("1/1000000"), std::string::npos) << first_line;
  ASSERT_EQ(second_line.rfind("[x] files 1", 0), 0u) << second_line;
  // A terminal overwrites only as many columns as the new line has, so it must be at least as long
  // as the old one, trailing blanks included.
  EXPECT_GE(second_line.size(), first_line.size());
  const size_t text_end = second_line.find_last_not_of(' ') + 1;
  EXPECT_LT(text_end, first_line.size()) << "the new line should be shorter and padded";
}

// The interval is 0, so throttling cannot explain the silence: the unchanged counters do.
TEST(ProgressTracker, UnchangedCountersDoNotReprint) {
  CapturedTracker t(4, "x", 0, "files");
  t.tracker.add(1, 0);
  const std::string once = t.output();
  t.tracker.add(0, 0);
  t.tracker.maybe_print(false);
  EXPECT_EQ(t.output(), once);
}

// Four threads add 1 unit and 2 docs 1000 times each, giving 4000 and 8000. finish runs after the
// joins, so the last line has to show the full totals.
TEST(ProgressTracker, ConcurrentAddsAreAllCounted) {
  CapturedTracker t(0, "x", 0, "files");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) t.tracker.add(1, 2);
    });
  }
  for (auto& th : threads) th.join();
  t.tracker.finish();
  EXPECT_EQ(t.tracker.done.load(), 4000u);
  EXPECT_EQ(t.tracker.docs.load(), 8000u);
  const std::string out = t.output();
  const std::string last = out.substr(out.rfind('\r') + 1);
  EXPECT_EQ(last.rfind("[x] files 4000 docs 8000", 0), 0u) << last;
}

}  // namespace
}  // namespace quillmere
