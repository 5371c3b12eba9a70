// Character classes the pre-tokenizers share, from ICU with ASCII tables.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmere::tokenize::detail::pre_tokenize {

// White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(uint32_t cp);
// The word characters of the Whitespace pre-tokenizer, whose \w+|[^\w\s]+
// the home library runs on a different regex engine than the patterns
// files carry: alphabetic, marks, decimal digits, connector punctuation
// and join controls (U+200C, U+200D). A pattern's \w differs (regex.h).
bool is_word_char(uint32_t cp);
// ASCII punctuation (every printable ASCII character that is neither a
// letter, a digit nor a space) or a punctuation category (P*) as Unicode 8.0
// assigned it, the data the home library decides punctuation with: newer
// characters are not punctuation, and U+166D and U+111C9, punctuation in
// 8.0, still are.
bool is_punctuation(uint32_t cp);
// Nd, Nl or No.
bool is_numeric(uint32_t cp);

// Calls on_char(begin, end, cp) for each character of `text` (well-formed UTF-8).
template <typename OnChar>
void for_each_char(std::string_view text, OnChar&& on_char);

}  // namespace quillmere::tokenize::detail::pre_tokenize

#include "common/utf8.h"

namespace quillmere::tokenize::detail::pre_tokenize {

template <typename OnChar>
void for_each_char(std::string_view text, OnChar&& on_char) {
  size_t pos = 0;
  uint32_t cp = 0;
  while (pos < text.size()) {
    const size_t begin = pos;
    next_codepoint(text, pos, cp);
    on_char(begin, pos, cp);
  }
}

}  // namespace quillmere::tokenize::detail::pre_tokenize
