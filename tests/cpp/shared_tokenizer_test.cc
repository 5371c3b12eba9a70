/*
 * Exercises a tokenizer object whose model can be replaced by load() while other threads use it.
 * Requests carry the begin and end tokens, the cache reset and the thread count, and each call has
 * to resolve them against one model from start to finish. The tests first fix the single-threaded
 * rules for failed loads, framing, cache lifetime and snapshots. The last one then swaps two files
 * with conflicting ids under load, and relies on those conflicts to reveal a mixed result.
 */
#include "tokenizer/shared_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace quillmere::tokenize {
namespace {

using testing_support::ScratchDir;
using testing_support::write_bytes;
using Ids = std::vector<uint32_t>;

// Whole words as tokens. The two files give "a" and "b" swapped ids and the
// begin and end tokens different ones, so an id of one file in a result of
// the other shows.
constexpr const char* kFirstFile = R"({
  "pre_tokenizer": {"type": "Whitespace"},
  "post_processor": {"type": "BertProcessing", "sep": ["</s>", 3], "cls": ["<s>", 4]},
  "model": {"type": "WordPiece", "unk_token": "[UNK]",
            "vocab": {"[UNK]": 0, "a": 1, "b": 2, "</s>": 3, "<s>": 4}}})";
// This file has no post-processor and one more entry, "c", so its vocabulary size differs as well.
constexpr const char* kSecondFile = R"({
  "pre_tokenizer": {"type": "Whitespace"},
  "model": {"type": "WordPiece", "unk_token": "[UNK]",
            "vocab": {"[UNK]": 0, "b": 1, "a": 2, "<s>": 3, "</s>": 4, "c": 5}}})";

// gtest builds a new fixture object for each test, so each has its own directory and freshly
// written files.
class SharedTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = dir_.file("first.json");
    second_ = dir_.file("second.json");
    write_bytes(first_, kFirstFile);
    write_bytes(second_, kSecondFile);
  }

  // An empty string asks for no token on that side. The other request fields keep their defaults
  // until the test sets them.
  static EncodeRequest framed(std::string bos, std::string eos) {
    EncodeRequest request;
    request.bos_token = std::move(bos);
    request.eos_token = std::move(eos);
    return request;
  }

  ScratchDir dir_;
  std::string first_;
  std::string second_;
};

TEST_F(SharedTokenizerTest, EmptyTokenizerHasNoModel) {
  SharedTokenizer t;
  EXPECT_EQ(t.describe(), "Tokenizer(model=None, vocab_size=0)");
  EXPECT_EQ(t.path(), "");
  EXPECT_FALSE(t.token_to_id("a").has_value());
  Ids ids;
  std::string err;
  // Without a model, encoding succeeds and yields nothing; it is not an error.
  ASSERT_TRUE(t.encode("a b", EncodeRequest(), ids, err)) << err;
  EXPECT_TRUE(ids.empty());
}

TEST_F(SharedTokenizerTest, FailedLoadKeepsTheModelAndPath) {
  SharedTokenizer t;
  std::string err;
  ASSERT_TRUE(t.load(first_, err)) << err;
  const std::string broken = dir_.file("broken.json");
  // Cut-off JSON fails in parsing and the missing file in reading. Neither may touch the loaded
  // model or its path, so both failures come before the checks.
  write_bytes(broken, "{\"model\": ");
  EXPECT_FALSE(t.load(broken, err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(t.load(dir_.file("missing.json"), err));
  EXPECT_EQ(t.path(), first_);
  EXPECT_EQ(t.token_to_id("a"), 1u);
  EXPECT_EQ(t.describe(),
            "Tokenizer(model=WordPiece, vocab_size=5, normalizer=None, pre_tokenizer=Whitespace, "
            "post_processor=BertProcessing, decoder=None)");
}

TEST_F(SharedTokenizerTest, FramesTextWithBeginEndAndPostProcessorIds) {
  SharedTokenizer t;
  std::string err;
  ASSERT_TRUE(t.load(first_, err)) << err;
  struct Case {
    const char* bos;
    const char* eos;
    bool add_special_tokens;
    Ids expected;
  };
  // In the last row 1 and 2 on the outside are the caller's "a" and "b", 4 and 3 are the
  // post-processor's pair, and the inner 1, 2 is the text. Any vocabulary entry can thus serve as
  // a begin or end token.
  const Case cases[] = {
      {"", "", false, {1, 2}},
      {"<s>", "", false, {4, 1, 2}},
      {"", "</s>", false, {1, 2, 3}},
      {"<s>", "</s>", false, {4, 1, 2, 3}},
      // The post-processor's tokens go inside the caller's.
      {"", "", true, {4, 1, 2, 3}},
      {"a", "b", true, {1, 4, 1, 2, 3, 2}},
  };
  for (const Case& c : cases) {
    EncodeRequest request = framed(c.bos, c.eos);
    request.add_special_tokens = c.add_special_tokens;
    Ids ids{9};  // encode appends
    ASSERT_TRUE(t.encode("a b", request, ids, err)) << err;
    Ids expected{9};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(ids, expected) << c.bos << " " << c.eos << " " << c.add_special_tokens;

    std::vector<Ids> batch;
    // The empty text keeps its slot, so results stay lined up with the inputs: "b" is at index 2,
    // not 1.
    ASSERT_TRUE(t.encode_batch({"a b", "", "b"}, request, batch, err)) << err;
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0], c.expected);
    Ids single;
    ASSERT_TRUE(t.encode("b", request, single, err)) << err;
    EXPECT_EQ(batch[2], single);
  }
}

