// Character classes the pre-tokenizers share, from ICU with ASCII tables.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmere::tokenize::detail::pre_tokenize {

// White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(uint32_t cp);
// \w of the files' regex dialect: alphabetic, marks, decimal digits,
// connector punctuation, and U+00B2, U+00B3, U+00B9, U+00BC..U+00BE.
bool is_word_char(uint32_t cp);
// ASCII punctuation (every printable ASCII character that is neither a
// letter, a digit nor a space) or a Unicode punctuation category (P*).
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
