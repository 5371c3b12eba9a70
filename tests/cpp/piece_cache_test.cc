#include "tokenizer/piece_cache.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "tokenizer/bytes_table.h"
#include "tokenizer/piece_hash.h"

namespace quillmere::tokenize {
namespace {

using Ids = std::vector<uint32_t>;

Ids lookup(PieceCache& cache, const std::string& key) {
  uint32_t count = 0;
  const uint32_t* ids = cache.find(key, PieceCache::hash(key), count);
  return ids ? Ids(ids, ids + count) : Ids{};
}

void put(PieceCache& cache, const std::string& key, const Ids& ids) {
  cache.insert(key, PieceCache::hash(key), ids.data(), ids.size());
}

TEST(PieceCache, KeepsWhatFitsAndReplacesInPlace) {
  PieceCache cache(64);
  put(cache, "hello", {1, 2});
  put(cache, "", {});
  put(cache, std::string(PieceCache::kMaxKeyBytes, 'x'), {3});
  put(cache, std::string(PieceCache::kMaxKeyBytes + 1, 'x'), {4});      // the long table
  put(cache, std::string(PieceCache::kMaxLongKeyBytes + 1, 'x'), {4});  // too long for either
  put(cache, "many", Ids(PieceCache::kMaxIds + 1, 5));                  // too many ids
  put(cache, std::string(40, 'm'), Ids(PieceCache::kMaxLongIds + 1, 5));
  EXPECT_EQ(lookup(cache, "hello"), (Ids{1, 2}));
  EXPECT_EQ(lookup(cache, std::string(PieceCache::kMaxKeyBytes, 'x')), (Ids{3}));
  EXPECT_EQ(lookup(cache, std::string(PieceCache::kMaxKeyBytes + 1, 'x')), (Ids{4}));
  EXPECT_EQ(cache.size(), 4u);
  put(cache, "hello", {7});
  put(cache, std::string(PieceCache::kMaxKeyBytes + 1, 'x'), {8, 9});
  EXPECT_EQ(lookup(cache, "hello"), (Ids{7}));
  EXPECT_EQ(lookup(cache, std::string(PieceCache::kMaxKeyBytes + 1, 'x')), (Ids{8, 9}));
  EXPECT_EQ(cache.size(), 4u);
  uint32_t count = 0;
  EXPECT_EQ(cache.find("many", PieceCache::hash("many"), count), nullptr);
  EXPECT_TRUE(lookup(cache, std::string(PieceCache::kMaxLongKeyBytes + 1, 'x')).empty());
  EXPECT_TRUE(lookup(cache, std::string(40, 'm')).empty());
  cache.bind(42);  // another model: nothing of the first may be served
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.find("hello", PieceCache::hash("hello"), count), nullptr);
}

TEST(PieceCache, ZeroEntriesKeepsNothing) {
  PieceCache cache(0);
  put(cache, "a", {1});
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.capacity(), 0u);
  EXPECT_EQ(cache.memory_bytes(), 0u);
}

// A million distinct words (some of them long) through a cache while a few
// hot words recur: the cache stays within its size, and the hot words are
// still there at the end.
TEST(PieceCache, BoundHoldsAndHotPiecesStay) {
  PieceCache cache(4096);
  const std::vector<std::string> hot = {" the", " of", " and", " to", " in", ",", "."};
  for (int i = 0; i < 1000000; ++i) {
    std::string word = "w" + std::to_string(i);
    if (i % 10 == 0) word.append(PieceCache::kMaxLongKeyBytes - word.size(), '-');
    if (lookup(cache, word).empty()) put(cache, word, Ids(i % 10 == 0 ? 60 : 1, uint32_t(i)));
    const std::string& h = hot[i % hot.size()];
    if (lookup(cache, h).empty()) put(cache, h, {uint32_t(1000000 + i % hot.size())});
  }
  EXPECT_LE(cache.size(), cache.capacity());
  EXPECT_LE(cache.capacity(), 4096u + 4096u / 32);
  // Each short slot is 64 bytes and a byte of tag and count; each long one
  // at most its key and ids.
  const size_t long_bound = (4096 / 32) * (PieceCache::kMaxLongKeyBytes + 4 * PieceCache::kMaxLongIds + 128);
  EXPECT_LE(cache.memory_bytes(), 4096 * 69 + long_bound);
  for (size_t k = 0; k < hot.size(); ++k) {
    EXPECT_EQ(lookup(cache, hot[k]), (Ids{uint32_t(1000000 + k)})) << hot[k];
  }
}

