#include <gtest/gtest.h>

#include <string>

#include "encoder_files.h"
#include "test_util.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {
namespace {

using quillmere::testing_support::ScratchDir;
using quillmere::testing_support::write_bytes;

class EncoderLoadTest : public ::testing::Test {
 protected:
  TokenizerEncoder load_ok(const std::string& json) { return files_.load(json); }
  quillmere::testing_support::EncoderFiles files_;
  ScratchDir dir_;
};

TEST_F(EncoderLoadTest, FailuresKeepThePreviousModel) {
  const std::string good = dir_.file("good.json");
  write_bytes(good, R"({"model": {"type": "WordPiece", "vocab": {"a": 0, "b": 1}}})");
  const std::string empty_vocab = dir_.file("empty.json");
  write_bytes(empty_vocab, R"({"model": {"vocab": {}}})");
  const std::string empty_file = dir_.file("zero.json");
  write_bytes(empty_file, "");

  TokenizerEncoder enc;
  std::string err;
  ASSERT_TRUE(enc.load(good, err));
  EXPECT_TRUE(err.empty());

  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir_.file("missing.json"), "failed to read tokenizer file: " + dir_.file("missing.json")},
      {empty_file, "failed to read tokenizer file: " + empty_file},
      {dir_.path(), "failed to read tokenizer file: " + dir_.path()},
      {empty_vocab, "failed to parse tokenizer.json: " + empty_vocab},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(enc.load(c.path, err));
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(enc.vocab_size(), 2u);
    EXPECT_STREQ(enc.model_name(), "WordPiece");
    EXPECT_EQ(enc.id_to_token(1), "b");
  }
}

TEST_F(EncoderLoadTest, LookupsAndDecodeTables) {
  TokenizerEncoder enc = load_ok(R"({"model": {"type": "WordPiece", "unk_token": "<unk>",
      "continuing_subword_prefix": "", "vocab": {"a": 0, "b": 5}}})");
  EXPECT_EQ(enc.vocab_size(), 2u);
  EXPECT_EQ(enc.id_to_token(0), "a");
  EXPECT_EQ(enc.id_to_token(1), "");
  EXPECT_EQ(enc.id_to_token(5), "b");  // ids need not be dense
  EXPECT_EQ(enc.id_to_token(4000000000u), "");
  EXPECT_EQ(enc.continuing_subword_prefix, "");  // as given, as the format reads it
  EXPECT_FALSE(enc.has_unk_id);
  uint32_t id = 0;
  EXPECT_TRUE(enc.token_to_id("b", id));
  EXPECT_EQ(id, 5u);
  EXPECT_FALSE(enc.token_to_id("c", id));
  EXPECT_EQ(enc.tokens_by_id.size(), enc.vocab.size());
  EXPECT_EQ(enc.byte_decoder.size(), 256u);
  EXPECT_EQ(enc.byte_decoder.at(0x120), 0x20);
}

TEST_F(EncoderLoadTest, SpecialIdsAreTheSixFixedNamesOnly) {
  TokenizerEncoder enc = load_ok(R"({"model": {"type": "BPE", "unk_token": "<unk>",
      "vocab": {"<unk>": 0, "</s>": 1, "x": 2}},
      "added_tokens": [{"id": 3, "content": "<|endoftext|>"}, {"id": 4, "content": "<mask>"}]})");
  EXPECT_TRUE(enc.has_unk_id);
  EXPECT_EQ(enc.unk_id, 0u);
  EXPECT_TRUE(enc.special_ids.contains(0));
  EXPECT_TRUE(enc.special_ids.contains(1));
  EXPECT_FALSE(enc.special_ids.contains(3));
  EXPECT_FALSE(enc.special_ids.contains(4));
  EXPECT_EQ(enc.vocab_size(), 5u);
}

