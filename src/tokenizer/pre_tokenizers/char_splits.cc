#include "tokenizer/pre_tokenizers/char_splits.h"

#include "tokenizer/pre_tokenizers/char_classes.h"

namespace quillmere::tokenize {

namespace {

template <typename IsDelimiter>
void split_at_chars(std::string_view text, SplitBehavior behavior, IsDelimiter is_delimiter,
                    PieceList& out) {
  SegmentSink sink(text, behavior, false, out);
  detail::pre_tokenize::for_each_char(text, [&](size_t begin, size_t end, uint32_t cp) {
    if (is_delimiter(cp)) sink.match(begin, end);
  });
  sink.finish();
}

}  // namespace

void PunctuationPreTokenizer::split(std::string_view text, PieceList& out) const {
  split_at_chars(text, behavior_, detail::pre_tokenize::is_punctuation, out);
}

void DigitsPreTokenizer::split(std::string_view text, PieceList& out) const {
  split_at_chars(text, individual_ ? SplitBehavior::Isolated : SplitBehavior::Contiguous,
                 detail::pre_tokenize::is_numeric, out);
}

void CharDelimiterSplitPreTokenizer::split(std::string_view text, PieceList& out) const {
  split_at_chars(text, SplitBehavior::Removed, [&](uint32_t cp) { return cp == delimiter_; }, out);
}

void BertPreTokenizer::split(std::string_view text, PieceList& out) const {
  size_t word_start = 0;
  bool in_word = false;
  detail::pre_tokenize::for_each_char(text, [&](size_t begin, size_t end, uint32_t cp) {
    const bool space = detail::pre_tokenize::is_white_space(cp);
    if (space || detail::pre_tokenize::is_punctuation(cp)) {
      if (in_word) out.append(text.substr(word_start, begin - word_start));
      in_word = false;
      if (!space) out.append(text.substr(begin, end - begin));
    } else if (!in_word) {
      word_start = begin;
      in_word = true;
    }
  });
  if (in_word) out.append(text.substr(word_start));
}

}  // namespace quillmere::tokenize
