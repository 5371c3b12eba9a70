#include "train/config.h"

#include <cctype>

namespace quillmere {

bool parse_trainer_kind(const std::string& name, TrainerKind& kind) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "byte_bpe" || lower == "byte-bpe" || lower == "byte") {
    kind = TrainerKind::byte_bpe;
  } else if (lower == "bpe") {
    kind = TrainerKind::bpe;
  } else if (lower == "wordpiece" || lower == "word_piece" || lower == "wp") {
    kind = TrainerKind::wordpiece;
  } else if (lower == "unigram" || lower == "unigram_lm" || lower == "unigramlm") {
    kind = TrainerKind::unigram;
  } else {
    return false;
  }
  return true;
}

std::string trainer_kind_to_string(TrainerKind kind) {
  switch (kind) {
    case TrainerKind::bpe: return "bpe";
    case TrainerKind::wordpiece: return "wordpiece";
    case TrainerKind::unigram: return "unigram";
    case TrainerKind::byte_bpe: break;
  }
  return "byte_bpe";
}

}  // namespace quillmere
