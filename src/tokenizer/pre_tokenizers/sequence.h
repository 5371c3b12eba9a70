// "Sequence": each pre-tokenizer cuts every piece of the one before it.
#pragma once

#include <memory>
#include <vector>

#include "tokenizer/pre_tokenizer.h"

namespace quillmere::tokenize {

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> steps);
  void split(std::string_view text, PieceList& out) const override { cut(text, true, out); }
  void split_continuation(std::string_view text, PieceList& out) const override {
    cut(text, false, out);
  }
  bool leaves_bytes_unmapped() const override {
    return !steps_.empty() && steps_.back()->leaves_bytes_unmapped();
  }

  KnownPattern view_pattern() const override {
    return active_.size() == 1 ? active_[0]->view_pattern() : KnownPattern::None;
  }
  const std::vector<std::unique_ptr<PreTokenizer>>& steps() const { return steps_; }
  // Chooses the steps that cutting runs: all but those that return their
  // text unchanged (a ByteLevel that only leaves the spelling to the model,
  // as Llama-3 style files end). Call after the steps are configured.
  void choose_active_steps();

 private:
  void cut(std::string_view text, bool at_start, PieceList& out) const;
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
  std::vector<const PreTokenizer*> active_;
};

}  // namespace quillmere::tokenize
