/*
 * Saves a trained model, building the vocab and merges texts whole in memory before one
 * replace_file call each. write_trained_tokenizer sets the order: tokenizer.json first, by a
 * writer picked from the trainer kind, then the two optional files, each reached only if the step
 * before succeeded. A token's id is its position in the vocab vector, so reordering that vector
 * changes the ids written.
 */
#include "train/trainer_outputs.h"

#include <cerrno>

#include "common/atomic_file.h"
#include "common/json_escape.h"
#include "common/os_error.h"
#include "train/tokenizer_writer.h"

namespace quillmere {

void append_vocab_members(const std::vector<std::string>& vocab, std::string& out) {
  for (size_t id = 0; id < vocab.size(); ++id) {
    if (id != 0) out.push_back(',');
    out.push_back('"');
    json_escape_append(vocab[id], out);
    out += "\":";
    out += std::to_string(id);
  }
}

bool write_vocab_json(const std::string& path, const std::vector<std::string>& vocab) {
  std::string out = "{";
  append_vocab_members(vocab, out);
  out.push_back('}');
  return replace_file(path, out) == FileReplace::ok;
}

bool write_merges_txt(const std::string& path, const std::vector<std::string>& merges) {
  std::string out = "#version: 0.2\n";
  for (const std::string& line : merges) {
    out += line;
    out.push_back('\n');
  }
  return replace_file(path, out) == FileReplace::ok;
}

bool write_trained_tokenizer(const Config& config, const TrainArtifacts& artifacts,
                             std::string& err) {
  if (config.trainer == TrainerKind::byte_bpe) {
    if (!write_tokenizer_json(config.output_json, config, artifacts.vocab, artifacts.merges)) {
      // errno must still hold the failed write's reason here, so no call that could change it may
      // come between.
      err = "failed to write tokenizer.json: " + config.output_json + os_reason(errno);
      return false;
    }
  } else if (!write_whitespace_tokenizer_json(config.output_json, config, artifacts, err)) {
    // The whitespace writer is handed err, so its message is passed on as it stands.
    return false;
  }
  if (config.write_vocab && !write_vocab_json(config.output_vocab, artifacts.vocab)) {
    err = "failed to write vocab.json: " + config.output_vocab + os_reason(errno);
    return false;
  }
  // Unigram training sets has_merges to false, so write_merges then yields no file and no error.
  if (config.write_merges && artifacts.has_merges &&
      !write_merges_txt(config.output_merges, artifacts.merges)) {
    err = "failed to write merges.txt: " + config.output_merges + os_reason(errno);
    return false;
  }
  return true;
}

}  // namespace quillmere
