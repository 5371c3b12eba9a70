#include "tokenizer/pre_tokenizers/pattern_scanners.h"

#include <unicode/uchar.h>

#include <array>
#include <cstdint>

#include "common/strings.h"
#include "common/utf8.h"

namespace quillmere::tokenize {

namespace {

// What the patterns tell apart. Letters keep their category because o200k
// looks at case; CrLf is \r or \n, Space any other White_Space character.
enum Cls : uint8_t { kLu, kLl, kLt, kLm, kLo, kMark, kNumber, kCrLf, kSpace, kOther };

constexpr std::array<uint8_t, 128> make_ascii_classes() {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    uint8_t k = kOther;
    if (c >= 'A' && c <= 'Z') k = kLu;
    else if (c >= 'a' && c <= 'z') k = kLl;
    else if (c >= '0' && c <= '9') k = kNumber;
    else if (c == '\r' || c == '\n') k = kCrLf;
    else if (c == ' ' || c == '\t' || c == '\v' || c == '\f') k = kSpace;
    t[c] = k;
  }
  return t;
}
constexpr std::array<uint8_t, 128> kAsciiClasses = make_ascii_classes();

Cls classify(uint32_t cp) {
  if (u_isUWhiteSpace(static_cast<UChar32>(cp))) return kSpace;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER: return kLu;
    case U_LOWERCASE_LETTER: return kLl;
    case U_TITLECASE_LETTER: return kLt;
    case U_MODIFIER_LETTER: return kLm;
    case U_OTHER_LETTER: return kLo;
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK: return kMark;
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return kNumber;
    default: return kOther;
  }
}

struct Char {
  Cls cls;
  uint8_t len;  // bytes
};

// The class and length of the character at `pos` (< text.size()).
[[gnu::always_inline]] inline Char char_at(std::string_view text, size_t pos) {
  const unsigned char b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return {static_cast<Cls>(kAsciiClasses[b]), 1};
  size_t next = pos;
  uint32_t cp = 0;
  next_codepoint(text, next, cp);
  return {classify(cp), static_cast<uint8_t>(next - pos)};
}

inline bool is_letter(Cls c) { return c <= kLo; }
inline bool is_space(Cls c) { return c == kCrLf || c == kSpace; }
// [^\s\p{L}\p{N}]
inline bool is_other(Cls c) { return c == kMark || c == kOther; }
// [^\r\n\p{L}\p{N}]
inline bool is_prefix(Cls c) { return c == kMark || c == kOther || c == kSpace; }
// o200k's [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}] and [\p{Ll}\p{Lm}\p{Lo}\p{M}]
inline bool is_upperish(Cls c) { return c == kLu || c == kLt || c == kLm || c == kLo || c == kMark; }
inline bool is_lowerish(Cls c) { return c == kLl || c == kLm || c == kLo || c == kMark; }

template <typename Pred>
size_t run_end(std::string_view text, size_t pos, Pred pred) {
  while (pos < text.size()) {
    const Char c = char_at(text, pos);
    if (!pred(c.cls)) break;
    pos += c.len;
  }
  return pos;
}

// Length in bytes of 's 't 're 've 'm 'll 'd at `pos` (text[pos] is '\''),
// or 0. Caseless also takes upper case and U+017F LATIN SMALL LETTER LONG S,
// which folds to s.
size_t contraction_len(std::string_view text, size_t pos, bool caseless) {
  const size_t n = text.size() - pos;
  if (n < 2) return 0;
  const auto is = [&](size_t i, char lower) {
    if (pos + i >= text.size()) return false;
    const char c = text[pos + i];
    return c == lower || (caseless && c == lower - 'a' + 'A');
  };
  switch (caseless ? (text[pos + 1] | 0x20) : text[pos + 1]) {
    case 's':
    case 't':
    case 'm':
    case 'd':
      return 2;
    case 'r':
    case 'v':
      return is(2, 'e') ? 3 : 0;
    case 'l':
      return is(2, 'l') ? 3 : 0;
    default:
      break;
  }
  if (caseless && n >= 3 && text[pos + 1] == '\xC5' && text[pos + 2] == '\xBF') return 3;
  return 0;
}

// The case-sensitive switch above must not take bytes that only look like
// letters once OR-ed with 0x20.
inline size_t contraction(std::string_view text, size_t pos, bool caseless) {
  if (!caseless) {
    const char c = pos + 1 < text.size() ? text[pos + 1] : 0;
    if (c < 'a' || c > 'z') return 0;
  } else if (pos + 1 < text.size()) {
    const char c = text[pos + 1];
    if (!is_ascii_letter(c) && c != '\xC5') return 0;
  }
  return contraction_len(text, pos, caseless);
}

// \s+(?!\S)|\s+ at `pos`, a whitespace character: the whole run when it
// ends the text or is a single character, otherwise all but its last
// character (which goes with what follows).
size_t space_run_end(std::string_view text, size_t pos) {
  size_t last = pos;
  size_t end = pos;
  while (end < text.size()) {
    const Char c = char_at(text, end);
    if (!is_space(c.cls)) break;
    last = end;
    end += c.len;
  }
  if (end == text.size() || last == pos) return end;
  return last;
}

