#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/pretokenize.h"
#include "tokenizer/json_scanner.h"
#include "tokenizer/pre_tokenizer.h"

namespace quillmere::tokenize {
namespace {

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
  EXPECT_EQ(out, nullptr);
  return err;
}

std::vector<std::string> pieces(const PreTokenizer& p, std::string_view text) {
  PieceList list;
  p.split(text, list);
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i]);
  return out;
}

using Pieces = std::vector<std::string>;

TEST(ReadPreTokenizer, NullLeavesNothing) {
  detail::JsonScanner s("null");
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
  for (const auto& c : cases) EXPECT_EQ(load_error(c.json), c.message) << c.json;
}

TEST(ReadPreTokenizer, RefusesHostileNesting) {
  std::string json;
  for (int i = 0; i < 100000; ++i) json += R"({"type":"Sequence","pretokenizers":[)";
  EXPECT_EQ(load_error(json), "invalid pre_tokenizer: malformed JSON");
}

TEST(ReadPreTokenizer, TypeMayComeAfterOptions) {
  auto p = load(R"({"trim_offsets": true, "add_prefix_space": false, "type": "ByteLevel"})");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->leaves_bytes_unmapped());
}

TEST(WhitespaceSplitPreTokenizer, MatchesTheWhitespaceWordRule) {
  auto p = load(R"({"type": "WhitespaceSplit"})");
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->leaves_bytes_unmapped());
  for (const char* text : {"", "  ", "a", " hello  world\t\n!", "x\xE3\x80\x80y\xC2\xA0z "}) {
    EXPECT_EQ(pieces(*p, text), split_whitespace_words(text)) << text;
  }
}

TEST(ByteLevelPreTokenizer, WithoutRegexKeepsWhitespaceBeforeWords) {
  auto p = load(R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": false})");
  ASSERT_NE(p, nullptr);
  for (const char* text : {"", "  ", "a", " hello  world\t\n!  ", "x\xE3\x80\x80y"}) {
    EXPECT_EQ(pieces(*p, text), pretokenize(text)) << text;
  }
}

}  // namespace
}  // namespace quillmere::tokenize
