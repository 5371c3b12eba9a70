/*
 * Loads pre-tokenizers from JSON snippets and checks the pieces they cut, or the exact message
 * when the JSON is refused. The helpers carry most of the work: load and load_error wrap the
 * reader, pieces runs a split and copies the result, and expect_cases drives tables of JSON, text
 * and expected pieces through them. The tables cover split behaviors, byte-level spelling,
 * character classes and metaspace prefixes. The final test shares one loaded object among four
 * threads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/pretokenize.h"
#include "tokenizer/json_scanner.h"
#include "tokenizer/pre_tokenizer.h"

namespace quillmere::tokenize {
namespace {

// A failed read is recorded but does not stop the test, so the result can be null; the callers
// that go on to use it in a loop or at length assert on it first.
std::unique_ptr<PreTokenizer> load(const std::string& json) {
  detail::JsonScanner s(json);
  std::unique_ptr<PreTokenizer> out;
  std::string err;
  EXPECT_TRUE(read_pre_tokenizer(s, out, err)) << json << ": " << err;
  return out;
}

std::string load_error(const std::string& json) {
  detail::JsonScanner s(json);
  std::unique_ptr<PreTokenizer> out;
  std::string err;
  EXPECT_FALSE(read_pre_tokenizer(s, out, err)) << json;
  // A refusal must not hand back a half-built object along with its error.
  EXPECT_EQ(out, nullptr);
  return err;
}

std::vector<std::string> pieces(const PreTokenizer& p, std::string_view text) {
  PieceList list;
  p.split(text, list);
  std::vector<std::string> out;
  // Copies each piece into its own string, so the result stays valid after the list is gone.
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i]);
  return out;
}

using Pieces = std::vector<std::string>;

TEST(ReadPreTokenizer, NullLeavesNothing) {
  detail::JsonScanner s("null");
  // Starts from a real pre-tokenizer to show that a JSON null replaces it with nothing rather than
  // leaving the old one in place.
  std::unique_ptr<PreTokenizer> out = load(R"({"type": "WhitespaceSplit"})");
  std::string err;
  ASSERT_TRUE(read_pre_tokenizer(s, out, err));
  EXPECT_EQ(out, nullptr);
}

TEST(ReadPreTokenizer, RefusesWhatItDoesNotKnow) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"type": "NoSuchThing"})", "unsupported pre_tokenizer type: NoSuchThing"},
      {R"({"add_prefix_space": true, "type": "UnicodeScripts"})",
       "unsupported pre_tokenizer type: UnicodeScripts"},
      {R"({"add_prefix_space": true})", "invalid pre_tokenizer: missing type"},
      {R"({"type": 3})", "invalid pre_tokenizer: missing type"},
      {R"("ByteLevel")", "invalid pre_tokenizer: expected an object"},
      {R"({"type": "ByteLevel")", "invalid pre_tokenizer: malformed JSON"},
  };
  // A missing type and a type that is not a string give the same message. The second case puts an
  // option before the type, and the unknown type is still the thing reported.
  for (const auto& c : cases) EXPECT_EQ(load_error(c.json), c.message) << c.json;
}

TEST(ReadPreTokenizer, RefusesHostileNesting) {
  std::string json;
  // Each round adds 36 bytes and two levels of nesting, one object and one list, none of them
  // closed. The reader has to come back with an ordinary error instead of using up the stack by
  // recursion.
  for (int i = 0; i < 100000; ++i) json += R"({"type":"Sequence","pretokenizers":[)";
  EXPECT_EQ(load_error(json), "invalid pre_tokenizer: malformed JSON");
}

TEST(ReadPreTokenizer, TypeMayComeAfterOptions) {
  auto p = load(R"({"trim_offsets": true, "add_prefix_space": false, "type": "ByteLevel"})");
  ASSERT_NE(p, nullptr);
  // With no later step to read the pieces, a lone ByteLevel leaves them as raw bytes.
  EXPECT_TRUE(p->leaves_bytes_unmapped());
}

// Expected pieces below are what the tokenizers library gives for the same
// pre-tokenizer and text (byte-level pieces in raw bytes: the model spells
// them).
struct Case {
  const char* json;
  const char* text;
  Pieces pieces;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto p = load(c.json);
    // Stops before the null pointer would be followed; the message names the JSON that failed to
    // load.
    ASSERT_NE(p, nullptr) << c.json;
    EXPECT_EQ(pieces(*p, c.text), c.pieces) << c.json << " on \"" << c.text << "\"";
  }
}

TEST(SplitPreTokenizer, EveryBehaviorWithAndWithoutInvert) {
  // Each punctuation mark is a match of its own. With MergedWithPrevious the first "!" joins "a",
  // while the second follows a match and stands alone, giving "a!" and "!". Invert swaps the
  // roles: in "a--b-" the stretches "a" and "b" become the delimiters, so Removed keeps the three
  // dashes and MergedWithPrevious attaches "b" to the dash before it. The last case shows that
  // matches do not overlap: "aaaaa" is "aa", "aa" and a leftover "a".
  expect_cases({
      {R"({"type":"Punctuation","behavior":"Removed"})", "a!!b?c,", {"a", "b", "c"}},
      {R"({"type":"Punctuation","behavior":"Isolated"})", "a!!b?c,", {"a", "!", "!", "b", "?", "c", ","}},
      {R"({"type":"Punctuation","behavior":"MergedWithPrevious"})", "a!!b?c,", {"a!", "!", "b?", "c,"}},
      {R"({"type":"Punctuation","behavior":"MergedWithNext"})", "a!!b?c,", {"a", "!", "!b", "?c", ","}},
      {R"({"type":"Punctuation","behavior":"Contiguous"})", "a!!b?c,", {"a", "!!", "b", "?", "c", ","}},
      {R"({"type":"Punctuation","behavior":"MergedWithPrevious"})", "!a", {"!", "a"}},
      {R"({"type":"Punctuation","behavior":"MergedWithNext"})", "!a", {"!a"}},
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"Removed","invert":true})", "a--b-", {"-", "-", "-"}},
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"Isolated","invert":true})", "a--b-", {"a", "-", "-", "b", "-"}},
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithPrevious","invert":true})", "a--b-", {"a", "-", "-b", "-"}},
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithNext","invert":true})", "a--b-", {"a-", "-", "b-"}},
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"Contiguous","invert":true})", "a--b-", {"a", "--", "b", "-"}},
      {R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithPrevious"})", "a--b-", {"a-", "-", "b-"}},
      {R"({"type":"Split","pattern":{"String":"aa"},"behavior":"Isolated"})", "aaaaa", {"aa", "aa", "a"}},
  });
}

TEST(SplitPreTokenizer, EmptyMatchesCutButNeverRightAfterAMatch) {
  // In "abxxc", x* matches empty before "a" and before "b", then takes "xx". The empty match just
  // after "xx" is not used; if it were, MergedWithNext could not give "xxc". A lookahead cuts in
  // the same way: (?=b) on "abcb" matches empty at 1 and 3, which leaves "a", "bc" and "b". The
  // anchors work on each line, so "^a" also matches after the newline.
  expect_cases({
      {R"({"type":"Split","pattern":{"Regex":"x*"},"behavior":"Removed"})", "abxxc", {"a", "b", "c"}},
      {R"({"type":"Split","pattern":{"Regex":"x*"},"behavior":"Isolated"})", "abxxc", {"a", "b", "xx", "c"}},
      {R"({"type":"Split","pattern":{"Regex":"x*"},"behavior":"MergedWithPrevious"})", "abxxc", {"a", "bxx", "c"}},
      {R"({"type":"Split","pattern":{"Regex":"x*"},"behavior":"MergedWithNext"})", "abxxc", {"a", "b", "xxc"}},
      {R"({"type":"Split","pattern":{"Regex":"x*"},"behavior":"Contiguous"})", "abxxc", {"a", "b", "xx", "c"}},
      {R"({"type":"Split","pattern":{"Regex":""},"behavior":"Isolated"})", "abc", {"a", "b", "c"}},
      {R"({"type":"Split","pattern":{"String":""},"behavior":"Isolated"})", "abc", {"a", "b", "c"}},
      {R"j({"type":"Split","pattern":{"Regex":"(?=b)"},"behavior":"MergedWithNext"})j", "abcb", {"a", "bc", "b"}},
      {R"({"type":"Split","pattern":{"Regex":"^a|b$"},"behavior":"Isolated"})", "ab\nab", {"a", "b", "\n", "a", "b"}},
      // The dialect's \h is a hex digit and its (?m) lets "." match "\n".
      {R"({"type":"Split","pattern":{"Regex":"\\h+"},"behavior":"Isolated"})", "ab12 xyz\t G", {"ab12", " xyz\t G"}},
      {R"({"type":"Split","pattern":{"Regex":"(?m).+"},"behavior":"Isolated"})", "ab\ncd", {"ab\ncd"}},
  });
}

TEST(ByteLevelPreTokenizer, PrefixSpaceAndGpt2Pattern) {
  // The prefix space is on by default and is added unless the text already begins with a space. A
  // tab does not count, so "\thello" gains a space that becomes its own piece. Of two spaces in a
  // row, the first stands alone and the second goes with the word after it. Without the regex the
  // text gets its prefix but stays whole.
  expect_cases({
      {R"({"type":"ByteLevel"})", "hello world  foo", {" hello", " world", " ", " foo"}},
      {R"({"type":"ByteLevel","add_prefix_space":false})", " hello world  foo", {" hello", " world", " ", " foo"}},
      {R"({"type":"ByteLevel","add_prefix_space":true})", "\thello", {" ", "\t", "hello"}},
      {R"({"type":"ByteLevel","add_prefix_space":true})", " hello", {" hello"}},
      {R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":false})", "hello world", {" hello world"}},
  });
}

TEST(ByteLevelPreTokenizer, SpellsBytesOnlyWhenAnotherStepFollows) {
  // In the first case Digits must read what ByteLevel wrote, so the space of " 123" is already
  // spelled as C4 A0 when the digits are cut off. In the second, ByteLevel comes last and the
  // bytes stay raw; its prefix goes on every piece it receives, which is why each digit gains a
  // space.
  expect_cases({
      {R"({"type":"Sequence","pretokenizers":[{"type":"ByteLevel","add_prefix_space":false},{"type":"Digits","individual_digits":true}]})",
       "ab 123", {"ab", "\xC4\xA0", "1", "2", "3"}},
      {R"({"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":true},{"type":"ByteLevel","add_prefix_space":true}]})",
       "ab 123", {" ab", " ", " 1", " 2", " 3"}},
  });
  EXPECT_TRUE(load(R"({"type":"Sequence","pretokenizers":[{"type":"Digits"},{"type":"ByteLevel"}]})")
                  ->leaves_bytes_unmapped());
  // The position in the sequence decides: with Digits after it, ByteLevel has to spell its bytes
  // at once.
  EXPECT_FALSE(load(R"({"type":"Sequence","pretokenizers":[{"type":"ByteLevel"},{"type":"Digits"}]})")
                   ->leaves_bytes_unmapped());
  // Llama-3 style: a final ByteLevel that only spells bytes is skipped when
  // cutting, and the model still spells them.
  const char* llama3 =
      R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"String":" "},"behavior":"MergedWithNext"},)"
      R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]})";
  EXPECT_TRUE(load(llama3)->leaves_bytes_unmapped());
  // Each space is a match joined to what follows, so of the two spaces before "c" the first is
  // left alone, just as the split step by itself would cut it.
  expect_cases({{llama3, "a b  c", {"a", " b", " ", " c"}}});
}

TEST(CharClassPreTokenizers, WhitespaceDigitsBertAndDelimiters) {
  // Whitespace separates word characters from other symbols and treats the underscore as a word
  // character, so "e_f" stays whole. The Bert form cuts at ASCII symbols such as "^" and "`" as
  // well as at punctuation, but does not separate the two Chinese characters from the "a" after
  // them. Repeated delimiters leave no empty pieces: "axxbx" gives just "a" and "b".
  expect_cases({
      // U+180E and U+200B are not whitespace; U+0085 is.
      {R"({"type":"WhitespaceSplit"})", "a\xE1\xA0\x8E" "b\xE2\x80\x8B" "c\x1C" "d\xC2\x85" "e", {"a\xE1\xA0\x8E" "b\xE2\x80\x8B" "c\x1C" "d", "e"}},
      {R"({"type":"Whitespace"})", "a\xE1\xA0\x8E" "b\xE2\x80\x8B" "c\x1C" "d\xC2\x85" "e_f", {"a", "\xE1\xA0\x8E", "b", "\xE2\x80\x8B", "c", "\x1C", "d", "e_f"}},
      {R"({"type":"Digits","individual_digits":true})", "a123b45", {"a", "1", "2", "3", "b", "4", "5"}},
      {R"({"type":"Digits","individual_digits":false})", "a123b45", {"a", "123", "b", "45"}},
      {R"({"type":"BertPreTokenizer"})", "Hello, world! \xE4\xBD\xA0\xE5\xA5\xBD" "a^b`c~", {"Hello", ",", "world", "!", "\xE4\xBD\xA0\xE5\xA5\xBD" "a", "^", "b", "`", "c", "~"}},
      {R"({"type":"CharDelimiterSplit","delimiter":"x"})", "axxbx", {"a", "b"}},
  });
}

TEST(MetaspacePreTokenizer, PrependSchemesAndSplit) {
  // Spaces become the replacement, U+2581 by default, and a cut falls before each one, so two
  // spaces leave a lone marker. No second marker is added when the text already starts with a
  // space or a marker. With "x" as the replacement, a real "x" in the text cuts too: "worlx" ends
  // as "xworl" and "x". Turning add_prefix_space off acts like the scheme "never".
  expect_cases({
      {R"({"type":"Metaspace"})", "hello  world", {"\xE2\x96\x81hello", "\xE2\x96\x81", "\xE2\x96\x81world"}},
      {R"({"type":"Metaspace","prepend_scheme":"never"})", "hello  world", {"hello", "\xE2\x96\x81", "\xE2\x96\x81world"}},
      {R"({"type":"Metaspace","prepend_scheme":"first","split":false})", "hello  world", {"\xE2\x96\x81hello\xE2\x96\x81\xE2\x96\x81world"}},
      {R"({"type":"Metaspace"})", "\xE2\x96\x81hello", {"\xE2\x96\x81hello"}},
      {R"({"type":"Metaspace"})", " hello", {"\xE2\x96\x81hello"}},
      {R"({"type":"Metaspace","replacement":"x"})", "hello worlx", {"xhello", "xworl", "x"}},
      {R"({"type":"Metaspace","add_prefix_space":false})", "hello world", {"hello", "\xE2\x96\x81world"}},
  });
  auto first = load(R"({"type":"Metaspace","prepend_scheme":"first"})");
  PieceList list;
  // The scheme "first" marks only the start of a whole text, so a continuation begins with a bare
  // "hello"; "always" marks the continuation as well.
  first->split_continuation("hello world", list);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "hello");
  auto always = load(R"({"type":"Metaspace","prepend_scheme":"always"})");
  // Emptied so that list[0] below is the first piece of the second call.
  list.clear();
  always->split_continuation("hello", list);
  EXPECT_EQ(list[0], "\xE2\x96\x81hello");
}

TEST(ReadPreTokenizer, BadOptionsNameThePreTokenizer) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"type":"Split","pattern":{"Regex":"("},"behavior":"Isolated"})",
       "invalid pre_tokenizer Split: invalid regex: missing closing parenthesis: ("},
      {R"({"type":"Split","pattern":"x","behavior":"Isolated"})",
       "invalid pre_tokenizer Split: pattern must be {\"String\": ...} or {\"Regex\": ...}"},
      {R"({"type":"Split","pattern":{"String":"x"}})", "invalid pre_tokenizer Split: missing behavior"},
      {R"({"type":"Split","pattern":{"String":"x"},"behavior":"Sideways"})",
       "invalid pre_tokenizer Split: unknown behavior: Sideways"},
      {R"({"type":"ByteLevel","use_regex":"yes"})", "invalid pre_tokenizer ByteLevel: use_regex must be true or false"},
      {R"({"type":"Metaspace","replacement":"ab"})", "invalid pre_tokenizer Metaspace: replacement must be one character"},
      {R"({"type":"Metaspace","prepend_scheme":"sometimes"})", "invalid pre_tokenizer Metaspace: unknown prepend_scheme: sometimes"},
      {R"({"type":"Metaspace","add_prefix_space":false,"prepend_scheme":"first"})",
       "invalid pre_tokenizer Metaspace: add_prefix_space does not match prepend_scheme"},
      {R"({"type":"CharDelimiterSplit"})", "invalid pre_tokenizer CharDelimiterSplit: missing delimiter"},
      {R"({"type":"Sequence"})", "invalid pre_tokenizer Sequence: pretokenizers must be a list"},
      {R"({"type":"Sequence","pretokenizers":[{"type":"Digits"},{"type":"FixedLength"}]})",
       "unsupported pre_tokenizer type: FixedLength"},
  };
  // Option errors carry the name of the pre-tokenizer they belong to. An unknown type inside a
  // Sequence is reported just as it would be at the top, without the Sequence's name in front. The
  // two Metaspace prefix options may both be given only when they agree.
  for (const auto& c : cases) EXPECT_EQ(load_error(c.json), c.message) << c.json;
}

TEST(ReadPreTokenizer, NullOptionsKeepDefaults) {
  // ByteLevel still adds its space and still uses the regex, and Digits still keeps "12" together,
  // as if the options had been left out.
  expect_cases({
      {R"({"type":"ByteLevel","add_prefix_space":null,"use_regex":null,"trim_offsets":null})", "a b", {" a", " b"}},
      {R"({"type":"Digits","individual_digits":null})", "12", {"12"}},
  });
}

// One loaded pre-tokenizer serves many threads at once (each with its own
// list), as the encoder's workers use it; every thread gets the pieces a
// lone thread gets.
TEST(ReadPreTokenizer, SharedAcrossThreads) {
  // Chains a regex split, a prefix that depends on position, byte spelling and a digit split, so
  // that any working state kept inside the shared object would be disturbed by another thread.
  const char* json =
      R"({"type":"Sequence","pretokenizers":[)"
      R"({"type":"Split","pattern":{"Regex":"\\s+(?!\\S)|[A-Z][a-z]+"},"behavior":"MergedWithNext"},)"
      R"({"type":"Metaspace","prepend_scheme":"first"},)"
      R"({"type":"ByteLevel","add_prefix_space":false},{"type":"Digits"}]})";
  const auto p = load(json);
  ASSERT_NE(p, nullptr);
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) {
    // The run of spaces before the final "x" grows with i and the number changes, so neighbouring
    // texts differ in length and in pieces; a buffer mixed up between threads would show.
    texts.push_back("Hello  World" + std::to_string(i * 7919) + "  caf\xC3\xA9 Tab\tEnd   " +
                    std::string(static_cast<size_t>(i), ' ') + "x");
  }
  std::vector<Pieces> expected;
  // Computed on this thread before the others start, as the answer they must reproduce.
  for (const auto& t : texts) expected.push_back(pieces(*p, t));
  // One counter per thread, so the workers never write to the same element and need no lock.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop goes on changing it; the rest is captured by
    // reference and only read, apart from the thread's own counter.
    threads.emplace_back([&, w] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          if (pieces(*p, texts[i]) != expected[i]) ++mismatches[w];
        }
      }
    });
  }
  // The joins come before the counters are read and before the texts and the pre-tokenizer go out
  // of scope.
  for (auto& t : threads) t.join();
  for (int w = 0; w < 4; ++w) EXPECT_EQ(mismatches[w], 0) << "thread " << w;
}

}  // namespace
}  // namespace quillmere::tokenize
