// Writing a trained model to disk: tokenizer.json, and vocab.json and
// merges.txt when asked.
#pragma once

#include <string>
#include <vector>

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
//   "failed to write vocab.json: <path>", "failed to write merges.txt: <path>";
//   each followed by the system's reason when there is one
//   (": No space left on device").
// Parent directories are not created.
bool write_trained_tokenizer(const Config& config, const TrainArtifacts& artifacts,
                             std::string& err);

// vocab.json and merges.txt, the plain companions of tokenizer.json.
// Appends `"token":id` members, comma separated, in id order, tokens
// JSON-escaped. A token listed twice is written twice.
void append_vocab_members(const std::vector<std::string>& vocab, std::string& out);

// Writes {members} with no white space and no final line feed. False when
// the file cannot be opened or not all of it could be written.
bool write_vocab_json(const std::string& path, const std::vector<std::string>& vocab);

// Writes "#version: 0.2\n" and each merge line raw, one per line. False when
// the file cannot be opened or not all of it could be written.
bool write_merges_txt(const std::string& path, const std::vector<std::string>& merges);

}  // namespace quillmere
