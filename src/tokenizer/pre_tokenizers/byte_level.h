// "ByteLevel": the pre-tokenizer of GPT-2 style byte-level BPE. Each piece
// (optionally after a space is put in front of it) is cut with the GPT-2
// pattern, and its bytes are spelled in the byte-level alphabet.
#pragma once

#include "common/byte_level.h"
#include "tokenizer/pre_tokenizer.h"

namespace quillmere::tokenize {

struct ByteLevelOptions {
  bool add_prefix_space = true;  // put " " before a text that does not start with one
  bool use_regex = true;         // cut with the GPT-2 pattern; else keep the text whole
  // Whether the pieces come out spelled in the byte-level alphabet. As the
  // last step the spelling is left to the model, which does it while it
  // builds its cache key; before another step it must happen here, since
  // the next step sees the spelled text.
  bool map_bytes = false;
};

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  explicit ByteLevelPreTokenizer(const ByteLevelOptions& options);
  void split(std::string_view text, PieceList& out) const override;
  bool leaves_bytes_unmapped() const override { return !options_.map_bytes; }
  KnownPattern view_pattern() const override {
    const bool plain_cut = options_.use_regex && !options_.add_prefix_space && !options_.map_bytes;
    return plain_cut ? KnownPattern::Gpt2 : KnownPattern::None;
  }

  const ByteLevelOptions& options() const { return options_; }
  // True when cutting returns the text unchanged as one piece: no prefix,
  // no pattern, and the spelling left to the model.
  bool is_identity() const {
    return !options_.add_prefix_space && !options_.use_regex && !options_.map_bytes;
  }
  void set_map_bytes(bool map) { options_.map_bytes = map; }

 private:
  void split_prefixed(std::string_view text, PieceList& out) const;
  void add(std::string_view piece, PieceList& out) const;
  ByteLevelOptions options_;
  ByteLevelCodes codes_;
};

}  // namespace quillmere::tokenize
