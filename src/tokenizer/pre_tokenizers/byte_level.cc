#include "tokenizer/pre_tokenizers/byte_level.h"

#include "common/pretokenize.h"

namespace quillmere::tokenize {

void ByteLevelPreTokenizer::split(std::string_view text, PieceList& out) const {
  for_each_pretoken_view(text, [&](std::string_view piece) { out.append(piece); });
}

}  // namespace quillmere::tokenize
