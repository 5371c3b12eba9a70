// Whitespace-driven pre-tokenizers.
#pragma once

#include "tokenizer/pre_tokenizer.h"

namespace quillmere::tokenize {

// "WhitespaceSplit": maximal runs of characters that are not White_Space;
// whitespace is dropped.
class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  void split(std::string_view text, PieceList& out) const override;
  bool split_views(std::string_view text, std::vector<std::string_view>& out) const override;
};

// "Whitespace": the matches of \w+|[^\w\s]+ (runs of word characters, and
// runs of characters that are neither word characters nor whitespace);
// whitespace is dropped.
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  void split(std::string_view text, PieceList& out) const override;
  bool split_views(std::string_view text, std::vector<std::string_view>& out) const override;
};

}  // namespace quillmere::tokenize
