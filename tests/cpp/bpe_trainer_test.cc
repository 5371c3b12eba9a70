#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "train/bpe_trainer.h"

namespace quillmere {
namespace {

using Ids = std::vector<int32_t>;

struct TrainResult {
  std::vector<Word> words;
  std::vector<std::string> symbols;
  std::vector<std::string> merges;
  std::string log;  // what went to standard error
};

// Symbols "a", "b", ... for an alphabet of `n` single letters.
std::vector<std::string> letters(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(1, static_cast<char>('a' + i)));
  return out;
}

// Word from a string of letters: "abca" -> ids 0 1 2 0.
Word word(const std::string& text, uint64_t count) {
  Word w;
  for (char ch : text) w.symbols.push_back(ch - 'a');
  w.count = count;
  return w;
}

TrainResult run_train_bpe(std::vector<Word> words, std::vector<std::string> symbols,
                          size_t target, size_t min_pair_freq, size_t cap) {
  TrainResult r;
  ::testing::internal::CaptureStderr();
  train_bpe(words, symbols, r.merges, target, min_pair_freq, cap);
  r.log = ::testing::internal::GetCapturedStderr();
  r.words = std::move(words);
  r.symbols = std::move(symbols);
  return r;
}

// ---- The plain rendering: recount every tracked pair from scratch per merge ----
//
// Without a cap every word is rewritten in index order. With a cap the order
// in which new pairs meet the table decides which are admitted, so the
// reference keeps per-pair candidate lists only to replay that order (the
// counts still come from a full recount).
TrainResult reference_train_bpe(std::vector<Word> words, std::vector<std::string> symbols,
                                size_t target, size_t min_pair_freq, size_t cap) {
  TrainResult r;
  std::set<uint64_t> tracked;
  std::map<uint64_t, std::vector<uint32_t>> lists;
  uint64_t skipped = 0;
  auto meet = [&](uint64_t key, uint32_t w) {
    if (cap != 0 && !tracked.count(key) && tracked.size() >= cap) {
      ++skipped;
      return;
    }
    tracked.insert(key);
    auto& list = lists[key];
    if (list.empty() || list.back() != w) list.push_back(w);
  };
  auto takes_part = [&](const Word& wd) {
    if (wd.symbols.size() < 2) return false;
    for (int32_t id : wd.symbols) {
      if (id < 0 || static_cast<size_t>(id) >= symbols.size()) return false;
    }
    return true;
  };
  std::vector<bool> part(words.size());
  for (size_t w = 0; w < words.size(); ++w) {
    part[w] = takes_part(words[w]);
    if (!part[w]) continue;
    const Ids& s = words[w].symbols;
    for (size_t i = 1; i < s.size(); ++i) meet(pair_key(s[i - 1], s[i]), static_cast<uint32_t>(w));
  }
  if (skipped) {
    r.log += "pair cap active: skipped " + std::to_string(skipped) +
             " new pair keys while building initial stats\n";
  }
  const size_t needed = target > symbols.size() ? target - symbols.size() : 0;
  for (size_t done = 0; done < needed;) {
    std::map<uint64_t, uint64_t> counts;
    for (size_t w = 0; w < words.size(); ++w) {
      if (!part[w]) continue;
      const Ids& s = words[w].symbols;
      for (size_t i = 1; i < s.size(); ++i) {
        const uint64_t key = pair_key(s[i - 1], s[i]);
        if (cap == 0 || tracked.count(key)) counts[key] += words[w].count;
      }
    }
    uint64_t best = 0, best_count = 0;
    for (const auto& [key, count] : counts) {
      if (count > best_count) best = key, best_count = count;
    }
    if (best_count == 0 || best_count < min_pair_freq) break;
    const int32_t a = static_cast<int32_t>(best >> 32), b = static_cast<int32_t>(best & 0xFFFFFFFF);
    const auto n = static_cast<int32_t>(symbols.size());
    r.merges.push_back(symbols[a] + " " + symbols[b]);
    symbols.push_back(symbols[a] + symbols[b]);
    std::vector<uint32_t> visit;
    if (cap == 0) {
      for (size_t w = 0; w < words.size(); ++w) {
        if (part[w]) visit.push_back(static_cast<uint32_t>(w));
      }
    } else {
      visit = lists[best];
    }
    for (uint32_t w : visit) {
      const Ids s = words[w].symbols;
      Ids out;
      for (size_t i = 0; i < s.size();) {
        if (i + 1 < s.size() && s[i] == a && s[i + 1] == b) {
          if (cap != 0 && !out.empty()) meet(pair_key(out.back(), n), w);
          if (cap != 0 && i + 2 < s.size()) meet(pair_key(n, s[i + 2]), w);
          out.push_back(n);
          i += 2;
        } else {
          out.push_back(s[i++]);
        }
      }
      words[w].symbols = out;
    }
    ++done;
    if (done % 1000 == 0) r.log += "Merges: " + std::to_string(done) + "/" + std::to_string(needed) + "\n";
  }
  if (skipped) r.log += "pair cap total skipped new pair keys: " + std::to_string(skipped) + "\n";
  r.words = std::move(words);
  r.symbols = std::move(symbols);
  return r;
}

size_t distinct_initial_pairs(const std::vector<Word>& words) {
  std::set<uint64_t> keys;
  for (const Word& w : words) {
    for (size_t i = 1; i < w.symbols.size(); ++i) keys.insert(pair_key(w.symbols[i - 1], w.symbols[i]));
  }
  return keys.size();
}

// Small alphabets and repetitive words make ties, overlaps ("aaa", "abab")
// and pairs that vanish and return common.
std::vector<Word> random_words(std::mt19937& rng, int alphabet) {
  std::vector<Word> words(std::uniform_int_distribution<int>(0, 40)(rng));
  std::uniform_int_distribution<int> length(1, 14), sym(0, alphabet - 1), pick(0, 9);
  for (Word& w : words) {
    const int len = length(rng);
    const int repeat_from = pick(rng) < 3 ? 0 : len;  // some words are one symbol repeated
    const int32_t first = sym(rng);
    for (int i = 0; i < len; ++i) w.symbols.push_back(i >= repeat_from ? first : sym(rng));
    const int c = pick(rng);
    w.count = c == 0 ? 1000 : c == 1 ? 0 : static_cast<uint64_t>(c);
  }
  return words;
}

void expect_same(const TrainResult& got, const TrainResult& want) {
  EXPECT_EQ(got.merges, want.merges);
  EXPECT_EQ(got.symbols, want.symbols);
  ASSERT_EQ(got.words.size(), want.words.size());
  for (size_t i = 0; i < got.words.size(); ++i) EXPECT_EQ(got.words[i].symbols, want.words[i].symbols) << "word " << i;
  EXPECT_EQ(got.log, want.log);
}

TEST(BpeTrainerTest, MatchesRecountingReferenceWithoutCap) {
  std::mt19937 rng(20261215);
  size_t total_merges = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int alphabet = std::vector<int>{1, 2, 3, 5, 8}[round % 5];
    const auto words = random_words(rng, alphabet);
    const size_t target = alphabet + std::uniform_int_distribution<size_t>(0, 60)(rng);
    const size_t min_pair = std::uniform_int_distribution<size_t>(0, 3)(rng);
    const auto got = run_train_bpe(words, letters(alphabet), target, min_pair, 0);
    expect_same(got, reference_train_bpe(words, letters(alphabet), target, min_pair, 0));
    total_merges += got.merges.size();
  }
  EXPECT_GT(total_merges, 2000u);  // the rounds must exercise the loop, not stop at once
}

