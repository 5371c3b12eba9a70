#include "tokenizer/pre_tokenizers/pattern_scanners.h"

#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <type_traits>

#include "common/strings.h"
#include "common/utf8.h"
#include "tokenizer/pre_tokenizers/ascii_blocks.h"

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

Cls classify_with_icu(uint32_t cp) {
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

// The classes of the Basic Multilingual Plane, read from ICU once: a
// non-ASCII character of common text then costs one load, not two ICU
// property lookups.
const std::array<uint8_t, 0x10000>& bmp_classes() {
  static const std::array<uint8_t, 0x10000> table = [] {
    std::array<uint8_t, 0x10000> t{};
    for (uint32_t cp = 0; cp < 0x10000; ++cp) t[cp] = classify_with_icu(cp);
    return t;
  }();
  return table;
}

inline Cls classify(uint32_t cp) {
  if (cp < 0x10000) return static_cast<Cls>(bmp_classes()[cp]);
  return classify_with_icu(cp);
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

// The class tests are lambdas, not functions, so each run_end below is
// instantiated for its own test and inlines it instead of calling through a
// pointer for every character.
constexpr auto is_letter = [](Cls c) { return c <= kLo; };
constexpr auto is_space = [](Cls c) { return c == kCrLf || c == kSpace; };
constexpr auto is_number = [](Cls c) { return c == kNumber; };
// [^\s\p{L}\p{N}]
constexpr auto is_other = [](Cls c) { return c == kMark || c == kOther; };
// [^\r\n\p{L}\p{N}]
constexpr auto is_prefix = [](Cls c) { return c == kMark || c == kOther || c == kSpace; };
// o200k's [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}] and [\p{Ll}\p{Lm}\p{Lo}\p{M}]
constexpr auto is_upperish = [](Cls c) {
  return c == kLu || c == kLt || c == kLm || c == kLo || c == kMark;
};
constexpr auto is_lowerish = [](Cls c) { return c == kLl || c == kLm || c == kLo || c == kMark; };

// ASCII runs 16 bytes at a time: one compare of a block instead of a
// branch per byte, whose exit the CPU cannot predict for runs of varying
// length. Each stops at the first byte outside its set, which may be a
// non-ASCII character of the same class: the caller goes on from there.
// (Punctuation runs are too short to gain: measured slower.)
enum class AsciiRun { Letters, Spaces };

inline bool in_ascii_run(AsciiRun kind, unsigned char b) {
  if (b >= 0x80) return false;
  const Cls c = static_cast<Cls>(kAsciiClasses[b]);
  switch (kind) {
    case AsciiRun::Letters: return c == kLu || c == kLl;
    case AsciiRun::Spaces: return c == kSpace || c == kCrLf;
  }
  return false;
}

template <AsciiRun kKind>
[[gnu::always_inline]] inline size_t ascii_run_end(std::string_view text, size_t pos) {
#if defined(__SSE2__)
  const char* data = text.data();
  // x in [lo, lo + n) as one signed compare: x - lo - 128 < n - 128.
  const auto in_range = [](__m128i x, char lo, char n) {
    const __m128i moved = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(-128 - lo)));
    return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + n)));
  };
  while (pos + 16 <= text.size()) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    __m128i letters = _mm_setzero_si128(), spaces = _mm_setzero_si128();
    if constexpr (kKind == AsciiRun::Letters) {
      letters = in_range(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), 'a', 26);
    } else {
      spaces = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), in_range(bytes, '\t', 5));
    }
    const auto mask = static_cast<uint32_t>(
        _mm_movemask_epi8(kKind == AsciiRun::Letters ? letters : spaces));
    if (mask != 0xFFFF) return pos + static_cast<size_t>(__builtin_ctz(~mask));
    pos += 16;
  }
