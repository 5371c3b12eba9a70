// The trainer's entry point: inputs to written tokenizer files.
#pragma once

#include <string>

#include "train/config.h"
#include "train/count_chunks.h"
#include "train/train_artifacts.h"
#include "train/merged_counts.h"
#include "train/word_counts.h"

namespace quillmere {

// What a finished training run did.
struct TrainReport {
  uint64_t docs = 0;
  uint64_t unique_words = 0;  // after the chunk merge
  uint64_t chunks = 0;
  uint64_t reused_chunks = 0;
  uint64_t cut_docs = 0;  // documents cut to max_chars_per_doc
  uint64_t vocab_size = 0;
  std::string output_json;
  std::string output_vocab;   // empty when not written
  std::string output_merges;  // empty when not written
  double count_seconds = 0;
  double merge_seconds = 0;
  double train_seconds = 0;
};

// Resolves the inputs, counts words in parallel into chunk files, merges
// them, runs the configured back end and writes the outputs. Progress and
// the settings go to standard error. True with `report` filled on success;
// false with the one-line reason in `err`, which it does not print. Works
// on its own copy of `config`. A thread count above
// max_worker_threads() fails before anything is read ("too many threads:
// ..."); records and downloads are held to max_record_mb and
// max_download_gb. With max_chars_per_doc set, the summary adds "Docs cut by
// max_chars_per_doc (N): D, code points left out: C".
bool run_train(Config config, TrainReport& report, std::string& err);

// run_train over one stream of texts instead of the configured inputs: the
// same result as a file holding the same texts in order. Chunks are counted
// afresh every time (config.resume cannot apply to a stream).
bool run_train_from_stream(Config config, const TextReader& read, TrainReport& report,
                           std::string& err);

// Runs the back end chosen by `config.trainer` on the merged counts.
// Fails with "global counts are empty" or "unsupported trainer type", or
// with the back end's own message. The pair-merging back ends empty `counts`
// once they no longer need it. Logs vocab_size_note when the vocabulary
// is not the size asked for.
bool train_from_merged_counts(const Config& config, MergedCounts& counts,
                              TrainArtifacts& artifacts, std::string& err);

// train_from_merged_counts on the words of a count map, left as it is.
bool train_from_global_counts(const Config& config, const GlobalCounts& counts,
                              TrainArtifacts& artifacts, std::string& err);

// What a log line should say when the trained vocabulary has not the asked
// size: a "warning: vocab_size N is below what the tokenizer needs ..." when
// the special tokens and the alphabet alone are more, a "note: the
// vocabulary holds N entries, fewer than vocab_size M ..." when the corpus
// ran out; empty when the sizes agree. train_from_merged_counts logs it.
std::string vocab_size_note(uint64_t asked, uint64_t got);

}  // namespace quillmere
