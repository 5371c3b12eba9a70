/*
 * Tests the unigram trainer from word counts to a scored vocabulary. train_unigram wraps a count
 * map, runs the trainer and collects its progress lines, and many of the tests feed it
 * sample_counts. The results share one order: special tokens, then single characters, then longer
 * pieces, with a score at the same index as each piece. Other tests use extreme settings and a
 * small memory budget, and one takes a trained file through the writer, the encoder and the
 * tokenizers library.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "tokenizer/tokenizer_encoder.h"
#include "train/trainer_outputs.h"
#include "train/unigram_trainer.h"
#include "trained_tokenizer_check.h"

namespace quillmere {
namespace {

using testing_support::ScratchDir;
using Strings = std::vector<std::string>;

// The map is taken by value and then moved, so a caller can train twice from the same counts. When
// log is given it receives the captured standard error, whether or not training succeeded.
bool train_unigram(const Config& config, GlobalCounts map, TrainArtifacts& artifacts,
                   std::string& err, std::string* log = nullptr) {
  MergedCounts counts = MergedCounts::from_map(std::move(map));
  ::testing::internal::CaptureStderr();
  // GoogleTest allows one capture of standard error at a time, so nothing may return between the
  // start of the capture and the call that ends it.
  const bool ok = train_backend_unigram(config, counts, artifacts, err);
  const std::string captured = ::testing::internal::GetCapturedStderr();
  if (log) *log = captured;
  return ok;
}

GlobalCounts sample_counts() {
  GlobalCounts counts;
  counts["banana"] = 20;
  counts["bandana"] = 7;
  counts["nab"] = 5;
  counts["ananas"] = 3;
  counts["x"] = 1;  // below the default min_freq
  return counts;
}

TEST(UnigramTrainer, Failures) {
  Config config;
  TrainArtifacts artifacts;
  std::string err;
  GlobalCounts rare;
  rare["word"] = 1;
  EXPECT_FALSE(train_unigram(config, rare, artifacts, err));
  EXPECT_EQ(err, "no words survived min_freq for unigram");
  EXPECT_TRUE(artifacts.vocab.empty());
  GlobalCounts empty_word;
  // The count is high enough, but an empty word has no characters to seed a vocabulary, so it ends
  // in the same message as a rare word.
  empty_word[""] = 10;
  err.clear();
  EXPECT_FALSE(train_unigram(config, empty_word, artifacts, err));
  EXPECT_EQ(err, "no words survived min_freq for unigram");
}

TEST(UnigramTrainer, ShortMaxTokenLengthSeedsCharactersOnly) {
  // Neither 0 nor 1 leaves room for a piece of two characters. Single characters are seeded even
  // at 0, since words could not be spelled without them.
  for (size_t max_len : {0, 1}) {
    Config config;
    config.max_token_length = max_len;
    config.vocab_size = 1000;
    TrainArtifacts artifacts;
    std::string err;
    ASSERT_TRUE(train_unigram(config, sample_counts(), artifacts, err)) << err;
    // Specials, then the characters a, b, d, n, s (x is below min_freq).
    ASSERT_EQ(artifacts.vocab.size(), 6u);
    EXPECT_EQ(artifacts.vocab[0], "<|endoftext|>");
    EXPECT_EQ(artifacts.scores[0], -100.0);
    // "a" occurs 3*20 + 3*7 + 5 + 3*3 = 95 times, ahead of "n" with 2*20 + 2*7 + 5 + 2*3 = 65.
    EXPECT_EQ(artifacts.vocab[1], "a");  // the most frequent character
    EXPECT_FALSE(artifacts.has_merges);
    EXPECT_TRUE(artifacts.merges.empty());
  }
}

TEST(UnigramTrainer, AlphabetWinsOverASmallVocabulary) {
  Config config;
  // Three is less than the six entries that are always kept, so the target is exceeded and no
  // character is dropped.
  config.vocab_size = 3;
  TrainArtifacts artifacts;
  std::string err;
  ASSERT_TRUE(train_unigram(config, sample_counts(), artifacts, err)) << err;
  EXPECT_EQ(artifacts.vocab.size(), 6u);  // one special + five characters
}

TEST(UnigramTrainer, OutOfRangeSettingsAreSurvivable) {
  // A huge vocabulary request keeps every seed piece; ratios outside (0, 1]
  // (the Python path does not check them) act as 1.
  for (const double ratio : {0.0, -1.0, 2.0, std::nan("")}) {
    Config config;
    // Both sizes are at their maximum, so arithmetic on them that wrapped round to a small limit
    // would show up as a short vocabulary.
    config.vocab_size = SIZE_MAX;
    config.unigram_seed_multiplier = SIZE_MAX;
    config.unigram_prune_ratio = ratio;
    TrainArtifacts artifacts;
    std::string err;
    ASSERT_TRUE(train_unigram(config, sample_counts(), artifacts, err)) << err;
    // One special + every substring of banana, bandana, nab and ananas.
    EXPECT_GT(artifacts.vocab.size(), 30u);
    EXPECT_EQ(artifacts.vocab.size(), artifacts.scores.size());
  }
}

TEST(UnigramTrainer, IterationsPruneTowardsTheTarget) {
  Config config;
  config.vocab_size = 12;
  config.unigram_em_iters = 3;
  config.unigram_prune_ratio = 0.5;
  TrainArtifacts artifacts;
  std::string err, log;
  ASSERT_TRUE(train_unigram(config, sample_counts(), artifacts, err, &log)) << err;
  EXPECT_EQ(artifacts.vocab.size(), 12u);
  EXPECT_EQ(artifacts.scores.size(), 12u);
  EXPECT_NE(log.find("Unigram iter 1/3 vocab="), std::string::npos) << log;
  // The log counts pieces without the special token: 11 here against 12 entries in the final
  // vocabulary.
  EXPECT_NE(log.find("Unigram iter 3/3 vocab=11\n"), std::string::npos) << log;
  // The pieces' probabilities sum to at most 1; the characters come first.
  double total = 0;
  // Index 0 is the special token, whose fixed score is not a piece probability, so the sum starts
  // after it.
  for (size_t i = 1; i < artifacts.vocab.size(); ++i) {
    EXPECT_LT(artifacts.scores[i], 0.0);
    total += std::exp(artifacts.scores[i]);
  }
  EXPECT_LE(total, 1.0 + 1e-9);
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(artifacts.vocab[i].size(), 1u) << artifacts.vocab[i];
}

TEST(UnigramTrainer, ZeroIterationsCutsTheSeedByFrequency) {
  Config config;
  // One special token and five characters leave two places. The next candidate, "ana", has 2*20 +
  // 7 + 2*3 = 53 with overlaps counted, and just misses.
  config.vocab_size = 8;
  config.unigram_em_iters = 0;
  TrainArtifacts artifacts;
  std::string err, log;
  ASSERT_TRUE(train_unigram(config, sample_counts(), artifacts, err, &log)) << err;
  EXPECT_TRUE(log.empty());
  // Five characters, then the two most frequent substrings: "an" (2*20 +
  // 2*7 + 2*3 = 60) and "na" (2*20 + 7 + 5 + 2*3 = 58).
  ASSERT_EQ(artifacts.vocab.size(), 8u);
  EXPECT_EQ(artifacts.vocab[6], "an");
  EXPECT_EQ(artifacts.vocab[7], "na");
}

TEST(UnigramTrainer, DeterministicAndLoadsHereAndInTokenizers) {
  std::mt19937 rng(5);
  // The list mixes one-, two- and three-byte characters with a quote and a backslash, so cutting
  // by character and escaping in JSON are both put to use.
  const Strings syllables = {"ka", "ri", "to", "ne", "su", "mo", "é", "日", "\"", "\\"};
  GlobalCounts counts;
  for (int i = 0; i < 600; ++i) {
    std::string w;
    // The remainders are taken straight from mt19937, whose sequence the standard fixes, so the
    // words are the same with each standard library. They have one to four syllables, and a word
    // drawn again adds to its count.
    for (int k = 0, n = 1 + rng() % 4; k < n; ++k) w += syllables[rng() % syllables.size()];
    counts[w] += 1 + rng() % 40;
  }
  Config config;
  config.trainer = TrainerKind::unigram;
  config.vocab_size = 60;
  config.special_tokens = {"<s>"};
  config.unk_token = "<unk>";
  TrainArtifacts artifacts, again;
  std::string err;
  ASSERT_TRUE(train_unigram(config, counts, artifacts, err)) << err;
  ASSERT_TRUE(train_unigram(config, counts, again, err)) << err;
  // The pieces and scores of the two runs are compared for exact equality, so an order that varied
  // between runs would fail here.
  EXPECT_EQ(artifacts.vocab, again.vocab);
  EXPECT_EQ(artifacts.scores, again.scores);
  EXPECT_EQ(artifacts.vocab.size(), 60u);

  ScratchDir dir;
  config.output_json = dir.file("tokenizer.json");
  config.output_vocab = dir.file("vocab.json");
  ASSERT_TRUE(write_trained_tokenizer(config, artifacts, err)) << err;
  tokenize::TokenizerEncoder encoder;
  ASSERT_TRUE(encoder.load(config.output_json, err)) << err;
  EXPECT_EQ(encoder.vocab_size(), artifacts.vocab.size());
  // Every training word segments into pieces that spell it.
  tokenize::PieceCache cache;
  for (const auto& [word, count] : counts) {
    // Words below min_freq took no part in training, so their characters need not be in the
    // vocabulary.
    if (count < config.min_freq) continue;
    std::vector<uint32_t> ids;
    encoder.encode_text_append(word, cache, ids);
    std::string joined;
    for (uint32_t id : ids) joined += encoder.id_to_token(id);
    EXPECT_EQ(joined, word);
  }

  testing_support::TokenizersExpectation expected;
  expected.vocab = artifacts.vocab;
  expected.scores = artifacts.scores;
  // This comes last because the macro may call GTEST_SKIP, which returns from the test body at
  // once.
  QM_EXPECT_TOKENIZERS_AGREE(config.output_json, expected);
}

TEST(UnigramTrainer, AnUnderBudgetSubstringTableKeepsCharactersAndFrequentPieces) {
  // Thousands of random rare words give far more distinct substrings than
  // a 1 MiB budget leaves room for (4096); two frequent words stand out.
  std::mt19937 rng(5);
  // The output of uniform_int_distribution differs between standard libraries, so the checks rely
  // only on the alphabet and the two frequent words, not on a particular random one.
  std::uniform_int_distribution<int> letter('a', 'z');
  GlobalCounts counts;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    for (int k = 0; k < 12; ++k) w += static_cast<char>(letter(rng));
    counts[w] = 2;
  }
  counts["quillmere"] = 5000;
  counts["tokenizer"] = 4000;
  Config config;
  // A nine-letter word has 8 + 7 + ... + 1 = 36 substrings of two or more letters. The special
  // token, 26 letters and at most 72 such pieces fit easily, and counts of 4000 and more put them
  // ahead of the random ones.
  config.vocab_size = 300;
  config.unigram_em_iters = 0;  // the seed itself, cut by frequency
  TrainArtifacts exact, budgeted;
  std::string err;
  ASSERT_TRUE(train_unigram(config, counts, exact, err)) << err;
  config.max_memory_mb = 1;
  ASSERT_TRUE(train_unigram(config, counts, budgeted, err)) << err;
  // Every character stays, and the pieces of the frequent words lead both.
  for (char c = 'a'; c <= 'z'; ++c) {
    EXPECT_NE(std::find(budgeted.vocab.begin(), budgeted.vocab.end(), std::string(1, c)),
              budgeted.vocab.end())
        << c;
  }
  for (const char* piece : {"quillmere", "tokenizer", "quill", "token"}) {
    EXPECT_NE(std::find(exact.vocab.begin(), exact.vocab.end(), piece), exact.vocab.end());
    EXPECT_NE(std::find(budgeted.vocab.begin(), budgeted.vocab.end(), piece),
              budgeted.vocab.end())
        << piece;
  }
}

}  // namespace
}  // namespace quillmere