#endif
  while (pos < text.size() && in_ascii_run(kKind, static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

template <typename Pred>
[[gnu::always_inline]] inline size_t run_end(std::string_view text, size_t pos, Pred pred) {
  const size_t n = text.size();
  if constexpr (std::is_same_v<Pred, std::remove_cv_t<decltype(is_letter)>>) {
    pos = ascii_run_end<AsciiRun::Letters>(text, pos);
  }
  while (pos < n) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {  // the common case: one table load, no decoding
      if (!pred(static_cast<Cls>(kAsciiClasses[b]))) break;
      ++pos;
      continue;
    }
    const Char c = char_at(text, pos);
    if (!pred(c.cls)) break;
    pos += c.len;
  }
  return pos;
}

// \s+(?!\S)|\s+ at `pos`, a whitespace character: the whole run when it
// ends the text or is a single character, otherwise all but its last
// character (which goes with what follows).
size_t space_run_end(std::string_view text, size_t pos) {
  size_t last = pos;
  size_t end = pos;
  while (end < text.size()) {
    const size_t ascii_end = ascii_run_end<AsciiRun::Spaces>(text, end);
    if (ascii_end != end) {
      last = ascii_end - 1;
      end = ascii_end;
      if (end == text.size()) break;
    }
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

// The bytes after the apostrophe are tested raw: the case-sensitive switch
// must not take bytes that only look like letters once OR-ed with 0x20.
// Caseless also takes upper case and U+017F LATIN SMALL LETTER LONG S,
// which folds to s.
size_t contraction_length(std::string_view text, size_t pos, bool caseless) {
  const size_t n = text.size() - pos;
  if (n < 2) return 0;
  const char next = text[pos + 1];
  if (!caseless ? (next < 'a' || next > 'z') : (!is_ascii_letter(next) && next != '\xC5')) {
    return 0;
  }
  const auto is = [&](size_t i, char lower) {
    if (pos + i >= text.size()) return false;
    const char c = text[pos + i];
    return c == lower || (caseless && c == lower - 'a' + 'A');
  };
  switch (caseless ? (next | 0x20) : next) {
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
  if (caseless && n >= 3 && next == '\xC5' && text[pos + 2] == '\xBF') return 3;
  return 0;
}

[[gnu::hot]] size_t gpt2_match_end(std::string_view text, size_t pos) {
  if (text[pos] == '\'') {
    if (const size_t n = contraction_length(text, pos, false)) return pos + n;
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
  if (c.cls == kNumber) return run_end(text, start, is_number);
  if (is_other(c.cls)) return run_end(text, start, is_other);
  return space_run_end(text, pos);
}

size_t cl100k_match_end(std::string_view text, size_t pos) {
  if (text[pos] == '\'') {
    if (const size_t n = contraction_length(text, pos, true)) return pos + n;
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
      if (end < text.size() && text[end] == '\'') end += contraction_length(text, end, true);
      return end;
    }
  }
  return number_other_space_end(text, pos, c, true);
}

}  // namespace detail

namespace {
template <size_t (*MatchEnd)(std::string_view, size_t)>
size_t fill_ends(std::string_view text, size_t pos, size_t* ends, size_t max) {
  size_t n = 0;
  while (n < max && pos < text.size()) {
    pos = MatchEnd(text, pos);
    ends[n++] = pos;
  }
  return n;
}

// Whole ASCII blocks at once, the scalar scanner for one match wherever a
// block cannot decide the next one.
template <size_t (*BlockEnds)(std::string_view, size_t, size_t*, size_t, size_t&),
          size_t (*MatchEnd)(std::string_view, size_t)>
size_t fill_block_ends(std::string_view text, size_t pos, size_t* ends, size_t max) {
  size_t n = 0;
  size_t retry_at = pos;
  while (n < max && pos < text.size()) {
    if (pos >= retry_at) {
      const size_t got = BlockEnds(text, pos, ends + n, max - n, retry_at);
      if (got != 0) {
        n += got;
        pos = ends[n - 1];
        continue;
      }
    }
    pos = MatchEnd(text, pos);
    ends[n++] = pos;
  }
  return n;
}
}  // namespace

size_t scan_ends(KnownPattern which, std::string_view text, size_t pos, size_t* ends, size_t max) {
  switch (which) {
    case KnownPattern::Gpt2:
      return fill_block_ends<gpt2_ascii_block_ends, detail::gpt2_match_end>(text, pos, ends, max);
    case KnownPattern::Cl100k:
      return fill_block_ends<cl100k_ascii_block_ends, detail::cl100k_match_end>(text, pos, ends,
                                                                                max);
    case KnownPattern::O200k: return fill_ends<detail::o200k_match_end>(text, pos, ends, max);
    case KnownPattern::None: break;
  }
  return 0;
}

}  // namespace quillmere::tokenize
