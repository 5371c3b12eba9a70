/*
 * Checks that per-chunk word counts survive being written to disk, read back and summed, and that
 * damaged input is refused. The helpers at the top assemble chunk files byte by byte, without the
 * writer under test, so the reader is held to a fixed layout and can be handed headers that
 * contradict their payload. Single-file tests pass such bytes or the writer's output to
 * read_chunk_header and merge_chunk_file. The MergeChunks tests place numbered chunks in a scratch
 * directory and compare two ways of merging them: into a hash map and into a sorted word list that
 * the trainer consumes. The last test covers the pruning rule by itself.
 */
#include "train/chunk_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "train/bpe_backends.h"
#include "train/chunk_merge.h"
#include "train/word_counts.h"
#include "test_util.h"

namespace quillmere {
namespace {

using testing_support::read_bytes;
using testing_support::ScratchDir;
using testing_support::write_bytes;

// Emits the least significant byte first by shifting, so the result does not depend on the byte
// order of the host: 0x0102 becomes 02 01 00 00.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Held in 64 bits so that kMax32 + 1 and 3 * kMax32 carry past 32 bits instead of wrapping.
constexpr uint64_t kMax32 = 0xFFFFFFFFu;

struct Entry {
  std::string word;
  uint64_t count;
};

// Entry records as versions 1 and 2 lay them out (4-byte counts), or as
// version 3 does with count_bytes 8.
std::string records(const std::vector<Entry>& entries, int count_bytes = 4) {
  std::string raw;
  for (const Entry& e : entries) {
    // A record is a 4-byte key length, the key bytes and the count, with no terminator. Keys may
    // therefore be empty or contain zero bytes.
    put_u32(raw, static_cast<uint32_t>(e.word.size()));
    raw += e.word;
    if (count_bytes == 8) {
      put_u64(raw, e.count);
    } else {
      // The cast keeps the low 32 bits, so entries meant for the 4-byte layouts must not exceed
      // kMax32.
      put_u32(raw, static_cast<uint32_t>(e.count));
    }
  }
  return raw;
}

// Version 1 has a 24-byte header (4 magic, 4 version, 8 docs, 8 entries) followed by uncompressed
// records. The entry count is passed separately from the records so that a test can make the two
// disagree.
std::string v1_file(uint64_t docs, uint64_t entries, const std::string& raw) {
  std::string out = "CBK1";
  put_u32(out, 1);
  put_u64(out, docs);
  put_u64(out, entries);
  return out + raw;
}

std::string zlib_compress(const std::string& raw) {
  // len goes in as the capacity of the buffer and comes back as the size actually used, which is
  // why the string is cut to len afterwards. Without the cut, unused zero bytes would follow the
  // stream and z.size() would be wrong in the headers.
  uLongf len = compressBound(raw.size());
  std::string out(len, '\0');
  // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
  // returns a value. The level, 1, matters to the round-trip test, which compares the writer's
  // file with one built here byte for byte.
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                      reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 1),
            Z_OK);
  out.resize(len);
  return out;
}

// A version 2 (or, with other magic and version, 3) file whose header fields
// may disagree with its payload.
std::string v2_file(uint64_t docs, uint64_t entries, uint64_t raw_bytes,
                    uint64_t compressed_bytes, const std::string& payload,
                    const char* magic = "CBK2", uint32_t version = 2) {
  // The header takes 40 bytes: the 24 of version 1, then the raw and the compressed length at 8
  // bytes each. The lengths are written as given and never checked against the payload.
  std::string out = magic;
  put_u32(out, version);
  put_u64(out, docs);
  put_u64(out, entries);
  put_u64(out, raw_bytes);
  put_u64(out, compressed_bytes);
  return out + payload;
}

std::string good_v2(uint64_t docs, const std::vector<Entry>& entries) {
  const std::string raw = records(entries);
  const std::string z = zlib_compress(raw);
  return v2_file(docs, entries.size(), raw.size(), z.size(), z);
}

