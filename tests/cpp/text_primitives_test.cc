#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/text_primitives.h"

namespace quillmere {
namespace {

using Pieces = std::vector<std::string>;

struct DecodeCase {
  std::string bytes;
  uint32_t cp;
  size_t advance;
};

TEST(NextCodepoint, DecodesOneStepAndAlwaysAdvances) {
  const std::vector<DecodeCase> cases = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xC3", 0xFFFD, 1},          // lead byte at the very end
      {"\xC3\x28", 0xFFFD, 1},      // not a continuation byte: it is not eaten
      {"\x80", 0xFFFD, 1},          // lone continuation byte
      {"\xF8\x80\x80\x80", 0xFFFD, 1},
      {"\xFF", 0xFFFD, 1},
      {"\xC0\x80", 0xFFFD, 1},      // overlong: C0 and C1 never start a sequence
      {"\xE0\x80\x80", 0xFFFD, 1},  // overlong three-byte form
      {"\xF0\x80\x80\x80", 0xFFFD, 1},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xE2\x82", 0xFFFD, 2},      // truncated: one U+FFFD for the whole stub
      {"\xE2\x82" "A", 0xFFFD, 2},
      {"\xED\x9F\xBF", 0xD7FF, 3},  // last code point before the surrogates
      {"\xED\xA0\x80", 0xFFFD, 1},  // surrogate
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF0\x9F\x98", 0xFFFD, 3},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // beyond U+10FFFF
      {"\xF7\xBF\xBF\xBF", 0xFFFD, 1},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real U+FFFD in the text
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    uint32_t cp = 0;
    ASSERT_TRUE(next_codepoint(c.bytes, pos, cp));
    EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
    EXPECT_EQ(pos, c.advance) << testing::PrintToString(c.bytes);
  }
  size_t pos = 1;
  uint32_t cp = 7;
  EXPECT_FALSE(next_codepoint("a", pos, cp));
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(cp, 7u);
}

std::vector<uint32_t> decode_all(std::string_view text) {
  std::vector<uint32_t> cps;
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(text, pos, cp)) cps.push_back(cp);
  return cps;
}

// Damaged text decodes as the Unicode standard recommends (each maximal
// subpart of an ill-formed sequence is one U+FFFD), which is also what
// Python's bytes.decode("utf-8", errors="replace") gives for these inputs.
TEST(NextCodepoint, DamagedTextKeepsTheGoodBytes) {
  constexpr uint32_t R = 0xFFFD;
  const std::vector<std::pair<std::string, std::vector<uint32_t>>> cases = {
      {"x\xC3" "Ay", {'x', R, 'A', 'y'}},
      {"x\xC3 y", {'x', R, ' ', 'y'}},
      {"\xE9t\xE9", {R, 't', R}},  // Latin-1, not one CJK character
      {"\xC0\xAF", {R, R}},        // overlong '/'
      {"\xED\xA0\x80", {R, R, R}},
      {"\xF4\x90\x80\x80", {R, R, R, R}},
      {"\xF0\x9F\x98" "abc", {R, 'a', 'b', 'c'}},
      {"ok\xF0\x9F\x98", {'o', 'k', R}},
      {"ok\xE2\x82", {'o', 'k', R}},
      {"ok\xC3", {'o', 'k', R}},
      {"\xF0\x9F\xF0\x9F\x98\x80", {R, 0x1F600}},
      {"\x80\x80\xBF", {R, R, R}},
      {"\xE0\xA0\x80\xE0\x9F\x80", {0x800, R, R, R}},
      {"\xF5\x80", {R, R}},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(decode_all(bytes), expected) << testing::PrintToString(bytes);
    EXPECT_EQ(tokenize::detail::utf8_char_count(bytes), expected.size());
  }
}