// \s*[\r\n]+|\s+(?!\S)|\s+ at `pos`, a whitespace character: through the
// last \r or \n of the run when it has one.
size_t space_run_end_breaks(std::string_view text, size_t pos) {
  size_t last = pos;
  size_t end = pos;
  size_t after_break = 0;
  while (end < text.size()) {
    const Char c = char_at(text, end);
    if (!is_space(c.cls)) break;
    last = end;
    end += c.len;
    if (c.cls == kCrLf) after_break = end;
  }
  if (after_break != 0) return after_break;
  if (end == text.size() || last == pos) return end;
  return last;
}

size_t crlf_run_end(std::string_view text, size_t pos, bool slash) {
  while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n' || (slash && text[pos] == '/'))) {
    ++pos;
  }
  return pos;
}

// The alternatives cl100k and o200k share after their letter runs, at
// `pos` whose character is `c`: \p{N}{1,3}, then  ?[^\s\p{L}\p{N}]+ with
// [\r\n]* after it ([\r\n/]* with `slash`, as o200k has it), then the
// whitespace alternatives.
[[gnu::always_inline]] inline size_t number_other_space_end(std::string_view text, size_t pos,
                                                            Char c, bool slash) {
  // \p{N}{1,3}
  if (c.cls == kNumber) {
    size_t end = pos + c.len;
    for (int i = 1; i < 3 && end < text.size(); ++i) {
      const Char d = char_at(text, end);
      if (d.cls != kNumber) break;
      end += d.len;
    }
    return end;
  }
  //  ?[^\s\p{L}\p{N}]+[\r\n]* (or [\r\n/]*)
  size_t start = pos;
  Cls k = c.cls;
  if (text[pos] == ' ' && pos + 1 < text.size()) {
    const Cls next = char_at(text, pos + 1).cls;
    if (is_other(next)) {
      start = pos + 1;
      k = next;
    }
  }
  if (is_other(k)) return crlf_run_end(text, run_end(text, start, is_other), slash);
  return space_run_end_breaks(text, pos);
}

// o200k: [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ at `pos`
// (the first alternative without its prefix and suffix), with the regex's
// backtracking: when the upper run is not followed by a lower character,
// the match ends after the run's last character that is also lower.
// Returns 0 when it does not match (a match is never empty).
size_t o200k_word_end(std::string_view text, size_t pos) {
  size_t end = pos;
  size_t last_lowerish_end = 0;
  while (end < text.size()) {
    const Char c = char_at(text, end);
    if (!is_upperish(c.cls)) {
      if (c.cls == kLl) return run_end(text, end, is_lowerish);
      break;
    }
    end += c.len;
    if (is_lowerish(c.cls)) last_lowerish_end = end;
  }
  return last_lowerish_end;
}

}  // namespace

KnownPattern recognize_pattern(std::string_view pattern) {
  if (pattern == kGpt2Pattern) return KnownPattern::Gpt2;
  if (pattern == kCl100kPattern) return KnownPattern::Cl100k;
  if (pattern == kO200kPattern) return KnownPattern::O200k;
  return KnownPattern::None;
}

namespace detail {

size_t gpt2_match_end(std::string_view text, size_t pos) {
  if (text[pos] == '\'') {
    if (const size_t n = contraction(text, pos, false)) return pos + n;
  }
  Char c = char_at(text, pos);
  size_t start = pos;
  if (text[pos] == ' ' && pos + 1 < text.size()) {
    const Char next = char_at(text, pos + 1);
    if (!is_space(next.cls)) {
      c = next;
      start = pos + 1;
    }
  }
  if (is_letter(c.cls)) return run_end(text, start, is_letter);
  if (c.cls == kNumber) return run_end(text, start, [](Cls k) { return k == kNumber; });
  if (is_other(c.cls)) return run_end(text, start, is_other);
  return space_run_end(text, pos);
}

size_t cl100k_match_end(std::string_view text, size_t pos) {
  if (text[pos] == '\'') {
    if (const size_t n = contraction(text, pos, true)) return pos + n;
  }
  const Char c = char_at(text, pos);
  // [^\r\n\p{L}\p{N}]?\p{L}+
  if (is_letter(c.cls)) return run_end(text, pos, is_letter);
  if (is_prefix(c.cls) && pos + c.len < text.size() &&
      is_letter(char_at(text, pos + c.len).cls)) {
    return run_end(text, pos + c.len, is_letter);
  }
  return number_other_space_end(text, pos, c, false);
}

size_t o200k_match_end(std::string_view text, size_t pos) {
  const Char c = char_at(text, pos);
  // The two letter alternatives, each with an optional prefix character
  // tried first, then without it.
  if (c.cls != kNumber && c.cls != kCrLf) {
    size_t end = 0;
    const bool prefix = is_prefix(c.cls) && pos + c.len < text.size();
    if (prefix) end = o200k_word_end(text, pos + c.len);
    if (end == 0) end = o200k_word_end(text, pos);
    if (end == 0) {
      // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*
      if (prefix && is_upperish(char_at(text, pos + c.len).cls)) {
        end = run_end(text, run_end(text, pos + c.len, is_upperish), is_lowerish);
      } else if (is_upperish(c.cls)) {
        end = run_end(text, run_end(text, pos, is_upperish), is_lowerish);
      }
    }
    if (end != 0) {
      if (end < text.size() && text[end] == '\'') end += contraction(text, end, true);
      return end;
    }
  }
  return number_other_space_end(text, pos, c, true);
}

}  // namespace detail

}  // namespace quillmere::tokenize
