/*
 * Feeds hand-built byte strings to the Parquet level and value decoders and compares the records
 * or the exact error text that comes back. Most tests go through decode, which first turns an
 * optional levels section into ParquetLevels and then hands those levels, the values and the
 * dictionary to the value decoder, gathering what its callback receives. The last two tests call
 * the version 1 level reader and the plain byte array parser directly. Run headers are varints: an
 * even one is a repeat count doubled, an odd one counts bit-packed groups of eight.
 */
#include "inputs/parquet/parquet_values.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "parquet_test_support.h"

namespace quillmere {
namespace {

using testing_support::plain_values;

// Borrows the string's bytes, so the string has to outlive the call that reads them; a temporary
// lasts until the end of the full expression.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Lowest byte first, as Parquet stores lengths: le32(10) gives 0A 00 00 00.
std::string le32(uint32_t n) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return s;
}

struct Decoded {
  bool ok;
  std::vector<std::string> records;
  std::string err;
};

// Decodes a values section with optional levels (max level 1) given as an
// RLE section, or with all values present when `levels` is empty.
Decoded decode(int32_t encoding, const std::string& values, uint64_t n, const std::string& levels,
               const std::vector<std::string_view>& dictionary = {}) {
  Decoded d;
  ParquetLevels def;
  uint32_t max_def = 0;
  // Empty levels leave max_def at 0 and def untouched, which stands for a required column. A
  // failure in the levels returns before any value is read, so d.err then holds the level
  // decoder's message.
  if (!levels.empty()) {
    max_def = 1;
    if (!decode_parquet_levels_v2(u8(levels), levels.size(), 1, n, def, d.err)) {
      d.ok = false;
      return d;
    }
  }
  d.ok = decode_parquet_text_values(encoding, u8(values), values.size(), n, def, max_def,
                                    dictionary, [&](const std::string& s) { d.records.push_back(s); },
                                    d.err);
  return d;
}

// The level header 0x03 is odd and means one group of eight; 0x05 is 101 in binary, read from the
// low bit as 1, 0, 1. The five padding bits are beyond the three levels asked for.
TEST(ParquetValues, OptionalPlainValuesSkipNulls) {
  // Levels 1, 0, 1 as one bit-packed group; two plain values.
  const auto d = decode(kParquetEncodingPlain, plain_values({"first", "second"}), 3, "\x03\x05");
  ASSERT_TRUE(d.ok) << d.err;
  EXPECT_EQ(d.records, (std::vector<std::string>{"first", "second"}));
}

TEST(ParquetValues, EmptyStringsAreSkippedAndTrailingBytesIgnored) {
  const auto d = decode(kParquetEncodingPlain, plain_values({"a", "", "b"}) + "junk", 3, "");
  ASSERT_TRUE(d.ok) << d.err;
  EXPECT_EQ(d.records, (std::vector<std::string>{"a", "b"}));
}

TEST(ParquetValues, DictionaryIdsInBothForms) {
  const std::vector<std::string_view> dict = {"zero", "one", "two"};
  // Width 2: RLE run of 2 x id 2, then one bit-packed group 0,1,2,0,... .
  const std::string ids = std::string("\x02\x04\x02\x03", 4) + std::string("\x24\x08", 2);
  // Header 0x04 repeats id 2 twice. The group's byte 0x24 then yields 0, 1, 2, 0 from its low bit
  // pairs, and decoding stops at the fifth id, so the rest of the group is padding.
  const auto d = decode(kParquetEncodingRleDictionary, ids, 5, "", dict);
  ASSERT_TRUE(d.ok) << d.err;
  EXPECT_EQ(d.records, (std::vector<std::string>{"two", "two", "zero", "one", "two"}));
}

TEST(ParquetValues, DictionaryIdsBehindALengthWhenThePlainFormFails) {
  const std::vector<std::string_view> dict = {"zero", "one"};
  // Width 8; the ids (an RLE run of five 1s) sit behind a 4-byte length of
  // 255, whose bytes read as a bit-packed header that runs past the data.
  std::string body = std::string("\x0A\x01", 2);
  body.resize(255, '\x7F');
  const std::string section = std::string("\x08", 1) + le32(255) + body;
  // Read as the plain form, FF 00 is the varint 127, which announces 63 groups of 8 bytes, or 504
  // bytes, with only 257 left. The retry skips the four length bytes, and 0x0A then gives five ids
  // of 1; the 0x7F filler is never needed.
  const auto d = decode(kParquetEncodingPlainDictionary, section, 5, "", dict);
  ASSERT_TRUE(d.ok) << d.err;
  EXPECT_EQ(d.records, std::vector<std::string>(5, "one"));
  // A length that does not fit leaves the first failure's message.
  const std::string lying = std::string("\x08", 1) + le32(0xFFFF) + body;
  const auto bad = decode(kParquetEncodingPlainDictionary, lying, 5, "", dict);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.err, "truncated bit-packed run");
}

