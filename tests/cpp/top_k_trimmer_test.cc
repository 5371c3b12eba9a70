#include "train/top_k_trimmer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"
#include "train/chunk_file.h"
#include "train/chunk_merge.h"
#include "train/word_counting.h"

namespace quillmere {
namespace {

using Counts = std::map<std::string, uint64_t>;

// The cap's rule rendered directly: keep the k entries with the highest
// counts, the smaller word first among equal counts; drop the rest.
void oracle_keep(Counts& counts, uint64_t k) {
  if (counts.size() <= k) return;
  std::vector<std::pair<std::string, uint64_t>> all(counts.begin(), counts.end());
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  all.resize(static_cast<size_t>(k));
  counts = Counts(all.begin(), all.end());
}

// The per-document rule of the local caps, as it stood before the trimmer: a
// full reduction each time one is due.
void oracle_reduce_local(Counts& counts, const Config& config, uint64_t& since, uint64_t cap) {
  ++since;
  if (config.chunk_docs != 0 && since >= config.chunk_docs) {
    uint64_t k = config.top_k;
    if (cap != 0 && (k == 0 || k > cap)) k = cap;
    since = 0;
    if (k != 0) oracle_keep(counts, k);
  }
  if (cap != 0 && counts.size() > cap) oracle_keep(counts, cap);
}

template <typename Map>
Counts ordered(const Map& map) {
  Counts out;
  for (auto it = map.begin(); it != map.end(); ++it) out[it->first] = it->second;
  return out;
}

// Words from a vocabulary far larger than the caps under test, drawn with a
// skew so counts spread out yet many entries tie at the cut. Bytes above 0x7F
// and prefixes of other words test the byte order of ties; all are valid
// UTF-8 without white space, so the word counter keeps them as they are.
class WordSource {
 public:
  explicit WordSource(uint32_t seed, size_t vocabulary) : rng_(seed) {
    static const char* const kParts[] = {"a", "b", "ab", "z", "\xC3\xA9", "\xE4\xB8\xAD", "Z", "q"};
    std::uniform_int_distribution<int> part(0, 7);
    std::uniform_int_distribution<int> len(1, 4);
    std::vector<std::string> words;
    while (words.size() < vocabulary) {
      std::string w;
      for (int i = len(rng_); i > 0; --i) w += kParts[part(rng_)];
      w += std::to_string(words.size() % 97);
      words.push_back(std::move(w));
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    words_ = std::move(words);
  }

  // Uniform over a random prefix of the vocabulary: small indices are common.
  const std::string& next() {
    const size_t limit = std::uniform_int_distribution<size_t>(1, words_.size())(rng_);
    return words_[std::uniform_int_distribution<size_t>(0, limit - 1)(rng_)];
  }

  std::mt19937& rng() { return rng_; }
  size_t size() const { return words_.size(); }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
};

TEST(TopKTrimmer, EveryTrimKeepsWhatTheRuleKeeps) {
  struct Case {
    uint64_t k;
    uint32_t max_add;  // inserted and added counts are 1 .. max_add
    int rounds;
    int words_per_round;
  };
  const std::vector<Case> cases = {
      {1, 1, 300, 3}, {7, 1, 400, 5}, {40, 3, 400, 30}, {200, 1, 150, 400}, {64, 50, 300, 40},
  };
  for (const Case& c : cases) {
    WordSource source(static_cast<uint32_t>(c.k * 31 + c.max_add), 4000);
    std::uniform_int_distribution<uint32_t> amount(1, c.max_add);
    std::uniform_int_distribution<uint64_t> jitter(0, 2);
    GlobalCounts map;
    TopKTrimmer<uint64_t> trimmer;
    Counts expected;
    for (int round = 0; round < c.rounds; ++round) {
      for (int i = 0; i < c.words_per_round; ++i) {
        const std::string& w = source.next();
        const uint32_t add = amount(source.rng());
        auto it = map.find(w);
        if (it == map.end()) {
          map.emplace(w, add);
          trimmer.added(w, add);
        } else {
          it.value() += add;
        }
        expected[w] += add;
      }
      // Sometimes a smaller limit, as the periodic reduction applies.
      const uint64_t k = c.k > 2 ? c.k - jitter(source.rng()) : c.k;
      trimmer.trim(map, k);
      oracle_keep(expected, k);
      ASSERT_EQ(ordered(map), expected) << "k=" << c.k << " round " << round;
    }
  }
}

TEST(TopKTrimmer, CatchesUpAfterChangesItWasNotToldOf) {
  GlobalCounts map;
  TopKTrimmer<uint64_t> trimmer;
  Counts expected;
  for (int i = 0; i < 50; ++i) {
    const std::string w = "w" + std::to_string(i);
    map.emplace(w, i % 5 + 1);
    trimmer.added(w, i % 5 + 1);
    expected[w] = i % 5 + 1;
  }
  trimmer.trim(map, 20);
  oracle_keep(expected, 20);
  ASSERT_EQ(ordered(map), expected);
  map.emplace("unreported", 1);  // ranks lowest of all, outside the heap
  expected["unreported"] = 1;
  map.emplace("unreported2", 9);
  expected["unreported2"] = 9;
  trimmer.trim(map, 20);
  oracle_keep(expected, 20);
  EXPECT_EQ(ordered(map), expected);
  map.clear();
  expected.clear();
  for (const char* w : {"c", "b", "a"}) {
    map.emplace(w, 1);
    expected[w] = 1;
  }
  trimmer.trim(map, 2);
  oracle_keep(expected, 2);
  EXPECT_EQ(ordered(map), (Counts{{"a", 1}, {"b", 1}}));
  EXPECT_EQ(ordered(map), expected);
}

// The process-text callback against the rule, document by document, with
// distinct words many times the caps.
TEST(LocalCaps, EveryDocumentMatchesFullReductions) {
  struct Case {
    uint64_t chunk_docs;
    uint64_t top_k;
    uint64_t cap;
  };
  const std::vector<Case> cases = {
      {20000, 200000, 50}, {7, 30, 50}, {5, 80, 50}, {3, 0, 25}, {4, 10, 0}, {1, 1, 1},
  };
  for (const Case& c : cases) {
    Config config;
    config.trainer = TrainerKind::bpe;
    config.max_chars_per_doc = 0;
    config.chunk_docs = c.chunk_docs;
    config.top_k = c.top_k;
    const ProcessTextFn fn = build_process_text_callback(config);
    WordSource source(static_cast<uint32_t>(c.chunk_docs + c.top_k + c.cap), 3000);
    std::uniform_int_distribution<int> doc_words(0, 40);
    WordCounts counts;
    uint64_t docs = 0;
    uint64_t since = 0;
    Counts expected;
    uint64_t expected_since = 0;
    for (int d = 0; d < 400; ++d) {
      std::string text;
      for (int i = doc_words(source.rng()); i > 0; --i) {
        const std::string& w = source.next();
        text += w;
        text += ' ';
        expected[w] += 1;
      }
      fn(text, counts, docs, since, c.cap);
      oracle_reduce_local(expected, config, expected_since, c.cap);
      ASSERT_EQ(ordered(counts), expected) << "chunk_docs=" << c.chunk_docs << " top_k="
                                           << c.top_k << " cap=" << c.cap << " doc " << d;
      ASSERT_EQ(since, expected_since);
    }
    EXPECT_GT(source.size(), 20 * c.cap);
  }
}

// A small cap and a stream of new words: each document costs what it adds.
// With a full reduction per document this took minutes.
TEST(LocalCaps, SmallCapManyDistinctWordsIsQuick) {
  Config config;
  config.trainer = TrainerKind::bpe;
  config.max_chars_per_doc = 0;
  config.chunk_docs = 20000;
  config.top_k = 200000;
  const uint64_t cap = 50000;
  const int documents = 12000;
  const int fresh_per_doc = 20;
  const std::vector<std::string> frequent = {"the", "of", "and"};
  const ProcessTextFn fn = build_process_text_callback(config);
  std::mt19937 rng(7);
  std::vector<std::string> fresh;
  WordCounts counts;
  uint64_t docs = 0;
  uint64_t since = 0;
  std::string text;
  for (int d = 0; d < documents; ++d) {
    text.clear();
    for (const std::string& w : frequent) text += w + " ";
    for (int i = 0; i < fresh_per_doc; ++i) {
      // Distinct by construction; the random head scatters them in byte order.
      fresh.push_back(std::to_string(rng() % 1000) + "w" + std::to_string(fresh.size()));
      text += fresh.back() + " ";
    }
    fn(text, counts, docs, since, cap);
  }
  // The frequent words always rank first; among the words seen once, each
  // cut keeps the smallest, so in the end the smallest of all remain.
  std::sort(fresh.begin(), fresh.end());
  Counts expected;
  for (const std::string& w : frequent) expected[w] = documents;
  for (uint64_t i = 0; i < cap - frequent.size(); ++i) expected[fresh[i]] = 1;
  EXPECT_EQ(counts.size(), cap);
  EXPECT_EQ(ordered(counts), expected);
}

// The global cap while merging chunks, chunk by chunk, against the rule.
TEST(GlobalCap, MergeMatchesFullReductionsAfterEveryChunk) {
  testing_support::ScratchDir dir;
  Config config;
  config.chunk_dir = dir.path();
  config.progress_interval_ms = 60000;
  WordSource source(11, 5000);
  std::uniform_int_distribution<uint32_t> amount(1, 4);
  const uint64_t chunks = 60;
  const uint64_t cap = 120;
  Counts expected;
  std::vector<Counts> states;
  for (uint64_t id = 0; id < chunks; ++id) {
    WordCounts chunk;
    for (int i = 0; i < 90; ++i) chunk[source.next()] += amount(source.rng());
    ASSERT_TRUE(write_chunk_file(chunk_path_for_id(config, id), chunk, 1));
    for (auto it = chunk.begin(); it != chunk.end(); ++it) expected[it->first] += it->second;
    oracle_keep(expected, cap);
    states.push_back(expected);
  }
  // Every prefix of the chunk list merges to the state the rule reaches there.
  for (uint64_t n : {uint64_t(1), uint64_t(2), uint64_t(17), chunks}) {
    GlobalCounts global;
    uint64_t docs = 0;
    std::string err;
    ASSERT_TRUE(merge_count_chunks(config, n, cap, global, docs, err)) << err;
    EXPECT_EQ(ordered(global), states[n - 1]) << n << " chunks";
    EXPECT_EQ(docs, n);
  }
  EXPECT_GT(source.size(), 20 * cap);
}

}  // namespace
}  // namespace quillmere
