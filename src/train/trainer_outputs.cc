#include "train/trainer_outputs.h"

#include "train/tokenizer_writer.h"
#include "train/vocab_files.h"

namespace quillmere {

bool write_trained_tokenizer(const Config& config, const TrainArtifacts& artifacts,
                             std::string& err) {
  if (config.trainer == TrainerKind::byte_bpe) {
    if (!write_tokenizer_json(config.output_json, config, artifacts.vocab, artifacts.merges)) {
      err = "failed to write tokenizer.json: " + config.output_json;
      return false;
    }
  } else if (!write_whitespace_tokenizer_json(config.output_json, config, artifacts, err)) {
    return false;
  }
  if (config.write_vocab && !write_vocab_json(config.output_vocab, artifacts.vocab)) {
    err = "failed to write vocab.json: " + config.output_vocab;
    return false;
  }
  if (config.write_merges && artifacts.has_merges &&
      !write_merges_txt(config.output_merges, artifacts.merges)) {
    err = "failed to write merges.txt: " + config.output_merges;
    return false;
  }
  return true;
}

}  // namespace quillmere
