// Measures how fast corpus records are delivered by for_each_text_record:
// every "text" field of every record of the given files (JSON Lines, plain,
// .gz or .xz), reported as MB/s of uncompressed JSON Lines. With --scan FILE
// it also times the JSON field scan alone over lines already in memory.
//
// Data: /work/shared/corpus/bench.jsonl.xz and its .jsonl / .jsonl.gz forms,
// prepared by bench/inputs_bench.py, which also runs Python's json module on
// the same lines for comparison.
//
// Usage: inputs_bench [--repeat N] [--raw-bytes B] [--scan FILE.jsonl] FILE...
// One warm-up pass per file precedes the timed passes; the best and the
// median pass are reported, and the peak resident memory of the streaming passes.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/records/line_readers.h"
#include "inputs/records/text_records.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pass {
  double seconds = 0;
  uint64_t records = 0;
  uint64_t text_bytes = 0;
};

Pass deliver_all(const std::string& path) {
  Pass pass;
  std::string err;
  const auto start = Clock::now();
  const bool ok = quillmere::for_each_text_record(path, "text", [&](const std::string& text) {
    ++pass.records;
    pass.text_bytes += text.size();
  }, err);
  pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok) {
    std::fprintf(stderr, "error: %s\n", err.c_str());
    std::exit(1);
  }
  return pass;
}

// The field scan alone: lines are cut from an in-memory copy of the file.
Pass scan_in_memory(const std::vector<std::string_view>& lines) {
  Pass pass;
  uint64_t count = 0;
  quillmere::RecordStats stats;
  const auto start = Clock::now();
  quillmere::for_each_text_record_in_lines(
      [&](const quillmere::LineCallback& on_line) {
        for (auto line : lines) on_line(line);
        return true;
      },
      "text",
      [&](const std::string& text) {
        ++pass.records;
        pass.text_bytes += text.size();
      },
      count, stats);
  pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return pass;
}

template <typename Run>
void report(const std::string& label, uint64_t raw_bytes, int repeat, Run&& run) {
  run();  // warm-up: page cache, allocator, branch predictors
  std::vector<Pass> passes;
  for (int i = 0; i < repeat; ++i) passes.push_back(run());
  std::sort(passes.begin(), passes.end(),
            [](const Pass& a, const Pass& b) { return a.seconds < b.seconds; });
  const Pass& best = passes.front();
  const Pass& median = passes[passes.size() / 2];
  const double mb = static_cast<double>(raw_bytes) / 1e6;
  std::printf("%-28s records=%llu text_MB=%.1f best=%.3fs (%.0f MB/s) median=%.3fs (%.0f MB/s)\n",
              label.c_str(), static_cast<unsigned long long>(best.records),
              static_cast<double>(best.text_bytes) / 1e6, best.seconds, mb / best.seconds,
              median.seconds, mb / median.seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  uint64_t raw_bytes = 0;
  std::string scan_file;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--raw-bytes" && i + 1 < argc) {
      raw_bytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--scan" && i + 1 < argc) {
      scan_file = argv[++i];
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty() && scan_file.empty()) {
    std::fprintf(stderr, "usage: inputs_bench [--repeat N] [--raw-bytes B] [--scan F] FILE...\n");
    return 2;
  }

  for (const auto& path : files) {
    const std::string name = path.substr(path.rfind('/') + 1);
    report(name, raw_bytes, repeat, [&] { return deliver_all(path); });
  }

  // Streaming passes hold one line (or decoder buffers) at a time; the
  // in-memory scan below needs the whole file, so measure before it.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS while streaming: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);

  if (!scan_file.empty()) {
    std::string content;
    quillmere::read_text_lines(scan_file, [&](std::string_view line) {
      content.append(line);
      content.push_back('\n');
    });
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < content.size();) {
      const size_t nl = content.find('\n', start);
      lines.emplace_back(content.data() + start, nl - start);
      start = nl + 1;
    }
    report("field scan (in memory)", content.size(), repeat, [&] { return scan_in_memory(lines); });
  }
  return 0;
}
