/*
 * Rebuilds a piece code point by code point; offsets index the rebuilt text_, whose length can
 * differ from the piece's when malformed bytes were replaced.
 */
#include "tokenizer/models/codepoint_offsets.h"

#include <cstdint>

#include "common/utf8.h"

namespace quillmere::tokenize {

void CodepointOffsets::assign(std::string_view piece) {
  text_.clear();
  offsets_.clear();
  offsets_.push_back(0);
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(piece, pos, cp)) {
    append_utf8(cp, text_);
    offsets_.push_back(text_.size());
  }
}

}  // namespace quillmere::tokenize
