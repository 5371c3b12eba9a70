// The trainer's entry point: inputs to written tokenizer files.
#pragma once

#include <string>

#include "train/config.h"
#include "train/count_chunks.h"
#include "train/train_artifacts.h"
#include "train/word_counts.h"

namespace quillmere {

// Resolves the inputs, counts words in parallel into chunk files, merges
// them, runs the configured back end and writes the outputs. Progress, the
// settings and every failure go to standard error. Returns 0 on success and
// 1 on any failure. Works on its own copy of `config`. A thread count above
// max_worker_threads() fails before anything is read ("too many threads:
// ..."); records and downloads are held to max_record_mb and
// max_download_gb. With max_chars_per_doc set, the summary adds "Docs cut by
// max_chars_per_doc (N): D, code points left out: C".
int run_train(Config config);

// run_train over one stream of texts instead of the configured inputs: the
// same result as a file holding the same texts in order. Chunks are counted
// afresh every time (config.resume cannot apply to a stream).
int run_train_from_stream(Config config, const TextReader& read);

// Runs the back end chosen by `config.trainer` on the merged counts.
// Fails with "global counts are empty" or "unsupported trainer type", or
// with the back end's own message. The pair-merging back ends empty `counts`
// once they no longer need it.
bool train_from_global_counts(const Config& config, GlobalCounts& counts,
                              TrainArtifacts& artifacts, std::string& err);

}  // namespace quillmere