std::string good_v3(uint64_t docs, const std::vector<Entry>& entries) {
  // Differs from good_v2 in the 8-byte counts as well as in magic and version; all three have to
  // change together for the file to be readable.
  const std::string raw = records(entries, 8);
  const std::string z = zlib_compress(raw);
  return v2_file(docs, entries.size(), raw.size(), z.size(), z, "CBK3", 3);
}

GlobalCounts to_global(const std::vector<Entry>& entries) {
  GlobalCounts g;
  // Adds instead of assigning, so a word listed twice would be summed, as a merge would do.
  for (const Entry& e : entries) g[e.word] += e.count;
  return g;
}

TEST(ChunkPath, PaddingAndDirectoryUsedAsIs) {
  Config c;
  // Ids are padded with zeros to eight digits, but longer ones are not shortened: the nine digits
  // of 123456789 all appear.
  EXPECT_EQ(chunk_path_for_id(c, 12), "artifacts/bpe/chunks/chunk_00000012.cbk");
  EXPECT_EQ(chunk_path_for_id(c, 123456789), "artifacts/bpe/chunks/chunk_123456789.cbk");
  // The separator is added even when the directory already ends in one, hence the double slash
  // below.
  c.chunk_dir = "out/";
  EXPECT_EQ(chunk_path_for_id(c, 0), "out//chunk_00000000.cbk");
}

TEST(ChunkFile, RoundTripOfAwkwardWords) {
  ScratchDir dir;
  const std::string path = dir.file("c.cbk");
  WordCounts counts;
  // The keys cover an empty word, an embedded zero byte (which needs the explicit length 3), a
  // length above 255 and non-ASCII bytes. The counts run from 1 through both sides of the 32-bit
  // limit up to the largest 64-bit value.
  counts[""] = 1;
  counts[std::string("a\0b", 3)] = 2;
  counts[std::string(300, 'w')] = 3;
  counts["\xC4\xA0the"] = kMax32;
  counts["x"] = kMax32 + 1;
  counts["y"] = (uint64_t(1) << 40) + 12345;
  counts["z"] = UINT64_MAX;
  ASSERT_TRUE(write_chunk_file(path, counts, 17));

  ChunkHeader h;
  ASSERT_TRUE(read_chunk_header(path, h));
  // The length is given, so the four magic bytes need no terminator after them.
  EXPECT_EQ(std::string(h.magic, 4), "CBK3");
  EXPECT_EQ(h.version, 3u);
  EXPECT_EQ(h.docs, 17u);
  EXPECT_EQ(h.entries, 7u);
  // Seven records cost 4 + 8 bytes each besides their keys. The key lengths are 0, 3, 300, 5 and
  // three times 1, so the total is 84 + 311 = 395.
  EXPECT_EQ(h.raw_bytes, 7 * 12 + 0 + 3 + 300 + 5 + 3u);
  EXPECT_EQ(h.compressed_bytes + kChunkV2HeaderBytes, std::filesystem::file_size(path));

  GlobalCounts global;
  // Starts above zero to show that merge_chunk_file adds to the caller's total: 5 + 17 = 22.
  uint64_t docs = 5;
  ASSERT_TRUE(merge_chunk_file(path, global, &docs));
  EXPECT_EQ(docs, 22u);
  GlobalCounts expected;
  for (auto it = counts.begin(); it != counts.end(); ++it) expected[it->first] = it->second;
  EXPECT_EQ(global, expected);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // The payload is the version 3 layout: 8-byte counts.
  const std::vector<Entry> one = {{"y", (uint64_t(1) << 40) + 12345}};
  // Writes over the chunk already at this path, so a finished file must be replaceable. One entry
  // keeps the comparison independent of the order in which the map is walked.
  ASSERT_TRUE(write_chunk_file(path, WordCounts{{"y", one[0].count}}, 2));
  EXPECT_EQ(read_bytes(path), good_v3(2, one));
}