TEST_F(SharedTokenizerTest, UnknownBeginOrEndTokenFailsBeforeEncoding) {
  SharedTokenizer t;
  std::string err;
  ASSERT_TRUE(t.load(first_, err)) << err;
  struct Case {
    const char* bos;
    const char* eos;
    const char* message;
  };
  // The begin token is looked up first.
  const Case cases[] = {
      {"<bos>", "", "bos token not found in tokenizer: <bos> (set --bos-token / bos_token; the file has no special tokens)"},
      {"", "<eos>", "eos token not found in tokenizer: <eos> (set --eos-token / eos_token; the file has no special tokens)"},
      {"<bos>", "<eos>", "bos token not found in tokenizer: <bos> (set --bos-token / bos_token; the file has no special tokens)"},
  };
  for (const Case& c : cases) {
    Ids ids;
    err.clear();
    EXPECT_FALSE(t.encode("a", framed(c.bos, c.eos), ids, err));
    EXPECT_EQ(err, c.message);
    EXPECT_TRUE(ids.empty());
    std::vector<Ids> batch;
    err.clear();
    EXPECT_FALSE(t.encode_batch({"a"}, framed(c.bos, c.eos), batch, err));
    EXPECT_EQ(err, c.message);
    // The callback must not run when the frame cannot be resolved, since it would have no valid
    // begin or end id to work with.
    bool ran = false;
    EXPECT_FALSE(t.with_encoder(framed(c.bos, c.eos), err,
                                [&](const TokenizerEncoder&, PieceCache&, const DocumentFrame&) {
                                  ran = true;
                                }));
    EXPECT_FALSE(ran);
  }
}

TEST_F(SharedTokenizerTest, CacheIsKeptUntilResetOrLoad) {
  SharedTokenizer t;
  std::string err;
  ASSERT_TRUE(t.load(first_, err)) << err;
  // "ab" is no vocabulary entry, so its ids go through the cache.
  Ids ids;
  ASSERT_TRUE(t.encode("ab b", EncodeRequest(), ids, err)) << err;
  // Reads the cache size from inside the callback, so a requested reset must have happened before
  // the callback starts. EXPECT is used because ASSERT cannot return from a lambda that yields a
  // value.
  const auto cache_size = [&](bool reset) {
    EncodeRequest request;
    request.reset_cache = reset;
    size_t size = 0;
    EXPECT_TRUE(t.with_encoder(request, err,
                               [&](const TokenizerEncoder&, PieceCache& cache,
                                   const DocumentFrame&) { size = cache.size(); }));
    return size;
  };
  EXPECT_GT(cache_size(false), 0u);
  EXPECT_EQ(cache_size(true), 0u);
  // Fills the cache again after the reset; otherwise the zero after the load would prove nothing
  // about load().
  ASSERT_TRUE(t.encode("ab b", EncodeRequest(), ids, err)) << err;
  ASSERT_TRUE(t.load(second_, err)) << err;
  EXPECT_EQ(cache_size(false), 0u);
  ids.clear();
  ASSERT_TRUE(t.encode("a b", EncodeRequest(), ids, err)) << err;
  // "a" is 2 and "b" is 1 in the second file; ids left over from the first would read 1, 2.
  EXPECT_EQ(ids, (Ids{2, 1}));
}

