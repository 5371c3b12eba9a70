// The model options of tokenizer.json files as the format's home library
// applies them: BPE byte fallback, continuation prefix and end-of-word
// suffix, Unigram byte fallback and score reading, and the WordLevel model.
// Expected tokens are those the home library gives on the same files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text_primitives.h"
#include "encoder_files.h"
#include "test_util.h"
#include "tokenizer/tokenizer_encoder.h"
#include "tokenizer/tokenizer_json_reader.h"

namespace quillmere::tokenize {
namespace {

using Ids = std::vector<uint32_t>;
using Tokens = std::vector<std::string>;

std::string json_str(const std::string& s) { return "\"" + detail::json_escape(s) + "\""; }

std::string byte_token(unsigned b) {
  char name[8];
  std::snprintf(name, sizeof name, "<0x%02X>", b);
  return name;
}

// The 256 byte tokens, then `extra`.
std::vector<std::string> with_all_bytes(const std::vector<std::string>& extra) {
  std::vector<std::string> vocab;
  for (unsigned b = 0; b < 256; ++b) vocab.push_back(byte_token(b));
  vocab.insert(vocab.end(), extra.begin(), extra.end());
  return vocab;
}

class ModelOptionsTest : public ::testing::Test {
 protected:
  TokenizerEncoder load(const std::string& json) { return files_.load(json); }
  // A BPE model without pre-tokenizer (the text is one piece); `members`
  // are further model members, such as R"("byte_fallback": true, )".
  TokenizerEncoder bpe(const std::vector<std::string>& vocab,
                       const std::vector<std::pair<std::string, std::string>>& merges,
                       const std::string& members) {
    std::string v, m;
    for (size_t i = 0; i < vocab.size(); ++i) v += (i ? "," : "") + json_str(vocab[i]) + ":" + std::to_string(i);
    for (size_t i = 0; i < merges.size(); ++i) {
      m += (i ? "," : "") + std::string("[") + json_str(merges[i].first) + "," + json_str(merges[i].second) + "]";
    }
    return load(R"({"pre_tokenizer": null, "model": {"type": "BPE", )" + members + "\"vocab\": {" + v +
                "}, \"merges\": [" + m + "]}}");
  }
  Tokens tokens(const TokenizerEncoder& enc, const std::string& text) {
    PieceCache cache;
    Ids ids;
    enc.encode_text_append(text, cache, ids);
    Tokens out;
    for (uint32_t id : ids) out.push_back(enc.id_to_token(id));
    // The same again through the filled cache.
    Ids again;
    enc.encode_text_append(text, cache, again);
    EXPECT_EQ(again, ids) << text;
    return out;
  }
  quillmere::testing_support::EncoderFiles files_;
};

const std::string kE = "\xC3\xA9";      // é: bytes C3 A9
const std::string kSun = "\xE6\x97\xA5";  // 日: bytes E6 97 A5

TEST_F(ModelOptionsTest, BpeByteFallbackSpellsUnknownCharactersInByteTokens) {
  struct Case {
    std::vector<std::string> vocab;
    std::vector<std::pair<std::string, std::string>> merges;
    std::string members;
    std::string text;
    Tokens expected;
  };
  const std::string fallback = R"("byte_fallback": true, "unk_token": "<unk>", )";
  const std::vector<Case> cases = {
      {with_all_bytes({"a", "b", "ab", "<unk>"}), {{"a", "b"}}, fallback, "a" + kE + "b",
       {"a", "<0xC3>", "<0xA9>", "b"}},
      {with_all_bytes({"a", "b", "ab", "<unk>"}), {{"a", "b"}}, fallback, "ab" + kE + kE,
       {"ab", "<0xC3>", "<0xA9>", "<0xC3>", "<0xA9>"}},
      {with_all_bytes({"<unk>"}), {}, fallback, kSun, {"<0xE6>", "<0x97>", "<0xA5>"}},
      // Byte tokens are symbols like any other: merges apply to them.
      {{"a", "<0xC3>", "<0xA9>", "<0xC3><0xA9>"}, {{"<0xC3>", "<0xA9>"}}, R"("byte_fallback": true, )",
       "a" + kE, {"a", "<0xC3><0xA9>"}},
      // Without every byte of a character, the unknown token takes its place.
      {{"a", "b", "ab", "<0xC3>", "<unk>"}, {{"a", "b"}}, fallback, "a" + kE + "b", {"a", "<unk>", "b"}},
      {{"a", "<0xC3>", "<unk>"}, {}, fallback, kE + kE, {"<unk>", "<unk>"}},
      {{"a", "<0xC3>", "<unk>"}, {}, R"("byte_fallback": true, "fuse_unk": true, "unk_token": "<unk>", )",
       "a" + kE + kSun + "a", {"a", "<unk>", "a"}},
      // An unknown character is placed after byte tokens that follow it,
      // up to the next vocabulary character or unknown.
      {{"a", "<0xC3>", "<0xA9>", "<unk>"}, {}, fallback, kSun + kE + kSun + kE + "a",
       {"<0xC3>", "<0xA9>", "<unk>", "<0xC3>", "<0xA9>", "<unk>", "a"}},
      {{"a", "<0xC3>", "<0xA9>", "<unk>"}, {}, R"("byte_fallback": true, "fuse_unk": true, "unk_token": "<unk>", )",
       kSun + kE + kSun + "a" + kSun, {"<0xC3>", "<0xA9>", "<unk>", "a", "<unk>"}},
      // ... and without an unknown token the character is left out.
      {{"a", "b", "ab", "<0xC3>"}, {{"a", "b"}}, R"("byte_fallback": true, )", "a" + kE + "b", {"ab"}},
      // Without byte fallback the byte tokens are never used for text.
      {with_all_bytes({"a", "<unk>"}), {}, R"("unk_token": "<unk>", )", "a" + kE, {"a", "<unk>"}},
      // The marked character is what falls back: "##é" and "é</w>" are
      // spelled with the bytes of their marks.
      {with_all_bytes({"a", "##a", "<unk>"}), {}, R"("byte_fallback": true, "continuing_subword_prefix": "##", )",
       kE + "a" + kE, {"<0xC3>", "<0xA9>", "##a", "<0x23>", "<0x23>", "<0xC3>", "<0xA9>"}},
      {with_all_bytes({"a", "<unk>"}), {}, R"("byte_fallback": true, "end_of_word_suffix": "</w>", )", "a" + kE,
       {"a", "<0xC3>", "<0xA9>", "<0x3C>", "<0x2F>", "<0x77>", "<0x3E>"}},
      // A byte token written in the text is text.
      {with_all_bytes({"<unk>"}), {}, fallback, "<0x41>",
       {"<0x3C>", "<0x30>", "<0x78>", "<0x34>", "<0x31>", "<0x3E>"}},
  };
  for (const auto& c : cases) {
    TokenizerEncoder enc = bpe(c.vocab, c.merges, c.members);
    EXPECT_EQ(tokens(enc, c.text), c.expected) << c.members << c.text;
  }
}

TEST_F(ModelOptionsTest, BpeContinuationPrefixAndEndOfWordSuffix) {
  // A vocabulary as the home library's trainer writes it with the prefix
  // "##": a merge drops the right part's prefix ("h" + "##e" = "he").
  const std::vector<std::string> vocab = {"[UNK]", "h", "e", "l", "o", "##e", "##l", "##o", "##h",
                                          "he", "##ll", "hell", "hello", "lo"};
  const std::vector<std::pair<std::string, std::string>> merges = {
      {"h", "##e"}, {"##l", "##l"}, {"he", "##ll"}, {"hell", "##o"}, {"l", "##o"}};
  TokenizerEncoder prefix = bpe(vocab, merges, R"("continuing_subword_prefix": "##", "unk_token": "[UNK]", )");
  struct Case {
    std::string text;
    Tokens expected;
  };
  for (const Case& c : std::vector<Case>{{"hello", {"hello"}},
                                         {"h", {"h"}},
                                         {"ho", {"h", "##o"}},
                                         {"lo", {"lo"}},
                                         {"ol", {"o", "##l"}},
                                         {"xhello", {"[UNK]", "##h", "##e", "##ll", "##o"}},
                                         {"hellox", {"hello", "[UNK]"}}}) {
    EXPECT_EQ(tokens(prefix, c.text), c.expected) << c.text;
  }
  // With the suffix as well, the last character carries it ("##o</w>").
  const std::vector<std::string> both_vocab = {"[UNK]", "h", "l", "##e", "##l", "##o</w>", "he", "##ll",
                                               "hell", "hello</w>", "##o"};
  TokenizerEncoder both = bpe(both_vocab, {{"h", "##e"}, {"##l", "##l"}, {"he", "##ll"}, {"hell", "##o</w>"}},
                              R"("continuing_subword_prefix": "##", "end_of_word_suffix": "</w>", "unk_token": "[UNK]", )");
  for (const Case& c : std::vector<Case>{{"hello", {"hello</w>"}},
                                         {"h", {"[UNK]"}},  // "h</w>" is no entry
                                         {"hellol", {"hell", "##o", "[UNK]"}}}) {
    EXPECT_EQ(tokens(both, c.text), c.expected) << c.text;
  }
  // ignore_merges looks the piece up as it is, without prefix or suffix.
  TokenizerEncoder whole = bpe({"a", "b</w>", "ab</w>", "ab", "<unk>"}, {},
                               R"("end_of_word_suffix": "</w>", "ignore_merges": true, "unk_token": "<unk>", )");
  EXPECT_EQ(tokens(whole, "ab"), (Tokens{"ab"}));
}

TEST_F(ModelOptionsTest, ByteLevelBpeWithoutSomeBytesLeavesThemOut) {
  // A byte-level vocabulary that lacks a character: the character is left
  // out before merging (or is the unknown token), as for any BPE.
  const auto strs = build_byte_to_unicode_str(build_byte_to_unicode_cp());
  const std::string doc_head = R"({"pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "use_regex": false}, )";
  for (const bool unk : {false, true}) {
    std::string v = json_str("ab") + ":0," + json_str("a") + ":1," + json_str("b") + ":2";
    if (unk) v += ",\"<unk>\":3";
    TokenizerEncoder enc = load(doc_head + R"("model": {"type": "BPE", )" +
                                (unk ? R"("unk_token": "<unk>", )" : "") + "\"vocab\": {" + v +
                                R"(}, "merges": [["a", "b"]]}})");
    EXPECT_EQ(tokens(enc, "a" + kE + "b"), unk ? (Tokens{"a", "<unk>", "<unk>", "b"}) : (Tokens{"ab"}));
  }
}

TEST_F(ModelOptionsTest, DropoutOfZeroOrNullLoadsAnyOtherIsRefused) {
  const std::string vocab = R"("vocab": {"a": 0}, "merges": [])";
  for (const char* dropout : {"null", "0", "0.0", "-0"}) {
    TokenizerData data;
    std::string err;
    EXPECT_TRUE(detail::parse_tokenizer_json_content(
        R"({"model": {"type": "BPE", "dropout": )" + std::string(dropout) + ", " + vocab + "}}", data, err))
        << dropout << err;
  }
  for (const char* dropout : {"0.1", "1", "1e-9", "-0.5"}) {
    TokenizerData data;
    std::string err;
    EXPECT_FALSE(detail::parse_tokenizer_json_content(
        R"({"model": {"type": "BPE", "dropout": )" + std::string(dropout) + ", " + vocab + "}}", data, err));
    EXPECT_EQ(err, "unsupported BPE option: dropout") << dropout;
  }
}

TEST_F(ModelOptionsTest, UnigramByteFallbackSpellsUnknownRuns) {
  struct Case {
    std::string vocab;  // after the unknown piece
    std::string text;
    Tokens expected;
  };
  std::string all_bytes;
  for (unsigned b = 0; b < 256; ++b) all_bytes += "[" + json_str(byte_token(b)) + ", 0.0], ";
  const std::string pieces = R"(["a", -1.0], ["b", -1.0], ["ab", -1.5])";
  const std::vector<Case> cases = {
      {all_bytes + pieces, "ab", {"ab"}},
      {all_bytes + pieces, "a" + kE, {"a", "<0xC3>", "<0xA9>"}},
      {all_bytes + pieces, kSun, {"<0xE6>", "<0x97>", "<0xA5>"}},
      // A run of unknown characters is spelled as a whole or not at all.
      {R"(["<0xC3>", -5.0], ["<0xA9>", -5.0], )" + pieces, kE + kE, {"<0xC3>", "<0xA9>", "<0xC3>", "<0xA9>"}},
      {R"(["<0xC3>", -5.0], ["<0xA9>", -5.0], )" + pieces, "a" + kE + kSun + kE + "b", {"a", "<unk>", "b"}},
      {R"(["<0xC3>", -5.0], )" + pieces, "a" + kE + "b", {"a", "<unk>", "b"}},
      // A character that is a piece is never spelled in bytes.
      {R"(["<0xC3>", -5.0], ["<0xA9>", -5.0], ["\u00e9", -100.0], )" + pieces, "a" + kE, {"a", kE}},
  };
  for (const auto& c : cases) {
    TokenizerEncoder enc = load(R"({"pre_tokenizer": null, "model": {"type": "Unigram", "unk_id": 0, )"
                                R"("byte_fallback": true, "vocab": [["<unk>", 0.0], )" + c.vocab + "]}}");
    EXPECT_EQ(tokens(enc, c.text), c.expected) << c.text;
  }
  // Without an unknown piece the bytes still spell what they can; a run
  // they cannot spell is left out.
  TokenizerEncoder no_unk = load(R"({"pre_tokenizer": null, "model": {"type": "Unigram", "unk_id": null, )"
                                 R"("byte_fallback": true, "vocab": [["<0xC3>", -5.0], ["<0xA9>", -5.0], )" +
                                 pieces + "]}}");
  EXPECT_EQ(tokens(no_unk, "a" + kE), (Tokens{"a", "<0xC3>", "<0xA9>"}));
  EXPECT_EQ(tokens(no_unk, "a" + kSun + "b"), (Tokens{"a", "b"}));
}

TEST_F(ModelOptionsTest, UnigramScoresAreReadAsTheHomeLibraryReadsThem) {
  // The significant digits as an integer, converted, then divided by a power
  // of ten: one ulp away from the correctly rounded value for this score.
  const char* score = "-7.2136046445700615";
  TokenizerData data;
  ASSERT_TRUE(detail::parse_tokenizer_json_content(
      std::string(R"({"model": {"type": "Unigram", "vocab": [["a", )") + score + R"(], ["b", -1e3], ["c", 0.5E+1], ["d", -0.00000000000000000000000012345]]}})",
      data));
  ASSERT_EQ(data.unigram_entries.size(), 4u);
  const double home = -(static_cast<double>(72136046445700615ULL) / 1e16);
  EXPECT_NE(home, std::strtod(score, nullptr));  // what makes the case worth testing
  EXPECT_EQ(data.unigram_entries[0].score, home);
  EXPECT_EQ(data.unigram_entries[1].score, -1000.0);
  EXPECT_EQ(data.unigram_entries[2].score, 5.0);
  EXPECT_EQ(data.unigram_entries[3].score, std::strtod("-1.2345e-25", nullptr));  // beyond 10^22: exact
}

TEST_F(ModelOptionsTest, UnigramEqualTotalsKeepTheLastPieceThatStartsEarliest) {
  // "ppp" as p + pp or pp + p (both -3): the home library gives p, pp.
  TokenizerEncoder enc = load(R"({"pre_tokenizer": null, "model": {"type": "Unigram",
      "vocab": [["pp", -2.0], ["p", -1.0], ["e", -1.0], ["v", -1.0]]}})");
  EXPECT_EQ(tokens(enc, "ppp"), (Tokens{"p", "pp"}));
  EXPECT_EQ(tokens(enc, "evppp"), (Tokens{"e", "v", "p", "pp"}));
}