TEST(BytesTable, FindsExactKeysOnly) {
  BytesTable table;
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("k" + std::to_string(i * 7919));
  keys.push_back("");
  keys.push_back(std::string("\0x", 2));
  for (size_t i = 0; i < keys.size(); ++i) table.insert(keys[i], uint32_t(i));
  table.insert("k0", 99);  // a repeated key keeps its first id
  EXPECT_EQ(table.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    uint32_t id = 0;
    ASSERT_TRUE(table.find(keys[i], id)) << i;
    EXPECT_EQ(id, i);
  }
  uint32_t id = 0;
  EXPECT_FALSE(table.find("k1", id));
  EXPECT_FALSE(table.find(std::string("\0", 1), id));
  EXPECT_FALSE(BytesTable().find("k0", id));
}

// A short piece's word holds exactly its bytes, zero above them, for every
// length and byte position: keys that differ in one byte or only in length
// must never pack alike.
TEST(PieceHash, ShortLoadIsTheBytesZeroPadded) {
  const char raw[] = "\x01\x80\xff\x7f\x00\x10\xee\x42\x99\x05";
  const std::string bytes(raw, sizeof raw - 1);  // with the zero byte inside
  for (size_t start = 0; start + 8 <= bytes.size(); ++start) {
    for (size_t n = 0; n <= 8; ++n) {
      uint64_t expected = 0;
      for (size_t i = 0; i < n; ++i) {
        expected |= uint64_t{static_cast<unsigned char>(bytes[start + i])} << (8 * i);
      }
      EXPECT_EQ(load_short(bytes.data() + start, n), expected) << start << " " << n;
    }
  }
}

}  // namespace
}  // namespace quillmere::tokenize

namespace quillmere::tokenize {
namespace {

// Every byte of a piece and its length reach the hash: one changed byte, or
// a trailing zero byte more, gives another hash, for every length the short
// paths take (up to 8, 9 to 16) and beyond; and distinct random pieces of
// word length do not collide.
TEST(PieceHashTest, EveryByteAndTheLengthCount) {
  std::mt19937 rng(1218);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t n = 0; n <= 24; ++n) {
    for (int round = 0; round < 20; ++round) {
      std::string piece(n, '\0');
      for (char& c : piece) c = static_cast<char>(byte(rng));
      const uint64_t h = piece_hash(piece);
      EXPECT_NE(h, piece_hash(piece + '\0')) << "length " << n;
      for (size_t i = 0; i < n; ++i) {
        std::string changed = piece;
        changed[i] = static_cast<char>(changed[i] ^ (1 << (round % 8)));
        EXPECT_NE(h, piece_hash(changed)) << "length " << n << " byte " << i;
      }
    }
  }
  std::unordered_set<std::string> pieces;
  std::unordered_set<uint64_t> hashes;
  std::uniform_int_distribution<size_t> length(1, 20);
  std::uniform_int_distribution<int> letter('a', 'e');  // few letters: many near neighbours
  while (pieces.size() < 200000) {
    std::string piece(length(rng), ' ');
    for (size_t i = 1; i < piece.size(); ++i) piece[i] = static_cast<char>(letter(rng));
    if (pieces.insert(piece).second) hashes.insert(piece_hash(piece));
  }
  EXPECT_EQ(hashes.size(), pieces.size());
}

}  // namespace
}  // namespace quillmere::tokenize
