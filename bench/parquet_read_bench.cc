// Measures for_each_parquet_text_record: the time to deliver every record of
// one column of a Parquet file, on one thread. Driven by parquet_bench.py,
// which builds the file from the benchmark corpus.
//
// Usage: parquet_read_bench FILE FIELD [REPEATS]
// Prints one line per run and a summary line:
//   best_seconds=S records=N bytes=B mb_per_s=R peak_rss_kb=K
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "inputs/parquet/parquet_reader.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: parquet_read_bench FILE FIELD [REPEATS]\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string field = argv[2];
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;

  double best = 1e300;
  uint64_t records = 0;
  uint64_t bytes = 0;
  // Run 0 warms the page cache and the allocator and is not counted.
  for (int run = 0; run <= repeats; ++run) {
    records = 0;
    bytes = 0;
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = quillmere::for_each_parquet_text_record(
        path, field,
        [&](const std::string& text) {
          ++records;
          bytes += text.size();
        },
        err);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      std::fprintf(stderr, "error: %s\n", err.c_str());
      return 1;
    }
    if (run > 0 && seconds < best) best = seconds;
    std::printf("run %d: %.4f s\n", run, seconds);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("best_seconds=%.6f records=%llu bytes=%llu mb_per_s=%.1f peak_rss_kb=%ld\n", best,
              static_cast<unsigned long long>(records), static_cast<unsigned long long>(bytes),
              bytes / best / 1e6, usage.ru_maxrss);
  return 0;
}
