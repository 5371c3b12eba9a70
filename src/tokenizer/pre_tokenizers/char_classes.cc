/*
 * Answers class questions about single code points, with range compares for ASCII and ICU
 * properties for the rest.
 */
#include "tokenizer/pre_tokenizers/char_classes.h"

#include <unicode/uchar.h>

namespace quillmere::tokenize::detail::pre_tokenize {

bool is_white_space(uint32_t cp) {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_word_char(uint32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  // The joiners are format characters, neither alphabetic nor in a category listed below, so they
  // have to be named here.
  if (cp == 0x200C || cp == 0x200D) return true;
  const UChar32 c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      // Takes in letters and also letter numbers such as U+2160, while U+00B2 (category No) is not
      // a word character.
      return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
  }
}

bool is_punctuation(uint32_t cp) {
  if (cp < 0x80) {
    // These ranges include ASCII symbols such as '+' and '$', although Unicode puts them in S*
    // categories; beyond ASCII a symbol like U+00D7 is not punctuation.
    return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
           (cp >= 0x7B && cp <= 0x7E);
  }
  // The two characters whose category left punctuation after 8.0.
  if (cp == 0x166D || cp == 0x111C9) return true;
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(cp), age);
  // A character added in 9.0 has age {9, 0} and stops here, while {8, 0} passes. Unassigned code
  // points have age 0.0 and fall to the default below.
  if (age[0] > 8 || (age[0] == 8 && age[1] > 0)) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_numeric(uint32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace quillmere::tokenize::detail::pre_tokenize
