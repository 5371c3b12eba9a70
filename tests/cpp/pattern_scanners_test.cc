// The hand-written scanners against PCRE2 running the same pattern strings.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "tokenizer/pre_tokenizers/pattern_scanners.h"
#include "tokenizer/pre_tokenizers/regex.h"

namespace quillmere::tokenize {
namespace {

using Matches = std::vector<std::pair<size_t, size_t>>;

// Ties a hand-written scanner, chosen by its enum value, to the compiled regex it must agree with.
struct Engines {
  KnownPattern which;
  const char* name;
  Regex regex;
};

// Compiled once, on first use, and shared by the tests. The push_back order must match the order
// of patterns, since the index alone pairs a regex with its scanner.
std::vector<Engines>& engines() {
  static std::vector<Engines> all = [] {
    std::vector<Engines> v;
    v.push_back({KnownPattern::Gpt2, "gpt2", Regex()});
    v.push_back({KnownPattern::Cl100k, "cl100k", Regex()});
    v.push_back({KnownPattern::O200k, "o200k", Regex()});
    const std::string_view patterns[] = {kGpt2Pattern, kCl100kPattern, kO200kPattern};
    for (size_t i = 0; i < v.size(); ++i) {
      std::string err;
      if (!v[i].regex.compile(patterns[i], err)) ADD_FAILURE() << err;
    }
    return v;
  }();
  return all;
}

// Clears out first, so callers can reuse one vector across many texts without reallocating.
void scan(KnownPattern which, std::string_view text, Matches& out) {
  out.clear();
  for_each_scanned_match(which, text, [&](size_t b, size_t e) { out.emplace_back(b, e); });
}

void regex_scan(const Regex& regex, std::string_view text, Matches& out) {
  out.clear();
  regex.for_each_match(text, [&](size_t b, size_t e) { out.emplace_back(b, e); });
}

// Prints code points in hex so that a failing text with invisible spaces or marks can be read and
// rebuilt. The longest form, "U+10FFFF ", takes ten bytes with its terminator and fits in buf.
std::string show(std::string_view text) {
  std::string out;
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(text, pos, cp)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X ", cp);
    out += buf;
  }
  return out;
}

TEST(PatternScanners, RecognizeOnlyTheExactStrings) {
  EXPECT_EQ(recognize_pattern(kGpt2Pattern), KnownPattern::Gpt2);
  EXPECT_EQ(recognize_pattern(kCl100kPattern), KnownPattern::Cl100k);
  EXPECT_EQ(recognize_pattern(kO200kPattern), KnownPattern::O200k);
  EXPECT_EQ(recognize_pattern(std::string(kGpt2Pattern) + " "), KnownPattern::None);
  EXPECT_EQ(recognize_pattern(R"(\s+)"), KnownPattern::None);
}

// The classes the scanners take from ICU agree with PCRE2's on every code
// point that both libraries' Unicode versions assign alike: a disagreement
// is allowed only for a character that ICU's newer tables know and PCRE2's
// do not.
TEST(PatternScanners, ClassesAgreeWithPcre2OnEveryCodePoint) {
  const char* classes[] = {R"(\p{Lu})", R"(\p{Ll})", R"(\p{Lt})", R"(\p{Lm})", R"(\p{Lo})",
                           R"(\p{M})",  R"(\p{N})",  R"(\s)"};
  std::vector<Regex> regexes(std::size(classes));
  for (size_t i = 0; i < regexes.size(); ++i) {
    std::string err;
    // The anchors make the pattern cover the whole one-character text, so a match is a plain yes
    // or no for the class.
    ASSERT_TRUE(regexes[i].compile(std::string("^") + classes[i] + "$", err)) << err;
  }
  std::string text;
  size_t newer = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    text.clear();
    append_utf8(cp, text);
    const int type = u_charType(static_cast<UChar32>(cp));
    // The entries stand in the same order as classes, because the loop below compares them by
    // index. The mark and number classes each gather three ICU categories.
    const bool icu[] = {type == U_UPPERCASE_LETTER,     type == U_LOWERCASE_LETTER,
                        type == U_TITLECASE_LETTER,     type == U_MODIFIER_LETTER,
                        type == U_OTHER_LETTER,
                        type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK ||
                            type == U_COMBINING_SPACING_MARK,
                        type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                            type == U_OTHER_NUMBER,
                        static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(cp)))};
    for (size_t i = 0; i < regexes.size(); ++i) {
      size_t b = 0;
      size_t e = 0;
      const bool pcre = regexes[i].find(text, 0, false, b, e);
      if (pcre == icu[i]) continue;
      UVersionInfo age;
      u_charAge(static_cast<UChar32>(cp), age);
      // The age is the Unicode version that introduced the character, so a disagreement over
      // anything older than version 15 is a real difference between the scanners' classes and the
      // regex's.
      EXPECT_GE(age[0], 15) << classes[i] << " U+" << std::hex << cp;
      ++newer;
      // One character can disagree in more than one class; stopping at the first counts it once in
      // newer.
      break;
    }
  }
  // A ceiling on the excused differences, so that the age rule cannot hide a wholesale mismatch.
  EXPECT_LT(newer, 10000u);
}

