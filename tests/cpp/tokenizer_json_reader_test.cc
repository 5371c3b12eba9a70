#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tokenizer/tokenizer_json_reader.h"

namespace quillmere::tokenize::detail {
namespace {

bool parse(const std::string& text, TokenizerData& data) {
  data = TokenizerData();
  return parse_tokenizer_json_content(text, data);
}

std::string with_model(const std::string& model_members) {
  return R"({"version": "1.0", "model": {)" + model_members + "}}";
}

TEST(TokenizerJsonReader, ReadsBpeDocumentWithStringAndArrayMerges) {
  TokenizerData data;
  ASSERT_TRUE(parse(R"({
    "version": "1.0", "truncation": null, "padding": {"x": [1, 2.5e3, -0.1, true, false, null]},
    "added_tokens": [{"id": 3, "content": "<|endoftext|>", "special": true, "lstrip": false}, 7],
    "normalizer": null,
    "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false},
    "model": {"type": "BPE", "dropout": null, "unk_token": "<unk>",
              "vocab": {"a": 0, "b": 1, "ab": 2,},
              "merges": ["a b", ["b", "c"], ["x", "", 5], 42, "c",]}
  } trailing text ignored)", data));
  EXPECT_EQ(data.model_type, ModelType::BPE);
  EXPECT_EQ(data.pre_tokenizer, PreTokenizerKind::ByteLevel);
  EXPECT_EQ(data.unk_token, "<unk>");
  EXPECT_EQ(data.continuing_subword_prefix, "##");
  EXPECT_EQ(data.vocab.size(), 4u);
  EXPECT_EQ(data.vocab.at("<|endoftext|>"), 3u);
  using Merge = std::pair<std::string, std::string>;
  EXPECT_EQ(data.merges, (std::vector<Merge>{{"a", "b"}, {"b", "c"}}));
}

TEST(TokenizerJsonReader, MergeStringsSplitAtFirstSpace) {
  TokenizerData data;
  ASSERT_TRUE(parse(with_model(R"("vocab": {"a": 0}, "merges": ["a b", "c", "a b c", " x", "y "])"), data));
  using Merge = std::pair<std::string, std::string>;
  EXPECT_EQ(data.merges, (std::vector<Merge>{{"a", "b"}, {"a", "b c"}, {"", "x"}}));
}

TEST(TokenizerJsonReader, UnigramListVocab) {
  TokenizerData data;
  ASSERT_TRUE(parse(with_model(
      R"("type": "Unigram", "unk_id": 0, "vocab": [["", -1.0], ["a", -2.0], ["b", -3.5e-1, "x"], "skip", ["a", -4]])"),
      data));
  EXPECT_EQ(data.model_type, ModelType::Unigram);
  EXPECT_TRUE(data.unk_token.empty());
  EXPECT_EQ(data.unk_id, 0);  // the encoder turns it into the unknown piece
  ASSERT_EQ(data.unigram_entries.size(), 3u);
  EXPECT_EQ(data.unigram_entries[0].piece, "a");
  EXPECT_DOUBLE_EQ(data.unigram_entries[0].score, -2.0);
  EXPECT_DOUBLE_EQ(data.unigram_entries[1].score, -0.35);
  EXPECT_EQ(data.vocab.at("b"), 1u);
  EXPECT_EQ(data.vocab.at("a"), 2u);  // a repeated piece takes the later number
}

TEST(TokenizerJsonReader, WordPieceAndPreTokenizerKinds) {
  struct Case {
    std::string pre_tokenizer;
    PreTokenizerKind expected;
  };
  const std::vector<Case> cases = {
      {R"("pre_tokenizer": {"type": "Whitespace"},)", PreTokenizerKind::Whitespace},
      {R"("pre_tokenizer": {"type": "WhitespaceSplit"},)", PreTokenizerKind::Whitespace},
      {R"("pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Whitespace"}]},)",
       PreTokenizerKind::ByteLevel},
      {R"("pre_tokenizer": null,)", PreTokenizerKind::ByteLevel},
      {R"("pre_tokenizer": [1, 2],)", PreTokenizerKind::ByteLevel},
      {"", PreTokenizerKind::ByteLevel},
  };
  for (const auto& c : cases) {
    TokenizerData data;
    ASSERT_TRUE(parse("{" + c.pre_tokenizer +
                          R"("model": {"type": "WordPiece", "continuing_subword_prefix": "", "vocab": {"un": 0}}})",
                      data))
        << c.pre_tokenizer;
    EXPECT_EQ(data.pre_tokenizer, c.expected) << c.pre_tokenizer;
    EXPECT_EQ(data.model_type, ModelType::WordPiece);
    EXPECT_EQ(data.continuing_subword_prefix, "");
  }
}

TEST(TokenizerJsonReader, StringEscapes) {
  TokenizerData data;
  ASSERT_TRUE(parse(with_model(
      R"("vocab": {"\u0120x": 0, "\"\\\/\b\f\n\r\t": 1, "\ud83d\ude00": 2, "\ud800z": 3, "\q": 4, "\u00E9": 5})"),
      data));
  EXPECT_TRUE(data.vocab.contains("\xC4\xA0x"));
  EXPECT_TRUE(data.vocab.contains("\"\\/\b\f\n\r\t"));
  EXPECT_TRUE(data.vocab.contains("\xF0\x9F\x98\x80"));   // surrogate pair combined
  EXPECT_TRUE(data.vocab.contains("\xED\xA0\x80z"));      // unpaired surrogate kept as is
  EXPECT_TRUE(data.vocab.contains("q"));                  // unknown escape drops the backslash
  EXPECT_TRUE(data.vocab.contains("\xC3\xA9"));
}

TEST(TokenizerJsonReader, AddedTokensOverrideVocabulary) {
  TokenizerData data;
  ASSERT_TRUE(parse(R"({"model": {"vocab": {"a": 0, "<s>": 1}},
                        "added_tokens": [{"content": "<s>", "id": 9}]})", data));
  EXPECT_EQ(data.vocab.at("<s>"), 9u);
  // An empty vocabulary is only acceptable when an added token fills it.
  EXPECT_FALSE(parse(with_model(R"("vocab": {})"), data));
  EXPECT_TRUE(parse(R"({"model": {"vocab": {}}, "added_tokens": [{"id": 0, "content": "x"}]})", data));
}

TEST(TokenizerJsonReader, RejectsMalformedDocuments) {
  const std::vector<std::string> bad = {
      "",
      "[]",
      R"({"model": {"vocab": {"a": 0}})",                       // unterminated
      R"({"model": {"vocab": {"a": 0}}, )",                     // cut after a comma
      R"({"model": {"vocab": {"a": 0, "b)",                     // cut inside a string
      R"({"model": {"vocab": {"a": 1.0}}})",
      R"({"model": {"vocab": {"a": -1}}})",
      R"({"model": {"vocab": {"a": 4294967296}}})",
      R"({"model": {"vocab": {"a": 99999999999999999999999}}})",
      R"({"model": {"vocab": {"a": "0"}}})",
      R"({"model": {"vocab": 5}})",
      R"({"model": {"vocab": {"a": 0}, "unk_token": null}})",
      R"({"model": {"vocab": {"a": 0}, "continuing_subword_prefix": null}})",
      R"({"model": {"vocab": {"a": 0}, "type": 3}})",
      R"({"model": {"vocab": {"a": 0}, "merges": [[1, "b"]]}})",
      R"({"model": {"vocab": [["a"]]}})",
      R"({"model": {"vocab": [["a", "x"]]}})",
      R"({"model": {"vocab": [[5, -1.0]]}})",
      R"({"model": [], "x": 1})",
      R"({"model": {"vocab": {"a": 0}}, "added_tokens": {}})",
      R"({"model": {"vocab": {"a": 0}}, "added_tokens": [{"id": "1", "content": "x"}]})",
      R"({"model": {"vocab": {"a": 0}}, "added_tokens": [{"id": 1, "content": 2}]})",
      R"({"model": {"vocab": {"a": 0}}, "pre_tokenizer": {"type": 1}})",
      R"({"model": {"vocab": {"a": 0}}, "x": tru})",
      R"({"model": {"vocab": {"a": 0}}, "x": [1 2]})",
      R"({"model": {"vocab": {"a": 0}}, "x": {"k" 1}})",
      R"({"model": {"vocab": {"a": 0}}, "x": "\u12"})",
      R"({"model": {"vocab": {"a": 0}}, "x": -})",
      R"({"model": {"vocab": {"\u00zz": 0}}})",
  };
  for (const auto& text : bad) {
    TokenizerData data;
    EXPECT_FALSE(parse(text, data)) << text;
  }
}

