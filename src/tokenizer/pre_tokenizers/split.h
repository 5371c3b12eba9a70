// "Split": cuts at the matches of a string or regex pattern, with a
// behavior (split_behavior.h) and `invert`.
#pragma once

#include "tokenizer/pre_tokenizer.h"
#include "tokenizer/pre_tokenizers/pattern.h"
#include "tokenizer/pre_tokenizers/split_behavior.h"

namespace quillmere::tokenize {

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(Pattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void split(std::string_view text, PieceList& out) const override;
  KnownPattern view_pattern() const override {
    // Isolated matches of a scanned pattern tile the text: each is a piece.
    const bool tiles = behavior_ == SplitBehavior::Isolated && !invert_;
    return tiles ? pattern_.scanner() : KnownPattern::None;
  }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

}  // namespace quillmere::tokenize