TEST(BpeTrainerTest, MatchesRecountingReferenceWithCap) {
  std::mt19937 rng(77);
  size_t skipping_rounds = 0, mid_loop_fills = 0;
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int alphabet = std::vector<int>{2, 3, 4, 6}[round % 4];
    const auto words = random_words(rng, alphabet);
    const size_t initial = distinct_initial_pairs(words);
    // Caps below, at and above the initial key count: the table fills while
    // building the statistics, exactly then, or only while merging.
    const size_t cap = std::uniform_int_distribution<size_t>(1, initial + 12)(rng);
    const size_t target = alphabet + std::uniform_int_distribution<size_t>(0, 40)(rng);
    const size_t min_pair = std::uniform_int_distribution<size_t>(1, 2)(rng);
    const auto got = run_train_bpe(words, letters(alphabet), target, min_pair, cap);
    expect_same(got, reference_train_bpe(words, letters(alphabet), target, min_pair, cap));
    if (!got.log.empty()) ++skipping_rounds;
    if (cap > initial && !got.log.empty()) ++mid_loop_fills;
  }
  EXPECT_GT(skipping_rounds, 100u);
  EXPECT_GT(mid_loop_fills, 10u);
}

TEST(BpeTrainerTest, FourEqualSymbolsMergeIntoTwoThenOne) {
  // a a a a holds (a, a) three times; merging gives N N with (N, N) once.
  auto once = run_train_bpe({word("aaaa", 1)}, letters(1), 2, 1, 0);
  EXPECT_EQ(once.merges, (std::vector<std::string>{"a a"}));
  EXPECT_EQ(once.symbols, (std::vector<std::string>{"a", "aa"}));
  EXPECT_EQ(once.words[0].symbols, (Ids{1, 1}));

  auto twice = run_train_bpe({word("aaaa", 1)}, letters(1), 10, 1, 0);
  EXPECT_EQ(twice.merges, (std::vector<std::string>{"a a", "aa aa"}));
  EXPECT_EQ(twice.words[0].symbols, (Ids{2}));

  // (N, N) has count 1, so a minimum of 2 stops after the first merge.
  auto stopped = run_train_bpe({word("aaaa", 1)}, letters(1), 10, 2, 0);
  EXPECT_EQ(stopped.merges, (std::vector<std::string>{"a a"}));
}

