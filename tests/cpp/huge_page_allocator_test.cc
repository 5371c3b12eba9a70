/*
 * Exercises the table allocator at three levels: raw blocks from allocate_table_bytes, containers
 * that grow through it, and requests too large to satisfy. Raw blocks go back with the same byte
 * count they were requested with, and that count also decides whether the huge-page alignment
 * check applies.
 */
#include "common/huge_page_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/hash_map.h"

namespace quillmere {
namespace {

// Blocks on either side of the threshold hold what is written to them, are
// aligned for any type, and large ones start on a huge-page boundary.
TEST(HugePageAllocator, BlocksAroundTheThresholdAreUsableAndAligned) {
  for (const size_t bytes : {size_t(0), size_t(1), size_t(4096), kHugeBlockBytes - 1,
                             kHugeBlockBytes, kHugeBlockBytes + 1, 3 * kHugeBlockBytes + 12345}) {
    SCOPED_TRACE(bytes);
    void* block = allocate_table_bytes(bytes);
    ASSERT_NE(block, nullptr);
    const auto address = reinterpret_cast<uintptr_t>(block);
    EXPECT_EQ(address % alignof(std::max_align_t), 0u);
#if defined(__linux__)
    if (bytes >= kHugeBlockBytes) EXPECT_EQ(address % (uintptr_t(2) << 20), 0u);
#endif
    // A zero-byte request must still give a non-null block, but it has no byte to touch: bytes - 1
    // would wrap to SIZE_MAX as an index.
    if (bytes != 0) {
      std::memset(block, 0xA5, bytes);
      const auto* first = static_cast<unsigned char*>(block);
      EXPECT_EQ(first[0], 0xA5);
      EXPECT_EQ(first[bytes - 1], 0xA5);
    }
    release_table_bytes(block, bytes);
  }
}

TEST(HugePageAllocator, ContainersGrowingPastTheThresholdKeepTheirContents) {
  std::vector<uint64_t, HugePageAllocator<uint64_t>> values;
  IntMap<uint64_t, uint32_t> index;
  FastStringMap<uint64_t> words;
  const uint32_t n = 1 << 20;  // 8 MiB of values: past the threshold
  for (uint32_t i = 0; i < n; ++i) {
    values.push_back(uint64_t(i) * 3);
    index.emplace(uint64_t(i) * 7919, i);
    if (i % 8 == 0) words.emplace("w" + std::to_string(i), i);
  }
  for (uint32_t i = 0; i < n; i += 997) {
    EXPECT_EQ(values[i], uint64_t(i) * 3);
    const auto it = index.find(uint64_t(i) * 7919);
    ASSERT_NE(it, index.end());
    EXPECT_EQ(it->second, i);
  }
  // One i in eight is inserted, so 1048576 / 8 = 131072 words; 8192 is a multiple of 8 and
  // therefore present.
  EXPECT_EQ(words.size(), n / 8);
  EXPECT_EQ(words.at("w8192"), 8192u);
}

TEST(HugePageAllocator, ImpossibleSizesThrowBadAlloc) {
  HugePageAllocator<uint64_t> allocator;
  // SIZE_MAX / 4 elements of 8 bytes overflow size_t when multiplied out; SIZE_MAX - 1 bytes still
  // fits, but rounding it up to an alignment would wrap.
  EXPECT_THROW(allocator.allocate(SIZE_MAX / 4), std::bad_alloc);
  EXPECT_THROW(allocate_table_bytes(SIZE_MAX - 1), std::bad_alloc);
}

}  // namespace
}  // namespace quillmere