TEST_F(SharedTokenizerTest, SnapshotOutlivesALoad) {
  SharedTokenizer t;
  std::string err;
  ASSERT_TRUE(t.load(first_, err)) << err;
  // The snapshot holds on to the first model, where id 1 is "a", while the tokenizer itself moves
  // on to the second, where id 1 is "b".
  const auto before = t.snapshot();
  ASSERT_TRUE(t.load(second_, err)) << err;
  EXPECT_EQ(before->id_to_token(1), "a");
  EXPECT_EQ(t.id_to_token(1), "b");
  EXPECT_EQ(t.path(), second_);
}

// Encoders, decoders and readers on several threads while another thread
// keeps swapping the two files in. Every result must be wholly one file's:
// a mix (ids of one file framed by the other's, or cached ids of the file
// swapped out) fails. Built with -fsanitize=thread by `make test-tsan`.
TEST_F(SharedTokenizerTest, ConcurrentUseDuringLoads) {
  const EncodeRequest request = framed("<s>", "</s>");
  // The text is "a b a" between the begin and end tokens. The two lists differ at every position,
  // so a single foreign id matches neither.
  const Ids first_ids{4, 1, 2, 1, 3};
  const Ids second_ids{3, 2, 1, 2, 4};
  const Ids probe{1, 2};

  SharedTokenizer t;
  std::string err;
  ASSERT_TRUE(t.load(first_, err)) << err;
  std::string first_text, second_text;
  {
    SharedTokenizer other;
    ASSERT_TRUE(other.load(second_, err)) << err;
    ASSERT_TRUE(t.decode(probe, false, true, first_text, err)) << err;
    ASSERT_TRUE(other.decode(probe, false, true, second_text, err)) << err;
    // If both files decoded the probe to the same text, the decode check below could not tell them
    // apart.
    ASSERT_NE(first_text, second_text);
  }

  constexpr int kLoads = 40;
  constexpr int kRounds = 300;
  // The threads only count problems; the counters are compared after the joins.
  std::atomic<int> mixed{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    std::string load_err;
    for (int i = 0; i < kLoads; ++i) {
      // Starts with the second file because the first is already loaded, so every load changes the
      // model.
      if (!t.load(i % 2 == 0 ? second_ : first_, load_err)) failed.fetch_add(1);
    }
  });
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      std::string encode_err;
      for (int i = 0; i < kRounds; ++i) {
        EncodeRequest r = request;
        // One worker resets on rounds 0, 7, 14 and the other on 1, 8, 15, so resets in one meet
        // encodes in the other that use the cache.
        r.reset_cache = (i % 7 == w);
        r.threads = 2;  // the batch's own threads, beside the others
        Ids ids;
        if (!t.encode("a b a", r, ids, encode_err)) {
          failed.fetch_add(1);
        } else if (ids != first_ids && ids != second_ids) {
          mixed.fetch_add(1);
        }
        std::vector<Ids> batch;
        if (!t.encode_batch(std::vector<std::string_view>(40, "a b a"), r, batch, encode_err)) {
          // All 40 equal texts must give equal ids, so a batch may not change models halfway when
          // a load lands during it.
          failed.fetch_add(1);
        } else if (std::count(batch.begin(), batch.end(), batch[0]) != 40 ||
                   (batch[0] != first_ids && batch[0] != second_ids)) {
          mixed.fetch_add(1);
        }
      }
    });
  }
  threads.emplace_back([&] {
    std::string decode_err;
    for (int i = 0; i < kRounds; ++i) {
      std::string text;
      if (!t.decode(probe, false, true, text, decode_err)) {
        failed.fetch_add(1);
      } else if (text != first_text && text != second_text) {
        mixed.fetch_add(1);
      }
      const auto id = t.token_to_id("a");
      if (!id || (*id != 1 && *id != 2)) mixed.fetch_add(1);
      if (t.describe().find("WordPiece") == std::string::npos) mixed.fetch_add(1);
      // Read once: a load may land between two reads.
      const std::string path = t.path();
      if (path != first_ && path != second_) mixed.fetch_add(1);
    }
  });
  // The threads hold references to locals of this test, so they must be joined before it returns.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace quillmere::tokenize