TEST(BpeTrainerTest, OddRunKeepsTrailingSymbol) {
  auto r = run_train_bpe({word("aaa", 5)}, letters(1), 3, 1, 0);
  EXPECT_EQ(r.merges, (std::vector<std::string>{"a a", "aa a"}));
  EXPECT_EQ(r.words[0].symbols, (Ids{2}));
}

TEST(BpeTrainerTest, RepeatedPairBecomesPairOfNewSymbols) {
  // a b a b: the temporary (ab, a) from the first occurrence is taken back by
  // the second, leaving (ab, ab) once and no (b, a).
  auto r = run_train_bpe({word("abab", 1)}, letters(2), 10, 1, 0);
  EXPECT_EQ(r.merges, (std::vector<std::string>{"a b", "ab ab"}));
  EXPECT_EQ(r.words[0].symbols, (Ids{3}));
}

TEST(BpeTrainerTest, CountsAreWeightedByWordFrequency) {
  // (c, d) occurs in two words of count 1; (a, b) in one word seen 3 times.
  auto r = run_train_bpe({word("cd", 1), word("ab", 3), word("cdx", 1)}, letters(24), 25, 1, 0);
  EXPECT_EQ(r.merges, (std::vector<std::string>{"a b"}));
}

TEST(BpeTrainerTest, EqualCountsMergeSmallerPairFirst) {
  for (bool reversed : {false, true}) {
    std::vector<Word> words = {word("cd", 2), word("ab", 2), word("ca", 2)};
    if (reversed) std::swap(words[0], words[2]);
    auto r = run_train_bpe(words, letters(4), 7, 1, 0);
    EXPECT_EQ(r.merges, (std::vector<std::string>{"a b", "c a", "c d"})) << reversed;
  }
}

TEST(BpeTrainerTest, StopsWithoutMerging) {
  struct Case {
    const char* name;
    std::vector<Word> words;
    size_t target;
    size_t min_pair_freq;
  };
  const std::vector<Case> cases = {
      {"only one-symbol words", {word("a", 9), word("b", 9), word("a", 3)}, 10, 1},
      {"no words", {}, 10, 1},
      {"target equals symbol count", {word("abab", 9)}, 3, 1},
      {"target below symbol count", {word("abab", 9)}, 1, 1},
      {"every pair once with minimum 2", {word("abc", 1), word("ca", 1)}, 10, 2},
      {"only zero-count words", {word("ab", 0)}, 10, 0},
  };
  for (const Case& c : cases) {
    auto r = run_train_bpe(c.words, letters(3), c.target, c.min_pair_freq, 0);
    EXPECT_TRUE(r.merges.empty()) << c.name;
    EXPECT_EQ(r.symbols, letters(3)) << c.name;
    for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(r.words[i].symbols, c.words[i].symbols) << c.name;
    EXPECT_EQ(r.log, "") << c.name;
  }
}

TEST(BpeTrainerTest, StopsAtTarget) {
  // All pairs tie at 4, so the smallest key goes first each time.
  auto r = run_train_bpe({word("abcdef", 4)}, letters(6), 8, 1, 0);
  EXPECT_EQ(r.symbols.size(), 8u);
  EXPECT_EQ(r.merges, (std::vector<std::string>{"a b", "c d"}));
  EXPECT_EQ(r.words[0].symbols, (Ids{6, 7, 4, 5}));
}

