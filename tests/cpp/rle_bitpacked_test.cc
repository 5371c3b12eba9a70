/*
 * Checks the decoder of hybrid streams, where a varint header opens each run: an even header is a
 * repeat count times two, an odd one is a count of 8-value packed groups times two, plus one.
 * run() decodes a byte string in one call and gathers values, bytes used and error. Two tests also
 * drive RleBitpackedDecoder directly, where the position in the stream has to carry over from one
 * call to the next.
 */
#include "inputs/parquet/rle_bitpacked.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere {
namespace {

struct Result {
  bool ok;
  std::vector<uint32_t> values;
  size_t used;
  std::string err;
};

// Width and wanted count come from the caller because the stream holds neither. A literal with a
// zero byte has to arrive as std::string(text, length), or the conversion stops at that byte.
Result run(const std::string& bytes, int width, uint64_t wanted) {
  Result r;
  r.ok = decode_rle_bitpacked_hybrid(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                     width, wanted, r.values, r.used, r.err);
  return r;
}

TEST(RleBitpacked, OneBitPackedGroupOfWidthOne) {
  // Header 3 is one packed group. 0xA5 is 10100101 in binary, and values are taken from the lowest
  // bit up.
  const auto r = run("\x03\xA5", 1, 8);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.values, (std::vector<uint32_t>{1, 0, 1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(r.used, 2u);
}

TEST(RleBitpacked, RunsAndPackedGroupsInSequence) {
  // RLE: 5 x 7 at width 3 (one value byte), then 8 packed 3-bit values 0..7.
  std::string s = "\x0A\x07\x03";
  s += std::string("\x88\xC6\xFA", 3);  // 0,1,2,...,7 packed LSB first
  const auto r = run(s, 3, 13);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.values, (std::vector<uint32_t>{7, 7, 7, 7, 7, 0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(r.used, s.size());
  // Wanting fewer values stops inside a run; the run still counts as used.
  const auto part = run(s, 3, 6);
  ASSERT_TRUE(part.ok);
  EXPECT_EQ(part.values.size(), 6u);
  EXPECT_EQ(part.used, s.size());
}

TEST(RleBitpacked, WideValues) {
  // RLE of width 17 stores its value in 3 bytes; width 32 in 4.
  const auto r17 = run(std::string("\x04\x01\x00\x01", 4), 17, 2);
  // Header 4 is a run of two, and the value bytes 01 00 01 are little-endian: 1 + 65536 = 65537.
  ASSERT_TRUE(r17.ok) << r17.err;
  EXPECT_EQ(r17.values, (std::vector<uint32_t>{65537, 65537}));
  const auto r32 = run(std::string("\x02\xFF\xFF\xFF\xFF", 5), 32, 1);
  ASSERT_TRUE(r32.ok) << r32.err;
  EXPECT_EQ(r32.values, (std::vector<uint32_t>{0xFFFFFFFFu}));
  std::string packed32 = "\x03";
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t v = 0x80000000u + i;
    for (int b = 0; b < 4; ++b) packed32.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  }
  const auto p32 = run(packed32, 32, 8);
  ASSERT_TRUE(p32.ok) << p32.err;
  EXPECT_EQ(p32.values[7], 0x80000007u);
}

TEST(RleBitpacked, Failures) {
  struct Case {
    std::string bytes;
    int width;
    uint64_t wanted;
    std::string message;
  };
  // The width is checked even when nothing is wanted. A packed run must be there in full: 0x05
  // announces two bytes at width 1 and fails, although the one present holds all 8 wanted values.
  // The nine-byte header is 2^63 - 1, whose group count times 8 does not fit in 64 bits.
  const std::vector<Case> cases = {
      {"\x03", 33, 1, "unsupported bit width in rle/bitpacked stream"},
      {"\x03", 33, 0, "unsupported bit width in rle/bitpacked stream"},
      {"\x05\xFF", 1, 8, "truncated bit-packed run"},  // two groups, one byte
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8, 8, "truncated bit-packed run"},
      {"\x04", 1, 2, "truncated rle run"},
      {std::string("\x04\x01\x00", 3), 17, 2, "truncated rle run"},
      {"", 1, 1, "invalid rle/bitpacked header"},
      {"\x80", 1, 1, "invalid rle/bitpacked header"},
      {"\x04\x01", 1, 3, "invalid rle/bitpacked header"},  // data ends before the values
      {std::string(11, '\x80'), 1, 1, "invalid rle/bitpacked header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = run(c.bytes, c.width, c.wanted);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, c.message);
  }
}

TEST(RleBitpacked, WidthZeroAndNothingWanted) {
  // Values of width 0 take no bits, so the zeros come without even a header being read.
  const auto zeros = run("", 0, 4);
  ASSERT_TRUE(zeros.ok);
  EXPECT_EQ(zeros.values, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(zeros.used, 0u);
  const auto none = run("", 5, 0);
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.values.empty());
}

TEST(RleBitpacked, HugeRunsStreamWithoutMaterializing) {
  // One RLE run of 2^40 ones: scanning counts it in O(1).
  const std::string s = std::string("\x80\x80\x80\x80\x80\x40\x01", 7);
  // The sixth header byte, 0x40, is shifted by 35 bits, so the header is 2^41 and the run 2^40
  // long.
  RleBitpackedDecoder d(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 1);
  uint64_t matches = 0;
  uint32_t max_seen = 0;
  std::string err;
  ASSERT_TRUE(d.scan(uint64_t{1} << 40, 1, matches, max_seen, err)) << err;
  EXPECT_EQ(matches, uint64_t{1} << 40);
  EXPECT_EQ(max_seen, 1u);
  // The first scan used up the run, so one more value needs a header that the data does not have.
  EXPECT_FALSE(d.scan(1, 1, matches, max_seen, err));
  EXPECT_EQ(err, "invalid rle/bitpacked header");
}

TEST(RleBitpacked, StreamingMatchesMaterializing) {
  std::string s;
  for (int i = 0; i < 50; ++i) {
    s += "\x03";
    s.push_back(static_cast<char>(i * 37));
    s.push_back(static_cast<char>(i * 11));
    s += "\x06\x02";
  }
  const auto whole = run(s, 2, 50 * 11);
  ASSERT_TRUE(whole.ok) << whole.err;
  RleBitpackedDecoder d(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 2);
  std::vector<uint32_t> streamed;
  std::string err;
  // The parts add up to 550 and stop inside runs: after 72 values the decoder is six values into a
  // packed group, after 75 one value into a repeat run.
  for (size_t n : {1, 7, 64, 3, 200, 275}) {
    std::vector<uint32_t> part(n);
    ASSERT_TRUE(d.next(part.data(), n, err)) << err;
    streamed.insert(streamed.end(), part.begin(), part.end());
  }
  EXPECT_EQ(streamed, whole.values);
}

TEST(RleBitpacked, BitWidthOfLevels) {
  EXPECT_EQ(bit_width_of(0), 0);
  EXPECT_EQ(bit_width_of(1), 1);
  EXPECT_EQ(bit_width_of(2), 2);
  EXPECT_EQ(bit_width_of(3), 2);
  EXPECT_EQ(bit_width_of(4), 3);
  EXPECT_EQ(bit_width_of(32767), 15);
}

}  // namespace
}  // namespace quillmere