// Characters the random strings are drawn from, in groups that stress the
// patterns: contractions in both cases, every kind of space and line break,
// letters of each case category, marks of each kind, numbers of each kind,
// symbols, and characters of two to four bytes.
const std::vector<std::vector<uint32_t>>& pools() {
  static const std::vector<std::vector<uint32_t>> p = {
      {'\''},
      {' '},
      {' ', '\t', '\n', '\r', '\v', '\f', 0x85, 0xA0, 0x1680, 0x180E, 0x2000, 0x200A, 0x2028,
       0x2029, 0x202F, 0x3000},
      {'s', 't', 'r', 'e', 'v', 'm', 'l', 'd', 'S', 'T', 'R', 'E', 'V', 'M', 'L', 'D', 0x17F,
       0x212A, 'k'},
      {'a', 'b', 'z', 'A', 'Q', 'Z', 0xE9, 0xC9, 0xDF, 0xAA, 0x3B1, 0x3A3, 0x3C2, 0x434, 0x414,
       0x1D400, 0x1D41A},
      {0x1C5, 0x1F88, 0x2B0, 0x30FC, 0x1D43, 0x4E2D, 0x65E5, 0x304B, 0xD55C, 0x627, 0x5D0, 0xE01,
       0x20000},
      {0x301, 0x308, 0x94D, 0xFE0F, 0xE31, 0x93E, 0x903, 0x20DD, 0x488},
      {'0', '7', '9', 0x663, 0xFF10, 0x96B, 0x216B, 0x3007, 0x2460, 0xBC, 0xB2},
      {'!', '.', ',', '/', '-', '(', '"', '#', '_', 0x2014, 0x300C, '+', 0x2211, 0x1F600,
       0x1F44D, 0x1F3FB, 0x200D, 0xA9, 0x200B, 0xFEFF, 0xE000, 0x1C, 0},
  };
  return p;
}

std::string random_text(std::mt19937_64& rng) {
  // One weight for each pool, in the order of pools; a pool added there needs a weight here. They
  // sum to 64, so an apostrophe comes up 6 times in 64, often enough to form contractions with the
  // letters of the fourth pool.
  static const std::discrete_distribution<int> group({6, 8, 6, 10, 10, 6, 4, 6, 8});
  // Drawing changes a distribution object, so a copy is used and the static one stays const.
  std::discrete_distribution<int> g = group;
  std::string text;
  // Counts characters, not bytes: 0 to 15 of them, up to 60 bytes in UTF-8. The empty string is
  // included.
  const int length = static_cast<int>(rng() % 16);
  for (int i = 0; i < length; ++i) {
    const auto& pool = pools()[g(rng)];
    append_utf8(pool[rng() % pool.size()], text);
  }
  return text;
}

TEST(PatternScanners, EqualPcre2OnAMillionRandomStrings) {
  // The fixed seed makes a failing string come up again on the next run.
  std::mt19937_64 rng(20251215);
  Matches fast;
  Matches slow;
  int failures = 0;
  // The limit is tested once per string, and a string can fail for all three patterns, so at most
  // 12 failures are reported.
  for (int n = 0; n < 1000000 && failures < 10; ++n) {
    const std::string text = random_text(rng);
    for (const Engines& e : engines()) {
      scan(e.which, text, fast);
      regex_scan(e.regex, text, slow);
      if (fast != slow) {
        ++failures;
        ADD_FAILURE() << e.name << " differs on: " << show(text);
      }
    }
  }
}

