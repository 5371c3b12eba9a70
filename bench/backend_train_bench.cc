// Training back-end benchmark.
//
// Measures one training back end (byte_bpe, bpe, wordpiece or unigram) on
// the word counts of a corpus: wall time and peak resident memory of the
// back end call alone. Data: the "text" fields of the benchmark corpus
// (default /work/shared/corpus/bench.jsonl.xz), cut into words the way the
// trainer counts them (pretokenize plus byte-level mapping for byte_bpe,
// whitespace words otherwise) and counted on one thread; counting time is
// printed for context only. Default settings: vocabulary 32,000, one special
// token, min-freq 2, min-pair-freq 2. No warm-up run: one training is the
// whole measurement and takes from seconds to minutes.
//
// Build with -DQM_BUILD_BENCH=ON.
// Usage: backend_train_bench --trainer KIND [CORPUS] [--vocab N] [--min-freq N]
//                            [--min-pair-freq N] [--out PATH]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "bench_support.h"
#include "common/byte_level.h"
#include "common/pretokenize.h"
#include "common/utf8.h"
#include "train/bpe_backends.h"
#include "train/config.h"
#include "train/trainer_outputs.h"
#include "train/unigram_trainer.h"
#include "train/wordpiece_trainer.h"

using namespace quillmere::bench;

int main(int argc, char** argv) {
  std::string corpus = "/work/shared/corpus/bench.jsonl.xz";
  std::string out_path;
  quillmere::Config config;
  config.vocab_size = 32000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--trainer" && has_value) {
      if (!quillmere::parse_trainer_kind(argv[++i], config.trainer)) {
        std::cerr << "unknown trainer: " << argv[i] << '\n';
        return 2;
      }
    } else if (arg == "--vocab" && has_value) {
      config.vocab_size = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--min-freq" && has_value) {
      config.min_freq = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--min-pair-freq" && has_value) {
      config.min_pair_freq = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--out" && has_value) {
      out_path = argv[++i];
    } else {
      corpus = arg;
    }
  }
  const bool byte_level = config.trainer == quillmere::TrainerKind::byte_bpe;

  const auto count_start = Clock::now();
  const auto strs = quillmere::build_byte_to_unicode_str(quillmere::build_byte_to_unicode_cp());
  quillmere::GlobalCounts counts;
  uint64_t text_bytes = 0, records = 0;
  std::string mapped;
  const bool read_ok = for_each_corpus_text(corpus, [&](const std::string& text) {
    ++records;
    text_bytes += text.size();
    auto add = [&](std::string_view piece) {
      if (!byte_level) {
        ++counts[std::string(piece)];
        return;
      }
      mapped.clear();
      quillmere::byte_level_encode_append(piece, strs, mapped);
      ++counts[mapped];
    };
    if (!quillmere::reencodes_identically(text)) {
      for (const std::string& piece : byte_level ? quillmere::pretokenize(text)
                                                 : quillmere::split_whitespace_words(text)) {
        add(piece);
      }
    } else if (byte_level) {
      quillmere::for_each_pretoken_view(text, add);
    } else {
      quillmere::for_each_whitespace_word_view(text, add);
    }
  });
  if (!read_ok || records == 0) {
    std::cerr << "cannot read corpus: " << corpus << '\n';
    return 1;
  }
  const double count_s = seconds_since(count_start);
  std::printf("corpus: %s\n", corpus.c_str());
  std::printf("records: %llu, text: %.1f MB, counting: %.2f s (single thread)\n",
              static_cast<unsigned long long>(records), text_bytes / 1e6, count_s);
  std::printf("trainer: %s, vocabulary: %zu, distinct words: %zu\n",
              quillmere::trainer_kind_to_string(config.trainer).c_str(), config.vocab_size,
              counts.size());
  std::fflush(stdout);

  malloc_trim(0);
  const double rss_before = current_rss_mib();
  const bool peak_reset = reset_peak_rss();
  quillmere::TrainArtifacts artifacts;
  std::string err;
  const auto start = Clock::now();
  // Sorting the words is the back ends' first step, so it is timed with them.
  quillmere::MergedCounts merged = quillmere::MergedCounts::from_map(std::move(counts));
  bool ok = false;
  switch (config.trainer) {
    case quillmere::TrainerKind::byte_bpe:
      ok = train_backend_byte_bpe(config, merged, artifacts, err);
      break;
    case quillmere::TrainerKind::bpe:
      ok = train_backend_bpe(config, merged, artifacts, err);
      break;
    case quillmere::TrainerKind::wordpiece:
      ok = train_backend_wordpiece(config, merged, artifacts, err);
      break;
    case quillmere::TrainerKind::unigram:
      ok = train_backend_unigram(config, merged, artifacts, err);
      break;
  }
  const double train_s = seconds_since(start);
  const double peak = peak_rss_mib();
  if (!ok) {
    std::cerr << err << '\n';
    return 1;
  }
  std::printf("back end: %.2f s, vocabulary %zu entries, %zu merges\n", train_s,
              artifacts.vocab.size(), artifacts.merges.size());
  std::printf("RSS before: %.1f MiB; peak %s: %.1f MiB (+%.1f MiB)\n", rss_before,
              peak_reset ? "during training" : "of the process", peak, peak - rss_before);
  if (!out_path.empty()) {
    config.output_json = out_path;
    config.write_vocab = false;
    config.write_merges = false;
    if (!quillmere::write_trained_tokenizer(config, artifacts, err)) {
      std::cerr << err << '\n';
      return 1;
    }
  }
  return 0;
}
