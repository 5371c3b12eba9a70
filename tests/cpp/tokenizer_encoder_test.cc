/*
 * Checks what TokenizerEncoder::load builds from tokenizer.json text: lookups between ids and
 * tokens, the set of special ids, the unknown piece, and the tables of the BPE and Unigram models.
 * Most tests pass a small document through the fixture and cast the loaded model to its concrete
 * class to reach its tables. The failure test calls load on files directly, because it needs the
 * error text and the state left behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "encoder_files.h"
#include "test_util.h"
#include "tokenizer/models/bpe_model.h"
#include "tokenizer/models/unigram_model.h"
#include "tokenizer/models/wordpiece_model.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {
namespace {

using quillmere::testing_support::ScratchDir;
using quillmere::testing_support::write_bytes;

// load_ok has no way to hand back an error, so it is for documents that must load. A test of
// failing loads writes its own files to dir_ and calls load on them.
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

  // One encoder and one error string serve all the cases. After each failed load the two WordPiece
  // entries must still answer, so a load may replace the model only once the new one is complete.
  TokenizerEncoder enc;
  std::string err;
  ASSERT_TRUE(enc.load(good, err));
  EXPECT_TRUE(err.empty());

  struct Case {
    std::string path;
    std::string message;
  };
  // A file with no bytes and a directory count as read failures, like a missing file. A readable
  // document without a vocabulary is a parse failure and says why.
  const Case cases[] = {
      {dir_.file("missing.json"), "failed to read tokenizer file: " + dir_.file("missing.json")},
      {empty_file, "failed to read tokenizer file: " + empty_file},
      {dir_.path(), "failed to read tokenizer file: " + dir_.path()},
      {empty_vocab, "failed to parse tokenizer.json: " + empty_vocab +
                        ": the file has no vocabulary (no model vocab, no added tokens)"},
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
  TokenizerEncoder enc = load_ok(R"({"model": {"type": "WordPiece",
      "continuing_subword_prefix": "", "vocab": {"a": 0, "b": 5}}})");
  // Counts entries, not the highest id plus one: ids 0 and 5 make 2.
  EXPECT_EQ(enc.vocab_size(), 2u);
  EXPECT_EQ(enc.id_to_token(0), "a");
  // A hole between used ids gives an empty string and no error, and so does an id far beyond the
  // table below.
  EXPECT_EQ(enc.id_to_token(1), "");
  EXPECT_EQ(enc.id_to_token(5), "b");  // ids need not be dense
  EXPECT_EQ(enc.id_to_token(4000000000u), "");
  // The cast to a reference throws std::bad_cast if the loader picked another model class, which
  // fails the test.
  const auto& wp = dynamic_cast<const WordPieceModel&>(*enc.model());
  EXPECT_EQ(wp.continuing_subword_prefix(), "");  // as given, as the format reads it
  EXPECT_FALSE(wp.unknown().present);
  uint32_t id = 0;
  EXPECT_TRUE(enc.token_to_id("b", id));
  EXPECT_EQ(id, 5u);
  EXPECT_FALSE(enc.token_to_id("c", id));
  // In the byte-level alphabet U+0120 stands for a space and U+010A for a newline. The literal is
  // split because "a" straight after \xA0 would be read as another hex digit.
  EXPECT_EQ(enc.byte_level_decode("\xC4\xA0" "a" "\xC4\x8A"), " a\n");
}

TEST_F(EncoderLoadTest, SpecialIdsAreTheMarkedAddedTokensOrTheSixFixedNames) {
  // An added_tokens list that marks none special: nothing is skipped, as
  // the format's home library decodes it.
  TokenizerEncoder enc = load_ok(R"({"model": {"type": "BPE", "unk_token": "<unk>",
      "vocab": {"<unk>": 0, "</s>": 1, "x": 2}},
      "added_tokens": [{"id": 3, "content": "<|endoftext|>"}, {"id": 4, "content": "<mask>"}]})");
  EXPECT_TRUE(enc.model()->unknown().present);
  EXPECT_EQ(enc.model()->unknown().id, 0u);
  EXPECT_TRUE(enc.special_ids().empty());
  // Three vocabulary entries and two added tokens; being unmarked doesn't keep a token out of the
  // vocabulary.
  EXPECT_EQ(enc.vocab_size(), 5u);
  // No list at all: the six fixed names.
  TokenizerEncoder bare = load_ok(R"({"model": {"type": "BPE", "unk_token": "<unk>",
      "vocab": {"<unk>": 0, "</s>": 1, "x": 2, "<pad>": 3}}})");
  EXPECT_TRUE(bare.special_ids().contains(0));
  EXPECT_TRUE(bare.special_ids().contains(1));
  EXPECT_TRUE(bare.special_ids().contains(3));
  EXPECT_FALSE(bare.special_ids().contains(2));
  // A list marking some: exactly those.
  TokenizerEncoder marked = load_ok(R"({"model": {"type": "BPE", "unk_token": "<unk>",
      "vocab": {"<unk>": 0, "</s>": 1, "x": 2}},
      "added_tokens": [{"id": 3, "content": "<|endoftext|>", "special": true}]})");
  // Once the list marks a token, the fixed names no longer count: <unk> and </s> are in this
  // vocabulary but not in the set.
  EXPECT_EQ(marked.special_ids().size(), 1u);
  EXPECT_TRUE(marked.special_ids().contains(3));
}

TEST_F(EncoderLoadTest, BpeTablesFollowMergeOrder) {
  TokenizerEncoder enc = load_ok(R"({"model": {"type": "BPE",
      "vocab": {"a": 0, "b": 1, "ab": 2, "abb": 3},
      "merges": ["a b", "ab b", "a b"]}})");
  const auto& bpe = dynamic_cast<const BpeModel&>(*enc.model());
  const auto& symbols = bpe.symbols();
  const auto& symbol_ids = bpe.symbol_ids();
  // Byte-level: the 256 alphabet symbols come first, in byte order.
  const auto alphabet = build_byte_to_unicode_str(build_byte_to_unicode_cp());
  ASSERT_GE(symbols.size(), 256u);
  // Symbol numbers are internal and differ from vocabulary ids: "a" has id 0 in the file but
  // symbol number 97, its byte value.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(symbol_ids.at(alphabet[b]), uint32_t(b));
  for (size_t i = 0; i < symbols.size(); ++i) EXPECT_EQ(symbol_ids.at(symbols[i]), i);
  const uint32_t a = symbol_ids.at("a"), b = symbol_ids.at("b"), ab = symbol_ids.at("ab");
  // Three merge lines give two rules, because the repeated "a b" adds none.
  ASSERT_EQ(bpe.rule_count(), 2u);
  EXPECT_EQ(bpe.rule_of(a, b).rank, 0u);  // repeat keeps rank 0
  EXPECT_EQ(bpe.rule_of(a, b).merged, ab);
  EXPECT_EQ(bpe.rule_of(ab, b).rank, 1u);
  EXPECT_EQ(symbols[bpe.rule_of(ab, b).merged], "abb");
  // Pairs are ordered, so (a, b) having a rule says nothing about (b, a). A missing rule shows as
  // kNoRule in the rank.
  EXPECT_EQ(bpe.rule_of(b, a).rank, PairRules::kNoRule);
}

TEST_F(EncoderLoadTest, UnigramTables) {
  TokenizerEncoder obj = load_ok(R"({"model": {"type": "Unigram", "vocab": {"b": 1, "a": 0, "ab": 2}}})");
  const auto& obj_pieces = dynamic_cast<const UnigramModel&>(*obj.model()).pieces();
  ASSERT_EQ(obj_pieces.size(), 3u);
  // The object form carries no scores, so its pieces share -1.0.
  for (const auto& p : obj_pieces) EXPECT_DOUBLE_EQ(p.score, -1.0);
  EXPECT_EQ(obj_pieces[0].text, "a");  // ordered by id

  TokenizerEncoder list = load_ok(R"({"model": {"type": "Unigram",
      "vocab": [["<unk>", 0.0], ["\u00e9t\u00e9", -2.5], ["x", -1.0]]}})");
  const auto& uni = dynamic_cast<const UnigramModel&>(*list.model());
  ASSERT_EQ(uni.pieces().size(), 3u);
  EXPECT_EQ(uni.pieces()[1].text, "\xC3\xA9t\xC3\xA9");
  EXPECT_DOUBLE_EQ(uni.pieces()[1].score, -2.5);
  EXPECT_EQ(uni.pieces()[1].id, 1u);
  // The unknown score lies 10 below the lowest score in the list: -2.5 - 10 = -12.5.
  EXPECT_DOUBLE_EQ(uni.unknown_score(), -12.5);
  EXPECT_STREQ(list.model_name(), "Unigram");
  EXPECT_FALSE(uni.unknown().present);  // no "unk_id": no unknown piece
}

TEST_F(EncoderLoadTest, UnigramUnknownPieceFromUnkId) {
  struct Case {
    std::string unk_id;
    bool has_unk;
    uint32_t id;
  };
  // An unk_id outside the list is refused (model_checks.h).
  const std::vector<Case> cases = {{"1", true, 1}, {"0", true, 0}, {"null", false, 0}};
  for (const auto& c : cases) {
    TokenizerEncoder enc = load_ok(R"({"model": {"type": "Unigram", "unk_id": )" + c.unk_id +
                                   R"(, "vocab": [["a", -1.0], ["<unk>", 0.0], ["b", -2.0]]}})");
    EXPECT_EQ(enc.model()->unknown().present, c.has_unk) << c.unk_id;
    if (c.has_unk) {
      EXPECT_EQ(enc.model()->unknown().id, c.id) << c.unk_id;
    }
  }
}

}  // namespace
}  // namespace quillmere::tokenize
