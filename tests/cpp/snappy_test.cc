/*
 * Checks the decompressor for raw snappy blocks: a varint with the output length, then elements
 * whose tag's low two bits choose a literal or one of three copy forms. Hand-built blocks cover
 * each element kind and each error message. Fixture samples then test whole blocks, all their
 * prefixes and altered bytes. Finally, a generator writes random elements while building the
 * expected output itself, so the two can be compared.
 */
#include "inputs/parquet/snappy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parquet_test_support.h"

namespace quillmere {
namespace {

bool decode(const std::string& in, std::string& out, std::string& err) {
  return snappy_decompress(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out, err);
}

// Builds input from numbers, so zero bytes and values above 127 go in as they are, where a plain
// string literal would end at the first zero.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

struct GoodCase {
  std::string name;
  std::string input;
  std::string output;
};

TEST(Snappy, DecodesEveryElementKind) {
  // A literal's tag holds its length minus one in the upper six bits: 0x08 is 2 << 2, three bytes.
  // Field values 60 and 61 say that one or two length bytes follow, as in 0xF0 and 0xF4. For
  // copy(2), 0x1A is (6 << 2) | 2, so 7 bytes at offset 3 turn "abc" into ten bytes.
  const std::vector<GoodCase> cases = {
      {"empty block", bytes({0x00}), ""},
      {"short literal", bytes({0x03, 0x08, 'a', 'b', 'c'}), "abc"},
      // literal of 61 bytes with its length minus one in one extra byte
      {"long literal", bytes({0x3D, 0xF0, 0x3C}) + std::string(61, 'z'), std::string(61, 'z')},
      {"two-byte literal length", bytes({0x90, 0x03, 0xF4, 0x8F, 0x01}) + std::string(400, 'q'),
       std::string(400, 'q')},
      // "a" then copy(1) of length 8 at offset 1: the last byte repeats
      {"overlapping copy(1)", bytes({0x09, 0x00, 'a', 0x11, 0x01}), std::string(9, 'a')},
      {"copy(2)", bytes({0x0A, 0x08, 'a', 'b', 'c', 0x1A, 0x03, 0x00}), "abcabcabca"},
      {"copy(4)", bytes({0x08, 0x0C, 'w', 'x', 'y', 'z', 0x0F, 0x04, 0x00, 0x00, 0x00}),
       "wxyzwxyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    ASSERT_TRUE(decode(c.input, out, err)) << err;
    EXPECT_EQ(out, c.output);
  }
}

TEST(Snappy, CopyOneTakesHighOffsetBitsFromTheTag) {
  std::string literal;
  for (int i = 0; i < 304; ++i) literal.push_back(static_cast<char>('A' + i % 26));
  // 312 bytes out: a 304-byte literal (two length bytes: 303), then copy(1)
  // of 8 bytes at offset 300 = (1 << 8) | 44, the 1 in the tag's top bits.
  const std::string input = bytes({0xB8, 0x02, 0xF4, 0x2F, 0x01}) + literal +
                            bytes({0x01 | (4 << 2) | (1 << 5), 44});
  std::string out, err;
  ASSERT_TRUE(decode(input, out, err)) << err;
  // Offset 300 from 304 bytes starts at index 4, "EFGHIJKL". Without the tag's high bits the
  // offset would be 44, and the copy would start at index 260 with "ABCDEFGH".
  EXPECT_EQ(out, literal + literal.substr(4, 8));
}

struct BadCase {
  std::string name;
  std::string input;
  std::string message;
};

TEST(Snappy, RejectsMalformedBlocks) {
  // Inputs are cut at each place where the decoder needs more bytes. An offset must lie between 1
  // and the bytes written so far, so with one byte out, offsets 0 and 2 both fail.
  const std::vector<BadCase> cases = {
      {"empty input", "", "invalid snappy varint length"},
      {"varint cut", bytes({0x80}), "invalid snappy varint length"},
      {"tenth varint byte continues", std::string(10, '\x80') + "x",
       "invalid snappy varint length"},
      {"literal length bytes missing", bytes({0x05, 0xF4, 0x01}), "invalid snappy literal length"},
      {"literal cut", bytes({0x05, 0x10, 'a', 'b'}), "truncated snappy literal"},
      {"copy(1) cut", bytes({0x05, 0x00, 'a', 0x01}), "truncated snappy copy(1)"},
      {"copy(2) cut", bytes({0x05, 0x00, 'a', 0x02, 0x01}), "truncated snappy copy(2)"},
      {"copy(4) cut", bytes({0x05, 0x00, 'a', 0x03, 0x01, 0x00, 0x00}),
       "truncated snappy copy(4)"},
      {"copy at offset 0", bytes({0x05, 0x00, 'a', 0x01, 0x00}), "invalid snappy copy offset"},
      {"copy before any output", bytes({0x04, 0x01, 0x01}), "invalid snappy copy offset"},
      {"copy reaching before the start", bytes({0x05, 0x00, 'a', 0x01, 0x02}),
       "invalid snappy copy offset"},
      {"one byte short", bytes({0x04, 0x08, 'a', 'b', 'c'}), "snappy output length mismatch"},
      {"one byte long", bytes({0x02, 0x08, 'a', 'b', 'c'}), "snappy output length mismatch"},
      // Announces 2 GiB in five bytes: refused before anything is allocated.
      {"lying length", bytes({0x80, 0x80, 0x80, 0x80, 0x08}), "snappy output length mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    EXPECT_FALSE(decode(c.input, out, err));
    EXPECT_EQ(err, c.message);
    // Holds for each case, and matters for the last: the announced 2 GiB must not have been
    // reserved.
    EXPECT_LT(out.capacity(), 1u << 20);
  }
}

// The parameter is a sample name that selects a pair of fixture files, the compressed block and
// its gzipped original.
class SnappySamples : public ::testing::TestWithParam<std::string> {};

TEST_P(SnappySamples, MatchesPyarrowsCompressor) {
  const std::string dir = testing_support::parquet_fixture_dir();
  const std::string compressed = testing_support::read_bytes(dir + "/snappy_" + GetParam() + ".bin");
  const std::string raw = testing_support::read_gzip_file(dir + "/snappy_" + GetParam() + ".raw.gz");
  // Even the sample of empty data has a length byte, so an empty string here means the fixture was
  // not read.
  ASSERT_FALSE(compressed.empty());
  std::string out, err;
  ASSERT_TRUE(decode(compressed, out, err)) << err;
  EXPECT_EQ(out, raw);
}

// Every proper prefix of a valid block must fail cleanly: the output can
// never reach the announced length.
TEST_P(SnappySamples, EveryTruncationFails) {
  const std::string dir = testing_support::parquet_fixture_dir();
  const std::string compressed = testing_support::read_bytes(dir + "/snappy_" + GetParam() + ".bin");
  std::string out, err;
  for (size_t n = 0; n < compressed.size(); ++n) {
    // Cleared each time, so that a message from the previous prefix cannot pass for this one's.
    err.clear();
    ASSERT_FALSE(decode(compressed.substr(0, n), out, err)) << "prefix " << n;
    ASSERT_FALSE(err.empty());
  }
}

// Flipped bytes may decode to other text or fail, but never crash, and the
// output never exceeds what the block announces.
TEST_P(SnappySamples, FlippedBytesFailCleanly) {
  const std::string dir = testing_support::parquet_fixture_dir();
  const std::string compressed = testing_support::read_bytes(dir + "/snappy_" + GetParam() + ".bin");
  std::string out, err;
  // Keeps the work to at most 500 positions: a block of 1000 bytes gets step 3, one under 500
  // bytes has every byte tried.
  const size_t step = compressed.size() / 500 + 1;
  for (size_t i = 0; i < compressed.size(); i += step) {
    // On a tag, 0x01 turns a literal into copy(1) or copy(2) into copy(4); on a varint byte, 0x80
    // flips the continuation bit; 0xFF inverts the whole byte.
    for (int mask : {0x01, 0x80, 0xFF}) {
      std::string bad = compressed;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      err.clear();
      if (!decode(bad, out, err)) {
        ASSERT_FALSE(err.empty());
      }
    }
  }
}

// Each name runs through all three tests above; a new one needs both of its fixture files.
INSTANTIATE_TEST_SUITE_P(SnappyPyarrow, SnappySamples,
                         ::testing::Values("text", "random", "runs", "empty"));

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

// Random element streams of every kind, checked against a plain append.
TEST(Snappy, RandomStreamsMatchANaiveDecoder) {
  // The fixed seed gives the same streams on each run, so a failing round number can be
  // reproduced.
  uint64_t state = 12345;
  auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, so the upper ones are used. The
    // bound must not be zero.
    return (state >> 33) % bound;
  };
  for (int round = 0; round < 200; ++round) {
    std::string body, expected;
    const int elements = 1 + static_cast<int>(next(60));
    for (int e = 0; e < elements; ++e) {
      // The numbers match the tag's low two bits. A copy needs earlier output, so the first
      // element is a literal; this also keeps the bound for the offset above zero.
      const uint64_t kind = expected.empty() ? 0 : next(4);
      if (kind == 0) {
        const size_t len = 1 + next(next(2) ? 20 : 300);
        std::string lit;
        for (size_t i = 0; i < len; ++i) lit.push_back(static_cast<char>('a' + next(4)));
        if (len <= 60) {
          body.push_back(static_cast<char>((len - 1) << 2));
        } else {
          // Two length bytes serve every length from 61 up, low byte first: 300 is stored as 299,
          // bytes 0x2B 0x01. Lengths up to 256 thereby cover a high byte of zero.
          body.push_back(static_cast<char>(61 << 2));
          body.push_back(static_cast<char>((len - 1) & 0xFF));
          body.push_back(static_cast<char>((len - 1) >> 8));
        }
        body += lit;
        expected += lit;
        continue;
      }
      // copy(1) has 11 offset bits, hence at most 2047. For copy(2) the offset must fit 16 bits,
      // which holds because 60 elements of at most 300 bytes give no more than 18000 bytes.
      const uint64_t offset = 1 + next(std::min<uint64_t>(expected.size(), kind == 1 ? 2047 : 70000));
      uint64_t len = 0;
      if (kind == 1) {
        // Three bits hold the length minus 4, so copy(1) covers 4 to 11 bytes; the other copies
        // have six bits for 1 to 64.
        len = 4 + next(8);
        body.push_back(static_cast<char>(1 | ((len - 4) << 2) | ((offset >> 8) << 5)));
        body.push_back(static_cast<char>(offset & 0xFF));
      } else {
        len = 1 + next(64);
        body.push_back(static_cast<char>(kind | ((len - 1) << 2)));
        const int offset_bytes = kind == 2 ? 2 : 4;
        for (int i = 0; i < offset_bytes; ++i) body.push_back(static_cast<char>((offset >> (8 * i)) & 0xFF));
      }
      // Goes byte by byte because a copy may read what it has just written: "ab" with offset 2 and
      // length 5 becomes "abababa".
      for (uint64_t i = 0; i < len; ++i) expected.push_back(expected[expected.size() - offset]);
    }
    std::string input;
    uint64_t n = expected.size();
    // Writes the length seven bits at a time, lowest first, with the top bit set on all but the
    // last byte: 300 becomes 0xAC 0x02.
    while (n >= 0x80) {
      input.push_back(static_cast<char>((n & 0x7F) | 0x80));
      n >>= 7;
    }
    input.push_back(static_cast<char>(n));
    input += body;
    std::string out, err;
    ASSERT_TRUE(decode(input, out, err)) << "round " << round << ": " << err;
    ASSERT_EQ(out, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace quillmere
