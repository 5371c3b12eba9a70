// Writing a trained model to disk: tokenizer.json, and vocab.json and
// merges.txt when asked.
#pragma once

#include <string>

#include "train/config.h"
#include "train/train_artifacts.h"

namespace quillmere {

// Writes `config.output_json` (the byte-level writer for `byte_bpe`, the
// whitespace writer otherwise), then `config.output_vocab` when
// `write_vocab`, then `config.output_merges` when `write_merges` and the
// model has merges. Stops at the first failure, leaving the files already
// written; the error text names the file:
//   "failed to write tokenizer.json: <path>" (cannot open; for byte_bpe also
//     an incomplete write),
//   "failed to flush tokenizer.json: <path>" (incomplete write, other kinds),
//   "failed to write vocab.json: <path>", "failed to write merges.txt: <path>".
// Parent directories are not created.
bool write_trained_tokenizer(const Config& config, const TrainArtifacts& artifacts,
                             std::string& err);

}  // namespace quillmere