TEST(BpeTrainerTest, StopsWhenNoPairIsLeft) {
  auto r = run_train_bpe({word("abc", 2), word("d", 7)}, letters(4), 100, 1, 0);
  EXPECT_EQ(r.merges, (std::vector<std::string>{"a b", "ab c"}));
  EXPECT_EQ(r.words[0].symbols, (Ids{5}));
}

TEST(BpeTrainerTest, PairWhoseCountFellToZeroIsNeverMerged) {
  // After "a b", the pair (b, c) has count 0 but is still in the table; even
  // a minimum of 0 must not turn it into a merge of a pair that is gone.
  auto r = run_train_bpe({word("abc", 1)}, letters(3), 100, 0, 0);
  EXPECT_EQ(r.merges, (std::vector<std::string>{"a b", "ab c"}));
  EXPECT_EQ(r.symbols.size(), 5u);
}

TEST(BpeTrainerTest, WordsWithUnknownSymbolIdsTakeNoPart) {
  std::vector<Word> words = {word("ab", 1), Word{{0, 1, 7}, 50}, Word{{-1, 0, 1}, 50}, word("ab", 1)};
  auto r = run_train_bpe(words, letters(3), 10, 1, 0);
  EXPECT_EQ(r.merges, (std::vector<std::string>{"a b"}));
  EXPECT_EQ(r.words[1].symbols, (Ids{0, 1, 7}));
  EXPECT_EQ(r.words[2].symbols, (Ids{-1, 0, 1}));
  EXPECT_EQ(r.words[3].symbols, (Ids{3}));
}

TEST(BpeTrainerTest, CapTracksFirstKeysAndReportsSkips) {
  // Cap 1: (a, b) is tracked, (b, c) skipped; merging creates (ab, c), which
  // finds the table full and is skipped too.
  auto r = run_train_bpe({word("abc", 3), word("bc", 9)}, letters(3), 10, 1, 1);
  EXPECT_EQ(r.merges, (std::vector<std::string>{"a b"}));
  EXPECT_EQ(r.words[0].symbols, (Ids{3, 2}));
  EXPECT_EQ(r.words[1].symbols, (Ids{1, 2}));
  EXPECT_EQ(r.log,
            "pair cap active: skipped 2 new pair keys while building initial stats\n"
            "pair cap total skipped new pair keys: 3\n");
}

TEST(BpeTrainerTest, CapReportsInitialSkipsEvenWithoutMerging) {
  auto r = run_train_bpe({word("abcd", 3)}, letters(4), 4, 1, 2);
  EXPECT_TRUE(r.merges.empty());
  EXPECT_EQ(r.log,
            "pair cap active: skipped 1 new pair keys while building initial stats\n"
            "pair cap total skipped new pair keys: 1\n");
}

TEST(BpeTrainerTest, CapFilledOnlyWhileMergingReportsOnlyTotal) {
  // Three initial keys, cap 4: (ab, c) takes the last slot; merging (c, d),
  // the smaller of the two keys tied at 3, then finds no room for (ab, cd).
  auto r = run_train_bpe({word("abcd", 3)}, letters(4), 10, 1, 4);
  EXPECT_EQ(r.merges, (std::vector<std::string>{"a b", "c d"}));
  EXPECT_EQ(r.words[0].symbols, (Ids{4, 5}));
  EXPECT_EQ(r.log, "pair cap total skipped new pair keys: 1\n");
}

TEST(BpeTrainerTest, ReportsProgressEveryThousandMerges) {
  // 1100 words of two unique symbols each: exactly one merge per word.
  std::vector<Word> words;
  std::vector<std::string> symbols;
  for (int i = 0; i < 1100; ++i) {
    words.push_back(Word{{2 * i, 2 * i + 1}, 1});
    symbols.push_back("x" + std::to_string(i));
    symbols.push_back("y" + std::to_string(i));
  }
  auto all = run_train_bpe(words, symbols, 2200 + 5000, 1, 0);
  EXPECT_EQ(all.merges.size(), 1100u);
  EXPECT_EQ(all.merges[0], "x0 y0");
  EXPECT_EQ(all.log, "Merges: 1000/5000\n");

  auto capped_target = run_train_bpe(words, symbols, 2200 + 1000, 1, 0);
  EXPECT_EQ(capped_target.merges.size(), 1000u);
  EXPECT_EQ(capped_target.log, "Merges: 1000/1000\n");
}

}  // namespace
}  // namespace quillmere
