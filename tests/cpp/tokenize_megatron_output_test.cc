/*
 * Tests the Megatron index from two sides. The format and parse functions are called directly with
 * hand-made starts and damaged bytes, and ShardWriter is driven through whole runs whose files are
 * read back. The writer tests share a fixture that builds id streams from document lengths, takes
 * the writer's mutex for the calls that run under it, and parses finished indexes. A run
 * initializes, cuts back if it resumes, writes and then finalizes, and the last, still open shard
 * gets its index in that final step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"
#include "tokenize/megatron_index.h"
#include "tokenize/shard_writer.h"

namespace quillmere::tokenize {
namespace {

namespace fs = std::filesystem;
using quillmere::testing_support::read_bytes;
using quillmere::testing_support::ScratchDir;
using quillmere::testing_support::write_bytes;

// Turns each pair of hex digits into one byte. The bound i + 1 < size means that a lone last digit
// is dropped and an empty string gives no bytes.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Indexes written by megatron-core's IndexedDatasetBuilder for two documents
// of ids (1, 2, 3) and (4, 5), and for no document at all.
const char kTwoDocsUint16[] =
    "4d4d494449445800000100000000000000080200000000000000030000000000000003000000020000000000"
    "0000000000000600000000000000000000000000000001000000000000000200000000000000";
const char kTwoDocsInt32[] =
    "4d4d494449445800000100000000000000040200000000000000030000000000000003000000020000000000"
    "0000000000000c00000000000000000000000000000001000000000000000200000000000000";
const char kNoDocsUint16[] =
    "4d4d49444944580000010000000000000008000000000000000001000000000000000000000000000000";

// Starts count ids, not bytes: {0, 3} with 5 ids means sequences of 3 and 2. The row with starts
// {3} must give the same bytes, since the ids before the first listed start still form a sequence.
TEST(MegatronIndexTest, BytesEqualThoseMegatronCoreWrites) {
  struct Case {
    const char* name;
    std::vector<uint64_t> starts;
    uint64_t num_ids;
    uint32_t dtype_bytes;
    const char* hex;
  };
  const Case cases[] = {
      {"two docs, uint16", {0, 3}, 5, 2, kTwoDocsUint16},
      {"two docs, int32", {0, 3}, 5, 4, kTwoDocsInt32},
      {"position 0 starts a sequence without being listed", {3}, 5, 2, kTwoDocsUint16},
      {"no docs", {}, 0, 2, kNoDocsUint16},
  };
  for (const Case& c : cases) {
    std::string bytes, err;
    ASSERT_TRUE(format_megatron_index(c.starts, c.num_ids, c.dtype_bytes, bytes, err)) << c.name;
    EXPECT_EQ(bytes, from_hex(c.hex)) << c.name;
  }
}

TEST(MegatronIndexTest, ParsesWhatItWrites) {
  std::string bytes, err;
  // Starts 0, 2 and 7 among 9 ids give lengths 2, 5 and 9 - 7 = 2. Pointers are byte offsets, the
  // starts times the id width of 4: 0, 8 and 28. The document indices hold one entry more than
  // there are sequences, ending with their count, 3.
  ASSERT_TRUE(format_megatron_index({0, 2, 7}, 9, 4, bytes, err)) << err;
  MegatronIndex index;
  ASSERT_TRUE(parse_megatron_index(bytes, index, err)) << err;
  EXPECT_EQ(index.dtype_code, 4);
  EXPECT_EQ(index.lengths, (std::vector<int32_t>{2, 5, 2}));
  EXPECT_EQ(index.pointers, (std::vector<int64_t>{0, 8, 28}));
  EXPECT_EQ(index.document_indices, (std::vector<int64_t>{0, 1, 2, 3}));
}

TEST(MegatronIndexTest, EveryShorterPrefixAndDamagedHeaderIsRefused) {
  std::string bytes, err;
  ASSERT_TRUE(format_megatron_index({0, 3}, 5, 2, bytes, err)) << err;
  MegatronIndex index;
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(parse_megatron_index(bytes.substr(0, n), index, err)) << n;
  }
  // One byte too many is refused like one too few, so the size must match what the header says
  // exactly.
  EXPECT_FALSE(parse_megatron_index(bytes + '\0', index, err));
  struct Damage {
    size_t at;
    char value;
    const char* message;
  };
  const Damage damages[] = {
      {0, 'X', "magic"},
      {9, 2, "version"},
      {18, 9, "do not match"},  // sequence count
      {26, 1, "do not match"},  // document-index count
      {25, 0x7f, "do not match"},  // a count far beyond the bytes
  };
  for (const Damage& d : damages) {
    std::string damaged = bytes;
    damaged[d.at] = d.value;
    // A message left from the previous round could satisfy the search below, so err starts empty
    // for each damage.
    err.clear();
    EXPECT_FALSE(parse_megatron_index(damaged, index, err)) << d.at;
    EXPECT_NE(err.find(d.message), std::string::npos) << err;
  }
}

TEST(MegatronIndexTest, RefusesWhatTheFormatCannotSay) {
  struct Case {
    const char* name;
    std::vector<uint64_t> starts;
    uint64_t num_ids;
    uint32_t dtype_bytes;
    const char* message;
  };
  // A start equal to the id count is already beyond, since 5 ids have positions 0 to 4. Starts
  // must strictly increase, so {0, 3, 3} fails like {0, 3, 2}. The last row is one document of
  // 2^31 ids, one more than int32 can hold; the call takes just the number, so no ids are needed.
  const Case cases[] = {
      {"start beyond the ids", {0, 5}, 5, 2, "beyond"},
      {"starts out of order", {0, 3, 2}, 5, 2, "out of order"},
      {"repeated start", {0, 3, 3}, 5, 2, "out of order"},
      {"no code for 3-byte ids", {0}, 5, 3, "no Megatron dtype"},
      {"document longer than int32", {0}, uint64_t{1} << 31, 2, "longer than a Megatron sequence"},
  };
  for (const Case& c : cases) {
    std::string bytes, err;
    EXPECT_FALSE(format_megatron_index(c.starts, c.num_ids, c.dtype_bytes, bytes, err)) << c.name;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
  }
}

class MegatronShardWriterTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kEnd = 0;    // end id of the kAfterEnd cases
  static constexpr uint32_t kBegin = 9;  // begin id of the kAtBegin cases

  static DocBoundaryRule after_end() { return {DocBoundaryRule::Kind::kAfterEnd, kEnd}; }
  static DocBoundaryRule at_begin() { return {DocBoundaryRule::Kind::kAtBegin, kBegin}; }

  // initialize_locked runs with w.mutex held, so the lock is taken here and released on return.
  // The tests call write_tokens, flush and finalize without it.
  static bool init(ShardWriter& w, bool use_existing, std::string& err) {
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.initialize_locked(use_existing, err);
  }
  static bool cut(ShardWriter& w, uint64_t stream_tokens, std::string& err) {
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.cut_back_locked(stream_tokens, err);
  }
  // A failed finalize is reported but does not end the test, so tests that index the returned list
  // first ASSERT its size.
  static std::vector<ShardInfo> finalize(ShardWriter& w) {
    std::vector<ShardInfo> shards;
    uint64_t total = 0;
    std::string err;
    EXPECT_TRUE(w.finalize(shards, total, err)) << err;
    return shards;
  }
  // A document of `n` ids: 1..n-1 then the end id (kAfterEnd), or the begin
  // id then 1..n-1 (kAtBegin).
  static std::vector<uint32_t> doc(uint32_t n, bool begin_rule = false) {
    // doc(3) is 1 2 0, or 9 1 2 with the begin rule. doc(1) is the marker alone, and so is doc(0).
    // With the begin rule n must stay below 10, or the filler ids would reach 9 and mark another
    // document.
    std::vector<uint32_t> ids;
    if (begin_rule) ids.push_back(kBegin);
    for (uint32_t i = 1; i < n; ++i) ids.push_back(i);
    if (!begin_rule) ids.push_back(kEnd);
    return ids;
  }
  static std::vector<uint32_t> docs(const std::vector<uint32_t>& lengths, bool begin_rule = false) {
    std::vector<uint32_t> ids;
    for (uint32_t n : lengths) {
      const std::vector<uint32_t> d = doc(n, begin_rule);
      ids.insert(ids.end(), d.begin(), d.end());
    }
    return ids;
  }
  // The sequence lengths the shard's Megatron index lists.
  static std::vector<int32_t> lengths_of(const ScratchDir& dir, const std::string& shard) {
    MegatronIndex index;
    std::string err;
    EXPECT_TRUE(parse_megatron_index(read_bytes(dir.file(doc_index_file_name(shard))), index, err))
        << shard << ": " << err;
    return index.lengths;
  }
  static std::vector<std::string> names(const ScratchDir& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      out.push_back(entry.path().filename().string());
    }
    // directory_iterator has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(MegatronShardWriterTest, ShardsCloseAtTheFirstDocumentEndAtOrAfterTheLimit) {
  struct Case {
    const char* name;
    bool begin_rule;
    uint64_t max_tokens;
    std::vector<uint32_t> doc_lengths;
    std::vector<std::vector<int32_t>> shard_docs;  // sequence lengths per shard
  };
  // The limit counts at document ends, not inside documents. With limit 4 and lengths {3, 3, 2}, 3
  // is still below it, 6 passes it and closes the shard, and 2 goes to the next one. {2, 2, 3, 1}
  // ends just as its second shard fills, and no empty third shard may follow. With begin ids, a
  // document's end shows when the next begin id arrives or the stream is finished.
  const Case cases[] = {
      {"ends exactly at the limit", false, 4, {2, 2, 3, 1}, {{2, 2}, {3, 1}}},
      {"a document runs past the limit", false, 4, {3, 3, 2}, {{3, 3}, {2}}},
      {"one document longer than a shard", false, 2, {5, 1}, {{5}, {1}}},
      {"every document fills a shard", false, 1, {1, 2, 1}, {{1}, {2}, {1}}},
      {"begin ids mark the documents", true, 4, {3, 3, 2}, {{3, 3}, {2}}},
      {"begin ids, exact fill", true, 4, {2, 2, 4}, {{2, 2}, {4}}},
  };
  for (const Case& c : cases) {
    // The same ids written at once and one id per call give the same files.
    for (bool one_by_one : {false, true}) {
      ScratchDir dir;
      ShardWriter w(dir.path(), c.max_tokens, 2, c.begin_rule ? at_begin() : after_end(),
                    OutputFormat::kMegatron);
      std::string err;
      ASSERT_TRUE(init(w, false, err)) << err;
      const std::vector<uint32_t> ids = docs(c.doc_lengths, c.begin_rule);
      if (one_by_one) {
        for (uint32_t id : ids) ASSERT_TRUE(w.write_tokens({id}, err)) << err;
      } else {
        ASSERT_TRUE(w.write_tokens(ids, err)) << err;
      }
      const std::vector<ShardInfo> shards = finalize(w);
      ASSERT_EQ(shards.size(), c.shard_docs.size()) << c.name;
      // Offset in ids of the current shard's first id. Moving it on by each shard's size checks
      // that the shards join up with no id lost or repeated.
      size_t at = 0;
      for (size_t s = 0; s < shards.size(); ++s) {
        EXPECT_EQ(lengths_of(dir, shards[s].file), c.shard_docs[s]) << c.name << " shard " << s;
        uint64_t n = 0;
        for (int32_t len : c.shard_docs[s]) n += static_cast<uint64_t>(len);
        EXPECT_EQ(shards[s].num_tokens, n) << c.name;
        const std::vector<uint32_t> expected(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                             ids.begin() + static_cast<std::ptrdiff_t>(at + n));
        std::string le;
        // Two bytes per id, low byte first, to match the width of 2 given to the writer; the ids
        // here are small enough to fit.
        for (uint32_t id : expected) le += {char(id & 0xFF), char(id >> 8)};
        EXPECT_EQ(read_bytes(dir.file(shards[s].file)), le) << c.name << " shard " << s;
        at += n;
      }
    }
  }
}

TEST_F(MegatronShardWriterTest, TheOpenShardHasNoIndexUntilItIsFinished) {
  ScratchDir dir;
  ShardWriter w(dir.path(), 4, 2, after_end(), OutputFormat::kMegatron);
  std::string err;
  ASSERT_TRUE(init(w, false, err)) << err;
  // With limit 4 the first two documents bring shard 0 to 6 ids and close it. The third opens
  // shard 1, whose .bin exists while it has no index yet.
  ASSERT_TRUE(w.write_tokens(docs({3, 3, 1}), err)) << err;
  EXPECT_EQ(names(dir), (std::vector<std::string>{"train_000000.bin", "train_000000.idx",
                                                  "train_000001.bin"}));
  finalize(w);
  EXPECT_EQ(names(dir), (std::vector<std::string>{"train_000000.bin", "train_000000.idx",
                                                  "train_000001.bin", "train_000001.idx"}));
}

TEST_F(MegatronShardWriterTest, RefusesWhatMegatronCannotHold) {
  struct Case {
    const char* name;
    DocBoundaryRule rule;
    uint32_t width;
    std::vector<uint32_t> ids;
    const char* message;
  };
  // 70000 is above the uint16 maximum of 65535. 0x80000000 is 2147483648, one above the int32
  // maximum, although four unsigned bytes could hold it. The first row writes no ids, so its
  // refusal rests on the missing rule alone.
  const Case cases[] = {
      {"no document boundaries", {}, 2, {}, "needs document boundaries"},
      {"id above uint16", after_end(), 2, {70000, kEnd}, "token id overflow for uint16"},
      {"id above int32", after_end(), 4, {0x80000000u, kEnd}, "does not fit Megatron's int32"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    ShardWriter w(dir.path(), 8, c.width, c.rule, OutputFormat::kMegatron);
    std::string err;
    // Either step may refuse. The || stops at the first failure, so err holds the message of the
    // step that refused.
    if (!init(w, false, err) || !w.write_tokens(c.ids, err)) {
      EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    } else {
      ADD_FAILURE() << c.name << " was accepted";
    }
  }
}

// A killed run leaves the last shard without its index (and perhaps ids
// past the last recorded file end); resuming cuts back, writes on, and ends
// with the files an uninterrupted run writes.
TEST_F(MegatronShardWriterTest, ResumeAfterACutRebuildsTheIndexes) {
  struct Case {
    const char* name;
    uint64_t cut;  // a document boundary of the first run's stream
    bool finalized;  // the first run finished (every index on disk)
    bool lose_index;  // train_000000.idx is gone as well
  };
  // First run: documents of 3, 2, 4, 1 ids with capacity 4: shards (3 2) (4) (1).
  const Case cases[] = {
      {"killed, nothing to cut", 10, false, false},
      {"killed inside the last shard", 9, false, false},
      {"cut at the end of the first shard", 5, false, false},
      {"cut inside the first shard", 3, true, false},
      {"cut to nothing", 0, true, false},
      {"finished, a finished index lost", 10, true, true},
  };
  const std::vector<uint32_t> first_ids = docs({3, 2, 4, 1});
  // After a cut at 3 these make the shards (3 2) (5). After a cut at 0 they make the single shard
  // (2 5), so the old shards 1 and 2 must be gone together with their indexes.
  const std::vector<uint32_t> more = docs({2, 5});
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string err;
    {
      ShardWriter first(dir.path(), 4, 2, after_end(), OutputFormat::kMegatron);
      ASSERT_TRUE(init(first, false, err)) << err;
      ASSERT_TRUE(first.write_tokens(first_ids, err)) << err;
      if (c.finalized) {
        finalize(first);
      } else {
        ASSERT_TRUE(first.flush(err)) << err;
      }
    }
    if (c.lose_index) fs::remove(dir.file("train_000000.idx"));
    ShardWriter w(dir.path(), 4, 2, after_end(), OutputFormat::kMegatron);
    // Resuming needs this order: init with use_existing set takes up the shards on disk, then cut
    // drops the ids from position c.cut on, and new ids are written after that.
    ASSERT_TRUE(init(w, true, err)) << c.name << ": " << err;
    ASSERT_TRUE(cut(w, c.cut, err)) << c.name << ": " << err;
    ASSERT_TRUE(w.write_tokens(more, err)) << c.name << ": " << err;
    const std::vector<ShardInfo> shards = finalize(w);

    ScratchDir reference_dir;
    ShardWriter reference(reference_dir.path(), 4, 2, after_end(), OutputFormat::kMegatron);
    ASSERT_TRUE(init(reference, false, err)) << err;
    std::vector<uint32_t> ids(first_ids.begin(),
                              first_ids.begin() + static_cast<std::ptrdiff_t>(c.cut));
    ids.insert(ids.end(), more.begin(), more.end());
    ASSERT_TRUE(reference.write_tokens(ids, err)) << err;
    const std::vector<ShardInfo> expected = finalize(reference);

    // Comparing the names first catches leftover shards and indexes, and gives each file read
    // below a counterpart in the reference.
    ASSERT_EQ(names(dir), names(reference_dir)) << c.name;
    ASSERT_EQ(shards.size(), expected.size()) << c.name;
    for (const std::string& name : names(dir)) {
      EXPECT_EQ(read_bytes(dir.file(name)), read_bytes(reference_dir.file(name)))
          << c.name << ": " << name;
    }
  }
}

TEST_F(MegatronShardWriterTest, ResumeWithNothingMoreToWriteStillFinishesTheIndex) {
  ScratchDir dir;
  std::string err;
  {
    ShardWriter first(dir.path(), 4, 2, after_end(), OutputFormat::kMegatron);
    ASSERT_TRUE(init(first, false, err)) << err;
    ASSERT_TRUE(first.write_tokens(docs({2, 3, 2}), err)) << err;
    ASSERT_TRUE(first.flush(err)) << err;
  }
  ASSERT_FALSE(fs::exists(dir.file("train_000001.idx")));
  ShardWriter w(dir.path(), 4, 2, after_end(), OutputFormat::kMegatron);
  ASSERT_TRUE(init(w, true, err)) << err;
  // Nothing is written between init and finalize, so the length in shard 1's index has to come
  // from what was already on disk.
  finalize(w);
  EXPECT_EQ(lengths_of(dir, "train_000000.bin"), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(lengths_of(dir, "train_000001.bin"), (std::vector<int32_t>{2}));
}

TEST_F(MegatronShardWriterTest, FlatShardsKeepTheirOwnDocumentIndex) {
  // The default format still splits documents at the limit and writes the
  // headerless index of starts.
  ScratchDir dir;
  ShardWriter w(dir.path(), 4, 2, after_end());
  std::string err;
  ASSERT_TRUE(init(w, false, err)) << err;
  // Limit 4 splits these 6 ids into shards of 4 and 2. The second document starts at position 3,
  // so its first id ends shard 0 and the rest open shard 1.
  ASSERT_TRUE(w.write_tokens(docs({3, 3}), err)) << err;
  const std::vector<ShardInfo> shards = finalize(w);
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_EQ(shards[0].num_tokens, 4u);
  const std::string starts = read_bytes(dir.file("train_000000.idx"));
  // The length 16 is passed because a std::string built from the literal alone would stop at its
  // first zero byte.
  EXPECT_EQ(starts, std::string("\0\0\0\0\0\0\0\0\3\0\0\0\0\0\0\0", 16));
}

}  // namespace
}  // namespace quillmere::tokenize
