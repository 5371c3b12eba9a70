// Merging the chunks of several directories as one sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "train/chunk_file.h"
#include "train/chunk_merge.h"

namespace quillmere {
namespace {

using testing_support::ScratchDir;

// Five chunks in which pruning to two words depends on the order read.
const std::vector<WordCounts> kChunks = {
    {{"a", 3}, {"b", 2}, {"c", 1}}, {{"c", 5}}, {{"d", 4}, {"a", 1}}, {{"b", 9}}, {{"c", 2}, {"e", 7}}};

void write_chunks(const std::string& dir, size_t from, size_t to) {
  Config config;
  config.chunk_dir = dir;
  for (size_t i = from; i < to; ++i) {
    ASSERT_TRUE(write_chunk_file(chunk_path_for_id(config, i - from), kChunks[i], i + 1));
  }
}

// Spans that cut one directory's chunk sequence into parts merge to what the
// directory merges, with and without a cap, for every place to cut.
TEST(ChunkSpans, PartsMergeLikeTheWhole) {
  ScratchDir whole;
  write_chunks(whole.path(), 0, kChunks.size());
  for (uint64_t cap : {0u, 2u, 3u}) {
    Config config;
    config.chunk_dir = whole.path();
    GlobalCounts expected;
    uint64_t expected_docs = 0;
    std::string err;
    ASSERT_TRUE(merge_count_chunks(config, kChunks.size(), cap, expected, expected_docs, err));
    for (size_t cut = 1; cut < kChunks.size(); ++cut) {
      ScratchDir first;
      ScratchDir second;
      write_chunks(first.path(), 0, cut);
      write_chunks(second.path(), cut, kChunks.size());
      GlobalCounts merged;
      uint64_t docs = 0;
      ASSERT_TRUE(merge_count_chunk_spans(
          config, {{first.path(), cut}, {second.path(), kChunks.size() - cut}}, cap, merged, docs,
          err))
          << err;
      EXPECT_EQ(merged, expected) << "cap " << cap << " cut " << cut;
      EXPECT_EQ(docs, expected_docs);
    }
  }
}

TEST(ChunkSpans, AMissingChunkNamesItsDirectory) {
  ScratchDir first;
  ScratchDir second;
  write_chunks(first.path(), 0, 2);
  write_chunks(second.path(), 2, 3);
  Config config;
  config.chunk_dir = second.path();
  GlobalCounts merged;
  uint64_t docs = 0;
  std::string err;
  EXPECT_FALSE(merge_count_chunk_spans(config, {{first.path(), 2}, {second.path(), 2}}, 0, merged,
                                       docs, err));
  EXPECT_EQ(err, "failed to read chunk: " + second.path() + "/chunk_00000001.cbk");
  EXPECT_FALSE(merge_count_chunk_spans(config, {}, 0, merged, docs, err));
  EXPECT_EQ(err, "no chunks to merge");
}

}  // namespace
}  // namespace quillmere
