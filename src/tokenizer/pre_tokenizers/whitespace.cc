#include "tokenizer/pre_tokenizers/whitespace.h"

#include "common/pretokenize.h"

namespace quillmere::tokenize {

void WhitespaceSplitPreTokenizer::split(std::string_view text, PieceList& out) const {
  for_each_whitespace_word_view(text, [&](std::string_view piece) { out.append(piece); });
}

}  // namespace quillmere::tokenize