TEST(ChunkFile, EmptyMapIsAValidChunk) {
  ScratchDir dir;
  const std::string path = dir.file("empty.cbk");
  ASSERT_TRUE(write_chunk_file(path, WordCounts{}, 9));
  ChunkHeader h;
  ASSERT_TRUE(read_chunk_header(path, h));
  EXPECT_EQ(h.entries, 0u);
  EXPECT_EQ(h.raw_bytes, 0u);
  // Holds a word beforehand: merging a chunk without entries must succeed, add its documents and
  // leave the existing counts alone.
  GlobalCounts global{{"x", 1}};
  uint64_t docs = 0;
  ASSERT_TRUE(merge_chunk_file(path, global, &docs));
  EXPECT_EQ(docs, 9u);
  EXPECT_EQ(global, (GlobalCounts{{"x", 1}}));
}

TEST(ChunkFile, FailedWriteLeavesNothingUnderEitherName) {
  ScratchDir dir;
  // The parent directory does not exist and the writer is expected not to create it, so the write
  // itself fails here, before any rename.
  const std::string path = dir.file("missing/c.cbk");
  EXPECT_FALSE(write_chunk_file(path, WordCounts{{"a", 1}}, 1));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // The final name is taken by a directory: the rename fails, the old entry
  // stays and the temporary file is cleaned up.
  const std::string blocked = dir.file("blocked.cbk");
  // Creates blocked.cbk as a directory with another one inside it, so the target of the rename is
  // a non-empty directory.
  std::filesystem::create_directories(blocked + "/inside");
  EXPECT_FALSE(write_chunk_file(blocked, WordCounts{{"a", 1}}, 1));
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
  EXPECT_FALSE(std::filesystem::exists(blocked + ".tmp"));
}

TEST(ChunkFile, OldVersionsStillReadWithCountsWidened) {
  // The same counts, up to the largest 32-bit count, in all three layouts.
  const std::vector<Entry> entries = {{"the", kMax32}, {"", 1}, {std::string("\0z", 2), 7}};
  ScratchDir dir;
  write_bytes(dir.file("v1.cbk"), v1_file(4, entries.size(), records(entries)));
  write_bytes(dir.file("v2.cbk"), good_v2(4, entries));
  write_bytes(dir.file("v3.cbk"), good_v3(4, entries));
  for (const char* name : {"v1.cbk", "v2.cbk", "v3.cbk"}) {
    ChunkHeader h;
    ASSERT_TRUE(read_chunk_header(dir.file(name), h)) << name;
    // The digit in the file name doubles as the expected version: "v2.cbk"[1] - '0' is 2.
    EXPECT_EQ(h.version, uint32_t(name[1] - '0')) << name;
    EXPECT_EQ(h.entries, 3u) << name;
  }
  // Old and new chunks merged into one map: sums pass 2^32 exactly.
  GlobalCounts global;
  uint64_t docs = 0;
  for (const char* name : {"v1.cbk", "v2.cbk", "v3.cbk"}) {
    ASSERT_TRUE(merge_chunk_file(dir.file(name), global, &docs)) << name;
  }
  // Each file contributes the same entries, so the sums are three times the input: 3 * 4294967295
  // = 12884901885 for "the", 3 for the empty word and 21 for the last. The documents come to 3 * 4
  // = 12.
  EXPECT_EQ(global, (GlobalCounts{{"the", 3 * kMax32}, {"", 3}, {std::string("\0z", 2), 21}}));
  EXPECT_EQ(docs, 12u);
}

