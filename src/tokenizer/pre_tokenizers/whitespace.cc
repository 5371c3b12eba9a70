#include "tokenizer/pre_tokenizers/whitespace.h"

#include "tokenizer/pre_tokenizers/char_classes.h"

namespace quillmere::tokenize {

void WhitespaceSplitPreTokenizer::split(std::string_view text, PieceList& out) const {
  size_t word_start = 0;
  bool in_word = false;
  detail::pre_tokenize::for_each_char(text, [&](size_t begin, size_t, uint32_t cp) {
    if (detail::pre_tokenize::is_white_space(cp)) {
      if (in_word) out.append(text.substr(word_start, begin - word_start));
      in_word = false;
    } else if (!in_word) {
      word_start = begin;
      in_word = true;
    }
  });
  if (in_word) out.append(text.substr(word_start));
}

void WhitespacePreTokenizer::split(std::string_view text, PieceList& out) const {
  enum Kind { kSpace, kWord, kOther };
  size_t run_start = 0;
  Kind run = kSpace;
  detail::pre_tokenize::for_each_char(text, [&](size_t begin, size_t, uint32_t cp) {
    const Kind k = detail::pre_tokenize::is_word_char(cp) ? kWord : detail::pre_tokenize::is_white_space(cp) ? kSpace : kOther;
    if (k == run) return;
    if (run != kSpace) out.append(text.substr(run_start, begin - run_start));
    run = k;
    run_start = begin;
  });
  if (run != kSpace) out.append(text.substr(run_start));
}

}  // namespace quillmere::tokenize