TEST(AppendUtf8, RoundTripsWellFormedAndReplacesMalformed) {
  const std::string text = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80";
  std::string out;
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(text, pos, cp)) append_utf8(cp, out);
  EXPECT_EQ(out, text);

  out.clear();
  pos = 0;
  const std::string bad = "a\xFF";
  while (next_codepoint(bad, pos, cp)) append_utf8(cp, out);
  EXPECT_EQ(out, "a\xEF\xBF\xBD");
}

TEST(Utf8Length, TruncateAndCount) {
  EXPECT_EQ(truncate_utf8("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(truncate_utf8("h\xC3\xA9llo", 0), "h\xC3\xA9llo");
  EXPECT_EQ(truncate_utf8("h\xC3\xA9llo", 5), "h\xC3\xA9llo");
  EXPECT_EQ(truncate_utf8("h\xC3\xA9llo", 50), "h\xC3\xA9llo");
  EXPECT_EQ(truncate_utf8("\xFF\xFEz", 2), "\xFF\xFE");  // malformed bytes kept as they are
  EXPECT_EQ(tokenize::detail::utf8_char_count(""), 0u);
  EXPECT_EQ(tokenize::detail::utf8_char_count("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(tokenize::detail::utf8_char_count("\xFF\x80"), 2u);
  EXPECT_EQ(tokenize::detail::utf8_char_count("\xF0\x9F\x98"), 1u);  // one U+FFFD
  EXPECT_EQ(truncate_utf8("\xF0\x9F\x98" "ab", 2), "\xF0\x9F\x98" "a");
}

TEST(ReencodesIdentically, AgreesWithDecodeEncode) {
  const std::vector<std::string> samples = {
      "", "plain ascii text here", "h\xC3\xA9llo", "\xC3", "\xC3\x28", "\xC0\x80",
      "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF", "\xF8", "abcdefgh\x80",
      "\xE2\x82\xAC\xE2\x82", "\xF0\x80\x80\x80"};
  for (const auto& s : samples) {
    std::string round;
    size_t pos = 0;
    uint32_t cp = 0;
    while (next_codepoint(s, pos, cp)) append_utf8(cp, round);
    EXPECT_EQ(reencodes_identically(s), round == s) << testing::PrintToString(s);
  }
}

// Random byte strings drawn mostly from the bytes where UTF-8 rules change
// (range edges of lead and continuation bytes), mixed with long ASCII runs
// so the eight-byte skip is crossed too.
TEST(ReencodesIdentically, AgreesWithDecodeEncodeOnGeneratedBytes) {
  const unsigned char edges[] = {'a',  ' ',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
                                 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF, 0xBD};
  std::mt19937 rng(7);
  size_t well_formed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const size_t len = rng() % 12;
    for (size_t i = 0; i < len; ++i) {
      if (rng() % 5 == 0) s.append(rng() % 10, 'x');
      s.push_back(static_cast<char>(edges[rng() % sizeof edges]));
    }
    std::string reencoded;
    size_t pos = 0;
    uint32_t cp = 0;
    while (next_codepoint(s, pos, cp)) {
      EXPECT_FALSE(cp >= 0xD800 && cp <= 0xDFFF) << testing::PrintToString(s);
      EXPECT_LE(cp, 0x10FFFFu);
      append_utf8(cp, reencoded);
    }
    const bool same = reencoded == s;
    well_formed += same;
    ASSERT_EQ(reencodes_identically(s), same) << testing::PrintToString(s);
    // Re-encoded text is well-formed and stays as it is.
    ASSERT_TRUE(reencodes_identically(reencoded)) << testing::PrintToString(s);
  }
  EXPECT_GT(well_formed, 100u);  // the generator reaches both outcomes
}

TEST(ByteLevel, AlphabetIsPrintableBijection) {
  const auto cps = build_byte_to_unicode_cp();
  EXPECT_EQ(cps[0x20], 0x120u);
  EXPECT_EQ(cps[0x0A], 0x10Au);
  EXPECT_EQ(cps[0x00], 0x100u);
  EXPECT_EQ(cps[0x7F], 0x121u);
  EXPECT_EQ(cps[0xAD], 0x143u);
  EXPECT_EQ(cps['A'], uint32_t('A'));
  std::vector<uint32_t> sorted(cps.begin(), cps.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());

  const auto strs = build_byte_to_unicode_str(cps);
  EXPECT_EQ(byte_level_encode(" ", strs), "\xC4\xA0");
  EXPECT_EQ(byte_level_encode("\n", strs), "\xC4\x8A");
  for (char c = 33; c < 127; ++c) EXPECT_EQ(byte_level_encode(std::string(1, c), strs), std::string(1, c));
  EXPECT_EQ(byte_level_encode("a b", strs), "a\xC4\xA0" "b");
}

TEST(Pretokenize, PiecesCarryLeadingWhitespace) {
  const std::vector<std::pair<std::string, Pieces>> cases = {
      {"  hello world  ", {"  hello", " world", "  "}},
      {"a\nb", {"a", "\nb"}},
      {"", {}},
      {"   ", {"   "}},
      {"a\xC2\xA0" "b", {"a", "\xC2\xA0" "b"}},          // no-break space splits
      {"a\xE3\x80\x80" "b", {"a", "\xE3\x80\x80" "b"}},  // ideographic space splits
      {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},      // zero-width space does not
      {"a\x1F" "b", {"a\x1F" "b"}},
      {"x\xFFy", {"x\xEF\xBF\xBDy"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(pretokenize(text), expected) << testing::PrintToString(text);
  }
}

TEST(SplitWords, WhitespaceWordsAndCodepoints) {
  EXPECT_EQ(split_whitespace_words(" a  b\t"), (Pieces{"a", "b"}));
  EXPECT_EQ(split_whitespace_words(" \t\n"), Pieces{});
  EXPECT_EQ(split_whitespace_words("a\xE2\x80\x83" "b"), (Pieces{"a", "b"}));  // U+2003
  EXPECT_EQ(tokenize::detail::split_codepoints_utf8("h\xC3\xA9\xFF"),
            (Pieces{"h", "\xC3\xA9", "\xEF\xBF\xBD"}));
}

TEST(JsonEscape, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(json_escape("\"\\\n\x01\xC3\xA9"), "\\\"\\\\\\n\\u0001\xC3\xA9");
  EXPECT_EQ(json_escape(std::string("\b\t\f\r\x0B\x1F\x7F", 7)), "\\b\\t\\f\\r\\u000b\\u001f\x7F");
  EXPECT_EQ(json_escape(std::string("a\0b", 3)), "a\\u0000b");
  EXPECT_EQ(json_escape("\xFF"), "\xFF");
}

TEST(Strings, StartsAndEndsWith) {
  EXPECT_TRUE(starts_with("abc", ""));
  EXPECT_TRUE(starts_with("abc", "ab"));
  EXPECT_FALSE(starts_with("ab", "abc"));
  EXPECT_TRUE(ends_with("abc", "bc"));
  EXPECT_TRUE(ends_with("abc", ""));
  EXPECT_FALSE(ends_with("bc", "abc"));
}

TEST(Strings, ByteClassesAgreeWithTheCLibraryInTheCLocale) {
  // The C library's classes in the "C" locale define them; ours must not
  // depend on the locale the interpreter sets.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(is_ascii_space(c), std::isspace(b) != 0) << b;
    EXPECT_EQ(is_ascii_letter(c), std::isalpha(b) != 0) << b;
    const char digit[2] = {c, '\0'};
    char* end = nullptr;
    const long value = std::strtol(digit, &end, 16);
    EXPECT_EQ(hex_digit_value(c), std::isxdigit(b) != 0 && end == digit + 1 ? int(value) : -1)
        << b;
  }
}

}  // namespace
}  // namespace quillmere