TEST(ChunkFile, HandMadeVersionOneMergesLikeVersionTwo) {
  ScratchDir dir;
  const std::vector<Entry> entries = {{"the", 3}, {"", 1}, {std::string("\0z", 2), 7}};
  // Version 1 reading stops after the declared number of entries, so bytes behind the last record
  // do no harm. For version 2, records left over in the payload are an error, as the damage test
  // shows.
  write_bytes(dir.file("v1.cbk"), v1_file(4, entries.size(), records(entries)) + "trailing");
  write_bytes(dir.file("v2.cbk"), good_v2(4, entries));

  ChunkHeader h;
  ASSERT_TRUE(read_chunk_header(dir.file("v1.cbk"), h));
  EXPECT_EQ(std::string(h.magic, 4), "CBK1");
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.docs, 4u);
  EXPECT_EQ(h.entries, 3u);
  // A version 1 header has no length fields; both must read as zero rather than as bytes of the
  // first record.
  EXPECT_EQ(h.raw_bytes, 0u);
  EXPECT_EQ(h.compressed_bytes, 0u);

  GlobalCounts from_v1, from_v2;
  uint64_t docs1 = 0, docs2 = 0;
  ASSERT_TRUE(merge_chunk_file(dir.file("v1.cbk"), from_v1, &docs1));
  ASSERT_TRUE(merge_chunk_file(dir.file("v2.cbk"), from_v2, &docs2));
  EXPECT_EQ(from_v1, to_global(entries));
  EXPECT_EQ(from_v1, from_v2);
  EXPECT_EQ(docs1, docs2);
}

TEST(ChunkFile, MergeRejectsEveryKindOfDamage) {
  const std::vector<Entry> two = {{"ab", 1}, {"c", 2}};
  const std::string raw = records(two);
  const std::string z = zlib_compress(raw);
  // Appends a third well-formed record (length 1, key "x", count 1), so that a header declaring
  // two entries leaves nine bytes unread. The explicit length keeps the zero bytes in the literal.
  const std::string raw_plus = raw + std::string("\x01\0\0\0x\x01\0\0\0", 9);
  const std::string z_plus = zlib_compress(raw_plus);
  const std::string raw8 = records(two, 8);
  const std::string z8 = zlib_compress(raw8);
  // Declares a key of 0xFFFF = 65535 bytes, though just six bytes follow the length field.
  const std::string long_key = std::string("\xFF\xFF\0\0", 4) + "ab" + std::string(4, '\0');
  const std::string z_long_key = zlib_compress(long_key);
  struct Case {
    const char* name;
    std::string bytes;
    bool header_ok;  // read_chunk_header looks at the header only
  };
  // Where header_ok is true, the header parses and the damage shows up only when the records are
  // read. Take 4-byte counts under a version 3 header: the 19 raw bytes yield a first record of 4
  // + 2 + 8 = 14 bytes, which swallows the next key length. The following length is then read from
  // 'c', 2, 0, 0, giving 611 with one byte left. The huge counts and lengths must be refused with
  // an ordinary false return.
  const std::vector<Case> cases = {
      {"entries one more than the records", v2_file(1, 3, raw.size(), z.size(), z), true},
      {"entries one fewer: bytes left over", v2_file(1, 2, raw_plus.size(), z_plus.size(), z_plus), true},
      {"CBK2 magic with version 1", v2_file(1, 2, raw.size(), z.size(), z, "CBK2", 1), false},
      {"CBK1 magic with version 2", v1_file(1, 2, raw).replace(4, 1, "\x02"), false},
      {"unknown magic", v2_file(1, 2, raw.size(), z.size(), z, "CBK4", 4), false},
      {"CBK3 magic with version 2", v2_file(1, 2, raw.size(), z.size(), z, "CBK3", 2), false},
      {"CBK2 magic with version 3", v2_file(1, 2, raw.size(), z.size(), z, "CBK2", 3), false},
      // Version 2 records (4-byte counts) under a version 3 header.
      {"v3 with 4-byte counts", v2_file(1, 2, raw.size(), z.size(), z, "CBK3", 3), true},
      {"v3 entries one more than the records",
       v2_file(1, 3, raw8.size(), z8.size(), z8, "CBK3", 3), true},
      {"v3 absurd entry count", v2_file(1, uint64_t(1) << 62, raw8.size(), z8.size(), z8, "CBK3", 3), true},
      {"shorter than 24 bytes", std::string("CBK2\x02\0\0\0", 8), false},
      {"v2 header cut at 32 bytes", v2_file(1, 2, raw.size(), z.size(), z).substr(0, 32), false},
      {"payload cut short", v2_file(1, 2, raw.size(), z.size(), z.substr(0, z.size() - 3)), true},
      {"compressed length 0 with raw bytes", v2_file(1, 2, raw.size(), 0, ""), true},
      {"raw length larger than the payload", v2_file(1, 2, raw.size() + 1, z.size(), z), true},
      {"raw length smaller than the payload", v2_file(1, 2, raw.size() - 1, z.size(), z), true},
      {"payload not zlib", v2_file(1, 2, raw.size(), 5, "hello"), true},
      {"raw 0 but one entry", v2_file(1, 1, 0, z.size(), z), true},
      {"key runs past the payload", v2_file(1, 1, long_key.size(), z_long_key.size(), z_long_key), true},
      {"absurd raw length", v2_file(1, 2, uint64_t(1) << 60, z.size(), z), true},
      {"absurd compressed length", v2_file(1, 2, raw.size(), uint64_t(1) << 60, z), true},
      {"absurd entry count", v2_file(1, uint64_t(1) << 62, raw.size(), z.size(), z), true},
      {"v1 record cut short", v1_file(1, 2, raw.substr(0, raw.size() - 1)), true},
      {"v1 more entries than records", v1_file(1, 3, raw), true},
      {"v1 key longer than the file", v1_file(1, 1, std::string("\xFF\xFF\xFF\x7F", 4) + "ab"), true},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.file("bad.cbk");
    write_bytes(path, c.bytes);
    ChunkHeader h;
    EXPECT_EQ(read_chunk_header(path, h), c.header_ok) << c.name;
    GlobalCounts global;
    // The document total is optional; null is passed where a test has no use for it.
    EXPECT_FALSE(merge_chunk_file(path, global, nullptr)) << c.name;
  }
  GlobalCounts global;
  EXPECT_FALSE(merge_chunk_file(dir.file("absent.cbk"), global, nullptr));
  ChunkHeader h;
  EXPECT_FALSE(read_chunk_header(dir.file("absent.cbk"), h));
}

