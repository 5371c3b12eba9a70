// Word counting throughput of the trainer's counting phase.
//
// Measures build_count_chunks (reading, cutting into tasks, counting on
// worker threads, top-k reduction, writing compressed chunk files) and then
// merge_count_chunks, with the default trainer settings (byte-level BPE
// words, documents cut to 20000 code points, top_k 200000), on the benchmark corpus /work/shared/corpus/bench.jsonl.xz
// (12,824 JSON Lines records, 159.5 MB uncompressed). The corpus is first
// decompressed to a plain .jsonl beside the chunk directories, so the figures
// do not include xz decoding. A read-only pass (records delivered, nothing
// counted) shows how much of the time reading alone takes.
//
// Every configuration runs in a forked child process so that its peak
// resident memory is its own. Reported: seconds, MB/s of .jsonl input
// (10^6 bytes), documents, chunks, unique words after the merge, and peak RSS.
//
// Usage: count_bench [corpus.jsonl.xz] [work_dir]
//   defaults: /work/shared/corpus/bench.jsonl.xz and bench/out
#include <lzma.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "inputs/records/text_records.h"
#include "inputs/sources/input_source.h"
#include "train/chunk_merge.h"
#include "train/count_chunks.h"
#include "train/word_counting.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool decompress_xz(const std::string& in_path, const std::string& out_path) {
  std::FILE* in = std::fopen(in_path.c_str(), "rb");
  if (!in) return false;
  const std::string tmp = out_path + ".part";
  std::FILE* out = std::fopen(tmp.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    return false;
  }
  lzma_stream strm = LZMA_STREAM_INIT;
  bool ok = lzma_stream_decoder(&strm, UINT64_MAX, 0) == LZMA_OK;
  std::vector<uint8_t> inbuf(1 << 16), outbuf(1 << 18);
  lzma_action action = LZMA_RUN;
  while (ok) {
    if (strm.avail_in == 0 && action == LZMA_RUN) {
      strm.next_in = inbuf.data();
      strm.avail_in = std::fread(inbuf.data(), 1, inbuf.size(), in);
      if (std::feof(in)) action = LZMA_FINISH;
    }
    strm.next_out = outbuf.data();
    strm.avail_out = outbuf.size();
    const lzma_ret r = lzma_code(&strm, action);
    const size_t produced = outbuf.size() - strm.avail_out;
    if (produced && std::fwrite(outbuf.data(), 1, produced, out) != produced) ok = false;
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) ok = false;
  }
  lzma_end(&strm);
  std::fclose(in);
  ok = std::fclose(out) == 0 && ok;
  ok = ok && std::rename(tmp.c_str(), out_path.c_str()) == 0;
  return ok;
}

double peak_rss_mb() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

struct Row {
  double seconds = 0;
  double merge_seconds = 0;
  unsigned long long docs = 0;
  unsigned long long chunks = 0;
  unsigned long long unique = 0;
  double peak_mb = 0;
  bool ok = false;
};

Row read_only(const std::string& jsonl) {
  Row row;
  std::string err;
  const auto t0 = Clock::now();
  row.ok = quillmere::for_each_text_record(
      jsonl, "text", [&](const std::string& text) { row.docs += !text.empty(); }, err);
  row.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  row.peak_mb = peak_rss_mb();
  return row;
}

Row count(const std::string& jsonl, const std::string& chunk_dir, size_t threads,
          size_t records_per_chunk) {
  Row row;
  quillmere::Config config;
  config.threads = threads;
  config.records_per_chunk = records_per_chunk;
  config.chunk_dir = chunk_dir;
  config.resume = false;
  config.progress_interval_ms = 3600 * 1000;
  std::vector<quillmere::InputSource> inputs;
  std::string err;
  if (!quillmere::resolve_input_sources({jsonl}, "", "", chunk_dir + "/remote_inputs", inputs,
                                        err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return row;
  }
  quillmere::ChunkBuildStats stats;
  const auto t0 = Clock::now();
  if (!quillmere::build_count_chunks(config, inputs, 0,
                                     quillmere::build_process_text_callback(config), stats,
                                     err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return row;
  }
  const auto t1 = Clock::now();
  quillmere::GlobalCounts global;
  uint64_t docs = 0;
  if (!quillmere::merge_count_chunks(config, stats.chunks, 0, global, docs, err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return row;
  }
  row.seconds = std::chrono::duration<double>(t1 - t0).count();
  row.merge_seconds = std::chrono::duration<double>(Clock::now() - t1).count();
  row.docs = stats.docs;
  row.chunks = stats.chunks;
  row.unique = global.size();
  row.peak_mb = peak_rss_mb();
  row.ok = true;
  return row;
}

// Runs `fn` in a child process and returns its row.
template <typename Fn>
Row in_child(Fn fn) {
  int fds[2];
  Row row;
  if (pipe(fds) != 0) return row;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Row r = fn();
    const ssize_t n = write(fds[1], &r, sizeof r);
    _exit(n == sizeof r ? 0 : 1);
  }
  close(fds[1]);
  if (pid < 0 || read(fds[0], &row, sizeof row) != sizeof row) row.ok = false;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return row;
}

void print_row(const char* name, const Row& r, double mb) {
  if (!r.ok) {
    std::printf("%-24s failed\n", name);
    return;
  }
  std::printf("%-24s %7.2f s %8.1f MB/s  merge %5.2f s  docs %llu  chunks %llu  words %llu  "
              "peak %7.1f MB\n",
              name, r.seconds, mb / r.seconds, r.merge_seconds, r.docs, r.chunks, r.unique,
              r.peak_mb);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string corpus = argc > 1 ? argv[1] : "/work/shared/corpus/bench.jsonl.xz";
  const std::string work = argc > 2 ? argv[2] : "bench/out";
  fs::create_directories(work);
  const std::string jsonl = work + "/bench.jsonl";
  if (!fs::exists(jsonl)) {
    std::fprintf(stderr, "decompressing %s\n", corpus.c_str());
    if (!decompress_xz(corpus, jsonl)) {
      std::fprintf(stderr, "cannot decompress %s\n", corpus.c_str());
      return 1;
    }
  }
  const double mb = fs::file_size(jsonl) / 1e6;
  std::printf("input %s: %.1f MB\n", jsonl.c_str(), mb);

  // Warm-up: page cache and allocator, not measured.
  in_child([&] { return read_only(jsonl); });

  print_row("read only", in_child([&] { return read_only(jsonl); }), mb);
  // The default settings (5000 records per task) cut this corpus into only
  // 3 or 4 tasks, too few to keep two workers busy; 1000 shows the scaling.
  struct Setting {
    size_t threads;
    size_t records_per_chunk;
  };
  for (const Setting& s : {Setting{1, 5000}, Setting{2, 5000}, Setting{1, 1000}, Setting{2, 1000}}) {
    const std::string dir = work + "/chunks_t" + std::to_string(s.threads);
    const std::string name = "count t=" + std::to_string(s.threads) +
                             " rpc=" + std::to_string(s.records_per_chunk);
    print_row(name.c_str(),
              in_child([&] { return count(jsonl, dir, s.threads, s.records_per_chunk); }), mb);
  }
  return 0;
}
