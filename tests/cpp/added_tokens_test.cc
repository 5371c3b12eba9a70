#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "tokenizer/added_tokens.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {
namespace {

// The cut as a list: text stretches as they are, tokens as "<id>".
std::vector<std::string> cut(const AddedTokenMatcher& m, std::string_view text) {
  std::vector<std::string> out;
  m.split(
      text, [&](std::string_view part) { out.emplace_back(part); },
      [&](uint32_t id) { out.push_back("<" + std::to_string(id) + ">"); });
  return out;
}

AddedTokenSpec spec(uint32_t id, bool single_word = false, bool lstrip = false, bool rstrip = false) {
  AddedTokenSpec s;
  s.id = id;
  s.single_word = single_word;
  s.lstrip = lstrip;
  s.rstrip = rstrip;
  return s;
}

using Cut = std::vector<std::string>;

TEST(AddedTokenMatcher, LeftmostStartWinsThenTheLongest) {
  AddedTokenMatcher m;
  m.add("ab", spec(1));
  m.add("abc", spec(2));
  m.add("bcdef", spec(3));
  m.add("cde", spec(4));
  EXPECT_EQ(cut(m, "xabcdefg"), (Cut{"x", "<2>", "defg"}));  // not b + cdef, not cde
  EXPECT_EQ(cut(m, "xbcdefab"), (Cut{"x", "<3>", "<1>"}));
  EXPECT_EQ(cut(m, "ab"), (Cut{"<1>"}));
  EXPECT_EQ(cut(m, "a b"), (Cut{"a b"}));
  EXPECT_EQ(cut(m, ""), (Cut{}));
}

TEST(AddedTokenMatcher, SingleWordNeedsNonWordNeighbours) {
  AddedTokenMatcher m;
  m.add("ab", spec(7, /*single_word=*/true));
  struct Case {
    std::string text;
    Cut expected;
  };
  const std::vector<Case> cases = {
      {"ab", {"<7>"}},
      {"ab.", {"<7>", "."}},
      {"(ab)", {"(", "<7>", ")"}},
      {"xab", {"xab"}},
      {"abx", {"abx"}},
      {"ab_", {"ab_"}},                            // connector punctuation is a word character
      {"1ab", {"1ab"}},                            // so are digits
      {"\xC3\xA9" "ab", {"\xC3\xA9" "ab"}},         // and letters beyond ASCII
      {"\xCC\x81" "ab", {"\xCC\x81" "ab"}},         // and combining marks
      {"\xC2\xB2" "ab", {"\xC2\xB2", "<7>"}},       // a superscript digit is not
      {"xab ab", {"xab ", "<7>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(m, c.text), c.expected) << c.text;
}

TEST(AddedTokenMatcher, StripTakesWhitespaceUpToThePreviousToken) {
  AddedTokenMatcher m;
  m.add("<l>", spec(1, false, /*lstrip=*/true));
  m.add("<r>", spec(2, false, false, /*rstrip=*/true));
  EXPECT_EQ(cut(m, "a \t <l> b"), (Cut{"a", "<1>", " b"}));
  EXPECT_EQ(cut(m, "a <r> \n b"), (Cut{"a ", "<2>", "b"}));
  EXPECT_EQ(cut(m, "<r>  <l>"), (Cut{"<2>", "<1>"}));      // the spaces went to the first
  EXPECT_EQ(cut(m, "a\xE3\x80\x80<l>"), (Cut{"a", "<1>"}));  // U+3000 is White_Space
  EXPECT_EQ(cut(m, "a\xE1\xA0\x8E<l>"), (Cut{"a\xE1\xA0\x8E", "<1>"}));  // U+180E is not
}

// Tokens that share their first byte are searched for by that byte alone;
// false starts, a start at the very end, and a second first byte added
// later must all still be cut as before.
TEST(AddedTokenMatcher, SharedFirstByteAndFalseStarts) {
  AddedTokenMatcher m;
  m.add("<|end|>", spec(1));
  m.add("<s>", spec(2));
  EXPECT_EQ(cut(m, "a<b<|end|<s>c<|end|>"), (Cut{"a<b<|end|", "<2>", "c", "<1>"}));
  EXPECT_EQ(cut(m, "<s><s><"), (Cut{"<2>", "<2>", "<"}));
  EXPECT_EQ(cut(m, "no markers"), (Cut{"no markers"}));
  m.add("[SEP]", spec(3));
  EXPECT_EQ(cut(m, "x[SEP]<s>"), (Cut{"x", "<3>", "<2>"}));
  m.clear();
  m.add("[CLS]", spec(4));
  EXPECT_EQ(cut(m, "<s>[CLS]"), (Cut{"<s>", "<4>"}));
}

TEST(AddedTokenMatcher, ThousandsOfTokensInOneTrie) {
  AddedTokenMatcher m;
  for (uint32_t i = 0; i < 5000; ++i) m.add("tok" + std::to_string(i) + "|", spec(i));
  EXPECT_EQ(cut(m, "a tok4999| tok17|tok1|"), (Cut{"a ", "<4999>", " ", "<17>", "<1>"}));
}

class AddedTokenEncodeTest : public ::testing::Test {
 protected:
  TokenizerEncoder load(const std::string& json) {
    const std::string path = dir_.file("tok.json");
    testing_support::write_bytes(path, json);
    TokenizerEncoder enc;
    std::string err;
    EXPECT_TRUE(enc.load(path, err)) << err;
    return enc;
  }
  testing_support::ScratchDir dir_;
};

// A file without added tokens keeps its markers as text; with them the
// marker is its id and the text around it is cut as before.
TEST_F(AddedTokenEncodeTest, AddedTokensAreCutBeforeTheModel) {
  const std::string model =
      R"("pre_tokenizer": {"type": "WhitespaceSplit"},
         "model": {"type": "WordPiece", "unk_token": "[UNK]",
                   "vocab": {"[UNK]": 0, "a": 1, "b": 2, "<x>": 3, "##b": 4}}})";
  TokenizerEncoder plain = load("{" + model);
  TokenizerEncoder added = load(R"({"added_tokens": [{"id": 3, "content": "<x>", "special": true}],)" + model);
  PieceCache cache;
  std::vector<uint32_t> ids;
  plain.encode_text_append("a<x>b", cache, ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0}));  // one word the model cannot spell
  ids.clear();
  PieceCache cache2;
  added.encode_text_append("a<x>b", cache2, ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3, 2}));
  ids.clear();
  added.encode_text_append("<x>", cache2, ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{3}));
}

}  // namespace
}  // namespace quillmere::tokenize