TEST(ChunkFile, EveryShorterPrefixFailsTheMerge) {
  const std::vector<Entry> entries = {{"alpha", 4}, {"", 2}, {"\xC4\xA0z", 9}};
  const std::vector<std::string> files = {
      good_v3(3, entries), good_v2(3, entries), v1_file(3, entries.size(), records(entries))};
  ScratchDir dir;
  const std::string path = dir.file("cut.cbk");
  for (const std::string& full : files) {
    // Starts at zero and stops one short of the full size, so the cuts fall in the header, on
    // record boundaries and inside the compressed stream. The complete file is merged afterwards
    // to prove that the cuts alone caused the failures.
    for (size_t len = 0; len < full.size(); ++len) {
      write_bytes(path, full.substr(0, len));
      GlobalCounts global;
      EXPECT_FALSE(merge_chunk_file(path, global, nullptr)) << len << " of " << full.size();
    }
    write_bytes(path, full);
    GlobalCounts global;
    EXPECT_TRUE(merge_chunk_file(path, global, nullptr));
    EXPECT_EQ(global, to_global(entries));
  }
}

// Supplies a scratch chunk directory and the output variables of a merge. gtest builds a new
// fixture object for each test, so neither chunks nor totals carry over between tests, though they
// do persist within one.
class MergeChunks : public ::testing::Test {
 protected:
  void SetUp() override { config.chunk_dir = dir.path(); }
  void write_chunk(uint64_t id, uint64_t docs, const std::vector<Entry>& entries) {
    // Writes the version 2 layout, so counts passed here must fit in 32 bits. Reusing an id
    // replaces the earlier chunk.
    write_bytes(chunk_path_for_id(config, id), good_v2(docs, entries));
  }

  ScratchDir dir;
  Config config;
  GlobalCounts global;
  uint64_t docs = 0;
  std::string err;
};

