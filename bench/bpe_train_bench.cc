// Byte-level BPE training benchmark.
//
// Measures the byte-level BPE back end (train_backend_byte_bpe) on the word
// counts of a corpus, as the trainer's driver would hand them over: the
// "text" fields of the benchmark corpus (default
// /work/shared/corpus/bench.jsonl.xz), cut with pretokenize, mapped with
// byte_level_encode and counted. Reported, each with the peak resident
// memory while it runs:
//   - preparation alone (sorting the counts, cutting words into symbols),
//   - the merge loop alone (train_bpe on those words),
//   - the whole back end (both, plus the vocabulary assembly).
// The default is a 32,000-entry vocabulary with one special token, i.e.
// 31,999 symbols, min-freq 2 and min-pair-freq 2.
//
// A short warm-up training on a copy of the words runs first. Counting time
// is printed for context only (one thread, no chunk files).
//
// Build with -DQM_BUILD_BENCH=ON.
// Usage: bpe_train_bench [CORPUS] [--vocab N] [--min-freq N]
//                        [--min-pair-freq N] [--pair-cap N] [--merges-out PATH]
#include <lzma.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "common/byte_level.h"
#include "common/hash_map.h"
#include "common/pretokenize.h"
#include "common/utf8.h"
#include "tokenizer/json_scanner.h"
#include "train/bpe_backends.h"
#include "train/bpe_trainer.h"
#include "train/config.h"
#include "train/special_tokens.h"
#include "train/word_symbols.h"

