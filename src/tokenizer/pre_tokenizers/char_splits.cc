/*
 * Cuts text at characters of one class, in two ways. The punctuation, digit and delimiter
 * splitters report each matching character to a SegmentSink, which applies the split behavior. The
 * BERT splitter runs its own single pass, shared by split and split_views, which differ only in
 * where the pieces go.
 */
#include "tokenizer/pre_tokenizers/char_splits.h"

#include <array>

#include "common/utf8.h"
#include "tokenizer/pre_tokenizers/char_classes.h"

namespace quillmere::tokenize {

namespace {

template <typename IsDelimiter>
void split_at_chars(std::string_view text, SplitBehavior behavior, IsDelimiter is_delimiter,
                    PieceList& out) {
  SegmentSink sink(text, behavior, false, out);
  // Neighbouring delimiters are reported as separate matches, so whether "12" ends up as one piece
  // or two is up to the behavior given to the sink.
  detail::pre_tokenize::for_each_char(text, [&](size_t begin, size_t end, uint32_t cp) {
    if (is_delimiter(cp)) sink.match(begin, end);
  });
  sink.finish();
}

// What each ASCII character is to the BERT cut, from a table, so the Unicode
// classes are asked only about other characters.
enum BertKind : uint8_t { kWord, kSpace, kPunct };
BertKind bert_kind(uint32_t cp) {
  return detail::pre_tokenize::is_white_space(cp)   ? kSpace
         : detail::pre_tokenize::is_punctuation(cp) ? kPunct
                                                    : kWord;
}
// For values below 128 both class tests return before they reach ICU, so filling the table during
// static initialization does not depend on ICU data.
const std::array<uint8_t, 128> kBertAscii = [] {
  std::array<uint8_t, 128> table{};
  for (uint32_t c = 0; c < 128; ++c) table[c] = bert_kind(c);
  return table;
}();

// Calls on_piece with each piece of BERT's cut of `text`, as a view.
template <typename OnPiece>
void bert_cut(std::string_view text, OnPiece&& on_piece) {
  size_t word_start = 0;
  bool in_word = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t begin = pos;
    const auto byte = static_cast<unsigned char>(text[pos]);
    uint8_t kind = kWord;
    if (byte < 0x80) {
      kind = kBertAscii[byte];
      ++pos;
    } else {
      uint32_t cp = 0;
      next_codepoint(text, pos, cp);
      kind = bert_kind(cp);
    }
    if (kind == kWord) {
      // Set only on the first character of a word, so the piece later spans the whole run up to
      // `begin`.
      if (!in_word) word_start = begin;
      in_word = true;
      continue;
    }
    if (in_word) on_piece(text.substr(word_start, begin - word_start));
    in_word = false;
    if (kind == kPunct) on_piece(text.substr(begin, pos - begin));
  }
  // A word that reaches the end of the text has no following character to emit it.
  if (in_word) on_piece(text.substr(word_start));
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
  bert_cut(text, [&](std::string_view piece) { out.append(piece); });
}

// The views point into `text`, which must outlive them; they are added after whatever `out`
// already holds.
bool BertPreTokenizer::split_views(std::string_view text, std::vector<std::string_view>& out) const {
  bert_cut(text, [&](std::string_view piece) { out.push_back(piece); });
  return true;
}

}  // namespace quillmere::tokenize
