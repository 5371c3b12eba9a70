#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/pretokenize.h"
#include "common/utf8.h"
#include "test_util.h"
#include "tokenizer/models/wordpiece_model.h"
#include "tokenizer/tokenizer_encoder.h"
#include "train/sorted_counts.h"
#include "train/special_tokens.h"
#include "train/trainer_outputs.h"
#include "train/word.h"
#include "train/wordpiece_merger.h"
#include "train/wordpiece_trainer.h"
#include "trained_tokenizer_check.h"

namespace quillmere {
namespace {

using testing_support::ScratchDir;
using Strings = std::vector<std::string>;

TrainArtifacts train_wordpiece(const Config& config, const GlobalCounts& counts,
                               std::string* log = nullptr) {
  TrainArtifacts artifacts;
  std::string err;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(train_backend_wordpiece(config, MergedCounts::from_map(counts), artifacts, err));
  const std::string captured = ::testing::internal::GetCapturedStderr();
  if (log) *log = captured;
  EXPECT_TRUE(err.empty());
  return artifacts;
}

// Words cut into characters, the first bare and the rest behind the prefix,
// visited in word order.
struct InitialPieces {
  Strings pieces;
  PieceIds ids;
  std::vector<Word> words;
  size_t target = 0;
};

InitialPieces initial_pieces(const Config& config, const GlobalCounts& counts) {
  InitialPieces init;
  for (const WordCountRef& e : sorted_word_counts(counts)) {
    if (e.count < config.min_freq) continue;
    Word w;
    for (const std::string& ch : split_codepoints(e.word)) {
      w.symbols.push_back(ensure_symbol(
          w.symbols.empty() ? ch : config.wordpiece_continuing_prefix + ch, init.ids, init.pieces));
    }
    if (w.symbols.empty()) continue;
    w.count = e.count;
    init.words.push_back(w);
  }
  init.target =
      calc_pair_target_vocab(config, init.pieces.size(), make_special_tokens(config).size());
  return init;
}

// The merge loop under `score`, without the rest of the back end.
Strings merged_vocab(const Config& config, const GlobalCounts& counts, WordPieceScore score) {
  InitialPieces init = initial_pieces(config, counts);
  ::testing::internal::CaptureStderr();
  run_wordpiece_merges(init.words, init.pieces, init.ids, config.wordpiece_continuing_prefix,
                       init.target, config.min_pair_freq, score);
  ::testing::internal::GetCapturedStderr();
  Strings vocab;
  append_symbols_to_vocab(make_special_tokens(config), init.pieces, vocab);
  return vocab;
}

// The loop as plainly written: recount every word for every new piece; among
// equal scores the larger pair count wins, and a complete tie goes to the
// smaller pair key (the first met in key order).
Strings reference_wordpiece(const Config& config, const GlobalCounts& counts,
                            WordPieceScore score) {
  const std::string& prefix = config.wordpiece_continuing_prefix;
  InitialPieces init = initial_pieces(config, counts);
  Strings& pieces = init.pieces;
  PieceIds& ids = init.ids;
  std::vector<Word>& words = init.words;
  while (pieces.size() < init.target) {
    std::map<int32_t, uint64_t> piece_counts;
    std::map<uint64_t, uint64_t> pair_counts;
    for (const Word& w : words) {
      for (int32_t p : w.symbols) piece_counts[p] += w.count;
      for (size_t i = 1; i < w.symbols.size(); ++i) {
        pair_counts[pair_key(w.symbols[i - 1], w.symbols[i])] += w.count;
      }
    }
    double best_score = -1;
    uint64_t best_count = 0, best_key = 0;
    for (const auto& [key, count] : pair_counts) {
      if (count < config.min_pair_freq) continue;
      const uint64_t cl = piece_counts[pair_left(key)], cr = piece_counts[pair_right(key)];
      if (cl == 0 || cr == 0) continue;
      const double s = score == WordPieceScore::kLikelihood
                           ? double(count) / (double(cl) * double(cr))
                           : double(count);
      if (s > best_score || (s == best_score && count > best_count)) {
        best_score = s;
        best_count = count;
        best_key = key;
      }
    }
    if (best_score < 0) break;
    const int32_t a = pair_left(best_key), b = pair_right(best_key);
    std::string right = pieces[b];
    if (!prefix.empty() && right.rfind(prefix, 0) == 0) right = right.substr(prefix.size());
    const int32_t merged = ensure_symbol(pieces[a] + right, ids, pieces);
    bool changed = false;
    for (Word& w : words) {
      std::vector<int32_t> out;
      for (size_t i = 0; i < w.symbols.size();) {
        if (i + 1 < w.symbols.size() && w.symbols[i] == a && w.symbols[i + 1] == b) {
          out.push_back(merged);
          i += 2;
          changed = true;
        } else {
          out.push_back(w.symbols[i++]);
        }
      }
      w.symbols = out;
    }
    if (!changed) break;
  }
  Strings vocab;
  append_symbols_to_vocab(make_special_tokens(config), pieces, vocab);
  return vocab;
}

// Words over a small alphabet so pairs repeat; '#' makes merged texts
// collide with existing pieces under the default prefix.
GlobalCounts generated_counts(std::mt19937& rng, const std::string& alphabet, size_t words,
                              size_t max_len, uint64_t max_count) {
  GlobalCounts counts;
  const Strings letters = split_codepoints(alphabet);
  for (size_t i = 0; i < words; ++i) {
    std::string w;
    const size_t len = 1 + rng() % max_len;
    for (size_t k = 0; k < len; ++k) w += letters[rng() % letters.size()];
    counts[w] += 1 + rng() % max_count;
  }
  return counts;
}

TEST(WordPieceTrainer, MatchesThePlainLoopOnGeneratedInputs) {
  std::mt19937 rng(12345);
  const Strings alphabets = {"abc", "abcdefgh", "ab#", "#a", "aé日b", "xyzxyz##"};
  const Strings prefixes = {"##", "", "#", "@@"};
  size_t multi_character = 0;
  for (int round = 0; round < 240; ++round) {
    const WordPieceScore score = round % 4 < 2 ? WordPieceScore::kPairCount
                                               : WordPieceScore::kLikelihood;
    Config config;
    config.wordpiece_continuing_prefix = prefixes[rng() % prefixes.size()];
    config.min_freq = rng() % 3;
    config.min_pair_freq = rng() % 4;
    config.vocab_size = 5 + rng() % 120;
    const GlobalCounts counts = generated_counts(rng, alphabets[rng() % alphabets.size()],
                                                 1 + rng() % 60, 1 + rng() % 9,
                                                 1 + rng() % (round % 2 ? 5 : 1000));
    // The back end merges by pair count; the likelihood score is reached
    // through the merge loop alone.
    const Strings vocab = score == WordPieceScore::kPairCount
                              ? train_wordpiece(config, counts).vocab
                              : merged_vocab(config, counts, score);
    EXPECT_EQ(vocab, reference_wordpiece(config, counts, score))
        << "round " << round << " prefix '" << config.wordpiece_continuing_prefix << "' "
        << (score == WordPieceScore::kLikelihood ? "likelihood" : "pair count");
    for (const std::string& piece : vocab) multi_character += utf8_char_count(piece) > 2;
  }
  EXPECT_GT(multi_character, 2000u);  // the rounds do merge a lot
}

// English-like words, common as a whole, beside many rare words of two
// characters met nowhere else (as in CJK text). The likelihood score spends
// the whole budget on the rare pairs (each scores 2 / (2 * 2)), leaving the
// common words in letters; merging by pair count makes them pieces.
TEST(WordPieceTrainer, CommonWordsBecomePiecesBeforeRarePairs) {
  GlobalCounts counts;
  counts["the"] = 5000;
  counts["this"] = 1200;
  counts["is"] = 2000;
  counts["there"] = 400;
  for (uint32_t i = 0; i < 200; ++i) {
    std::string rare;
    append_utf8(0x4E00 + 2 * i, rare);
    append_utf8(0x4E01 + 2 * i, rare);
    counts[rare] = 2;
  }
  Config config;
  // The special, the alphabet (i ##s t ##h ##e ##r ##i and 400 rare
  // characters) and ten pieces.
  config.vocab_size = 1 + 407 + 10;
  const Strings vocab = train_wordpiece(config, counts).vocab;
  ASSERT_EQ(vocab.size(), config.vocab_size);
  for (const char* word : {"the", "this", "is", "there"}) {
    EXPECT_NE(std::find(vocab.begin(), vocab.end(), word), vocab.end()) << word;
  }
  const Strings by_likelihood = merged_vocab(config, counts, WordPieceScore::kLikelihood);
  EXPECT_EQ(std::find(by_likelihood.begin(), by_likelihood.end(), "the"), by_likelihood.end());
}

TEST(WordPieceTrainer, ResultLayout) {
  GlobalCounts counts;
  counts["hello"] = 10;
  counts["help"] = 6;
  counts["a"] = 3;  // one character: a piece, no pair
  Config config;
  config.min_freq = 1;
  config.vocab_size = 10;
  const TrainArtifacts artifacts = train_wordpiece(config, counts);
  // Initial pieces in order of first use, words sorted: "a", "hello", "help".
  ASSERT_GE(artifacts.vocab.size(), 8u);
  EXPECT_EQ(Strings(artifacts.vocab.begin(), artifacts.vocab.begin() + 7),
            (Strings{"<|endoftext|>", "a", "h", "##e", "##l", "##o", "##p"}));
  EXPECT_EQ(artifacts.vocab.size(), 10u);
  EXPECT_TRUE(artifacts.merges.empty());
  EXPECT_FALSE(artifacts.has_merges);
  EXPECT_EQ(artifacts.scores, std::vector<double>(10, -1.0));
}

TEST(WordPieceTrainer, EqualLikelihoodScoresGoToTheLargerPairCount) {
  // (a, ##y), (b, ##y) and (c, ##v) all score 1/4; (c, ##v) occurs 4 times,
  // the others twice, so it wins although its pair key is the largest.
  GlobalCounts counts;
  counts["ay"] = 2;
  counts["by"] = 2;
  counts["cv"] = 4;
  Config config;
  config.special_tokens = {};
  config.unk_token = "<unk>";
  config.vocab_size = 7;  // one new piece
  EXPECT_EQ(merged_vocab(config, counts, WordPieceScore::kLikelihood),
            (Strings{"<unk>", "a", "##y", "b", "c", "##v", "cv"}));
}

TEST(WordPieceTrainer, EqualPairCountsGoToTheSmallerPairKey) {
  // (a, ##y) and (b, ##y) both occur 3 times, more than (c, ##v); the first
  // pieces met are a, ##y, b, so (a, ##y) has the smaller key.
  GlobalCounts counts;
  counts["ay"] = 3;
  counts["by"] = 3;
  counts["cv"] = 2;
  Config config;
  config.special_tokens = {};
  config.unk_token = "<unk>";
  config.vocab_size = 8;  // two new pieces
  EXPECT_EQ(train_wordpiece(config, counts).vocab,
            (Strings{"<unk>", "a", "##y", "b", "c", "##v", "ay", "by"}));
}

TEST(WordPieceTrainer, PairsBelowMinPairFreqAreNeverMerged) {
  GlobalCounts counts;
  counts["ab"] = 1;
  counts["cd"] = 1;
  Config config;
  config.min_freq = 1;
  config.vocab_size = 1000;
  EXPECT_EQ(train_wordpiece(config, counts).vocab,
            (Strings{"<|endoftext|>", "a", "##b", "c", "##d"}));
  config.min_pair_freq = 1;
  EXPECT_EQ(train_wordpiece(config, counts).vocab.size(), 7u);
}

TEST(WordPieceTrainer, EmptyPrefixSharesPiecesAndSmallBudgetKeepsAlphabet) {
  GlobalCounts counts;
  counts["abba"] = 5;
  Config config;
  config.wordpiece_continuing_prefix = "";
  config.vocab_size = 2;  // below the alphabet: no iteration
  EXPECT_EQ(train_wordpiece(config, counts).vocab, (Strings{"<|endoftext|>", "a", "b"}));
  // All three pairs score alike with equal counts: the smaller key (a, b)
  // goes first; then (b, a) beats (ab, b) the same way.
  config.vocab_size = 5;
  EXPECT_EQ(train_wordpiece(config, counts).vocab,
            (Strings{"<|endoftext|>", "a", "b", "ab", "ba"}));
}

TEST(WordPieceTrainer, NoWordReachingMinFreqLeavesOnlySpecials) {
  GlobalCounts counts;
  counts["word"] = 1;
  Config config;
  EXPECT_EQ(train_wordpiece(config, counts).vocab, (Strings{"<|endoftext|>"}));
}

TEST(WordPieceTrainer, ReportsEveryThousandIterations) {
  std::mt19937 rng(7);
  const GlobalCounts counts = generated_counts(rng, "abcdefghijklmnop", 3000, 12, 50);
  Config config;
  config.vocab_size = 1300;
  config.min_pair_freq = 1;
  std::string log;
  const TrainArtifacts artifacts = train_wordpiece(config, counts, &log);
  EXPECT_EQ(artifacts.vocab.size(), 1300u);
  EXPECT_EQ(log.rfind("WordPiece merges: 1000 vocab=", 0), 0u) << log;
  EXPECT_NE(log.find("/1299\n"), std::string::npos) << log;
}

TEST(WordPieceTrainer, WrittenTokenizerLoadsHereAndInTokenizers) {
  std::mt19937 rng(99);
  GlobalCounts counts = generated_counts(rng, "abcdeé\"\\", 400, 8, 30);
  Config config;
  config.trainer = TrainerKind::wordpiece;
  config.vocab_size = 80;
  config.unk_token = "[UNK]";
  ScratchDir dir;
  config.output_json = dir.file("tokenizer.json");
  config.output_vocab = dir.file("vocab.json");
  const TrainArtifacts artifacts = train_wordpiece(config, counts);
  std::string err;
  ASSERT_TRUE(write_trained_tokenizer(config, artifacts, err)) << err;

  tokenize::TokenizerEncoder encoder;
  ASSERT_TRUE(encoder.load(config.output_json, err)) << err;
  EXPECT_EQ(encoder.vocab_size(), artifacts.vocab.size());
  EXPECT_EQ(dynamic_cast<const tokenize::WordPieceModel&>(*encoder.model()).continuing_subword_prefix(), "##");
  uint32_t unk = 0;
  ASSERT_TRUE(encoder.token_to_id("[UNK]", unk));
  // Every character of a training word is a piece, so nothing is unknown.
  tokenize::PieceCache cache;
  for (const WordCountRef& e : sorted_word_counts(counts, config.min_freq)) {
    std::vector<uint32_t> ids;
    encoder.encode_text_append(std::string(e.word), cache, ids);
    ASSERT_FALSE(ids.empty()) << e.word;
    std::string joined;
    for (uint32_t id : ids) {
      EXPECT_NE(id, unk) << e.word;
      std::string token = encoder.id_to_token(id);
      if (!joined.empty()) token = token.substr(2);
      joined += token;
    }
    EXPECT_EQ(joined, e.word);
  }

  testing_support::TokenizersExpectation expected;
  expected.vocab = artifacts.vocab;
  QM_EXPECT_TOKENIZERS_AGREE(config.output_json, expected);
}

}  // namespace
}  // namespace quillmere