TEST_F(MergeChunks, SumsCountsAndDocuments) {
  write_chunk(0, 2, {{"the", 3}, {"a", 1}});
  write_chunk(1, 5, {{"the", 4}});
  // The number after the config is how many chunks to read, with ids starting at 0. The next one
  // is the cap on distinct words, where 0 means no cap.
  ASSERT_TRUE(merge_count_chunks(config, 2, 0, global, docs, err)) << err;
  EXPECT_EQ(global, (GlobalCounts{{"the", 7}, {"a", 1}}));
  EXPECT_EQ(docs, 7u);
}

TEST_F(MergeChunks, SumsPastTwoToThe32OrderMergesByTheTrueCounts) {
  // "ab" passes 2^32 only in the sum of two old chunks; "cd", one above it,
  // comes from a single new chunk. Counts cut or saturated at 32 bits would
  // merge "a b" first (a larger count, or a tie that the smaller pair wins).
  write_bytes(chunk_path_for_id(config, 0), v1_file(1, 1, records({{"ab", kMax32}})));
  write_bytes(chunk_path_for_id(config, 1), good_v2(1, {{"ab", kMax32}}));
  ASSERT_TRUE(write_chunk_file(chunk_path_for_id(config, 2), WordCounts{{"cd", 2 * kMax32 + 1}}, 1));
  ASSERT_TRUE(merge_count_chunks(config, 3, 0, global, docs, err)) << err;
  // The two totals differ by one, 8589934590 against 8589934591, so losing any precision could
  // upset the merge order checked at the end.
  EXPECT_EQ(global, (GlobalCounts{{"ab", 2 * kMax32}, {"cd", 2 * kMax32 + 1}}));
  // The sorted merge reads the three versions alike.
  MergedCounts merged;
  uint64_t merged_docs = 0;
  ASSERT_TRUE(merge_chunks_for_training(config, {ChunkSpan{config.chunk_dir, 3}}, 0, merged,
                                        merged_docs, err))
      << err;
  EXPECT_EQ(merged_docs, docs);
  ASSERT_EQ(merged.size(), 2u);
  // "ab" comes first although "cd" has the higher count: the list is not ordered by count.
  EXPECT_EQ(merged.words()[0].word, "ab");
  EXPECT_EQ(merged.words()[0].count, 2 * kMax32);
  EXPECT_EQ(merged.words()[1].count, 2 * kMax32 + 1);

  Config train;
  train.trainer = TrainerKind::bpe;
  train.vocab_size = 100;
  train.special_tokens = {};
  train.unk_token = "<unk>";
  TrainArtifacts artifacts;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(train_backend_bpe(train, merged, artifacts, err)) << err;
  ::testing::internal::GetCapturedStderr();
  // Merges are listed in the order they were made. "c d" leads because its count is higher by one;
  // a tie would have put "a b" first.
  EXPECT_EQ(artifacts.merges, (std::vector<std::string>{"c d", "a b"}));
}

TEST_F(MergeChunks, StartsFromAnEmptyMap) {
  write_chunk(0, 1, {{"x", 1}});
  // merge_count_chunks discards what the caller's map and document total held, unlike
  // merge_chunk_file, which adds to them.
  global["stale"] = 100;
  docs = 50;
  ASSERT_TRUE(merge_count_chunks(config, 1, 0, global, docs, err)) << err;
  EXPECT_EQ(global, (GlobalCounts{{"x", 1}}));
  EXPECT_EQ(docs, 1u);
}

TEST_F(MergeChunks, Failures) {
  EXPECT_FALSE(merge_count_chunks(config, 0, 0, global, docs, err));
  EXPECT_EQ(err, "no chunks to merge");

  write_chunk(0, 1, {{"x", 1}});
  EXPECT_FALSE(merge_count_chunks(config, 2, 0, global, docs, err));
  EXPECT_EQ(err, "failed to read chunk: " + chunk_path_for_id(config, 1));

  const std::vector<Entry> one = {{"x", 1}};
  const std::string raw = records(one);
  const std::string z = zlib_compress(raw);
  // The header declares two entries while the payload holds one. A damaged chunk must give the
  // same message as the absent one above.
  write_bytes(chunk_path_for_id(config, 1), v2_file(1, 2, raw.size(), z.size(), z));
  EXPECT_FALSE(merge_count_chunks(config, 2, 0, global, docs, err));
  EXPECT_EQ(err, "failed to read chunk: " + chunk_path_for_id(config, 1));
}