// Texts of a few hundred bytes, mostly ASCII that changes class often, with
// now and then a character from the pools above: long enough for the
// block scanners, with block edges falling anywhere.
std::string long_random_text(std::mt19937_64& rng) {
  static const std::vector<std::string> ascii = {
      "'", " ", "  ", "   ", "\t", "\n", "\r\n", "\n\n", "s", "t", "re", "ve", "ll", "m", "d",
      "word", "The", "x", "42", "7", "1234", ".", ",", "--", "!?", "\"", "(", "_", "\x1c", "\x7f",
      "\v", "\f", "\r", "S", "LL"};
  std::string text;
  const int parts = static_cast<int>(rng() % 160);
  for (int i = 0; i < parts; ++i) {
    // About one part in 24 comes from a pool, with the pools equally likely here rather than
    // weighted. The long ASCII stretches between them are broken by an occasional multi-byte
    // character.
    if (rng() % 24 == 0) {
      const auto& pool = pools()[rng() % pools().size()];
      append_utf8(pool[rng() % pool.size()], text);
    } else {
      text += ascii[rng() % ascii.size()];
    }
  }
  return text;
}

TEST(PatternScanners, BlockScansEqualPcre2OnLongTexts) {
  std::mt19937_64 rng(20261218);
  std::vector<size_t> fast;
  std::vector<size_t> slow;
  Matches matches;
  // Must hold the largest max tried below, which is 32.
  size_t ends[32];
  int failures = 0;
  for (int n = 0; n < 20000 && failures < 10; ++n) {
    const std::string text = long_random_text(rng);
    for (const Engines& e : engines()) {
      regex_scan(e.regex, text, matches);
      slow.clear();
      // scan_ends reports only where pieces end, so the starts of the regex matches are dropped
      // before comparing.
      for (const auto& m : matches) slow.push_back(m.second);
      // Blocks of 1 force a restart after every piece, 5 puts the restarts at uneven places, and
      // 32 fills the whole array. The result must not depend on the block size.
      for (const size_t max : {size_t{1}, size_t{5}, size_t{32}}) {
        fast.clear();
        for (size_t pos = 0; pos < text.size();) {
          const size_t got = scan_ends(e.which, text, pos, ends, max);
          // A count of zero would make the loop read ends[-1] below and never advance.
          ASSERT_GT(got, 0u);
          ASSERT_LE(got, max);
          for (size_t i = 0; i < got; ++i) {
            // Ends must rise strictly from pos, which rules out empty pieces and guarantees
            // progress.
            ASSERT_GT(ends[i], i == 0 ? pos : ends[i - 1]) << e.name << ": " << show(text);
          }
          fast.insert(fast.end(), ends, ends + got);
          // The next block resumes where the last piece ended, so the scanner has to give the same
          // pieces from there as it would in one pass.
          pos = ends[got - 1];
        }
        if (fast != slow) {
          ++failures;
          ADD_FAILURE() << e.name << " (blocks of " << max << ") differs on: " << show(text);
        }
      }
    }
  }
}

TEST(PatternScanners, EqualPcre2OnHardStrings) {
  // Cases that chance seldom builds: contractions in mixed case and with the long s, runs of mixed
  // line breaks, digits longer than three, combining marks at the start of a word, joined emoji
  // and several scripts.
  const char* texts[] = {
      "",
      "I'm can't WE'LL they'Re it'S o'ſ x'K",
      "  leading and trailing  ",
      "a\r\n\r\nb \n\n c\t\t\nd",
      "line\r\n  \r\n   next",
      "1234567 12 3 ½² ٣٣٣٣",
      "HTTPServer McDonald's ǅemal DŽ ʰʰa ﬁne",
      "e\xCC\x81te\xCC\x81 \xCC\x81x \xE0\xA4\xA8\xE0\xA4\xBF",
      "👍🏽 👨‍👩‍👧 x/y//z\r\n/",
      "中文字符 한국어 العربية עברית",
      "\xE3\x80\x80\xE3\x80\x80x\xC2\xA0\xC2\xA0y",
      "'''s ''t 're'",
  };
  Matches fast;
  Matches slow;
  for (const char* text : texts) {
    for (const Engines& e : engines()) {
      scan(e.which, text, fast);
      regex_scan(e.regex, text, slow);
      // A mismatch does not end the loop, so one run shows every text and pattern that differs.
      EXPECT_EQ(fast, slow) << e.name << " on: " << text;
    }
  }
}

}  // namespace
}  // namespace quillmere::tokenize
