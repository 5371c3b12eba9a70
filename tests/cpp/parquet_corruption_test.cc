// Real pyarrow files, cut and flipped: every outcome must be a clean success
// or a clean error (the sanitizer build replays these).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "parquet_test_support.h"

namespace quillmere {
namespace {

using testing_support::fixture_path;
using testing_support::read_bytes;
using testing_support::read_parquet;
using testing_support::scratch_path;
using testing_support::write_bytes;

// Holds the bytes of one good file, named by the test parameter, from which each test makes
// damaged copies. Every copy goes through read, which writes it to the same scratch path and
// parses it from there.
class ParquetCorruption : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    original_ = read_bytes(fixture_path(GetParam() + ".parquet"));
    // Also keeps the arithmetic on the last eight bytes further down from going below zero.
    ASSERT_GT(original_.size(), 100u);
    // The undamaged file has to read first; otherwise tests that expect failures would pass for
    // the wrong reason.
    const auto clean = read_parquet(fixture_path(GetParam() + ".parquet"), "text");
    ASSERT_TRUE(clean.ok) << clean.err;
    clean_records_ = clean.records.size();
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Overwrites the previous copy, so only the latest damaged file exists at a time.
  testing_support::ReadResult read(const std::string& bytes) {
    write_bytes(path_, bytes);
    return read_parquet(path_, "text");
  }
  // A clean outcome: success, or a one-line message.
  static void expect_clean(const testing_support::ReadResult& r, const std::string& what) {
    if (!r.ok) {
      EXPECT_FALSE(r.err.empty()) << what;
      EXPECT_EQ(r.err.find('\n'), std::string::npos) << what;
    }
  }
  // The added 1 keeps the step from being zero for small files and the number of steps within the
  // target. For 1000 bytes and a target of 400 the step is 3, giving 334 positions.
  size_t stride(size_t target) const { return original_.size() / target + 1; }

  std::string original_;
  size_t clean_records_ = 0;
  const std::string path_ = scratch_path("corrupt_" + GetParam());
};

TEST_P(ParquetCorruption, EveryCutFails) {
  // Starts with an empty file and stops short of the full size, so the intact file is never among
  // the cuts.
  for (size_t n = 0; n < original_.size(); n += stride(400)) {
    const auto r = read(original_.substr(0, n));
    EXPECT_FALSE(r.ok) << "cut at " << n;
    expect_clean(r, "cut at " + std::to_string(n));
  }
}

TEST_P(ParquetCorruption, FlippedBytesFailCleanly) {
  size_t failures = 0;
  size_t tries = 0;
  for (size_t i = 0; i < original_.size(); i += stride(300)) {
    // The masks flip the lowest bit, one middle bit, the top bit and then all eight. None is zero,
    // so each copy really differs from the original.
    for (int mask : {0x01, 0x10, 0x80, 0xFF}) {
      std::string bad = original_;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      const auto r = read(bad);
      expect_clean(r, "flip at " + std::to_string(i));
      failures += !r.ok;
      ++tries;
    }
  }
  // Both outcomes have to occur: no failures would mean damage goes unnoticed, and nothing but
  // failures would mean the successful path was not tried.
  EXPECT_GT(failures, 0u);
  EXPECT_GT(tries, failures);  // flips inside string bytes still read
}

TEST_P(ParquetCorruption, LyingMetadataLengths) {
  const size_t size = original_.size();
  struct Case {
    uint32_t length;
    bool length_error;
  };
  // A Parquet file ends with a four-byte metadata length and four bytes of magic. So size - 8 is
  // the largest length that fits, with the metadata starting at byte 0, and size - 7 is the first
  // that cannot.
  for (const Case& c : std::vector<Case>{{0, false},
                                         {1, false},
                                         {static_cast<uint32_t>(size - 8), false},
                                         {static_cast<uint32_t>(size - 7), true},
                                         {0x7FFFFFFF, true},
                                         {0xFFFFFFFF, true}}) {
    std::string bad = original_;
    // The length is stored low byte first: 0x7FFFFFFF is written as FF FF FF 7F.
    for (int i = 0; i < 4; ++i) bad[size - 8 + i] = static_cast<char>((c.length >> (8 * i)) & 0xFF);
    const auto r = read(bad);
    // Length 1 takes only the final stop byte: an empty struct, no schema, no records.
    EXPECT_TRUE(r.ok ? r.records.empty() : true) << c.length;
    if (c.length_error) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.err, "invalid parquet metadata length: " + path_);
    } else {
      expect_clean(r, "length " + std::to_string(c.length));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ParquetCorruptionFiles, ParquetCorruption,
                         ::testing::Values("required", "basic_snappy_dict_v1",
                                           "basic_gzip_plain_v2", "basic_none_dict_v2",
                                           "many_pages"));

// Every value of every byte at the start of the first page header of a small file.
TEST(ParquetCorruptionHeaders, EveryByteValueInTheFirstPageHeader) {
  const std::string original = read_bytes(fixture_path("required.parquet"));
  ASSERT_GT(original.size(), 64u);
  const std::string path = scratch_path("header_bytes");
  // Bytes 0 to 3 are the magic at the front, so the header begins at 4. The size check above keeps
  // index 39 inside the file.
  for (size_t i = 4; i < 40; ++i) {
    for (int v = 0; v < 256; ++v) {
      std::string bad = original;
      bad[i] = static_cast<char>(v);
      write_bytes(path, bad);
      const auto r = read_parquet(path, "text");
      if (!r.ok) {
        ASSERT_FALSE(r.err.empty());
      }
      // A read that succeeds must still be bounded: a changed count in the header may not produce
      // records without end.
      ASSERT_LE(r.records.size(), 250u) << "byte " << i << " = " << v;
    }
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace quillmere