TEST(ParquetValues, NullsBetweenDictionaryIds) {
  const std::vector<std::string_view> dict = {"x", "y"};
  // levels 0,1,1,0 (bit-packed), ids 1,0
  const auto d = decode(kParquetEncodingRleDictionary, std::string("\x01\x03\x01", 3), 4, "\x03\x06", dict);
  ASSERT_TRUE(d.ok) << d.err;
  EXPECT_EQ(d.records, (std::vector<std::string>{"y", "x"}));
}

TEST(ParquetValues, Failures) {
  const std::vector<std::string_view> dict = {"a", "b"};
  struct Case {
    std::string name;
    int32_t encoding;
    std::string values;
    uint64_t n;
    std::string levels;
    std::vector<std::string_view> dictionary;
    std::string message;
  };
  // With two dictionary entries the valid ids are 0 and 1, so id 2 is the first one refused. In
  // the case of ids cut short, 0x04 supplies two ids and the third needs a header that is not
  // there. The plain length case holds a single byte, because a string built from a char pointer
  // ends at the first zero.
  const std::vector<Case> cases = {
      {"id equal to dictionary size", 8, std::string("\x02\x02\x02", 3), 1, "", dict,
       "dictionary id out of range"},
      {"no dictionary", 8, std::string("\x01\x02\x00", 3), 1, "", {},
       "dictionary encoded page without dictionary"},
      {"no bit width", 8, "", 1, "", dict, "missing parquet dictionary id bit width"},
      {"ids cut short", 2, std::string("\x01\x04\x01", 3), 3, "", dict,
       "invalid rle/bitpacked header"},
      {"plain length cut", 0, "\x05\x00", 1, "", {}, "truncated parquet plain byte array length"},
      {"plain payload cut", 0, le32(10) + "abc", 1, "", {},
       "truncated parquet plain byte array payload"},
      {"other encoding", 5, "", 1, "", {}, "unsupported parquet value encoding: 5"},
      {"levels too short", 0, plain_values({"a"}), 3, "\x02\x01", {}, "invalid rle/bitpacked header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decode(c.encoding, c.values, c.n, c.levels, c.dictionary);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.err, c.message);
    // Even the two valid ids of the short run must not reach the callback before the failure is
    // found.
    EXPECT_TRUE(d.records.empty());
  }
}

TEST(ParquetValues, AllNullPageNeedsNoDictionary) {
  // The varint D0 0F is 2000, a run of 1000 levels of 0. With no value present, neither a bit
  // width byte nor a dictionary is asked for.
  const auto d = decode(kParquetEncodingRleDictionary, "", 1000, std::string("\xD0\x0F\x00", 3), {});
  EXPECT_TRUE(d.ok) << d.err;
  EXPECT_TRUE(d.records.empty());
}

TEST(ParquetValues, DefinitionLevelCountMustMatch) {
  ParquetLevels def;
  std::string err;
  ASSERT_TRUE(decode_parquet_levels_v2(u8(std::string("\x04\x01", 2)), 2, 1, 2, def, err));
  const std::string values = plain_values({"a", "b", "c"});
  // The levels were decoded for two rows while the page claims three, so the call is refused
  // although the values section holds enough strings.
  EXPECT_FALSE(decode_parquet_text_values(0, u8(values), values.size(), 3, def, 1, {},
                                          [](const std::string&) {}, err));
  EXPECT_EQ(err, "definition level size mismatch");
}

TEST(ParquetValues, PageOfManyNullsCostsNoMemory) {
  // 2^31 - 1 nulls then one value, from a few bytes of levels.
  const uint64_t nulls = (uint64_t{1} << 31) - 1;
  std::string levels;
  uint64_t header = nulls << 1;
  // Varint encoding, seven bits at a time with the high bit set on all but the last byte. The
  // doubled count 0xFFFFFFFE becomes FE FF FF FF 0F, after which come level 0 for that run and a
  // run of one level 1.
  while (header >= 0x80) {
    levels.push_back(static_cast<char>((header & 0x7F) | 0x80));
    header >>= 7;
  }
  levels.push_back(static_cast<char>(header));
  levels += std::string("\x00\x02\x01", 3);
  const auto d = decode(kParquetEncodingPlain, plain_values({"last"}), nulls + 1, levels);
  ASSERT_TRUE(d.ok) << d.err;
  EXPECT_EQ(d.records, (std::vector<std::string>{"last"}));
}

TEST(ParquetLevelsV1, LengthPrefixedSections) {
  ParquetLevels out;
  std::string err;
  const std::string page = le32(2) + "\x06\x01" + "values";
  size_t pos = 0;
  ASSERT_TRUE(decode_parquet_levels_v1(u8(page), page.size(), pos, 1, 3, 3, out, err)) << err;
  // Four length bytes plus two payload bytes move pos to 6, where the values begin.
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(out.at_max, 3u);
  pos = 0;
  // A maximum level of 0 means no section is stored: pos stays put, the encoding 99 is not looked
  // at, and all three rows count as being at the maximum.
  ASSERT_TRUE(decode_parquet_levels_v1(u8(page), page.size(), pos, 0, 99, 3, out, err));
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(out.at_max, 3u);

  struct Case {
    std::string page;
    int32_t encoding;
    std::string message;
  };
  const std::vector<Case> cases = {
      {page, 4, "unsupported parquet level encoding in data page v1"},
      {"\x02\x00\x00", 3, "truncated parquet level length"},
      {le32(9) + "\x06\x01", 3, "truncated parquet level payload"},
      {le32(1) + "\x06", 3, "truncated rle run"},
  };
  for (const auto& c : cases) {
    pos = 0;
    EXPECT_FALSE(decode_parquet_levels_v1(u8(c.page), c.page.size(), pos, 1, c.encoding, 3, out, err));
    EXPECT_EQ(err, c.message);
  }
}

TEST(ParquetPlainByteArrays, CountZeroAcceptsAnything) {
  std::vector<std::string_view> out = {"stale"};
  std::string err;
  EXPECT_TRUE(parse_plain_byte_arrays(u8(std::string("\x01", 1)), 1, 0, out, err));
  EXPECT_TRUE(out.empty());
  // A count far beyond the data fails without reserving for it.
  const std::string two = plain_values({"a", "b"});
  // The two real strings parse, then the third length is missing. Reserving for 2^40 views up
  // front would ask for terabytes, hence the check on capacity.
  EXPECT_FALSE(parse_plain_byte_arrays(u8(two), two.size(), uint64_t{1} << 40, out, err));
  EXPECT_EQ(err, "truncated parquet plain byte array length");
  EXPECT_LT(out.capacity(), 100u);
}

}  // namespace
}  // namespace quillmere
