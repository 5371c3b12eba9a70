/*
 * Checks how ShardWriter cuts a stream of token ids into little-endian files that hold a fixed
 * number of ids, by comparing file bytes, shard lists and totals with expectations built here. A
 * writer is first initialized under its own mutex, then written to, then finalized, which hands
 * back the shard list and the total. The resume and cut-back tests put files on disk first and
 * initialize with use_existing set, so the writer has to rebuild its position in the stream from
 * those files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"
#include "tokenize/shard_writer.h"

namespace quillmere::tokenize {
namespace {

namespace fs = std::filesystem;
using quillmere::testing_support::read_bytes;
using quillmere::testing_support::ScratchDir;
using quillmere::testing_support::write_bytes;

class TokenizeShardWriterTest : public ::testing::Test {
 protected:
  // initialize_locked expects the caller to hold w.mutex, so the guard is taken here. It ends with
  // this call, and the later writes run without the test holding the lock.
  bool init(ShardWriter& w, bool use_existing, std::string& err) {
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.initialize_locked(use_existing, err);
  }
  std::string shard(const std::string& name) const { return dir_.file(name); }
  // Consecutive ids make a misplaced cut show up in the bytes: iota(104, 4) is 104, 105, 106, 107.
  // A count of 0 gives an empty vector, which the cut back to 0 depends on.
  static std::vector<uint32_t> iota(uint32_t from, uint32_t n) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(from + i);
    return v;
  }
  // Shifts put the low byte first whatever the byte order of the host, so 258 becomes 02 01. Bits
  // above the lowest 16 are dropped silently, so pass ids up to 65535.
  static std::string le16(const std::vector<uint32_t>& ids) {
    std::string out;
    for (uint32_t id : ids) {
      out.push_back(char(id & 0xFF));
      out.push_back(char((id >> 8) & 0xFF));
    }
    return out;
  }
  // The same order with shifts of 0, 8, 16 and 24, so 258 becomes 02 01 00 00.
  static std::string le32(const std::vector<uint32_t>& ids) {
    std::string out;
    for (uint32_t id : ids) {
      for (int b = 0; b < 4; ++b) out.push_back(char((id >> (8 * b)) & 0xFF));
    }
    return out;
  }
  ScratchDir dir_;
};

// Six digits are a minimum width and not a limit: 1234567 keeps its seven digits. Sorting names as
// text therefore stops matching the numeric order past shard 999999.
TEST_F(TokenizeShardWriterTest, NamesAreZeroPaddedToSixDigits) {
  EXPECT_EQ(shard_file_name(0), "train_000000.bin");
  EXPECT_EQ(shard_file_name(42), "train_000042.bin");
  EXPECT_EQ(shard_file_name(1234567), "train_1234567.bin");
}

TEST_F(TokenizeShardWriterTest, OneCallRotatesAcrossShards) {
  // The capacity of 4 counts ids, not bytes, so a full shard is 8 bytes at width 2 and 16 bytes at
  // width 4 while the counts stay the same.
  for (uint32_t width : {2u, 4u}) {
    ScratchDir dir;
    ShardWriter w(dir.path(), 4, width);
    std::string err;
    ASSERT_TRUE(init(w, false, err)) << err;
    // One call has to rotate twice: 100..103 fill shard 0, 104..107 fill shard 1, and 108 and 109
    // are left for shard 2.
    ASSERT_TRUE(w.write_tokens(iota(100, 10), err)) << err;
    std::vector<ShardInfo> shards;
    uint64_t total = 0;
    ASSERT_TRUE(w.finalize(shards, total, err)) << err;
    ASSERT_EQ(shards.size(), 3u);
    EXPECT_EQ(shards[0].file, "train_000000.bin");
    EXPECT_EQ(shards[2].file, "train_000002.bin");
    EXPECT_EQ(shards[0].num_tokens, 4u);
    EXPECT_EQ(shards[1].num_tokens, 4u);
    EXPECT_EQ(shards[2].num_tokens, 2u);
    EXPECT_EQ(total, 10u);
    auto enc = [&](const std::vector<uint32_t>& ids) { return width == 2 ? le16(ids) : le32(ids); };
    EXPECT_EQ(read_bytes(dir.file("train_000000.bin")), enc(iota(100, 4)));
    EXPECT_EQ(read_bytes(dir.file("train_000001.bin")), enc(iota(104, 4)));
    EXPECT_EQ(read_bytes(dir.file("train_000002.bin")), enc(iota(108, 2)));
  }
}

TEST_F(TokenizeShardWriterTest, AnExactFillLeavesNoEmptyTrailingShard) {
  ShardWriter w(dir_.path(), 4, 2);
  std::string err;
  ASSERT_TRUE(init(w, false, err));
  ASSERT_TRUE(w.write_tokens(iota(1, 4), err));
  // This write starts with shard 0 exactly full, so it goes to shard 1 and fills that too. The
  // stream of 8 ids then ends on a shard boundary, and no third file may be left behind.
  ASSERT_TRUE(w.write_tokens(iota(5, 4), err));
  std::vector<ShardInfo> shards;
  uint64_t total = 0;
  ASSERT_TRUE(w.finalize(shards, total, err));
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_EQ(shards[1].num_tokens, 4u);
  EXPECT_FALSE(fs::exists(shard("train_000002.bin")));
}

TEST_F(TokenizeShardWriterTest, AFreshRunWithNothingWrittenHasOneEmptyShard) {
  ShardWriter w(dir_.path(), 4, 2);
  std::string err;
  ASSERT_TRUE(init(w, false, err));
  // An empty write succeeds and adds nothing to the stream.
  ASSERT_TRUE(w.write_tokens({}, err));
  std::vector<ShardInfo> shards;
  // Starts at a wrong value so that the check for 0 proves finalize assigns the total and doesn't
  // leave the caller's number in place.
  uint64_t total = 7;
  ASSERT_TRUE(w.finalize(shards, total, err));
  // The shard opened at initialization is listed even though it got no ids, so a finalized fresh
  // run has a file to name.
  ASSERT_EQ(shards.size(), 1u);
  EXPECT_EQ(shards[0].file, "train_000000.bin");
  EXPECT_EQ(shards[0].num_tokens, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(fs::file_size(shard("train_000000.bin")), 0u);
}

TEST_F(TokenizeShardWriterTest, NarrowShardsRejectIdsAbove65535) {
  ShardWriter w(dir_.path(), 100, 2);
  std::string err;
  ASSERT_TRUE(init(w, false, err));
  // 65535 is the largest id two bytes can hold, and it is stored as FF FF.
  ASSERT_TRUE(w.write_tokens({65535}, err));
  // The valid id 1 stands before the bad one on purpose. The total staying at 1 and the two-byte
  // file show that a refused call writes none of its ids, not even those ahead of the overflow.
  EXPECT_FALSE(w.write_tokens({1, 65536}, err));
  EXPECT_EQ(err, "token id overflow for uint16 shards");
  EXPECT_EQ(w.total_tokens, 1u);
  std::vector<ShardInfo> shards;
  uint64_t total = 0;
  // The refused write leaves the writer usable: finalize still succeeds and keeps the id accepted
  // earlier.
  ASSERT_TRUE(w.finalize(shards, total, err));
  EXPECT_EQ(read_bytes(shard("train_000000.bin")), std::string("\xFF\xFF", 2));
}

TEST_F(TokenizeShardWriterTest, WidthsOtherThanTwoOrFourAreRefused) {
  ShardWriter w(dir_.path(), 100, 3);
  std::string err;
  // Initialization accepts a width of 3; the refusal comes with the first ids to be encoded.
  ASSERT_TRUE(init(w, false, err));
  EXPECT_FALSE(w.write_tokens({1}, err));
  EXPECT_EQ(err, "unsupported dtype bytes");
}

// What a fresh run deletes depends on name and file type: a regular file that starts with "train_"
// and ends in ".bin" goes, even without a number, as train_x.bin shows. A missing prefix, a
// further suffix or being a directory each protects an entry.
TEST_F(TokenizeShardWriterTest, AFreshRunRemovesOnlyShardFiles) {
  write_bytes(shard("train_000003.bin"), "abcd");
  write_bytes(shard("train_x.bin"), "ab");
  write_bytes(shard("notes.bin"), "keep");
  write_bytes(shard("train_000001.bin.tmp"), "keep");
  fs::create_directories(shard("train_dir.bin"));
  ShardWriter w(dir_.path(), 4, 2);
  std::string err;
  ASSERT_TRUE(init(w, false, err)) << err;
  EXPECT_FALSE(fs::exists(shard("train_000003.bin")));
  EXPECT_FALSE(fs::exists(shard("train_x.bin")));
  EXPECT_TRUE(fs::exists(shard("notes.bin")));
  EXPECT_TRUE(fs::exists(shard("train_000001.bin.tmp")));
  EXPECT_TRUE(fs::is_directory(shard("train_dir.bin")));
  // Initialization creates shard 0 itself, before any id is written.
  EXPECT_TRUE(fs::exists(shard("train_000000.bin")));
}

TEST_F(TokenizeShardWriterTest, ResumeContinuesTheHighestShard) {
  // Resuming counts ids by file size, so the content is irrelevant: 8 bytes at width 2 are 4 ids.
  write_bytes(shard("train_000000.bin"), std::string(8, '\1'));
  // Number 1 is missing, and resuming accepts the gap. Shard 2 has the highest number and room for
  // one more id, so it is the one to continue.
  write_bytes(shard("train_000002.bin"), le16({7, 8, 9}));
  write_bytes(shard("train_zz.bin"), "x");  // no number: ignored
  ShardWriter w(dir_.path(), 4, 2);
  std::string err;
  ASSERT_TRUE(init(w, true, err)) << err;
  EXPECT_EQ(w.total_tokens, 7u);
  // The shards member holds just the finished files. The shard still open is described by
  // shard_index and current_tokens and joins the list later, while total_tokens already includes
  // it: 4 + 3 = 7.
  ASSERT_EQ(w.shards.size(), 1u);
  EXPECT_EQ(w.shards[0].file, "train_000000.bin");
  EXPECT_EQ(w.shards[0].num_tokens, 4u);
  EXPECT_EQ(w.shard_index, 2u);
  EXPECT_EQ(w.current_tokens, 3u);
  // Shard 2 holds 3 of 4 ids, so 10 completes it and 11 and 12 open shard 3. New numbers follow
  // the highest one found and don't fill the gap at 1.
  ASSERT_TRUE(w.write_tokens({10, 11, 12}, err));
  std::vector<ShardInfo> shards;
  uint64_t total = 0;
  ASSERT_TRUE(w.finalize(shards, total, err));
  ASSERT_EQ(shards.size(), 3u);
  EXPECT_EQ(shards[1].file, "train_000002.bin");
  EXPECT_EQ(shards[1].num_tokens, 4u);
  EXPECT_EQ(shards[2].file, "train_000003.bin");
  EXPECT_EQ(shards[2].num_tokens, 2u);
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(read_bytes(shard("train_000002.bin")), le16({7, 8, 9, 10}));
  EXPECT_EQ(read_bytes(shard("train_000003.bin")), le16({11, 12}));
}

// The digits are read as a number whatever their count, so a name that shard_file_name would not
// produce still sets the position.
TEST_F(TokenizeShardWriterTest, ResumeFindsUnpaddedNames) {
  write_bytes(shard("train_7.bin"), le16({1}));
  ShardWriter w(dir_.path(), 4, 2);
  std::string err;
  ASSERT_TRUE(init(w, true, err));
  EXPECT_EQ(w.shard_index, 7u);
  EXPECT_EQ(w.current_tokens, 1u);
}

TEST_F(TokenizeShardWriterTest, ResumeRotatesFirstWhenTheLastShardIsFull) {
  write_bytes(shard("train_000000.bin"), le16({1, 2, 3, 4}));
  ShardWriter w(dir_.path(), 4, 2);
  std::string err;
  ASSERT_TRUE(init(w, true, err));
  // Shard 0 already holds 4 of 4 ids, so 5 has to go to shard 1. Appending before checking the
  // capacity would give shard 0 a fifth id.
  ASSERT_TRUE(w.write_tokens({5}, err));
  EXPECT_EQ(read_bytes(shard("train_000000.bin")), le16({1, 2, 3, 4}));
  std::vector<ShardInfo> shards;
  uint64_t total = 0;
  ASSERT_TRUE(w.finalize(shards, total, err));
  EXPECT_EQ(read_bytes(shard("train_000001.bin")), le16({5}));
  EXPECT_EQ(total, 5u);
}

TEST_F(TokenizeShardWriterTest, ResumeRejectsMisalignedShardsAndStartsEmptyDirsAtZero) {
  // Five bytes can't be a whole number of two-byte ids, so the resume is refused instead of
  // rounding down and continuing in the middle of an id.
  write_bytes(shard("train_000000.bin"), "12345");
  ShardWriter w(dir_.path(), 4, 2);
  std::string err;
  EXPECT_FALSE(init(w, true, err));
  EXPECT_EQ(err, "corrupt shard file (size not aligned to dtype): " + shard("train_000000.bin"));

  // Resuming in a directory without shards is no error: it opens shard 0 as a fresh run does.
  ScratchDir empty;
  ShardWriter fresh(empty.path(), 4, 2);
  err.clear();
  ASSERT_TRUE(init(fresh, true, err)) << err;
  EXPECT_EQ(fresh.shard_index, 0u);
  EXPECT_TRUE(fs::exists(empty.file("train_000000.bin")));
}

TEST_F(TokenizeShardWriterTest, FailuresNameThePath) {
  // The writer doesn't create its directory. A fresh run fails when it opens shard 0, while a
  // resume fails earlier, when it lists the directory, so the two messages name different paths.
  ShardWriter w(dir_.path() + "/missing/dir", 4, 2);
  std::string err;
  EXPECT_FALSE(init(w, false, err));
  EXPECT_EQ(err, "failed to open shard for write: " + dir_.path() +
                     "/missing/dir/train_000000.bin: No such file or directory");
  ShardWriter listing(dir_.path() + "/missing/dir", 4, 2);
  err.clear();
  EXPECT_FALSE(init(listing, true, err));
  EXPECT_EQ(err, "failed to list shard dir: " + dir_.path() + "/missing/dir: No such file or directory");
}

TEST_F(TokenizeShardWriterTest, FlushMakesWrittenIdsVisibleOnDisk) {
  ShardWriter w(dir_.path(), 100, 4);
  std::string err;
  ASSERT_TRUE(init(w, false, err));
  ASSERT_TRUE(w.write_tokens({1, 2}, err));
  ASSERT_TRUE(w.flush(err));
  // Read while the writer is still open and before finalize, so flush itself has to have brought
  // the bytes to the file.
  EXPECT_EQ(read_bytes(shard("train_000000.bin")), le32({1, 2}));
}

// A resumed run cuts the stream back to the end of the last recorded file and
// continues there; the result equals writing the kept prefix and the new ids
// in one go.
TEST_F(TokenizeShardWriterTest, CutBackKeepsThePrefixAndContinuesIt) {
  // For a cut of 6, shard 0 stays whole, shard 1 keeps 5 and 6, and shard 2 is deleted. A cut of 0
  // still leaves shard 0, emptied, as a fresh run would have it.
  struct Case {
    uint64_t cut;
    std::vector<std::string> files_after_cut;  // shard files right after the cut
  };
  // Three shards of capacity 4 holding ids 1..10: (1..4) (5..8) (9, 10).
  const Case cases[] = {
      {10, {"train_000000.bin", "train_000001.bin", "train_000002.bin"}},
      {9, {"train_000000.bin", "train_000001.bin", "train_000002.bin"}},
      {8, {"train_000000.bin", "train_000001.bin"}},  // ends exactly at a shard end
      {6, {"train_000000.bin", "train_000001.bin"}},
      {4, {"train_000000.bin"}},
      {1, {"train_000000.bin"}},
      {0, {"train_000000.bin"}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    {
      // The inner scope destroys this writer before the next one opens the same directory.
      ShardWriter first(dir.path(), 4, 2);
      std::string err;
      ASSERT_TRUE(init(first, false, err));
      ASSERT_TRUE(first.write_tokens(iota(1, 10), err));
      std::vector<ShardInfo> shards;
      uint64_t total = 0;
      ASSERT_TRUE(first.finalize(shards, total, err));
    }
    ShardWriter w(dir.path(), 4, 2);
    std::string err;
    ASSERT_TRUE(init(w, true, err)) << err;
    {
      // cut_back_locked needs the mutex held by its caller, like initialize_locked. The inner
      // scope lets go of it before the writes that follow.
      std::lock_guard<std::mutex> lock(w.mutex);
      ASSERT_TRUE(w.cut_back_locked(c.cut, err)) << err;
    }
    EXPECT_EQ(w.total_tokens, c.cut);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives entries in no particular order, so the names are sorted before
    // comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.files_after_cut) << c.cut;

    ASSERT_TRUE(w.write_tokens(iota(100, 5), err)) << err;
    std::vector<ShardInfo> shards;
    uint64_t total = 0;
    ASSERT_TRUE(w.finalize(shards, total, err));

    // The reference writes the kept prefix and the new ids to a clean directory. For a cut of 6
    // both must end up with (1..4) (5, 6, 100, 101) (102..104), which is 11 ids.
    ScratchDir reference_dir;
    ShardWriter reference(reference_dir.path(), 4, 2);
    ASSERT_TRUE(init(reference, false, err));
    ASSERT_TRUE(reference.write_tokens(iota(1, static_cast<uint32_t>(c.cut)), err));
    ASSERT_TRUE(reference.write_tokens(iota(100, 5), err));
    std::vector<ShardInfo> expected_shards;
    uint64_t expected_total = 0;
    ASSERT_TRUE(reference.finalize(expected_shards, expected_total, err));
    EXPECT_EQ(total, expected_total) << c.cut;
    ASSERT_EQ(shards.size(), expected_shards.size()) << c.cut;
    for (size_t i = 0; i < shards.size(); ++i) {
      EXPECT_EQ(shards[i].file, expected_shards[i].file);
      EXPECT_EQ(shards[i].num_tokens, expected_shards[i].num_tokens);
      EXPECT_EQ(read_bytes(dir.file(shards[i].file)),
                read_bytes(reference_dir.file(expected_shards[i].file)))
          << c.cut << " " << shards[i].file;
    }
  }
}

TEST_F(TokenizeShardWriterTest, CutBackBeyondTheStreamIsRefused) {
  write_bytes(shard("train_000000.bin"), le16({1, 2}));
  ShardWriter w(dir_.path(), 4, 2);
  std::string err;
  ASSERT_TRUE(init(w, true, err));
  // Held to the end of the test, so init, which locks the same non-recursive mutex, must not be
  // called below.
  std::lock_guard<std::mutex> lock(w.mutex);
  EXPECT_FALSE(w.cut_back_locked(3, err));
  EXPECT_EQ(err, "cannot cut shard stream of 2 ids back to 3");
  // A refused cut must leave the file as it was.
  EXPECT_EQ(read_bytes(shard("train_000000.bin")), le16({1, 2}));
}

TEST_F(TokenizeShardWriterTest, FlushReportsTheStreamLength) {
  ShardWriter w(dir_.path(), 3, 2);
  std::string err;
  ASSERT_TRUE(init(w, false, err));
  ASSERT_TRUE(w.write_tokens(iota(1, 5), err));
  uint64_t length = 0;
  // This overload also reports the length of the whole stream, not of the open shard: 3 ids in
  // shard 0 and 2 in shard 1 give 5.
  ASSERT_TRUE(w.flush(length, err));
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(read_bytes(shard("train_000001.bin")), le16({4, 5}));
}

}  // namespace
}  // namespace quillmere::tokenize