TEST_F(EncoderLoadTest, BpeTablesFollowMergeOrder) {
  TokenizerEncoder enc = load_ok(R"({"model": {"type": "BPE",
      "vocab": {"a": 0, "b": 1, "ab": 2, "abb": 3},
      "merges": ["a b", "ab b", "a b"]}})");
  // Byte-level: the 256 alphabet symbols come first, in byte order.
  ASSERT_GE(enc.symbols.size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(enc.symbol_ids.at(enc.byte_to_unicode[b]), uint32_t(b));
  for (size_t i = 0; i < enc.symbols.size(); ++i) EXPECT_EQ(enc.symbol_ids.at(enc.symbols[i]), i);
  const uint32_t a = enc.symbol_ids.at("a"), b = enc.symbol_ids.at("b"), ab = enc.symbol_ids.at("ab");
  ASSERT_EQ(enc.merge_rules.size(), 2u);
  EXPECT_EQ(enc.merge_rules.at(TokenizerEncoder::pair_key(a, b)).rank, 0u);  // repeat keeps rank 0
  EXPECT_EQ(enc.merge_rules.at(TokenizerEncoder::pair_key(a, b)).id, ab);
  EXPECT_EQ(enc.merge_rules.at(TokenizerEncoder::pair_key(ab, b)).rank, 1u);
  EXPECT_EQ(enc.symbols[enc.merge_rules.at(TokenizerEncoder::pair_key(ab, b)).id], "abb");
  EXPECT_EQ(TokenizerEncoder::pair_key(1, 2), (uint64_t(1) << 32) | 2);
}

TEST_F(EncoderLoadTest, UnigramTables) {
  TokenizerEncoder obj = load_ok(R"({"model": {"type": "Unigram", "vocab": {"b": 1, "a": 0, "ab": 2}}})");
  ASSERT_EQ(obj.unigram_pieces.size(), 3u);
  for (const auto& p : obj.unigram_pieces) EXPECT_DOUBLE_EQ(p.score, -1.0);
  EXPECT_EQ(obj.unigram_pieces[0].piece, "a");  // ordered by id
  const auto& a_list = obj.unigram_index.at("a");
  ASSERT_EQ(a_list.size(), 2u);
  EXPECT_EQ(obj.unigram_pieces[a_list[0]].piece, "ab");  // longest first

  TokenizerEncoder list = load_ok(R"({"model": {"type": "Unigram",
      "vocab": [["<unk>", 0.0], ["\u00e9t\u00e9", -2.5], ["x", -1.0]]}})");
  ASSERT_EQ(list.unigram_pieces.size(), 3u);
  EXPECT_EQ(list.unigram_pieces[1].codepoints, (std::vector<std::string>{"\xC3\xA9", "t", "\xC3\xA9"}));
  EXPECT_DOUBLE_EQ(list.unigram_pieces[1].score, -2.5);
  EXPECT_EQ(list.unigram_pieces[1].id, 1u);
  EXPECT_STREQ(list.model_name(), "Unigram");
  EXPECT_FALSE(list.has_unk_id);  // no "unk_id": no unknown piece
}

TEST_F(EncoderLoadTest, UnigramUnknownPieceFromUnkId) {
  struct Case {
    std::string unk_id;
    bool has_unk;
    uint32_t id;
  };
  const std::vector<Case> cases = {{"1", true, 1}, {"0", true, 0}, {"null", false, 0}, {"3", false, 0}};
  for (const auto& c : cases) {
    TokenizerEncoder enc = load_ok(R"({"model": {"type": "Unigram", "unk_id": )" + c.unk_id +
                                   R"(, "vocab": [["a", -1.0], ["<unk>", 0.0], ["b", -2.0]]}})");
    EXPECT_EQ(enc.has_unk_id, c.has_unk) << c.unk_id;
    if (c.has_unk) EXPECT_EQ(enc.unk_id, c.id) << c.unk_id;
  }
}

TEST(UnigramMatch, MatchesAtPositionWithinBounds) {
  using V = std::vector<std::string>;
  const V text = {"a", "b", "c"};
  EXPECT_TRUE(TokenizerEncoder::unigram_match(V{"b", "c"}, text, 1));
  EXPECT_FALSE(TokenizerEncoder::unigram_match(V{"b", "c"}, text, 0));
  EXPECT_FALSE(TokenizerEncoder::unigram_match(V{"c", "d"}, text, 2));  // runs past the end
  EXPECT_TRUE(TokenizerEncoder::unigram_match(V{}, text, 3));
}

}  // namespace
}  // namespace quillmere::tokenize