TEST(TokenizerJsonReader, DeepNestingInSkippedValuesNeitherCrashesNorFails) {
  const size_t depth = 200000;
  std::string nested(depth, '[');
  nested += std::string(depth, ']');
  TokenizerData data;
  EXPECT_TRUE(parse(R"({"normalizer": )" + nested + R"(, "model": {"vocab": {"a": 0}}})", data));
  std::string objects;
  for (size_t i = 0; i < depth; ++i) objects += R"({"k":)";
  objects += "1" + std::string(depth, '}');
  EXPECT_TRUE(parse(R"({"decoder": )" + objects + R"(, "model": {"vocab": {"a": 0}}})", data));
  // Unbalanced: opens without closes must fail, not recurse forever.
  EXPECT_FALSE(parse(R"({"normalizer": )" + std::string(depth, '['), data));
}

TEST(TokenizerJsonReader, EveryTruncationOfAValidDocumentIsRejected) {
  const std::string doc = R"({"added_tokens": [{"id": 2, "content": "<s>"}],
    "pre_tokenizer": {"type": "Whitespace"},
    "model": {"type": "BPE", "vocab": {"a": 0, "b\u00e9": 1}, "merges": ["a b"]}})";
  TokenizerData data;
  ASSERT_TRUE(parse(doc, data));
  for (size_t n = 0; n + 1 < doc.size(); ++n) {
    EXPECT_FALSE(parse(doc.substr(0, n), data)) << n;
  }
}

}  // namespace
}  // namespace quillmere::tokenize::detail
