// Cost of the local count cap per document.
//
// Measures the process-text callback alone (one thread, no files) on a
// generated stream of documents that each bring new words, the case of a
// multilingual task whose distinct words pass the cap early: every document
// after that must be cut back to the cap. Data: 20,000 documents of 200
// words, of which 40 are new to the stream and the rest drawn from 2,000
// common words; whitespace words (BPE), top_k 0 so that only the cap cuts.
// For each cap, reported: seconds, documents per second, MB/s of text (10^6
// bytes) and the map's final size. A first pass without a cap warms up.
//
// Build with -DQM_BUILD_BENCH=ON.
// Usage: count_caps_bench [documents]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "train/word_counting.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> make_documents(size_t documents) {
  std::mt19937 rng(1);
  std::vector<std::string> common;
  for (int i = 0; i < 2000; ++i) common.push_back("c" + std::to_string(rng() % 100000));
  std::uniform_int_distribution<size_t> pick(0, common.size() - 1);
  std::vector<std::string> docs;
  uint64_t fresh = 0;
  for (size_t d = 0; d < documents; ++d) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      if (i % 5 == 0) {
        text += std::to_string(rng() % 1000) + "n" + std::to_string(fresh++);
      } else {
        text += common[pick(rng)];
      }
      text += ' ';
    }
    docs.push_back(std::move(text));
  }
  return docs;
}

void run(const std::vector<std::string>& docs, uint64_t cap) {
  quillmere::Config config;
  config.trainer = quillmere::TrainerKind::bpe;
  config.max_chars_per_doc = 0;
  config.top_k = 0;  // only the cap cuts
  const quillmere::ProcessTextFn fn = quillmere::build_process_text_callback(config);
  quillmere::WordCounts counts;
  uint64_t n = 0;
  uint64_t since = 0;
  uint64_t bytes = 0;
  const auto start = Clock::now();
  for (const std::string& text : docs) {
    fn(text, counts, n, since, cap);
    bytes += text.size();
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("cap %8llu: %7.3f s, %9.0f docs/s, %7.1f MB/s, %llu words kept\n",
              static_cast<unsigned long long>(cap), s, static_cast<double>(docs.size()) / s,
              static_cast<double>(bytes) / s / 1e6,
              static_cast<unsigned long long>(counts.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t documents = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const std::vector<std::string> docs = make_documents(documents);
  run(docs, 0);  // warm-up
  for (uint64_t cap : {uint64_t(0), uint64_t(1000), uint64_t(50000), uint64_t(200000)}) {
    run(docs, cap);
  }
  return 0;
}
