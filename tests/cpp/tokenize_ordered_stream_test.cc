/*
 * Tests that FileOrderedStream turns writes arriving for many files in mixed order into one id
 * stream in file order. Ids of the file at the head go on to the ShardWriter, while ids of later
 * files wait in memory up to a budget and otherwise in pending_ files. When the head file is
 * finished, a commit callback receives its index and the stream's length so far, and the head
 * moves on. The tests compare the ids, the commits and the leftover files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.h"
#include "tokenize/ordered_stream.h"

namespace quillmere::tokenize {
namespace {

namespace fs = std::filesystem;
using quillmere::testing_support::read_bytes;
using quillmere::testing_support::ScratchDir;
using quillmere::testing_support::write_bytes;

// The ids of file `f`, chunk `c`: distinct per file and chunk.
std::vector<uint32_t> chunk_ids(size_t f, size_t c, size_t n) {
  // chunk_ids(1, 2, 3) is 100200, 100201, 100202. The values stay distinct as long as a chunk has
  // at most 100 ids and a file at most 1000 chunks.
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(static_cast<uint32_t>(f * 100000 + c * 100 + i));
  return ids;
}

class TokenizeOrderedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    std::lock_guard<std::mutex> lock(writer_.mutex);
    ASSERT_TRUE(writer_.initialize_locked(false, err)) << err;
  }

  FileOrderedStream::CommitCallback recorder() {
    return [this](size_t file, uint64_t stream_end, std::string&) {
      // The callback may run on whichever worker thread moves the head, so the list is guarded.
      std::lock_guard<std::mutex> lock(commits_mutex_);
      commits_.emplace_back(file, stream_end);
      return true;
    };
  }

  // The whole stream as 32-bit ids.
  std::vector<uint32_t> stream() {
    // Finalizes writer_, so the tests call this once, after the FileOrderedStream that feeds the
    // writer is gone.
    std::vector<ShardInfo> shards;
    uint64_t total = 0;
    std::string err;
    EXPECT_TRUE(writer_.finalize(shards, total, err)) << err;
    std::vector<uint32_t> ids;
    for (const ShardInfo& s : shards) {
      const std::string bytes = read_bytes(dir_.file(s.file));
      const size_t at = ids.size();
      ids.resize(at + bytes.size() / 4);
      std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(ids.data() + at));
    }
    return ids;
  }

  size_t pending_files() const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      // rfind with position 0 looks at the start of the name only, which makes it a prefix test.
      if (entry.path().filename().string().rfind("pending_", 0) == 0) ++n;
    }
    return n;
  }

  ScratchDir dir_;
  // Shards of 7 ids, 4 bytes each. dir_ must stay declared above this member, since members are
  // built in declaration order and the writer takes its path.
  ShardWriter writer_{dir_.path(), 7, 4};
  std::mutex commits_mutex_;
  std::vector<std::pair<size_t, uint64_t>> commits_;
};

// Files written and finished out of order reach the stream in file order,
// whether their waiting ids fit in memory, partly fit, or all spill.
TEST_F(TokenizeOrderedStreamTest, OutOfOrderFilesComeOutInFileOrder) {
  // Chunks per file (3 ids each) and the order of (file, chunk) writes; a
  // chunk index equal to the count means "finish".
  const std::vector<size_t> chunks = {2, 3, 0, 1};
  const std::vector<std::pair<size_t, size_t>> steps = {
      {1, 0}, {3, 0}, {1, 1}, {2, 0}, {0, 0}, {3, 1}, {1, 2}, {1, 3}, {0, 1}, {0, 2}};
  for (uint64_t budget : {uint64_t(0), uint64_t(4), uint64_t(1000)}) {
    // Each budget gets a fresh directory and writer. While file 0 is unfinished, budget 0 keeps no
    // waiting id in memory, 4 has room for one chunk of 3 but not two, and 1000 holds them all.
    ScratchDir dir;
    ShardWriter writer(dir.path(), 7, 4);
    std::string err;
    {
      std::lock_guard<std::mutex> lock(writer.mutex);
      ASSERT_TRUE(writer.initialize_locked(false, err));
    }
    std::vector<std::pair<size_t, uint64_t>> commits;
    {
      FileOrderedStream stream(writer, chunks.size(), dir.path(), budget,
                               [&](size_t file, uint64_t end, std::string&) {
                                 commits.emplace_back(file, end);
                                 return true;
                               });
      // Files 2, 3 and 1 finish while file 0 is still open. The last step, {0, 2}, finishes file 0
      // and lets the head run through all four files at once.
      for (const auto& [file, chunk] : steps) {
        if (chunk == chunks[file]) {
          ASSERT_TRUE(stream.finish(file, err)) << err;
        } else {
          ASSERT_TRUE(stream.write(file, chunk_ids(file, chunk, 3), err)) << err;
        }
        EXPECT_LE(stream.memory_ids(), budget);
      }
      EXPECT_EQ(stream.head(), chunks.size());
      EXPECT_EQ(stream.memory_ids(), 0u);
    }
    std::vector<uint32_t> expected;
    std::vector<std::pair<size_t, uint64_t>> expected_commits;
    for (size_t f = 0; f < chunks.size(); ++f) {
      for (size_t c = 0; c < chunks[f]; ++c) {
        const auto ids = chunk_ids(f, c, 3);
        expected.insert(expected.end(), ids.begin(), ids.end());
      }
      // The ends add up to 6, 15, 15 and 18: the empty file 2 is committed too, with the same end
      // as file 1.
      expected_commits.emplace_back(f, expected.size());
    }
    std::vector<ShardInfo> shards;
    uint64_t total = 0;
    ASSERT_TRUE(writer.finalize(shards, total, err));
    std::string bytes;
    for (const ShardInfo& s : shards) bytes += read_bytes(dir.file(s.file));
    std::vector<uint32_t> ids(bytes.size() / 4);
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(ids.data()));
    EXPECT_EQ(ids, expected) << "budget " << budget;
    EXPECT_EQ(commits, expected_commits) << "budget " << budget;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().rfind("pending_", 0), std::string::npos);
    }
  }
}

TEST_F(TokenizeOrderedStreamTest, ManyWorkersGiveTheSameStreamAsOne) {
  constexpr size_t kFiles = 40;
  constexpr size_t kWorkers = 4;
  // File f has (f * 7) % 11 chunks of (f % 5 + 1) ids: some files are empty.
  auto chunk_count = [](size_t f) { return (f * 7) % 11; };
  auto chunk_size = [](size_t f) { return f % 5 + 1; };
  std::atomic<size_t> next{0};
  std::string failure;
  std::mutex failure_mutex;
  {
    FileOrderedStream stream(writer_, kFiles, dir_.path(), 16, recorder());
    std::vector<std::thread> workers;
    for (size_t w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        // fetch_add hands each file to a single worker, so the chunks within a file are written in
        // order while the files themselves interleave.
        for (size_t f = next.fetch_add(1); f < kFiles; f = next.fetch_add(1)) {
          std::string err;
          bool ok = true;
          for (size_t c = 0; ok && c < chunk_count(f); ++c) {
            ok = stream.write(f, chunk_ids(f, c, chunk_size(f)), err);
            if (c % 3 == 0) std::this_thread::yield();
          }
          if (ok) ok = stream.finish(f, err);
          if (!ok) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            failure = err;
          }
        }
      });
    }
    // All workers must be done before the stream is destroyed and before failure and commits_ are
    // read without their locks.
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(stream.head(), kFiles);
  }
  EXPECT_EQ(failure, "");
  std::vector<uint32_t> expected;
  ASSERT_EQ(commits_.size(), kFiles);
  for (size_t f = 0; f < kFiles; ++f) {
    for (size_t c = 0; c < chunk_count(f); ++c) {
      const auto ids = chunk_ids(f, c, chunk_size(f));
      expected.insert(expected.end(), ids.begin(), ids.end());
    }
    // Workers finish files in varying order, yet commit f must be file f, with the total ids up to
    // its end.
    EXPECT_EQ(commits_[f], std::make_pair(f, static_cast<uint64_t>(expected.size())));
  }
  EXPECT_EQ(stream(), expected);
  EXPECT_EQ(pending_files(), 0u);
}

TEST_F(TokenizeOrderedStreamTest, AnAbandonedFileHoldsBackEveryLaterFile) {
  std::string err;
  {
    FileOrderedStream stream(writer_, 3, dir_.path(), 0, recorder());
    ASSERT_TRUE(stream.write(0, {1, 2}, err));
    ASSERT_TRUE(stream.write(1, {3}, err));  // spills: the budget is 0
    ASSERT_TRUE(stream.write(2, {4}, err));
    // Files 1 and 2 each have a spill file. File 0 is the head, so its ids went straight through.
    EXPECT_EQ(pending_files(), 2u);
    ASSERT_TRUE(stream.finish(2, err));
    stream.abandon(1);
    ASSERT_TRUE(stream.finish(0, err));
    // The head passes file 0 and stops at the abandoned file 1, although file 2 is already
    // finished.
    EXPECT_EQ(stream.head(), 1u);
    EXPECT_EQ(pending_files(), 1u);  // file 2 still waits
  }
  // Destroying the stream removes the spill file that was still waiting, and file 2 is never
  // committed.
  EXPECT_EQ(pending_files(), 0u);
  EXPECT_EQ(commits_, (std::vector<std::pair<size_t, uint64_t>>{{0, 2}}));
  EXPECT_EQ(stream(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(TokenizeOrderedStreamTest, AFailedCommitStopsTheHead) {
  std::string err;
  FileOrderedStream stream(writer_, 2, dir_.path(), 100,
                           [](size_t file, uint64_t, std::string& e) {
                             if (file == 0) e = "list full";
                             return file != 0;
                           });
  ASSERT_TRUE(stream.write(1, {5}, err));
  ASSERT_TRUE(stream.finish(1, err));
  // File 0 has no ids, but finishing it still runs the callback. Its false return makes finish
  // fail with the callback's message, and the head stays at 0 even though file 1 is done.
  EXPECT_FALSE(stream.finish(0, err));
  EXPECT_EQ(err, "list full");
  EXPECT_EQ(stream.head(), 0u);
}

TEST_F(TokenizeOrderedStreamTest, StaleSpillFilesAreRemoved) {
  write_bytes(dir_.file("pending_3.ids"), "x");
  // Shares the prefix but is no .ids file, so removal must not go by the prefix alone.
  write_bytes(dir_.file("pending_notes.txt"), "kept");
  FileOrderedStream::remove_stale_spill_files(dir_.path());
  EXPECT_FALSE(fs::exists(dir_.file("pending_3.ids")));
  EXPECT_TRUE(fs::exists(dir_.file("pending_notes.txt")));
  // Created when SetUp initialized the writer; shard files have to survive the cleanup.
  EXPECT_TRUE(fs::exists(dir_.file("train_000000.bin")));
}

}  // namespace
}  // namespace quillmere::tokenize
