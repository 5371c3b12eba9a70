// "Metaspace": the pre-tokenizer of SentencePiece-style models. Spaces
// become the replacement character (U+2581 by default), the replacement is
// put in front of the text by the prepend scheme, and with `split` the text
// is cut before each replacement character.
#pragma once

#include <string>

#include "tokenizer/pre_tokenizer.h"

namespace quillmere::tokenize {

enum class PrependScheme { Always, First, Never };

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
  void split(std::string_view text, PieceList& out) const override { cut(text, true, out); }
  void split_continuation(std::string_view text, PieceList& out) const override {
    cut(text, false, out);
  }

 private:
  // `at_start`: the text begins the input (prepend scheme "first").
  void cut(std::string_view text, bool at_start, PieceList& out) const;
  std::string replacement_;  // one character, UTF-8
  PrependScheme scheme_;
  bool split_;
};

}  // namespace quillmere::tokenize
