/*
 * Checks how integers are packed into the raw bytes of a tensor and how a dtype name selects the
 * element type. The packing tests share one pattern: a call fills a byte buffer, unpack turns the
 * buffer back into typed values, and these are compared with the expected list. Refusals are
 * judged by the false result alone, so no test relies on the buffer after one. Packing a plain
 * list accepts empty input, while the view functions at the end refuse it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tokenize/tensor_ints.h"

namespace quillmere::tokenize {
namespace {

template <class T>
std::vector<T> unpack(const std::vector<unsigned char>& bytes) {
  EXPECT_EQ(bytes.size() % sizeof(T), 0u);
  std::vector<T> values(bytes.size() / sizeof(T));
  // Copying avoids reading the byte buffer through a T pointer, which aliasing rules forbid for
  // the wider types; the values come out in the host's byte order.
  std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

TEST(TensorIntsTest, DtypeNamesIgnoreCase) {
  struct Case {
    const char* name;
    TensorIntType type;
  };
  const Case known[] = {
      {"int64", TensorIntType::int64}, {"long", TensorIntType::int64},
      {"LONG", TensorIntType::int64},  {"Int32", TensorIntType::int32},
      {"int16", TensorIntType::int16}, {"SHORT", TensorIntType::int16},
      {"uint8", TensorIntType::uint8},
  };
  for (const Case& c : known) {
    // Starts at a value that differs from all expectations but the last, so a true result without
    // an assignment to type would show.
    TensorIntType type = TensorIntType::uint8;
    EXPECT_TRUE(tensor_int_type_from_name(c.name, type)) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  // Names must match whole: the trailing blank in "int64 " is refused, and so are the near misses
  // int and int8.
  for (const char* name : {"uint16", "int", "float32", "", "int64 ", "int8", "bool"}) {
    TensorIntType type;
    EXPECT_FALSE(tensor_int_type_from_name(name, type)) << name;
  }
  EXPECT_STREQ(tensor_int_type_name(TensorIntType::int16), "int16");
  EXPECT_EQ(tensor_int_type_size(TensorIntType::int32), 4u);
}

TEST(TensorIntsTest, PacksIdsInEveryWidth) {
  const std::vector<uint32_t> ids = {0, 1, 255, 7};
  std::vector<unsigned char> out;
  ASSERT_TRUE(pack_tensor_ints(ids, TensorIntType::int64, out));
  EXPECT_EQ(unpack<int64_t>(out), (std::vector<int64_t>{0, 1, 255, 7}));
  // The same buffer is reused, so packing has to replace the earlier 32 bytes; appending 16 more
  // would make unpack return too many values.
  ASSERT_TRUE(pack_tensor_ints(ids, TensorIntType::int32, out));
  EXPECT_EQ(unpack<int32_t>(out), (std::vector<int32_t>{0, 1, 255, 7}));
  ASSERT_TRUE(pack_tensor_ints(ids, TensorIntType::int16, out));
  EXPECT_EQ(unpack<int16_t>(out), (std::vector<int16_t>{0, 1, 255, 7}));
  ASSERT_TRUE(pack_tensor_ints(ids, TensorIntType::uint8, out));
  EXPECT_EQ(unpack<uint8_t>(out), (std::vector<uint8_t>{0, 1, 255, 7}));
  const std::vector<uint32_t> none;
  ASSERT_TRUE(pack_tensor_ints(none, TensorIntType::int32, out));
  EXPECT_TRUE(out.empty());
}

TEST(TensorIntsTest, RefusesValuesOutsideTheType) {
  std::vector<unsigned char> out;
  // 4294967295 fits int64 but exceeds the int32 maximum of 2147483647; a plain cast would turn it
  // into -1.
  const std::vector<uint32_t> big_id = {3, 0xFFFFFFFFu};
  EXPECT_TRUE(pack_tensor_ints(big_id, TensorIntType::int64, out));
  EXPECT_FALSE(pack_tensor_ints(big_id, TensorIntType::int32, out));
  EXPECT_FALSE(pack_tensor_ints(std::vector<uint32_t>{32768}, TensorIntType::int16, out));
  EXPECT_TRUE(pack_tensor_ints(std::vector<uint32_t>{32767}, TensorIntType::int16, out));
  EXPECT_FALSE(pack_tensor_ints(std::vector<uint32_t>{1, 256}, TensorIntType::uint8, out));

  const std::vector<int64_t> signed_values = {-32768, 32767};
  ASSERT_TRUE(pack_tensor_ints(signed_values, TensorIntType::int16, out));
  EXPECT_EQ(unpack<int16_t>(out), (std::vector<int16_t>{-32768, 32767}));
  EXPECT_FALSE(pack_tensor_ints(std::vector<int64_t>{-1}, TensorIntType::uint8, out));
  // 2147483648 and -2147483649 lie one step outside the int32 range on either side. The shift is
  // done in int64_t because the result would not fit a 32-bit int.
  EXPECT_FALSE(pack_tensor_ints(std::vector<int64_t>{int64_t{1} << 31}, TensorIntType::int32, out));
  EXPECT_FALSE(pack_tensor_ints(std::vector<int64_t>{-(int64_t{1} << 31) - 1}, TensorIntType::int32, out));
}

TEST(TensorIntsTest, PadsRowsOnTheRight) {
  const std::vector<std::vector<uint32_t>> rows = {{5, 6}, {7}, {}};
  std::vector<unsigned char> out;
  // With width 3 the rows need one, two and three pads, which makes nine elements in row order.
  ASSERT_TRUE(pack_padded_rows(rows, 3, -100, TensorIntType::int64, out));
  EXPECT_EQ(unpack<int64_t>(out),
            (std::vector<int64_t>{5, 6, -100, 7, -100, -100, -100, -100, -100}));
  ASSERT_TRUE(pack_padded_rows(rows, 2, 9, TensorIntType::uint8, out));
  EXPECT_EQ(unpack<uint8_t>(out), (std::vector<uint8_t>{5, 6, 7, 9, 9, 9}));
}

TEST(TensorIntsTest, PadIsCheckedOnlyWhereItIsWritten) {
  std::vector<unsigned char> out;
  const std::vector<std::vector<uint32_t>> full = {{1, 2}, {3, 4}};
  // -1 does not fit uint8, yet the call succeeds because full rows leave no cell to pad.
  ASSERT_TRUE(pack_padded_rows(full, 2, -1, TensorIntType::uint8, out));
  EXPECT_EQ(unpack<uint8_t>(out), (std::vector<uint8_t>{1, 2, 3, 4}));
  const std::vector<std::vector<uint32_t>> ragged = {{1, 2}, {3}};
  EXPECT_FALSE(pack_padded_rows(ragged, 2, -1, TensorIntType::uint8, out));
  // Here the pad 0 fits and the value 70000 is what int16 cannot hold.
  EXPECT_FALSE(pack_padded_rows({{70000}, {}}, 1, 0, TensorIntType::int16, out));
}

TEST(TensorIntsTest, DtypeNamesFailWithTheirMessage) {
  TensorIntType type = TensorIntType::uint8;
  std::string err;
  ASSERT_TRUE(tensor_int_type_for_dtype("Long", type, err));
  EXPECT_EQ(type, TensorIntType::int64);
  EXPECT_TRUE(err.empty());
  EXPECT_FALSE(tensor_int_type_for_dtype("float32", type, err));
  EXPECT_EQ(err, "unsupported torch dtype: float32");
}

// A view needs at least one element; without one, or with a value outside
// the type, the caller builds the tensor from the values instead.
TEST(TensorIntsTest, ViewPackingNeedsElementsInRange) {
  std::vector<unsigned char> out;
  EXPECT_FALSE(pack_tensor_view(std::span<const uint32_t>(), TensorIntType::int64, out));
  EXPECT_FALSE(pack_tensor_view(std::span<const int64_t>(), TensorIntType::int64, out));
  const std::vector<uint32_t> ids = {1, 300};
  ASSERT_TRUE(pack_tensor_view(std::span<const uint32_t>(ids), TensorIntType::int16, out));
  EXPECT_EQ(unpack<int16_t>(out), (std::vector<int16_t>{1, 300}));
  EXPECT_FALSE(pack_tensor_view(std::span<const uint32_t>(ids), TensorIntType::uint8, out));
  const std::vector<int64_t> lengths = {0, 2};
  ASSERT_TRUE(pack_tensor_view(std::span<const int64_t>(lengths), TensorIntType::int64, out));
  EXPECT_EQ(unpack<int64_t>(out), lengths);

  using Rows = std::vector<std::vector<uint32_t>>;
  EXPECT_EQ(padded_width(Rows{}), 0u);
  EXPECT_EQ(padded_width(Rows{{1}, {}, {2, 3, 4}}), 3u);
  EXPECT_FALSE(pack_padded_view(Rows{}, 0, TensorIntType::int64, out));
  EXPECT_FALSE(pack_padded_view(Rows{{}, {}}, 0, TensorIntType::int64, out));
  // The width comes from the longest row, here 2, so the rows become {1, 7}, {7, 7} and {2, 3}.
  ASSERT_TRUE(pack_padded_view(Rows{{1}, {}, {2, 3}}, 7, TensorIntType::int32, out));
  EXPECT_EQ(unpack<int32_t>(out), (std::vector<int32_t>{1, 7, 7, 7, 2, 3}));
  // The first row is one short, so the pad 256 would be written, and it is above the uint8
  // maximum.
  EXPECT_FALSE(pack_padded_view(Rows{{1}, {2, 3}}, 256, TensorIntType::uint8, out));
}

}  // namespace
}  // namespace quillmere::tokenize