TEST_F(MergeChunks, CapPrunesAfterEveryChunkAndPrunedWordsRestart) {
  write_chunk(0, 1, {{"a", 3}, {"b", 2}, {"c", 1}});
  write_chunk(1, 1, {{"c", 5}});
  // After chunk 0 the cap of two keeps a:3 and b:2. Chunk 1 then makes three words, and b, now the
  // lowest, is dropped.
  ASSERT_TRUE(merge_count_chunks(config, 2, 2, global, docs, err)) << err;
  // c lost its first count when it was pruned, so it comes back with 5, not 6.
  EXPECT_EQ(global, (GlobalCounts{{"c", 5}, {"a", 3}}));

  write_chunk(0, 1, {{"a", 10}, {"b", 10}, {"c", 1}});
  write_chunk(1, 1, {{"c", 5}});
  // Here c returns with 5 but stays below both words at 10, so the second pruning removes it
  // again.
  ASSERT_TRUE(merge_count_chunks(config, 2, 2, global, docs, err)) << err;
  EXPECT_EQ(global, (GlobalCounts{{"a", 10}, {"b", 10}}));
}

// The words of a merge, in the order the trainers get them.
std::vector<std::pair<std::string, uint64_t>> merged_words(const MergedCounts& merged) {
  std::vector<std::pair<std::string, uint64_t>> out;
  // Copies each word into its own string, so the list stays usable after merged is gone. Callers
  // rely on this when they pass a temporary from from_map.
  for (const WordCountRef& w : merged.words()) out.emplace_back(std::string(w.word), w.count);
  return out;
}

TEST_F(MergeChunks, SortedMergeEqualsTheMapMergeForAnyThreadCount) {
  // Words share long prefixes and hold zero and high bytes; chunks overlap,
  // one is empty and some are large enough to be cut between threads.
  std::mt19937 rng(11);
  // The length 4 is required: without it the string would end at the zero byte and hold just "ab".
  const std::string alphabet("ab\0\xff", 4);
  const uint64_t chunks = 7;
  for (uint64_t id = 0; id < chunks; ++id) {
    WordCounts counts;
    // Chunk 3 gets no words; the others draw 3000 to 7999. Repeated draws add to the same key, so
    // a chunk may hold fewer distinct words than draws.
    const size_t n = id == 3 ? 0 : 3000 + rng() % 5000;
    for (size_t i = 0; i < n; ++i) {
      std::string word = rng() % 2 ? "shared_prefix" : "";
      for (size_t k = 6 + rng() % 7; k > 0; --k) word += alphabet[rng() % alphabet.size()];
      counts[word] += 1 + rng() % 5;
    }
    ASSERT_TRUE(write_chunk_file(chunk_path_for_id(config, id), counts, id + 1));
  }
  ASSERT_TRUE(merge_count_chunks(config, chunks, 0, global, docs, err)) << err;
  const auto expected = merged_words(MergedCounts::from_map(global));
  // Guards the test data: with more than 100 distinct words, the cap of 50 below is certain to
  // prune.
  ASSERT_GT(expected.size(), 100u);
  for (const size_t threads : {1, 2, 3}) {
    config.threads = threads;
    for (const uint64_t cap : {uint64_t(0), uint64_t(50)}) {
      MergedCounts merged;
      uint64_t merged_docs = 0;
      ASSERT_TRUE(merge_chunks_for_training(config, {ChunkSpan{config.chunk_dir, chunks}}, cap,
                                            merged, merged_docs, err))
          << err;
      // Chunk id carries id + 1 documents, so seven chunks give 1 + 2 + ... + 7 = 28, whatever the
      // cap.
      EXPECT_EQ(merged_docs, 28u);
      if (cap == 0) {
        EXPECT_EQ(merged_words(merged), expected) << threads;
      } else {
        GlobalCounts capped;
        // With a cap the result depends on pruning between chunks, so the reference is a map merge
        // run under the same cap, not the uncapped result cut to 50.
        ASSERT_TRUE(merge_count_chunks(config, chunks, cap, capped, docs, err)) << err;
        EXPECT_EQ(merged_words(merged), merged_words(MergedCounts::from_map(capped))) << threads;
      }
    }
  }
}

