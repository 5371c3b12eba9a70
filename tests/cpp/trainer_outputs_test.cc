/*
 * Pins the files that the tokenizer writers produce, mostly byte for byte. The first tests call
 * single writers and compare whole files, building the expected text from shared constants for the
 * parts that several outputs have in common. The TrainedOutputs tests then go through
 * write_trained_tokenizer, which chooses the files by trainer kind and flags, and check which
 * files exist and what message a failure leaves. Because whole strings are compared, a change in
 * key order, spacing or number format fails here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"
#include "train/tokenizer_writer.h"
#include "train/trainer_outputs.h"

namespace quillmere {
namespace {

using testing_support::read_bytes;
using testing_support::ScratchDir;
using Strings = std::vector<std::string>;

// A quote, a backslash and a control byte in tokens and merge lines.
const Strings kTrickyVocab = {"<unk>", "a\"", "\\b", "c\x01", "a\"\\b"};
// One merge line: the left piece, a single space, the right piece. The byte-level writer puts such
// a line into the JSON as one string, while the whitespace writer splits it into a pair.
const Strings kTrickyMerges = {"a\" \\b"};

// The id is part of the text, so this entry fits only vocabularies that hold <|endoftext|> at
// position 0.
const char kAddedEot[] =
    "{\"id\":0,\"content\":\"<|endoftext|>\",\"single_word\":false,\"lstrip\":false,"
    "\"rstrip\":false,\"normalized\":false,\"special\":true}";

// Our whitespace set as a JSON-escaped regex class, and the cuts the files
// declare with it.
#define WS_CLASS                                                                          \
  R"(\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{180E}\\x{2000}-\\x{200A}\\x{2028}\\x{2029})" \
  R"(\\x{202F}\\x{205F}\\x{3000})"
// A match is a word together with the white space in front of it, or a run of white space with no
// word after it, so "a  b" is cut into "a" and "  b". Isolated keeps each match as a piece. With
// use_regex false the ByteLevel step does no cutting of its own and only maps the bytes.
const char kByteLevelCut[] =
    "\"pre_tokenizer\":{\"type\":\"Sequence\",\"pretokenizers\":[{\"type\":\"Split\","
    "\"pattern\":{\"Regex\":\"[" WS_CLASS "]*[^" WS_CLASS "]+|[" WS_CLASS "]+\"},"
    "\"behavior\":\"Isolated\",\"invert\":false},{\"type\":\"ByteLevel\","
    "\"add_prefix_space\":false,\"trim_offsets\":true,\"use_regex\":false}]},";

// <unk> is set as the unknown token and stands in the vocabulary, yet added_tokens stays empty
// because no special tokens are configured. The whitespace writer lists it in the same situation.
TEST(ByteLevelTokenizerJson, ExactBytesWithEmptySpecialList) {
  ScratchDir dir;
  Config config;
  config.special_tokens = {};
  config.unk_token = "<unk>";
  ASSERT_TRUE(write_tokenizer_json(dir.file("t.json"), config, kTrickyVocab, kTrickyMerges));
  EXPECT_EQ(read_bytes(dir.file("t.json")),
            std::string("{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":[],")
            + "\"normalizer\":null," + kByteLevelCut + "\"post_processor\":null,"
            "\"decoder\":{\"type\":\"ByteLevel\",\"add_prefix_space\":false,"
            "\"trim_offsets\":true},\"model\":{\"type\":\"BPE\",\"dropout\":null,"
            "\"unk_token\":\"<unk>\",\"continuing_subword_prefix\":\"\","
            "\"end_of_word_suffix\":\"\",\"fuse_unk\":false,\"vocab\":{\"<unk>\":0,"
            "\"a\\\"\":1,\"\\\\b\":2,\"c\\u0001\":3,\"a\\\"\\\\b\":4},"
            "\"merges\":[\"a\\\" \\\\b\"]}}");
}

// Under default settings unk_token is written as null, and an empty merge list gives an empty
// array, not a missing key.
TEST(ByteLevelTokenizerJson, DefaultSpecialIsListedByPosition) {
  ScratchDir dir;
  Config config;
  ASSERT_TRUE(write_tokenizer_json(dir.file("t.json"), config, {"<|endoftext|>", "a"}, {}));
  EXPECT_EQ(read_bytes(dir.file("t.json")),
            std::string("{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,"
                        "\"added_tokens\":[") +
                kAddedEot +
                "],\"normalizer\":null," + kByteLevelCut + "\"post_processor\":null,"
                "\"decoder\":{\"type\":\"ByteLevel\",\"add_prefix_space\":false,"
                "\"trim_offsets\":true},\"model\":{\"type\":\"BPE\",\"dropout\":null,"
                "\"unk_token\":null,\"continuing_subword_prefix\":\"\","
                "\"end_of_word_suffix\":\"\",\"fuse_unk\":false,"
                "\"vocab\":{\"<|endoftext|>\":0,\"a\":1},\"merges\":[]}}");
}

// Stops inside the open added_tokens array. Each expectation appends its entries, and
// kWhitespaceMiddle starts with the bracket that closes it.
const char kWhitespaceHeadNoSpecials[] =
    "{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":[";
// The pattern matches only white space and Removed drops it, so words reach the model without the
// space before them, unlike with kByteLevelCut.
const char kWhitespaceMiddle[] =
    "],\"normalizer\":null,\"pre_tokenizer\":{\"type\":\"Split\",\"pattern\":{\"Regex\":"
    "\"[" WS_CLASS "]+\"},\"behavior\":\"Removed\",\"invert\":false},"
    "\"post_processor\":null,";

// Returns the file's bytes, so a caller need not keep the scratch directory alive. The checks use
// EXPECT because the ASSERT macros need a function that returns void. A successful write must also
// leave err empty.
std::string write_whitespace(const Config& config, const TrainArtifacts& artifacts) {
  ScratchDir dir;
  std::string err;
  EXPECT_TRUE(write_whitespace_tokenizer_json(dir.file("t.json"), config, artifacts, err));
  EXPECT_TRUE(err.empty());
  return read_bytes(dir.file("t.json"));
}

TEST(WhitespaceTokenizerJson, BpeListsSpecialsFromTheVocabularyAndSplitsMerges) {
  Config config;
  config.trainer = TrainerKind::bpe;
  // The list is empty, but <unk> is still expected in added_tokens with id 0, since it is the
  // unknown token and the vocabulary contains it.
  config.special_tokens = {};
  config.unk_token = "<unk>";
  TrainArtifacts artifacts;
  artifacts.vocab = kTrickyVocab;
  // Lines are split at the first space: "x y z" becomes "x" and "y z", "nospace" gets an empty
  // right half, and an empty line gives two empty halves.
  artifacts.merges = {"a\" \\b", "nospace", "", "x y z"};
  artifacts.has_merges = true;
  EXPECT_EQ(write_whitespace(config, artifacts),
            std::string(kWhitespaceHeadNoSpecials) +
                "{\"id\":0,\"content\":\"<unk>\",\"single_word\":false,\"lstrip\":false,"
                "\"rstrip\":false,\"normalized\":false,\"special\":true}" +
                kWhitespaceMiddle +
                "\"decoder\":{\"type\":\"Fuse\"},\"model\":{\"type\":\"BPE\",\"dropout\":null,"
                "\"unk_token\":\"<unk>\",\"continuing_subword_prefix\":\"\","
                "\"end_of_word_suffix\":\"\",\"fuse_unk\":false,\"vocab\":{\"<unk>\":0,"
                "\"a\\\"\":1,\"\\\\b\":2,\"c\\u0001\":3,\"a\\\"\\\\b\":4},"
                "\"merges\":[[\"a\\\"\",\"\\\\b\"],[\"nospace\",\"\"],[\"\",\"\"],"
                "[\"x\",\"y z\"]]}}");
}

TEST(WhitespaceTokenizerJson, WordPieceCarriesThePrefixTwice) {
  Config config;
  config.trainer = TrainerKind::wordpiece;
  // The prefix is written once for the decoder, which strips it when joining pieces, and once for
  // the model, which puts it before pieces inside a word. The quote in it shows that both places
  // are escaped.
  config.wordpiece_continuing_prefix = "\"#";
  // The unknown token is also the default special token here, and the expected text holds its
  // entry just once.
  config.unk_token = "<|endoftext|>";
  TrainArtifacts artifacts;
  artifacts.vocab = {"<|endoftext|>", "h", "\"#e"};
  // A WordPiece file has no place for scores, so these must leave no trace in the output.
  artifacts.scores = {-1, -1, -1};
  EXPECT_EQ(write_whitespace(config, artifacts),
            std::string(kWhitespaceHeadNoSpecials) + kAddedEot + kWhitespaceMiddle +
                "\"decoder\":{\"type\":\"WordPiece\",\"prefix\":\"\\\"#\",\"cleanup\":true},"
                "\"model\":{\"type\":\"WordPiece\",\"unk_token\":\"<|endoftext|>\","
                "\"continuing_subword_prefix\":\"\\\"#\",\"max_input_chars_per_word\":100,"
                "\"vocab\":{\"<|endoftext|>\":0,\"h\":1,\"\\\"#e\":2}}}");
}

TEST(WhitespaceTokenizerJson, UnigramScoresAndUnknownId) {
  Config config;
  config.trainer = TrainerKind::unigram;
  config.special_tokens = {"<s>"};
  config.unk_token = "<unk>";
  TrainArtifacts artifacts;
  // <unk> is at position 2, not at the front, so its added_tokens id and unk_id both have to
  // follow its place in the vocabulary.
  artifacts.vocab = {"<s>", "a", "<unk>", "b\\", "c"};
  // The values show the number format: -12.3456789 is written as -12.345679, -0.00001 as -1e-05
  // and -100.0 as -100. The fifth piece, "c", has no score and is written with -10.
  artifacts.scores = {-3.5, -12.3456789, -0.00001, -100.0};  // one short
  EXPECT_EQ(write_whitespace(config, artifacts),
            std::string(kWhitespaceHeadNoSpecials) +
                "{\"id\":0,\"content\":\"<s>\",\"single_word\":false,\"lstrip\":false,"
                "\"rstrip\":false,\"normalized\":false,\"special\":true},"
                "{\"id\":2,\"content\":\"<unk>\",\"single_word\":false,\"lstrip\":false,"
                "\"rstrip\":false,\"normalized\":false,\"special\":true}" +
                kWhitespaceMiddle +
                "\"decoder\":{\"type\":\"Fuse\"},\"model\":{\"type\":\"Unigram\",\"unk_id\":2,"
                "\"byte_fallback\":false,\"vocab\":[[\"<s>\",-3.5],[\"a\",-12.345679],"
                "[\"<unk>\",-1e-05],[\"b\\\\\",-100],[\"c\",-10]]}}");
}

// When the unknown token is not in the vocabulary, unk_id falls back to 0 and the token is not
// listed as added either, so no id is made up for it.
TEST(WhitespaceTokenizerJson, UnigramWithoutUnknownPieceUsesIdZero) {
  Config config;
  config.trainer = TrainerKind::unigram;
  config.special_tokens = {};
  config.unk_token = "<unk>";
  TrainArtifacts artifacts;
  artifacts.vocab = {"a"};
  artifacts.scores = {-1.0};
  const std::string text = write_whitespace(config, artifacts);
  EXPECT_NE(text.find("\"added_tokens\":[]"), std::string::npos);
  EXPECT_NE(text.find("\"unk_id\":0,"), std::string::npos);
}

// vocab.json escapes tokens as tokenizer.json does, while merges.txt takes the quote and the
// backslash as they are. Empty input still gives a complete file: the version line alone, or an
// empty object.
TEST(VocabFiles, ExactBytes) {
  ScratchDir dir;
  ASSERT_TRUE(write_vocab_json(dir.file("vocab.json"), kTrickyVocab));
  EXPECT_EQ(read_bytes(dir.file("vocab.json")),
            "{\"<unk>\":0,\"a\\\"\":1,\"\\\\b\":2,\"c\\u0001\":3,\"a\\\"\\\\b\":4}");
  ASSERT_TRUE(write_merges_txt(dir.file("merges.txt"), kTrickyMerges));
  EXPECT_EQ(read_bytes(dir.file("merges.txt")), "#version: 0.2\na\" \\b\n");
  ASSERT_TRUE(write_merges_txt(dir.file("empty.txt"), {}));
  EXPECT_EQ(read_bytes(dir.file("empty.txt")), "#version: 0.2\n");
  ASSERT_TRUE(write_vocab_json(dir.file("empty.json"), {}));
  EXPECT_EQ(read_bytes(dir.file("empty.json")), "{}");
}

// ---- write_trained_tokenizer: which files, and the failure messages ----

class TrainedOutputs : public ::testing::Test {
 protected:
  // All three paths are set and the artifacts contain merges, so a test changes only the setting
  // it is about. There is one score for each of the four pieces, which the unigram run also needs.
  void SetUp() override {
    config.output_json = dir.file("tokenizer.json");
    config.output_vocab = dir.file("vocab.json");
    config.output_merges = dir.file("merges.txt");
    artifacts.vocab = {"<|endoftext|>", "a", "b", "ab"};
    artifacts.merges = {"a b"};
    artifacts.scores = {-1, -1, -1, -1};
    artifacts.has_merges = true;
  }
  bool exists(const std::string& path) const { return std::filesystem::exists(path); }

  // GoogleTest builds a new fixture object for each TEST_F, so what one test changes in these
  // members does not reach the next.
  ScratchDir dir;
  Config config;
  TrainArtifacts artifacts;
  std::string err;
};

TEST_F(TrainedOutputs, DefaultByteLevelWritesAllThree) {
  ASSERT_TRUE(write_trained_tokenizer(config, artifacts, err)) << err;
  EXPECT_TRUE(err.empty());
  // Looking for the special token's entry is enough here, as the exact layout is pinned by the
  // tests of the single writers.
  EXPECT_NE(read_bytes(config.output_json).find(kAddedEot), std::string::npos);
  EXPECT_EQ(read_bytes(config.output_vocab), "{\"<|endoftext|>\":0,\"a\":1,\"b\":2,\"ab\":3}");
  EXPECT_EQ(read_bytes(config.output_merges), "#version: 0.2\na b\n");
}

TEST_F(TrainedOutputs, NoMergesAndNoVocabFlagsAreHonoured) {
  // The paths stay set, so the flags alone must hold the two files back.
  config.write_merges = false;
  config.write_vocab = false;
  ASSERT_TRUE(write_trained_tokenizer(config, artifacts, err)) << err;
  EXPECT_TRUE(exists(config.output_json));
  EXPECT_FALSE(exists(config.output_vocab));
  EXPECT_FALSE(exists(config.output_merges));
}

TEST_F(TrainedOutputs, ModelsWithoutMergesWriteNoMergesFile) {
  for (const TrainerKind kind : {TrainerKind::wordpiece, TrainerKind::unigram}) {
    config.trainer = kind;
    artifacts.merges.clear();
    // output_merges still names a file and write_merges keeps its default, so what is tested is
    // that artifacts without merges create no merges file.
    artifacts.has_merges = false;
    ASSERT_TRUE(write_trained_tokenizer(config, artifacts, err)) << err;
    EXPECT_TRUE(exists(config.output_vocab));
    EXPECT_FALSE(exists(config.output_merges));
  }
}

TEST_F(TrainedOutputs, FailureMessagesNameTheFile) {
  // The parent directories do not exist, so the file cannot even be opened.
  const std::string missing = dir.file("no/such/dir/file");
  struct Case {
    TrainerKind kind;
    std::string json, vocab, merges, message;
    // Whether tokenizer.json is found at its usual path after the failure. A later file that fails
    // does not take back one already written.
    bool json_written;
  };
  // The loop overwrites the paths in config, so the usual ones are copied first for the table, the
  // clean-up and the existence checks.
  const std::string j = config.output_json, v = config.output_vocab, m = config.output_merges;
  // Each message ends with the system's reason.
  const std::string no_dir = ": No such file or directory";
  // On Linux, /dev/full can be opened but refuses writes for lack of space. Buffered output may
  // meet that error only when it is flushed, which is why one message speaks of flushing.
  const std::string full = ": No space left on device";
  // The rows follow the order of writing: tokenizer.json, then the vocabulary, then the merges.
  // json_written is therefore false for the rows where the first file fails and true for the rest.
  const std::vector<Case> cases = {
      {TrainerKind::byte_bpe, missing, v, m, "failed to write tokenizer.json: " + missing + no_dir,
       false},
      {TrainerKind::bpe, missing, v, m, "failed to write tokenizer.json: " + missing + no_dir, false},
      {TrainerKind::unigram, missing, v, m, "failed to write tokenizer.json: " + missing + no_dir,
       false},
      // Opens, but no byte fits: the failure must not pass for success.
      {TrainerKind::bpe, "/dev/full", v, m, "failed to flush tokenizer.json: /dev/full" + full,
       false},
      {TrainerKind::byte_bpe, "/dev/full", v, m, "failed to write tokenizer.json: /dev/full" + full,
       false},
      {TrainerKind::byte_bpe, j, missing, m, "failed to write vocab.json: " + missing + no_dir,
       true},
      {TrainerKind::wordpiece, j, "/dev/full", m, "failed to write vocab.json: /dev/full" + full,
       true},
      {TrainerKind::byte_bpe, j, v, missing, "failed to write merges.txt: " + missing + no_dir,
       true},
      {TrainerKind::bpe, j, v, "/dev/full", "failed to write merges.txt: /dev/full" + full, true},
  };
  for (const Case& c : cases) {
    // Files from the previous case are removed, or the existence checks below would see them. The
    // merges path is not checked for existence, so it needs no clean-up.
    std::filesystem::remove(j);
    std::filesystem::remove(v);
    config.trainer = c.kind;
    config.output_json = c.json;
    config.output_vocab = c.vocab;
    config.output_merges = c.merges;
    err.clear();
    EXPECT_FALSE(write_trained_tokenizer(config, artifacts, err));
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(exists(j), c.json_written) << c.message;
    // A failed tokenizer file stops before the vocabulary.
    if (!c.json_written) {
      EXPECT_FALSE(exists(v)) << c.message;
    }
  }
}

}  // namespace
}  // namespace quillmere