TEST_F(ModelOptionsTest, WordLevelLooksUpWholePieces) {
  TokenizerEncoder enc = load(R"({"pre_tokenizer": {"type": "WhitespaceSplit"},
      "model": {"type": "WordLevel", "vocab": {"a": 0, "b": 1, "[UNK]": 2}, "unk_token": "[UNK]"}})");
  EXPECT_STREQ(enc.model_name(), "WordLevel");
  EXPECT_EQ(tokens(enc, "a b  ab c a"), (Tokens{"a", "b", "[UNK]", "[UNK]", "a"}));
  EXPECT_EQ(tokens(enc, ""), Tokens{});
  // Without a decoder the words are spaced apart.
  std::string text, err;
  ASSERT_TRUE(enc.decode({0, 1, 2, 0}, false, false, text, err)) << err;
  EXPECT_EQ(text, "a b [UNK] a");
  // The format's default unknown token is "<unk>"; a model without one in
  // its vocabulary leaves unknown pieces out.
  TokenizerEncoder by_default = load(R"({"pre_tokenizer": {"type": "WhitespaceSplit"},
      "model": {"type": "WordLevel", "vocab": {"a": 0, "<unk>": 1}}})");
  EXPECT_EQ(tokens(by_default, "a z"), (Tokens{"a", "<unk>"}));
  TokenizerEncoder none = load(R"({"pre_tokenizer": {"type": "WhitespaceSplit"},
      "model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "[UNK]"}})");
  EXPECT_EQ(tokens(none, "z a z"), (Tokens{"a"}));
}

TEST_F(ModelOptionsTest, WordPieceTakesAnEmptyPrefixAsGiven) {
  TokenizerEncoder empty = load(R"({"pre_tokenizer": null, "model": {"type": "WordPiece",
      "continuing_subword_prefix": "", "unk_token": "[UNK]",
      "vocab": {"un": 0, "aff": 1, "able": 2, "[UNK]": 3, "##aff": 4}}})");
  EXPECT_EQ(tokens(empty, "unaffable"), (Tokens{"un", "aff", "able"}));
  TokenizerEncoder by_default = load(R"({"pre_tokenizer": null, "model": {"type": "WordPiece",
      "continuing_subword_prefix": null, "unk_token": "[UNK]",
      "vocab": {"un": 0, "aff": 1, "##able": 2, "[UNK]": 3, "##aff": 4}}})");
  EXPECT_EQ(tokens(by_default, "unaffable"), (Tokens{"un", "##aff", "##able"}));
}

}  // namespace
}  // namespace quillmere::tokenize