namespace {

using quillmere::Word;
using namespace quillmere::bench;

size_t parse_count(const char* s) { return static_cast<size_t>(std::strtoull(s, nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = "/work/shared/corpus/bench.jsonl.xz";
  size_t vocab = 32000, min_freq = 2, min_pair_freq = 2, pair_cap = 0;
  std::string merges_out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--vocab" && has_value) vocab = parse_count(argv[++i]);
    else if (arg == "--min-freq" && has_value) min_freq = parse_count(argv[++i]);
    else if (arg == "--min-pair-freq" && has_value) min_pair_freq = parse_count(argv[++i]);
    else if (arg == "--pair-cap" && has_value) pair_cap = parse_count(argv[++i]);
    else if (arg == "--merges-out" && has_value) merges_out = argv[++i];
    else corpus = arg;
  }

  // Count byte-level pieces, as the driver's counting callback does.
  const auto count_start = Clock::now();
  const auto byte_strs = quillmere::build_byte_to_unicode_str(quillmere::build_byte_to_unicode_cp());
  quillmere::GlobalCounts counts;
  uint64_t text_bytes = 0, records = 0;
  std::string text, mapped;
  const bool read_ok = for_each_xz_line(corpus, [&](std::string_view line) {
    quillmere::tokenize::detail::JsonScanner scanner(line);
    bool got = false;
    scanner.for_each_member([&](const std::string& key) {
      if (key == "text" && scanner.peek() == '"') return got = scanner.read_string(text);
      return scanner.skip_value();
    });
    if (!got || text.empty()) return;
    ++records;
    text_bytes += text.size();
    auto add = [&](std::string_view piece) {
      mapped.clear();
      quillmere::byte_level_encode_append(piece, byte_strs, mapped);
      ++counts[mapped];
    };
    if (quillmere::reencodes_identically(text)) {
      quillmere::for_each_pretoken_view(text, add);
    } else {
      for (const std::string& piece : quillmere::pretokenize(text)) add(piece);
    }
  });
  if (!read_ok || records == 0) {
    std::cerr << "cannot read corpus: " << corpus << '\n';
    return 1;
  }
  const double count_s = seconds_since(count_start);

  quillmere::Config config;
  config.vocab_size = vocab;
  config.min_freq = min_freq;
  config.min_pair_freq = min_pair_freq;
  config.pair_max_entries = pair_cap;
  const size_t specials = quillmere::make_special_tokens(config).size();
  const size_t target = quillmere::calc_pair_target_vocab(config, 256, specials);
  quillmere::CodepointSymbols symbol_of;
  const auto byte_cps = quillmere::build_byte_to_unicode_cp();
  for (int b = 0; b < 256; ++b) symbol_of[byte_cps[b]] = b;
  const std::vector<std::string> alphabet(byte_strs.begin(), byte_strs.end());

  std::printf("corpus: %s\n", corpus.c_str());
  std::printf("records: %llu, text: %.1f MB, counting: %.2f s (%.1f MB/s, single thread)\n",
              static_cast<unsigned long long>(records), text_bytes / 1e6, count_s,
              text_bytes / 1e6 / count_s);
  std::printf("distinct pieces: %zu, target symbols: %zu, pair cap: %zu\n", counts.size(),
              target, pair_cap);

  // Warm-up: a short run on a copy (page faults, allocator pools).
  {
    std::vector<Word> words = quillmere::build_words(counts, symbol_of, min_freq);
    std::vector<std::string> symbols = alphabet, merges;
    train_bpe(words, symbols, merges, 256 + 200, min_pair_freq, pair_cap);
  }
  malloc_trim(0);  // hand the warm-up's memory back so it does not mask the peak

  struct Phase {
    double seconds = 0, rss_before = 0, peak = 0;
    bool peak_reset = false;
  };
  auto start_phase = [](Phase& p) {
    malloc_trim(0);
    p.rss_before = current_rss_mib();
    p.peak_reset = reset_peak_rss();
  };
  auto report = [](const char* name, const Phase& p) {
    std::printf("%-22s %7.2f s; RSS before %.1f MiB, peak %s %.1f MiB (+%.1f MiB)\n", name,
                p.seconds, p.rss_before, p.peak_reset ? "during" : "of process", p.peak,
                p.peak - p.rss_before);
  };

  Phase prep;
  start_phase(prep);
  auto t0 = Clock::now();
  std::vector<Word> words = quillmere::build_words(counts, symbol_of, min_freq);
  prep.seconds = seconds_since(t0);
  prep.peak = peak_rss_mib();
  uint64_t symbol_total = 0;
  for (const Word& w : words) symbol_total += w.symbols.size();
  std::printf("words with count >= %zu: %zu (%llu symbols)\n", min_freq, words.size(),
              static_cast<unsigned long long>(symbol_total));

  Phase loop;
  std::vector<std::string> symbols = alphabet, merges;
  merges.reserve(target - 256);
  start_phase(loop);
  t0 = Clock::now();
  train_bpe(words, symbols, merges, target, min_pair_freq, pair_cap);
  loop.seconds = seconds_since(t0);
  loop.peak = peak_rss_mib();
  const size_t loop_merges = merges.size();
  words = {};
  symbols = {};
  merges = {};

  Phase backend;
  quillmere::TrainArtifacts artifacts;
  std::string err;
  start_phase(backend);
  t0 = Clock::now();
  quillmere::MergedCounts merged = quillmere::MergedCounts::from_map(std::move(counts));
  train_backend_byte_bpe(config, merged, artifacts, err);
  backend.seconds = seconds_since(t0);
  backend.peak = peak_rss_mib();

  report("preparation:", prep);
  report("merge loop:", loop);
  report("byte-level back end:", backend);
  std::printf("merges: %zu (%.0f merges/s in the loop), vocabulary: %zu\n", loop_merges,
              loop_merges / loop.seconds, artifacts.vocab.size());
  if (artifacts.merges.size() != loop_merges) {
    std::printf("back end and merge loop disagree: %zu vs %zu merges\n", artifacts.merges.size(),
                loop_merges);
    return 1;
  }
  if (!artifacts.merges.empty()) std::printf("last merge: %s\n", artifacts.merges.back().c_str());
  if (!merges_out.empty()) {
    std::ofstream out(merges_out, std::ios::binary);
    for (const std::string& m : artifacts.merges) out << m << '\n';
  }
  return 0;
}
