// Pre-tokenizers that cut at characters of one class: "Punctuation",
// "Digits", "CharDelimiterSplit" and "BertPreTokenizer". Each matching
// character is one delimiter match (split_behavior.h).
#pragma once

#include "tokenizer/pre_tokenizer.h"
#include "tokenizer/pre_tokenizers/split_behavior.h"

namespace quillmere::tokenize {

// Punctuation (char_classes.h) with a behavior (the files' default: Isolated).
class PunctuationPreTokenizer final : public PreTokenizer {
 public:
  explicit PunctuationPreTokenizer(SplitBehavior behavior) : behavior_(behavior) {}
  void split(std::string_view text, PieceList& out) const override;

 private:
  SplitBehavior behavior_;
};

// Numeric characters: each alone when `individual_digits`, else runs.
class DigitsPreTokenizer final : public PreTokenizer {
 public:
  explicit DigitsPreTokenizer(bool individual_digits) : individual_(individual_digits) {}
  void split(std::string_view text, PieceList& out) const override;

 private:
  bool individual_;
};

// One delimiter character, removed.
class CharDelimiterSplitPreTokenizer final : public PreTokenizer {
 public:
  explicit CharDelimiterSplitPreTokenizer(uint32_t delimiter) : delimiter_(delimiter) {}
  void split(std::string_view text, PieceList& out) const override;

 private:
  uint32_t delimiter_;
};

// BERT's rule: whitespace is removed, and each punctuation character is a
// piece of its own.
class BertPreTokenizer final : public PreTokenizer {
 public:
  void split(std::string_view text, PieceList& out) const override;
  bool split_views(std::string_view text, std::vector<std::string_view>& out) const override;
};

}  // namespace quillmere::tokenize
