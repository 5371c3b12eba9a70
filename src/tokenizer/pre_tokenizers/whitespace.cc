/*
 * Cuts text into runs of non-whitespace, or into runs of word and of other characters, in one pass
 * over its code points. Each cutting rule is a template that takes a callback, so split, which
 * fills a PieceList, and split_views, which fills a vector of views, give the same pieces.
 */
#include "tokenizer/pre_tokenizers/whitespace.h"

#include "tokenizer/pre_tokenizers/char_classes.h"

namespace quillmere::tokenize {

namespace {

template <typename OnPiece>
void whitespace_split_cut(std::string_view text, OnPiece&& on_piece) {
  size_t word_start = 0;
  bool in_word = false;
  detail::pre_tokenize::for_each_char(text, [&](size_t begin, size_t, uint32_t cp) {
    if (detail::pre_tokenize::is_white_space(cp)) {
      if (in_word) on_piece(text.substr(word_start, begin - word_start));
      in_word = false;
    } else if (!in_word) {
      word_start = begin;
      in_word = true;
    }
  });
  // A word that reaches the end of the text has no whitespace after it to close it, so it is
  // emitted here.
  if (in_word) on_piece(text.substr(word_start));
}

template <typename OnPiece>
void whitespace_cut(std::string_view text, OnPiece&& on_piece) {
  enum Kind { kSpace, kWord, kOther };
  size_t run_start = 0;
  // Starting as kSpace keeps anything from being emitted before the first run: "ab, c" gives "ab"
  // at the comma, "," at the space and "c" after the loop.
  Kind run = kSpace;
  detail::pre_tokenize::for_each_char(text, [&](size_t begin, size_t, uint32_t cp) {
    const Kind k = detail::pre_tokenize::is_word_char(cp)    ? kWord
                   : detail::pre_tokenize::is_white_space(cp) ? kSpace
                                                              : kOther;
    if (k == run) return;
    if (run != kSpace) on_piece(text.substr(run_start, begin - run_start));
    run = k;
    run_start = begin;
  });
  if (run != kSpace) on_piece(text.substr(run_start));
}

}  // namespace

void WhitespaceSplitPreTokenizer::split(std::string_view text, PieceList& out) const {
  whitespace_split_cut(text, [&](std::string_view piece) { out.append(piece); });
}

bool WhitespaceSplitPreTokenizer::split_views(std::string_view text,
                                              std::vector<std::string_view>& out) const {
  // The views point into `text`, so they are valid only while its bytes are.
  whitespace_split_cut(text, [&](std::string_view piece) { out.push_back(piece); });
  return true;
}

void WhitespacePreTokenizer::split(std::string_view text, PieceList& out) const {
  whitespace_cut(text, [&](std::string_view piece) { out.append(piece); });
}

bool WhitespacePreTokenizer::split_views(std::string_view text,
                                         std::vector<std::string_view>& out) const {
  whitespace_cut(text, [&](std::string_view piece) { out.push_back(piece); });
  return true;
}

}  // namespace quillmere::tokenize
