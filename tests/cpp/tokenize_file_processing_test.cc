/*
 * Runs process_file_to_shards on small JSONL files and checks the ids, counts and progress it
 * hands over. The fixture loads a tiny WordPiece tokenizer and writes the corpus, a Sink records
 * each write, and expected() encodes the same texts one by one for comparison. Many tests repeat
 * the run with one thread and with several, since the single mode and the in-file parallel mode
 * must give the same stream. The last tests cover the sizing helpers: flush and cache limits,
 * stream target and the choice between sharing out files and splitting them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "test_util.h"
#include "tokenize/document_encoding.h"
#include "tokenize/file_processing.h"
#include "tokenize/in_file_encoding.h"
#include "tokenize/run_tokenize.h"

namespace quillmere::tokenize::detail {
namespace {

using quillmere::testing_support::ScratchDir;
using quillmere::testing_support::write_bytes;

// Collects what process_file_to_shards hands over.
struct Sink {
  // Guards calls, as the writer may be called from a thread other than the test's.
  std::mutex mutex;
  std::vector<std::vector<uint32_t>> calls;
  std::vector<uint64_t> progress;
  int fail_on_call = -1;  // 0-based call that fails

  // The callback holds a pointer to this Sink, so the Sink must outlive it and stay in place. A
  // failing call is not recorded, so calls.size() ends up equal to fail_on_call; with the default
  // of -1 no call matches.
  WriteCallback writer() {
    return [this](const std::vector<uint32_t>& ids, std::string& err) {
      std::lock_guard<std::mutex> lock(mutex);
      if (static_cast<int>(calls.size()) == fail_on_call) {
        err = "disk full";
        return false;
      }
      calls.push_back(ids);
      return true;
    };
  }
  ProgressCallback reporter() {
    return [this](uint64_t n) { progress.push_back(n); };
  }
  // Joins the writes into one stream, which hides where batches were cut and lets runs with
  // different thread counts be compared.
  std::vector<uint32_t> stream() const {
    std::vector<uint32_t> all;
    for (const auto& c : calls) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
};

class TokenizeFileProcessingTest : public ::testing::Test {
 protected:
  // Pieces with ## continue a word, and the ids 7 and 8 set below are those of <s> and </s>. So
  // "ab c" becomes 4 3, framed as 7 4 3 8, and "abc" becomes 4 6.
  void SetUp() override {
    const std::string path = dir_.file("tok.json");
    write_bytes(path,
                R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"[UNK]": 0,)"
                R"( "a": 1, "b": 2, "c": 3, "ab": 4, "##b": 5, "##c": 6, "<s>": 7, "</s>": 8}},)"
                R"( "pre_tokenizer": {"type": "Whitespace"}})");
    std::string err;
    ASSERT_TRUE(encoder_.load(path, err)) << err;
    signature_.bos_id = 7;
    signature_.eos_id = 8;
  }

  FileTask write_corpus(const std::vector<std::string>& texts) {
    std::string body;
    for (const std::string& t : texts) body += "{\"text\": \"" + t + "\"}\n";
    FileTask task;
    task.source = "corpus.jsonl";
    task.local_path = dir_.file("corpus.jsonl");
    write_bytes(task.local_path, body);
    task.size = body.size();
    return task;
  }

  // The expected stream: each kept text framed and encoded on its own.
  std::vector<uint32_t> expected(const std::vector<std::string>& kept) {
    // The texts must be given as they are after decoding and cutting, since nothing is filtered
    // here. The frame is read from signature_ at the time of the call.
    std::vector<uint32_t> ids;
    PieceCache cache;
    for (const std::string& t : kept) {
      encode_framed_append(encoder_, cache, t, signature_.frame(), ids);
    }
    return ids;
  }

  ScratchDir dir_;
  TokenizerEncoder encoder_;
  PartSignature signature_;
  Args args_;
};

TEST_F(TokenizeFileProcessingTest, FiltersTruncatesAndFramesDocuments) {
  args_.min_chars = 4;
  args_.max_chars = 5;
  const FileTask task = write_corpus({"", "abc", "ab ab", "ab abcbc", "ab\\u00e9cc"});
  for (size_t threads : {1u, 3u}) {
    Sink sink;
    PartResult result;
    std::string err;
    ASSERT_TRUE(process_file_to_shards(task, args_, encoder_, signature_, sink.writer(), threads,
                                       result, sink.reporter(), err))
        << err;
    // "abc" is under 4 code points; "ab abcbc" keeps "ab ab"; the é counts once.
    EXPECT_EQ(sink.stream(), expected({"ab ab", "ab ab", "ab\xC3\xA9" "cc"})) << threads;
    // Five lines come to 3 documents and 1 skip, so one of the two dropped texts, "" and "abc",
    // goes uncounted.
    EXPECT_EQ(result.docs, 3u);
    EXPECT_EQ(result.skipped, 1u);
    // The text with é is 6 bytes but 5 code points; counted in bytes it would be cut as well, and
    // this would be 2.
    EXPECT_EQ(result.truncated_docs, 1u);         // "ab abcbc" only
    EXPECT_EQ(result.truncated_code_points, 3u);  // "cbc"
    EXPECT_EQ(result.tokens, sink.stream().size());
    EXPECT_FALSE(result.reused);
    // Progress counts kept documents, not lines read: 3, not 5.
    EXPECT_EQ(sink.progress, std::vector<uint64_t>{3});
  }
}

TEST_F(TokenizeFileProcessingTest, TruncationWithoutAMinimumKeepsShortTexts) {
  args_.min_chars = 1;
  args_.max_chars = 5;
  const FileTask task = write_corpus({"x", "ab ab", "ab abcbc", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"});
  Sink sink;
  PartResult result;
  std::string err;
  ASSERT_TRUE(process_file_to_shards(task, args_, encoder_, signature_, sink.writer(), 1, result,
                                     sink.reporter(), err));
  EXPECT_EQ(sink.stream(),
            expected({"x", "ab ab", "ab ab", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}));
  EXPECT_EQ(result.skipped, 0u);
  EXPECT_EQ(result.truncated_docs, 2u);
  EXPECT_EQ(result.truncated_code_points, 4u);  // "cbc" and one é
}

TEST_F(TokenizeFileProcessingTest, FramingFollowsTheSignature) {
  const FileTask task = write_corpus({"ab c"});
  struct Case {
    int64_t bos, eos;
  };
  // -1 means no id on that side, while 0 is a real id and must be written: the cases give 4 3 0,
  // then 4 3, then 7 4 3.
  for (const Case c : {Case{-1, 0}, Case{-1, -1}, Case{7, -1}}) {
    signature_.bos_id = c.bos;
    signature_.eos_id = c.eos;
    Sink sink;
    PartResult result;
    std::string err;
    ASSERT_TRUE(process_file_to_shards(task, args_, encoder_, signature_, sink.writer(), 1,
                                       result, sink.reporter(), err));
    // Framed by hand and not with expected(), which uses encode_framed_append; a framing mistake
    // there cannot hide on both sides.
    std::vector<uint32_t> want;
    if (c.bos >= 0) want.push_back(uint32_t(c.bos));
    PieceCache cache;
    encoder_.encode_text_append("ab c", cache, want);
    if (c.eos >= 0) want.push_back(uint32_t(c.eos));
    EXPECT_EQ(sink.stream(), want);
  }
}

TEST_F(TokenizeFileProcessingTest, ProgressIsReportedIn128DocumentSteps) {
  std::vector<std::string> texts(300, "ab");
  const FileTask task = write_corpus(texts);
  Sink sink;
  PartResult result;
  std::string err;
  ASSERT_TRUE(process_file_to_shards(task, args_, encoder_, signature_, sink.writer(), 1, result,
                                     sink.reporter(), err));
  // 300 = 128 + 128 + 44: the remainder is reported at the end of the file.
  EXPECT_EQ(sink.progress, (std::vector<uint64_t>{128, 128, 44}));
  EXPECT_EQ(sink.calls.size(), 1u);  // far below the flush threshold
}

TEST_F(TokenizeFileProcessingTest, InFileModeWritesBatchesInFileOrder) {
  std::vector<std::string> texts;
  // Word lengths repeat every 7 texts and letters every 3, so there are 21 different texts that
  // come back throughout the file, and batches share pieces in the caches.
  for (int i = 0; i < 500; ++i) texts.push_back(std::string(1 + i % 7, "abc"[i % 3]) + " ab");
  const FileTask task = write_corpus(texts);
  const std::vector<uint32_t> want = expected(texts);
  for (size_t batch : {0u, 7u, 256u}) {
    args_.encode_batch_size = batch;
    // One of the runs goes without a cache, which must not change the ids.
    args_.cache_max_entries = batch == 7 ? 0 : 50000;
    Sink sink;
    PartResult result;
    std::string err;
    ASSERT_TRUE(process_file_to_shards(task, args_, encoder_, signature_, sink.writer(), 4,
                                       result, sink.reporter(), err))
        << err;
    EXPECT_EQ(sink.stream(), want) << batch;
    EXPECT_EQ(result.docs, 500u);
    EXPECT_EQ(result.tokens, want.size());
    // A batch size of 0 works as 1. The count is rounded up: 500 writes for 0, 72 for 7 (71 full
    // batches and one of 3), and 2 for 256.
    const size_t per_batch = batch == 0 ? 1 : batch;
    EXPECT_EQ(sink.calls.size(), (500 + per_batch - 1) / per_batch) << batch;
    // Only the sum is fixed here, not the steps, and a report of 0 documents is not allowed.
    uint64_t reported = 0;
    for (uint64_t n : sink.progress) {
      EXPECT_NE(n, 0u);
      reported += n;
    }
    EXPECT_EQ(reported, 500u);
  }
}

TEST_F(TokenizeFileProcessingTest, ASlowWriterStillGetsEveryBatchInOrder) {
  // Encoders finish far ahead of the writer, so they must wait for room
  // among the pending results rather than pile them up or deadlock.
  std::vector<std::string> texts;
  for (int i = 0; i < 120; ++i) texts.push_back(std::string(1 + i % 5, "abc"[i % 3]));
  const FileTask task = write_corpus(texts);
  args_.encode_batch_size = 1;
  Sink sink;
  const WriteCallback inner = sink.writer();
  // A millisecond per write over 120 one-document batches leaves the writer far behind the
  // encoders. The lambda refers to inner, which must live until the run is over.
  const WriteCallback slow = [&](const std::vector<uint32_t>& ids, std::string& err) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return inner(ids, err);
  };
  PartResult result;
  std::string err;
  ASSERT_TRUE(process_file_to_shards(task, args_, encoder_, signature_, slow, 2, result,
                                     sink.reporter(), err))
      << err;
  EXPECT_EQ(sink.stream(), expected(texts));
  EXPECT_EQ(sink.calls.size(), 120u);
}

TEST_F(TokenizeFileProcessingTest, AnEmptyFileWritesNothing) {
  const FileTask task = write_corpus({});
  for (size_t threads : {1u, 2u}) {
    Sink sink;
    PartResult result;
    std::string err;
    ASSERT_TRUE(process_file_to_shards(task, args_, encoder_, signature_, sink.writer(), threads,
                                       result, sink.reporter(), err));
    // No write at all is expected, not even one with an empty list of ids, which the Sink would
    // have recorded.
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_TRUE(sink.progress.empty());
    EXPECT_EQ(result.docs + result.skipped + result.tokens, 0u);
  }
}

TEST_F(TokenizeFileProcessingTest, AFailingWriteStopsTheFileWithItsMessage) {
  std::vector<std::string> texts(400, "ab c");
  const FileTask task = write_corpus(texts);
  args_.encode_batch_size = 10;
  args_.max_memory_mb = 4;  // keeps single mode to one flush; the failure is at the end
  for (size_t threads : {1u, 3u}) {
    Sink sink;
    // With one thread the 400 texts come to 1600 ids in a single write at the end, so call 0 has
    // to fail. With three threads there are 40 batches of 10; calls 0 to 4 succeed and the sixth
    // fails.
    sink.fail_on_call = threads == 1 ? 0 : 5;
    PartResult result;
    std::string err;
    EXPECT_FALSE(process_file_to_shards(task, args_, encoder_, signature_, sink.writer(), threads,
                                        result, sink.reporter(), err));
    EXPECT_EQ(err, "disk full");
    EXPECT_EQ(sink.calls.size(), threads == 1 ? 0u : 5u);
  }
}

TEST_F(TokenizeFileProcessingTest, ReadFailuresCarryTheReaderMessage) {
  FileTask task;
  task.source = "gone.jsonl";
  task.local_path = dir_.file("gone.jsonl");
  for (size_t threads : {1u, 2u}) {
    Sink sink;
    PartResult result;
    std::string err;
    EXPECT_FALSE(process_file_to_shards(task, args_, encoder_, signature_, sink.writer(), threads,
                                        result, sink.reporter(), err));
    EXPECT_FALSE(err.empty());
    // The message must hold the full local path; the bare source name would not be enough.
    EXPECT_NE(err.find(task.local_path), std::string::npos) << err;
  }
}

TEST_F(TokenizeFileProcessingTest, LimitsFollowTheMemoryCap) {
  struct Case {
    size_t mb, cache;
    uint64_t flush, cache_limit;
  };
  // A cap of 0 means none, so the requested cache size stands. Otherwise the numbers fit 6144
  // entries per MB, with the requested size as upper bound: 1 MB gives 6144, 8 MB gives 49152, and
  // a request of 100 or 0 stays as it is. The flush threshold is 262144 with no cap and at 1 MB,
  // and twice that at 8 MB.
  const Case cases[] = {
      {0, 50000, 262144, 50000}, {1, 50000, 262144, 6144}, {8, 50000, 524288, 49152},
      {8, 100, 524288, 100},     {8, 0, 524288, 0},
  };
  for (const Case& c : cases) {
    Args a;
    a.max_memory_mb = c.mb;
    a.cache_max_entries = c.cache;
    const ProcessingLimits l = derive_processing_limits(a);
    EXPECT_EQ(l.flush_threshold, c.flush) << c.mb;
    EXPECT_EQ(l.cache_limit, c.cache_limit) << c.mb;
  }
}

// A worker's cache never holds more than its limit, and a huge limit is
// not a huge allocation.
TEST_F(TokenizeFileProcessingTest, WorkerCacheStaysWithinItsLimit) {
  for (const uint64_t limit : {uint64_t{0}, uint64_t{100}, uint64_t{50000}, uint64_t{1} << 40}) {
    const PieceCache cache = make_piece_cache(limit);
    // The capacity may exceed the limit by 1/32 for rounding: 103 for a limit of 100. Limits above
    // 2^22 count as 2^22, so 2^40 may give at most 4325376 entries.
    EXPECT_LE(cache.capacity(), std::min<uint64_t>(limit, uint64_t{1} << 22) * 33 / 32) << limit;
    // A small limit must still give a working cache; only 0 turns it off.
    EXPECT_EQ(cache.capacity() == 0, limit == 0) << limit;
  }
}

TEST_F(TokenizeFileProcessingTest, StreamTargetStaysWithinItsBounds) {
  // The target is the file size over four times the threads, rounded up and kept between 4194304
  // and 67108864. 104857600 / 16 gives 6553600, and one more byte gives 6553601; 1073741824 / 8
  // would be 134217728 and is held at the upper bound.
  EXPECT_EQ(derive_stream_target_bytes(0, 4), 4194304u);
  EXPECT_EQ(derive_stream_target_bytes(104857600, 4), 6553600u);
  EXPECT_EQ(derive_stream_target_bytes(1073741824, 2), 67108864u);
  EXPECT_EQ(derive_stream_target_bytes(10485760, 64), 4194304u);
  EXPECT_EQ(derive_stream_target_bytes(104857601, 4), 6553601u);
  // Four times 2^62 wraps to 0 in 64 bits, so a plain product would lead to a division by zero;
  // the expected result is 8388608.
  EXPECT_EQ(derive_stream_target_bytes(1073741824, uint64_t(1) << 62), 8388608u);
}

TEST(FilesShareTheThreads, OnlyWhenNoFileHoldsMoreThanAThreadsShare) {
  struct Case {
    std::vector<uint64_t> sizes;
    size_t threads;
    bool shared;
  };
  // Files are shared out when there are at least as many as threads and none is larger than total
  // / threads. For 40, 30, 30 on two threads the share is 50, so they are shared; 60, 20, 20 has
  // the same share and 60 exceeds it. A file of exactly the share, as in 50, 50, still passes.
  const std::vector<Case> cases = {
      {{100}, 2, false},           // one file: all threads inside it
      {{50, 50}, 2, true},         // balanced
      {{100, 1}, 2, false},        // one large file and a small one
      {{40, 30, 30}, 2, true},
      {{60, 20, 20}, 2, false},
      {{10, 10, 10, 10}, 8, false},  // fewer files than threads
      {{0, 0, 0}, 2, true},        // sizes unknown (texts from Python)
  };
  for (const Case& c : cases) {
    std::vector<FileTask> tasks;
    // tasks.size() is read before the push, so the tasks are numbered from 0; besides that number
    // just the size is filled in.
    for (uint64_t size : c.sizes) tasks.push_back(FileTask{tasks.size(), "", "", "", size, 0});
    EXPECT_EQ(files_share_the_threads(tasks, c.threads), c.shared)
        << c.sizes.size() << " files, " << c.threads << " threads";
  }
}

}  // namespace
}  // namespace quillmere::tokenize::detail
