/*
 * Feeds hand-written byte strings to the Thrift compact readers and checks the decoded values, the
 * bytes left over and the refusal of damaged input. Most cases use an in-memory reader from
 * reader_over; the last test runs ThriftFileReader over a stream with a size limit. Calls on one
 * reader consume bytes in order, so a field's value must be read or skipped before the next
 * header. The caller holds the last field id between headers.
 */
#include "inputs/parquet/thrift_compact.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "parquet_test_support.h"

namespace quillmere {
namespace {

// A reader over a copy of `s` that lives until the test program ends
// (readers keep pointers into their bytes).
ThriftBufferReader reader_over(const std::string& s) {
  // A deque keeps its elements in place on push_back, so pointers held by earlier readers stay
  // valid. A vector could move them, and short strings often store their bytes inside the object.
  static std::deque<std::string> kept;
  kept.push_back(s);
  return ThriftBufferReader(reinterpret_cast<const uint8_t*>(kept.back().data()), kept.back().size());
}

TEST(ThriftCompact, VarintsAndTheirPrefixes) {
  struct Case {
    std::string bytes;
    uint64_t value;
  };
  // Each byte carries seven bits, lowest group first: AC 02 gives 44 + (2 << 7) = 300. The largest
  // value needs ten bytes, nine for 63 bits and one for the top bit.
  const std::vector<Case> cases = {
      {std::string(1, '\0'), 0},
      {"\x7F", 127},
      {"\x80\x01", 128},
      {"\xAC\x02", 300},
      {std::string(9, '\xFF') + "\x01", ~uint64_t{0}},
  };
  for (const auto& c : cases) {
    uint64_t v = 0;
    auto r = reader_over(c.bytes);
    ASSERT_TRUE(r.read_varint(v));
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(r.remaining(), 0u);
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      auto cut = reader_over(c.bytes.substr(0, n));
      EXPECT_FALSE(cut.read_varint(v)) << "prefix " << n;
    }
  }
  uint64_t v = 0;
  // Eleven bytes, one more than any 64-bit value needs.
  auto too_long = reader_over(std::string(10, '\x80') + "\x01");
  EXPECT_FALSE(too_long.read_varint(v));
}

TEST(ThriftCompact, ZigzagDecodesSignedValues) {
  // Even codes are halved and odd ones turn negative: C8 01 is 72 + 128 = 200, hence 100, while 3
  // becomes -2.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {std::string(1, '\0'), 0}, {"\x01", -1}, {"\x02", 1}, {"\x03", -2}, {"\xC8\x01", 100}};
  for (const auto& [bytes, value] : cases) {
    int64_t v64 = 0;
    int32_t v32 = 0;
    auto r64 = reader_over(bytes);
    auto r32 = reader_over(bytes);
    ASSERT_TRUE(r64.read_i64(v64));
    ASSERT_TRUE(r32.read_i32(v32));
    EXPECT_EQ(v64, value);
    EXPECT_EQ(v32, value);
  }
}

TEST(ThriftCompact, FieldHeadersUseDeltasOrExplicitIds) {
  // delta 1 i32, delta 3 binary, explicit id 300 (zigzag 600) i64, stop.
  const std::string s = std::string("\x15\x02\x38\x00\x06\xD8\x04\x02", 8) + std::string(1, '\0');
  // The high half of a header byte is the id delta, the low half the type. 0x38 adds 3 to the last
  // id 1 and gives 4; 0x06 has delta 0, so the id follows as a zigzag varint.
  auto r = reader_over(s);
  int64_t last = 0, id = 0;
  uint8_t type = 0;
  ASSERT_TRUE(r.read_field_header(last, id, type));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(type, kThriftI32);
  ASSERT_TRUE(r.skip(type, true));
  ASSERT_TRUE(r.read_field_header(last, id, type));
  EXPECT_EQ(id, 4);
  EXPECT_EQ(type, kThriftBinary);
  ASSERT_TRUE(r.skip(type, true));
  ASSERT_TRUE(r.read_field_header(last, id, type));
  EXPECT_EQ(id, 300);
  EXPECT_EQ(type, kThriftI64);
  ASSERT_TRUE(r.skip(type, true));
  ASSERT_TRUE(r.read_field_header(last, id, type));
  EXPECT_EQ(type, kThriftStop);
  // A non-zero byte with wire type 0 is no stop byte.
  auto bad = reader_over("\x10");
  last = 0;
  EXPECT_FALSE(bad.read_field_header(last, id, type));
}

TEST(ThriftCompact, SkipsEveryKindButDoubles) {
  using W = testing_support::ThriftWriter;
  W w;
  w.begin_struct();
  w.boolean(1, true);
  w.field(2, kThriftByte);
  w.bytes.push_back('\x7F');
  w.i32(3, -5);
  w.i64(4, 1LL << 40);
  w.binary(5, "hello");
  w.list(6, kThriftTrue, 3);  // boolean elements take a byte each
  w.bytes += std::string("\x01\x02\x01", 3);
  w.field(7, kThriftSet);
  w.list_header(kThriftI32, 20);
  for (int i = 0; i < 20; ++i) w.zigzag(i);
  w.field(8, kThriftMap);
  w.varint(2);
  // One byte holds both map types, key in the high half. It follows the entry count and is left
  // out when the map is empty, as in field 9.
  w.bytes.push_back(static_cast<char>((kThriftBinary << 4) | kThriftStruct));
  for (int i = 0; i < 2; ++i) {
    w.varint(1);
    w.bytes += "k";
    w.begin_struct();
    w.i32(1, i);
    w.end_struct();
  }
  w.field(9, kThriftMap);
  w.varint(0);
  w.struct_field(10);
  w.binary(1, "nested");
  w.end_struct();
  w.end_struct();
  // The four extra bytes show that skip stops exactly at the struct's end.
  const std::string full = w.bytes + "tail";
  auto r = reader_over(full);
  ASSERT_TRUE(r.skip(kThriftStruct, false));
  EXPECT_EQ(r.remaining(), 4u);
  // Any truncation of the struct fails.
  for (size_t n = 0; n < w.bytes.size(); ++n) {
    auto cut = reader_over(w.bytes.substr(0, n));
    EXPECT_FALSE(cut.skip(kThriftStruct, false)) << "prefix " << n;
  }
  // Complete input: a header for type 7, eight value bytes and a stop byte. The refusal is
  // therefore due to the type, not to missing data.
  auto dbl = reader_over(std::string("\x17") + std::string(8, '\0') + std::string(1, '\0'));
  EXPECT_FALSE(dbl.skip(kThriftStruct, false));
  auto unknown = reader_over("\x1D");
  EXPECT_FALSE(unknown.skip(kThriftStruct, false));
}

TEST(ThriftCompact, BinaryLengthsAndListSizesAreCheckedAgainstTheData) {
  std::string s;
  // The length decodes to 2^32 - 1 with three bytes behind it. The literal is split because "abc"
  // would otherwise extend the hex escape.
  auto lying_binary = reader_over("\xFF\xFF\xFF\xFF\x0F" "abc");
  EXPECT_FALSE(lying_binary.read_binary(s));
  // A small capacity shows that no buffer of the claimed length was allocated.
  EXPECT_LT(s.capacity(), 1u << 20);
  auto lying_list = reader_over("\xF5\xFF\xFF\xFF\xFF\x0F\x02");
  EXPECT_FALSE(lying_list.skip(kThriftList, false));
  // Nesting beyond any real structure fails instead of recursing on.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "\x1C";  // field 1: struct, ...
  auto deep_reader = reader_over(deep);
  EXPECT_FALSE(deep_reader.skip(kThriftStruct, false));
}

TEST(ThriftCompact, BooleansInFieldHeadersOrAsOneByte) {
  bool v = false;
  // With no bytes to read, success proves that the value comes from the header type alone.
  auto none = reader_over("");
  EXPECT_TRUE(none.read_bool(kThriftTrue, v));
  EXPECT_TRUE(v);
  EXPECT_TRUE(none.read_bool(kThriftFalse, v));
  EXPECT_FALSE(v);
  for (auto [byte, ok, value] : std::vector<std::tuple<char, bool, bool>>{
           {1, true, true}, {0, true, false}, {2, true, false}, {3, false, false}}) {
    auto r = reader_over(std::string(1, byte));
    EXPECT_EQ(r.read_bool(kThriftByte, v), ok);
    if (ok) {
      EXPECT_EQ(v, value);
    }
  }
}

TEST(ThriftCompact, FileReaderStopsAtTheFileSize) {
  // The stream holds more bytes than the reader may use.
  std::istringstream in(std::string("\x15\x04\x18\x03" "abc" "\x00" "more", 12));
  ThriftFileReader r(in, 0, 7);  // the stop byte lies at offset 7, outside
  EXPECT_FALSE(r.skip(kThriftStruct, false));
  std::istringstream in2(std::string("\x15\x04\x18\x03" "abc" "\x00", 8));
  // The same struct passes once the limit takes in the stop byte.
  ThriftFileReader r2(in2, 0, 8);
  EXPECT_TRUE(r2.skip(kThriftStruct, false));
  EXPECT_EQ(r2.position(), 8u);
  std::istringstream in3(std::string("\x18\xFF\xFF\xFF\xFF\x07" "x", 7));
  ThriftFileReader r3(in3, 0, 7);
  std::string s;
  EXPECT_FALSE(r3.read_binary(s));
  EXPECT_LT(s.capacity(), 1u << 20);
}

}  // namespace
}  // namespace quillmere
