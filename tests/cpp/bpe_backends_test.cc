/*
 * Checks BPE training from counted words up to a written tokenizer that encodes text again. The
 * first tests pin down the shared helpers: special tokens, vocabulary order, merge budget, word
 * sorting and word building. The back-end tests then pass word counts through run_backend and
 * inspect the resulting artifacts. The round-trip tests also repeat the training by hand to learn
 * the final symbols of each word, and compare these with what the encoder produces from the saved
 * file. Random inputs use fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_level.h"
#include "common/pretokenize.h"
#include "test_util.h"
#include "tokenizer/tokenizer_encoder.h"
#include "train/bpe_backends.h"
#include "train/bpe_trainer.h"
#include "train/sorted_counts.h"
#include "train/special_tokens.h"
#include "train/trainer_outputs.h"
#include "train/word_symbols.h"
#include "trained_tokenizer_check.h"

namespace quillmere {
namespace {

using testing_support::ScratchDir;
using Strings = std::vector<std::string>;

// With a default Config the trained vocabulary starts with this token, which several expectations
// below rely on.
const std::string kEot = "<|endoftext|>";

// ---- Shared helpers ----

TEST(MakeSpecialTokens, UnkIsAddedOnlyWhenMissing) {
  struct Case {
    Strings specials;
    std::string unk;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {{kEot}, kEot, {kEot}},
      {{}, kEot, {kEot}},
      {{"<s>", "</s>"}, "<unk>", {"<s>", "</s>", "<unk>"}},
      {{"<unk>", "<s>"}, "<unk>", {"<unk>", "<s>"}},
      {{"<s>", "<s>"}, "<s>", {"<s>", "<s>"}},  // duplicates kept
  };
  for (const Case& c : cases) {
    Config config;
    config.special_tokens = c.specials;
    config.unk_token = c.unk;
    EXPECT_EQ(make_special_tokens(config), c.expected);
  }
}

TEST(AppendSymbolsToVocab, SpecialsFirstAndLaterDuplicatesSkipped) {
  // The leftover entry must vanish: the function replaces the content of its output and does not
  // append to it.
  Strings vocab = {"stale"};
  // Specials are copied as given, repeats included, so their ids match their positions. Of the
  // symbols, "a" and "<s>" are skipped as already present, and the second "b" as a repeat.
  append_symbols_to_vocab({"<s>", "<s>", "a"}, {"b", "a", "c", "b", "<s>", "d"}, vocab);
  EXPECT_EQ(vocab, (Strings{"<s>", "<s>", "a", "b", "c", "d"}));
}

TEST(CalcPairTargetVocab, SpecialsComeOutOfTheBudgetButNeverTheAlphabet) {
  struct Case {
    size_t vocab_size, base, specials, expected;
  };
  // The target is the vocabulary size less the specials, but at least the base. So 259 with 2
  // specials gives 257, and 100 with 1 gives 256. In the row with size 2 and 3 specials an
  // unsigned subtraction would wrap around to a huge target; the result must stay at 10.
  const std::vector<Case> cases = {
      {50000, 256, 1, 49999}, {100, 256, 1, 256}, {258, 256, 2, 256},
      {259, 256, 2, 257},     {3, 10, 3, 10},     {2, 10, 3, 10},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Config config;
    config.vocab_size = c.vocab_size;
    EXPECT_EQ(calc_pair_target_vocab(config, c.base, c.specials), c.expected)
        << c.vocab_size << " " << c.base << " " << c.specials;
  }
}

TEST(SortedWordCounts, OrdersByBytes) {
  GlobalCounts counts;
  // The accented letter starts with byte 0xC3, which is negative as a signed char and would then
  // sort first; unsigned comparison puts it last.
  for (const char* w : {"b", "ab", "\xc3\xa9", "a", "B"}) counts[w] = 1;
  std::vector<std::string> order;
  for (const WordCountRef& e : sorted_word_counts(counts)) order.emplace_back(e.word);
  EXPECT_EQ(order, (Strings{"B", "a", "ab", "b", "\xc3\xa9"}));
}

// Words over a tiny alphabet with zero and high bytes, many sharing their
// first 8 bytes, so the order rests on the tie-breaks as well as the
// prefixes.
TEST(SortedWordCounts, SortByWordEqualsBytewiseSortOnGeneratedWords) {
  std::mt19937 rng(7);
  // The explicit length keeps the zero byte. Without it the string would end there and the
  // alphabet would be just "a".
  const std::string alphabet("a\0\xff\x7f", 4);
  GlobalCounts counts;
  for (int i = 0; i < 5000; ++i) {
    std::string word = i % 3 == 0 ? "prefix12" : "";
    // Lengths run from 0 to 13, so the empty word, the bare 8-byte prefix, and words that are
    // prefixes of others can all occur.
    const size_t len = rng() % 14;
    for (size_t k = 0; k < len; ++k) word += alphabet[rng() % alphabet.size()];
    counts[word] = 1;
  }
  std::vector<WordCountRef> got = sorted_word_counts(counts);
  // Comparing string views orders chars as unsigned bytes and puts a prefix before its extensions,
  // which makes it the reference order. The views point into the keys of the map, so the map must
  // stay unchanged while they are used.
  std::vector<std::string_view> expected;
  for (const auto& entry : counts) expected.emplace_back(entry.first);
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].word, expected[i]) << i;
}

TEST(BuildWords, AnyThreadCountBuildsTheSameWordsInOrder) {
  // Enough words for three threads, some dropped (too rare, or spelled with
  // an unmapped character) so that the parts differ in size.
  std::mt19937 rng(3);
  GlobalCounts counts;
  // The loop tests the map size because a repeated word only overwrites its entry. The extra 17
  // keeps the total from being divisible by three, so three threads cannot get equal shares.
  while (counts.size() < 3 * kWordsPerThread + 17) {
    std::string word;
    // The 27th character is '{', which the map below leaves out, so words containing it are
    // dropped. Counts run from 1 to 3 against a minimum of 2, which drops about another third.
    for (size_t k = 1 + rng() % 8; k > 0; --k) word += static_cast<char>('a' + rng() % 27);
    counts[word] = 1 + rng() % 3;
  }
  CodepointSymbols map;
  for (int c = 0; c < 26; ++c) map[U'a' + c] = c;
  const std::vector<WordCountRef> entries = sorted_word_counts(counts);
  const std::vector<Word> one = build_words(entries, map, 2, 1);
  // Guards against an input that shrank so far after filtering that splitting the work would no
  // longer be exercised.
  ASSERT_GT(one.size(), kWordsPerThread);
  for (const size_t threads : {2, 3}) {
    const std::vector<Word> many = build_words(entries, map, 2, threads);
    ASSERT_EQ(many.size(), one.size()) << threads;
    for (size_t i = 0; i < one.size(); ++i) {
      ASSERT_EQ(many[i].symbols, one[i].symbols) << threads << " " << i;
      ASSERT_EQ(many[i].count, one[i].count) << threads << " " << i;
    }
  }
}

TEST(BuildWords, FiltersByCountAndDropsWordsWithUnknownCodePoints) {
  GlobalCounts counts;
  counts["ab"] = 5;
  counts["ba"] = 1;           // below the minimum
  counts["ax"] = 9;           // x is not mapped
  counts["a\xff"] = 4;        // malformed byte decodes to U+FFFD
  counts["\xc3\xa9"] = 2;     // U+00E9
  counts[""] = 7;             // nothing to train on
  CodepointSymbols map;
  map[U'a'] = 0;
  map[U'b'] = 1;
  map[0xFFFD] = 2;
  map[0xE9] = 3;
  const std::vector<Word> words = build_words(counts, map, 2);
  // Three of the six entries remain: "ba" is too rare, "ax" has an unmapped character and the
  // empty word has no symbols.
  ASSERT_EQ(words.size(), 3u);
  // Sorted by bytes, unsigned: "ab" < "a\xff" < "\xc3\xa9".
  EXPECT_EQ(words[0].symbols, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(words[0].count, 5u);
  EXPECT_EQ(words[1].symbols, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(words[1].count, 4u);
  EXPECT_EQ(words[2].symbols, (std::vector<int32_t>{3}));
}

// ---- Back ends ----

// Counts the way training counts documents: byte-level pieces, or words.
GlobalCounts count_text(const std::string& text, bool byte_level) {
  // Byte-level keys are stored in mapped form, where a space is already U+0120, while plain words
  // are stored as they appear in the text. Code that feeds byte-level keys to an encoder must
  // first map them back.
  GlobalCounts counts;
  const ByteToUnicodeStr strs = build_byte_to_unicode_str(build_byte_to_unicode_cp());
  if (byte_level) {
    for (const std::string& piece : pretokenize(text)) ++counts[byte_level_encode(piece, strs)];
  } else {
    for (const std::string& word : split_whitespace_words(text)) ++counts[word];
  }
  return counts;
}

// A repetitive text over a fixed word list (accents, CJK, an emoji, quotes,
// a backslash and a tab) so that many merges happen.
std::string generated_text(size_t words, uint32_t seed) {
  // Taking the smaller of two draws from 24 entries selects the first with a chance of about 47 in
  // 576 and the last with about 1 in 576.
  const Strings lexicon = {"the",    "then",   "there",   "their", "other", "token",
                           "tokens", "tokenizer", "café", "naïve", "日本語", "日本",
                           "😀ok",   "\"quoted\"", "back\\slash", "x=1;", "if(a)", "a",
                           "an",     "and",    "ant",     "ants",  "over",  "lover"};
  const Strings spaces = {" ", " ", " ", " ", "\n", "  ", "\t"};
  // The raw generator output is reduced with a modulo instead of a standard distribution, whose
  // results may differ between libraries, so a seed gives the same text on each of them.
  std::mt19937 rng(seed);
  std::string text;
  for (size_t i = 0; i < words; ++i) {
    // Skewed choice: early lexicon words are more frequent.
    const size_t k = std::min(rng() % lexicon.size(), rng() % lexicon.size());
    text += lexicon[k];
    text += spaces[rng() % spaces.size()];
  }
  return text;
}

// Takes the map by value and gives it up to the merged counts, so callers can go on using theirs.
// Any trainer kind other than byte_bpe runs the plain BPE back end. Standard error is captured to
// keep progress lines out of the test output, and the error text must stay empty.
bool run_backend(const Config& config, GlobalCounts map, TrainArtifacts& artifacts) {
  std::string err;
  MergedCounts counts = MergedCounts::from_map(std::move(map));
  ::testing::internal::CaptureStderr();
  const bool ok = config.trainer == TrainerKind::byte_bpe
                      ? train_backend_byte_bpe(config, counts, artifacts, err)
                      : train_backend_bpe(config, counts, artifacts, err);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.empty());
  return ok;
}

TEST(ByteBpeBackend, SmallVocabularyKeepsTheWholeAlphabet) {
  Config config;
  config.vocab_size = 100;
  config.min_freq = 1;
  TrainArtifacts artifacts;
  ASSERT_TRUE(run_backend(config, count_text(generated_text(500, 1), true), artifacts));
  EXPECT_TRUE(artifacts.merges.empty());
  EXPECT_TRUE(artifacts.has_merges);
  // The 256 byte symbols already exceed the requested 100, so nothing is merged and the result is
  // one special plus 256. Byte b therefore has id 1 + b.
  ASSERT_EQ(artifacts.vocab.size(), 257u);
  EXPECT_EQ(artifacts.vocab[0], kEot);
  EXPECT_EQ(artifacts.vocab[1 + 'a'], "a");
  EXPECT_EQ(artifacts.vocab[1 + ' '], "\xc4\xa0");  // U+0120, the byte-level space
  EXPECT_EQ(artifacts.scores, std::vector<double>(257, -1.0));
}

TEST(ByteBpeBackend, StopsAtTheVocabularySizeWithSpecialsCounted) {
  Config config;
  config.vocab_size = 300;
  config.special_tokens = {"<s>", "</s>"};
  config.unk_token = "<unk>";
  TrainArtifacts artifacts;
  ASSERT_TRUE(run_backend(config, count_text(generated_text(5000, 2), true), artifacts));
  // Three specials; 297 symbols, so 41 merges.
  EXPECT_EQ(artifacts.merges.size(), 41u);
  // This is an upper bound because different merges can spell the same text, such as "ab" + "c"
  // and "a" + "bc", and the vocabulary keeps a repeated text once.
  EXPECT_LE(artifacts.vocab.size(), 300u);
  EXPECT_EQ((Strings(artifacts.vocab.begin(), artifacts.vocab.begin() + 3)),
            (Strings{"<s>", "</s>", "<unk>"}));
  // A space in the input is mapped to U+0120, so the only plain space in a merge line is the
  // separator between its two parts.
  for (const std::string& line : artifacts.merges) {
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1) << line;
  }
}

TEST(ByteBpeBackend, UnkEqualToAnAlphabetCharacterKeepsOnlyItsSpecialId) {
  Config config;
  config.special_tokens = {};
  config.unk_token = "a";
  config.vocab_size = 10;
  TrainArtifacts artifacts;
  ASSERT_TRUE(run_backend(config, count_text("a b", true), artifacts));
  // One special plus the 255 byte symbols that are not "a"; the size of 10 leaves no room for
  // merges.
  ASSERT_EQ(artifacts.vocab.size(), 256u);
  EXPECT_EQ(artifacts.vocab[0], "a");
  EXPECT_EQ(std::count(artifacts.vocab.begin(), artifacts.vocab.end(), "a"), 1);
  // Bytes below 'a' move up one id; bytes above it keep id = byte value.
  EXPECT_EQ(artifacts.vocab['a'], "`");
  EXPECT_EQ(artifacts.vocab['b'], "b");
}

TEST(ByteBpeBackend, NoWordReachingMinFreqGivesSpecialsAndAlphabet) {
  Config config;
  // A 500-word text cannot bring a word to this count, so training gets no words, yet the alphabet
  // must still be complete.
  config.min_freq = 1000;
  TrainArtifacts artifacts;
  ASSERT_TRUE(run_backend(config, count_text(generated_text(500, 3), true), artifacts));
  EXPECT_TRUE(artifacts.merges.empty());
  EXPECT_EQ(artifacts.vocab.size(), 257u);
}

TEST(BpeBackends, HugeVocabularyRequestMergesUntilPairsRunOut) {
  for (const bool byte_level : {true, false}) {
    Config config;
    config.trainer = byte_level ? TrainerKind::byte_bpe : TrainerKind::bpe;
    config.vocab_size = SIZE_MAX;
    config.min_freq = 1;
    config.min_pair_freq = 1;
    TrainArtifacts artifacts;
    // Plain words give "ab", "abc" and "abd". Byte-level words also need merges for the leading
    // space: "ab", "Ġab", then "abc", "Ġabc" and "Ġabd". Training ends there because each word is
    // a single symbol, however large the target is.
    ASSERT_TRUE(run_backend(config, count_text("abc abc abd", byte_level), artifacts));
    // Byte-level words: "abc", "Ġabc", "Ġabd"; plain words: "abc", "abd".
    EXPECT_EQ(artifacts.merges.size(), byte_level ? 5u : 3u);
  }
}

TEST(BpeBackend, AlphabetInFirstSeenOrderIncludesRareWords) {
  GlobalCounts counts;
  counts["ba"] = 5;
  counts["ab"] = 5;
  counts["zq"] = 1;  // below min_freq, still in the alphabet
  Config config;
  config.trainer = TrainerKind::bpe;
  config.min_pair_freq = 100;  // no merges: the alphabet alone
  TrainArtifacts artifacts;
  ASSERT_TRUE(run_backend(config, counts, artifacts));
  // Words are visited in byte order: "ab" gives a and b, "ba" adds nothing, and "zq" gives z
  // before q. Sorting the alphabet by character would swap the last two.
  EXPECT_EQ(artifacts.vocab, (Strings{kEot, "a", "b", "z", "q"}));
  EXPECT_TRUE(artifacts.has_merges);
}

TEST(BpeBackend, MergesFollowWeightedPairCounts) {
  GlobalCounts counts;
  counts["abab"] = 3;  // pairs: ab x2, ba x1 per word
  counts["ab"] = 2;
  counts["c"] = 9;
  Config config;
  config.trainer = TrainerKind::bpe;
  config.vocab_size = 100;
  config.special_tokens = {};
  config.unk_token = "<unk>";
  TrainArtifacts artifacts;
  ASSERT_TRUE(run_backend(config, counts, artifacts));
  // In "abab" the pair (a, b) already weighs 2 x 3 = 6 against 3 for (b, a), so it merges first.
  // That leaves (ab, ab) with weight 3 as the next merge, after which no pairs are left.
  EXPECT_EQ(artifacts.merges, (Strings{"a b", "ab ab"}));
  EXPECT_EQ(artifacts.vocab, (Strings{"<unk>", "a", "b", "c", "ab", "abab"}));
}

TEST(BpeBackends, ResultDoesNotDependOnCountMapHistory) {
  for (const bool byte_level : {true, false}) {
    const GlobalCounts counts = count_text(generated_text(3000, 4), byte_level);
    // Same entries, inserted in reverse order into a map grown differently.
    std::vector<WordCountRef> entries = sorted_word_counts(counts);
    GlobalCounts reversed;
    reversed.reserve(counts.size() * 8);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      reversed[std::string(it->word)] = it->count;
    }
    Config config;
    config.trainer = byte_level ? TrainerKind::byte_bpe : TrainerKind::bpe;
    config.vocab_size = 400;
    TrainArtifacts a, b;
    ASSERT_TRUE(run_backend(config, counts, a));
    ASSERT_TRUE(run_backend(config, reversed, b));
    // If map iteration order leaked into the alphabet or into the choice between equally frequent
    // pairs, the two runs would differ here.
    EXPECT_EQ(a.vocab, b.vocab);
    EXPECT_EQ(a.merges, b.merges);
  }
}

// ---- Round trip through our reader and through `tokenizers` ----

// Trains from `counts` by hand with the same steps as the back end, to learn
// which symbols each training word ended with.
std::vector<std::pair<std::string, Strings>> words_after_training(const Config& config,
                                                                  const GlobalCounts& counts,
                                                                  Strings& merges) {
  Strings symbols;
  CodepointSymbols map;
  if (config.trainer == TrainerKind::byte_bpe) {
    const ByteToUnicodeCp cps = build_byte_to_unicode_cp();
    const ByteToUnicodeStr strs = build_byte_to_unicode_str(cps);
    // A byte's symbol id is its value, because the symbols are added in byte order.
    for (int b = 0; b < 256; ++b) {
      symbols.push_back(strs[b]);
      map[cps[b]] = b;
    }
  } else {
    // Rare words are included on purpose, as the back end also takes its alphabet from them. The
    // count filter applies only later, when the words are built.
    for (const WordCountRef& e : sorted_word_counts(counts)) {
      for (const std::string& ch : split_codepoints(e.word)) {
        size_t pos = 0;
        uint32_t cp = 0;
        next_codepoint(ch, pos, cp);
        // The id is read from the list size before the push, so it is the index the new symbol
        // gets. Known code points are left alone.
        if (map.emplace(cp, static_cast<int32_t>(symbols.size())).second) symbols.push_back(ch);
      }
    }
  }
  std::vector<Word> words = build_words(counts, map, config.min_freq);
  const size_t target =
      calc_pair_target_vocab(config, symbols.size(), make_special_tokens(config).size());
  ::testing::internal::CaptureStderr();
  // Both the words and the symbol list are changed in place: merged symbols are appended, and each
  // word ends up holding the ids it was reduced to.
  train_bpe(words, symbols, merges, target, config.min_pair_freq, config.pair_max_entries);
  ::testing::internal::GetCapturedStderr();

  std::vector<std::pair<std::string, Strings>> out;
  size_t next = 0;
  for (const WordCountRef& e : sorted_word_counts(counts)) {
    // The built words carry no text, so they are matched by position. Both sides use the same
    // sorted order and skip the same rare words; since each character is mapped, no word is
    // dropped for another reason. The check after the loop catches a remainder.
    if (e.count < config.min_freq) continue;
    Strings texts;
    for (int32_t id : words.at(next).symbols) texts.push_back(symbols[id]);
    out.emplace_back(std::string(e.word), std::move(texts));
    ++next;
  }
  EXPECT_EQ(next, words.size());
  return out;
}

// Trains, writes and reloads a tokenizer, then encodes each training word with it. The config is a
// copy because the output paths are filled in here.
void expect_round_trip(Config config, const std::string& text) {
  const bool byte_level = config.trainer == TrainerKind::byte_bpe;
  const GlobalCounts counts = count_text(text, byte_level);
  ScratchDir dir;
  config.output_json = dir.file("tokenizer.json");
  config.output_vocab = dir.file("vocab.json");
  config.output_merges = dir.file("merges.txt");

  TrainArtifacts artifacts;
  ASSERT_TRUE(run_backend(config, counts, artifacts));
  std::string err;
  ASSERT_TRUE(write_trained_tokenizer(config, artifacts, err)) << err;

  Strings merges;
  const auto trained = words_after_training(config, counts, merges);
  ASSERT_EQ(merges, artifacts.merges);  // the hand run is the back end's run
  // With few merges the comparison would say little about the merge order, so a nearly untrained
  // tokenizer counts as a failure.
  ASSERT_GT(merges.size(), 20u);

  tokenize::TokenizerEncoder encoder;
  ASSERT_TRUE(encoder.load(config.output_json, err)) << err;
  EXPECT_EQ(encoder.vocab_size(), artifacts.vocab.size());
  const ByteToUnicodeStr strs = build_byte_to_unicode_str(build_byte_to_unicode_cp());
  tokenize::PieceCache cache;
  for (const auto& [word, symbols] : trained) {
    // Byte-level words are the mapped form of one pre-tokenized piece; give
    // the encoder the raw piece so it does the mapping itself.
    std::string raw = word;
    if (byte_level) raw = encoder.byte_level_decode(word);
    // Confirms that decoding was exactly reversed, so that a mismatch below points to the encoder
    // and not to the prepared input.
    ASSERT_EQ(byte_level ? byte_level_encode(raw, strs) : raw, word);
    std::vector<uint32_t> ids;
    encoder.encode_text_append(raw, cache, ids);
    Strings tokens;
    for (uint32_t id : ids) tokens.push_back(encoder.id_to_token(id));
    // Texts are compared instead of ids, because the ids of the hand run do not count the special
    // tokens that come first in the saved vocabulary.
    EXPECT_EQ(tokens, symbols) << "word: " << word;
  }

  testing_support::TokenizersExpectation expected;
  expected.vocab = artifacts.vocab;
  expected.check_merges = true;
  for (const std::string& line : artifacts.merges) {
    // Splitting at the first space is enough: byte-level symbols hold no plain space, and plain
    // words were cut at whitespace before training.
    const size_t space = line.find(' ');
    expected.merges.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  for (const auto& [word, symbols] : trained) expected.words[word] = symbols;
  QM_EXPECT_TOKENIZERS_AGREE(config.output_json, expected);
}

TEST(BpeBackendsRoundTrip, ByteLevelDefaults) {
  Config config;
  config.vocab_size = 500;
  expect_round_trip(config, generated_text(20000, 5));
}

TEST(BpeBackendsRoundTrip, ByteLevelWithSeveralSpecials) {
  Config config;
  // The three listed specials and the added unknown token leave 450 - 4 - 256 = 190 possible
  // merges.
  config.vocab_size = 450;
  config.special_tokens = {"<pad>", "<s>", "</s>"};
  config.unk_token = "<unk>";
  config.min_pair_freq = 3;
  expect_round_trip(config, generated_text(20000, 6));
}

TEST(BpeBackendsRoundTrip, CharacterLevel) {
  Config config;
  config.trainer = TrainerKind::bpe;
  config.vocab_size = 200;
  config.unk_token = "<unk>";
  expect_round_trip(config, generated_text(20000, 7));
}

}  // namespace
}  // namespace quillmere