TEST_F(MergeChunks, SortedMergeNamesTheFirstChunkItCannotRead) {
  const std::vector<Entry> one = {{"x", 1}};
  const std::string raw = records(one);
  const std::string z = zlib_compress(raw);
  write_chunk(0, 1, {{"x", 1}});
  write_bytes(chunk_path_for_id(config, 1), v2_file(1, 2, raw.size(), z.size(), z));
  write_bytes(chunk_path_for_id(config, 2), v2_file(1, 2, raw.size(), z.size(), z));
  // Chunks 1 and 2 are both damaged and two threads are in use. The error must name the lower id
  // no matter which failure is found first.
  config.threads = 2;
  MergedCounts merged;
  EXPECT_FALSE(merge_chunks_for_training(config, {ChunkSpan{config.chunk_dir, 3}}, 0, merged,
                                         docs, err));
  EXPECT_EQ(err, "failed to read chunk: " + chunk_path_for_id(config, 1));
  EXPECT_TRUE(merged.empty());
  // Chunk 3 does not exist either, yet the earlier damaged chunk is still the one reported.
  EXPECT_FALSE(merge_chunks_for_training(config, {ChunkSpan{config.chunk_dir, 4}}, 0, merged,
                                         docs, err));
  EXPECT_EQ(err, "failed to read chunk: " + chunk_path_for_id(config, 1));
  EXPECT_FALSE(merge_chunks_for_training(config, {ChunkSpan{config.chunk_dir, 0}}, 0, merged,
                                         docs, err));
  EXPECT_EQ(err, "no chunks to merge");
}

TEST_F(MergeChunks, CapAtOrAboveTheWordCountKeepsEverything) {
  write_chunk(0, 1, {{"a", 3}, {"b", 2}});
  // The cap equals the number of words, the boundary at which nothing may be pruned yet.
  ASSERT_TRUE(merge_count_chunks(config, 1, 2, global, docs, err)) << err;
  EXPECT_EQ(global.size(), 2u);
}

TEST(TopK, KeepsTheHighestCountsWithAFixedTieRule) {
  struct Case {
    std::vector<Entry> in;
    uint64_t k;
    GlobalCounts expected;
  };
  // Among equal counts the smaller word stays: b beats c at 3, and b beats c and d whatever the
  // input order. A k above the size keeps everything, and k = 0 keeps nothing, whereas a cap of 0
  // in the chunk merges means no limit.
  const std::vector<Case> cases = {
      {{{"a", 5}, {"b", 3}, {"c", 3}, {"d", 1}}, 2, {{"a", 5}, {"b", 3}}},
      {{{"d", 3}, {"c", 3}, {"b", 3}}, 1, {{"b", 3}}},
      {{{"a", 5}, {"b", 3}}, 2, {{"a", 5}, {"b", 3}}},
      {{{"a", 5}, {"b", 3}}, 10, {{"a", 5}, {"b", 3}}},
      {{{"a", 5}}, 0, {}},
      {{}, 3, {}},
  };
  for (const Case& c : cases) {
    WordCounts counts;
    for (const Entry& e : c.in) counts[e.word] = e.count;
    const WordCounts kept = keep_top_k(counts, c.k);
    // keep_top_k leaves its input empty, even when k is large enough to keep all words, so callers
    // must go on with the returned map.
    EXPECT_TRUE(counts.empty());
    GlobalCounts got;
    for (auto it = kept.begin(); it != kept.end(); ++it) got[it->first] = it->second;
    EXPECT_EQ(got, c.expected) << "k=" << c.k;
  }
}

}  // namespace
}  // namespace quillmere
