#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"
#include "tokenize/doc_index.h"
#include "tokenize/shard_writer.h"

namespace quillmere::tokenize {
namespace {

namespace fs = std::filesystem;
using quillmere::testing_support::read_bytes;
using quillmere::testing_support::ScratchDir;

constexpr uint32_t kEnd = 9;    // the end id of these streams
constexpr uint32_t kBegin = 8;  // the begin id

DocBoundaryRule end_rule() { return doc_boundary_rule(kEnd, -1); }
DocBoundaryRule begin_rule() { return doc_boundary_rule(-1, kBegin); }

// The rule written plainly over a whole stream: with an end id, a document
// starts at 0 and after every end id that is not the last id; with a begin
// id, at every begin id.
std::vector<uint64_t> plain_starts(const std::vector<uint32_t>& stream, const DocBoundaryRule& rule) {
  std::vector<uint64_t> starts;
  for (size_t i = 0; i < stream.size(); ++i) {
    if (rule.kind == DocBoundaryRule::Kind::kAtBegin) {
      if (stream[i] == rule.id) starts.push_back(i);
    } else if (rule.kind == DocBoundaryRule::Kind::kAfterEnd) {
      if (i == 0 || stream[i - 1] == rule.id) starts.push_back(i);
    }
  }
  return starts;
}

std::vector<uint64_t> read_u64s(const std::string& path) {
  const std::string bytes = read_bytes(path);
  std::vector<uint64_t> out(bytes.size() / 8);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 8);
  return out;
}

std::vector<uint32_t> read_ids16(const std::string& path) {
  const std::string bytes = read_bytes(path);
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(uint8_t(bytes[i]) | (uint32_t(uint8_t(bytes[i + 1])) << 8));
  }
  return out;
}

// Checks every shard's index against the plain rule over the whole stream on
// disk: each start listed in the shard where it falls, shard-relative.
void expect_indexes_agree(const std::string& dir, const std::vector<ShardInfo>& shards,
                          const DocBoundaryRule& rule) {
  std::vector<uint32_t> stream;
  std::vector<uint64_t> shard_starts;
  for (const ShardInfo& s : shards) {
    shard_starts.push_back(stream.size());
    const std::vector<uint32_t> ids = read_ids16(dir + "/" + s.file);
    ASSERT_EQ(ids.size(), s.num_tokens) << s.file;
    stream.insert(stream.end(), ids.begin(), ids.end());
  }
  const std::vector<uint64_t> expected = plain_starts(stream, rule);
  std::vector<uint64_t> listed;
  for (size_t i = 0; i < shards.size(); ++i) {
    const std::string index = dir + "/" + doc_index_file_name(shards[i].file);
    ASSERT_TRUE(fs::exists(index)) << index;
    for (uint64_t offset : read_u64s(index)) {
      EXPECT_LT(offset, shards[i].num_tokens) << shards[i].file;
      listed.push_back(shard_starts[i] + offset);
    }
  }
  EXPECT_EQ(listed, expected);
}

bool init(ShardWriter& w, bool use_existing, std::string& err) {
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.initialize_locked(use_existing, err);
}

// Documents framed by the end id, written one call per document as the
// tokenize pipeline does.
const std::vector<std::vector<uint32_t>> kEndDocs = {
    {1, 2, kEnd}, {3, kEnd}, {4, 5, 6, 7, 1, kEnd}, {kEnd}, {2, 3, kEnd}, {4, kEnd}};

TEST(TokenizeDocIndexTest, NamesFollowTheShard) {
  EXPECT_EQ(doc_index_file_name("train_000007.bin"), "train_000007.idx");
  EXPECT_EQ(pending_doc_index_file_name("train_000007.bin"), "train_000007.idx.tmp");
}

TEST(TokenizeDocIndexTest, RuleComesFromTheFramingIds) {
  EXPECT_EQ(doc_boundary_rule(-1, -1).kind, DocBoundaryRule::Kind::kNone);
  EXPECT_EQ(doc_boundary_rule(5, 7).kind, DocBoundaryRule::Kind::kAfterEnd);
  EXPECT_EQ(doc_boundary_rule(5, 7).id, 5u);
  EXPECT_EQ(doc_boundary_rule(-1, 7).kind, DocBoundaryRule::Kind::kAtBegin);
  EXPECT_EQ(doc_boundary_rule(0, -1).id, 0u);  // id 0 is an id, not "none"
}

// Any cutting of a stream into calls finds the starts of the plain rule.
TEST(TokenizeDocIndexTest, ScanAcrossCallsMatchesThePlainRule) {
  const std::vector<uint32_t> stream = {kBegin, 1, 2, kEnd, kBegin, kEnd, kEnd, 3, kBegin, 4, kEnd};
  for (const DocBoundaryRule& rule : {end_rule(), begin_rule()}) {
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      bool at_start = true;
      std::vector<uint64_t> starts;
      scan_document_starts(stream.data(), cut, 0, rule, at_start, starts);
      scan_document_starts(stream.data() + cut, stream.size() - cut, cut, rule, at_start, starts);
      EXPECT_EQ(starts, plain_starts(stream, rule)) << "cut at " << cut;
    }
  }
  bool at_start = true;
  std::vector<uint64_t> starts;
  scan_document_starts(stream.data(), stream.size(), 0, DocBoundaryRule{}, at_start, starts);
  EXPECT_TRUE(starts.empty());
}

TEST(TokenizeDocIndexTest, WriterIndexesEveryShard) {
  for (uint64_t capacity : {1u, 3u, 4u, 100u}) {
    ScratchDir dir;
    ShardWriter w(dir.path(), capacity, 2, end_rule());
    std::string err;
    ASSERT_TRUE(init(w, false, err)) << err;
    for (const auto& doc : kEndDocs) ASSERT_TRUE(w.write_tokens(doc, err)) << err;
    std::vector<ShardInfo> shards;
    uint64_t total = 0;
    ASSERT_TRUE(w.finalize(shards, total, err)) << err;
    expect_indexes_agree(dir.path(), shards, end_rule());
    for (const ShardInfo& s : shards) {
      EXPECT_FALSE(fs::exists(dir.file(pending_doc_index_file_name(s.file)))) << capacity;
    }
  }
}

TEST(TokenizeDocIndexTest, NoBoundaryWritesNoIndex) {
  ScratchDir dir;
  ShardWriter w(dir.path(), 4, 2);
  std::string err;
  ASSERT_TRUE(init(w, false, err)) << err;
  ASSERT_TRUE(w.write_tokens({1, 2, 3, 4, 5}, err)) << err;
  std::vector<ShardInfo> shards;
  uint64_t total = 0;
  ASSERT_TRUE(w.finalize(shards, total, err)) << err;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().extension(), ".bin") << entry.path();
  }
}

// A resumed run cut back to a file's end keeps the index of what stays and
// goes on indexing what it appends, for every cut and both rules.
TEST(TokenizeDocIndexTest, CutBackKeepsIndexesConsistent) {
  std::vector<std::vector<uint32_t>> begin_docs;
  for (auto doc : kEndDocs) {
    doc.back() = kBegin;  // the same lengths, framed by a begin id instead
    std::rotate(doc.rbegin(), doc.rbegin() + 1, doc.rend());
    begin_docs.push_back(doc);
  }
  uint64_t stream_size = 0;
  for (const auto& doc : kEndDocs) stream_size += doc.size();
  for (const DocBoundaryRule& rule : {end_rule(), begin_rule()}) {
    const auto& docs = rule.kind == DocBoundaryRule::Kind::kAfterEnd ? kEndDocs : begin_docs;
    for (uint64_t cut = 0; cut <= stream_size; ++cut) {
      ScratchDir dir;
      std::string err;
      {
        ShardWriter first(dir.path(), 4, 2, rule);
        ASSERT_TRUE(init(first, false, err)) << err;
        for (const auto& doc : docs) ASSERT_TRUE(first.write_tokens(doc, err)) << err;
        // Killed without finalize: the open shard's index is still pending.
        ASSERT_TRUE(first.flush(err)) << err;
      }
      ShardWriter w(dir.path(), 4, 2, rule);
      ASSERT_TRUE(init(w, true, err)) << err;
      {
        std::lock_guard<std::mutex> lock(w.mutex);
        ASSERT_TRUE(w.cut_back_locked(cut, err)) << err;
      }
      ASSERT_TRUE(w.write_tokens(docs[0], err)) << err;
      std::vector<ShardInfo> shards;
      uint64_t total = 0;
      ASSERT_TRUE(w.finalize(shards, total, err)) << err;
      SCOPED_TRACE("cut at " + std::to_string(cut));
      expect_indexes_agree(dir.path(), shards, rule);
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".idx") continue;
        bool has_shard = false;
        for (const ShardInfo& s : shards) has_shard |= doc_index_file_name(s.file) == name;
        EXPECT_TRUE(has_shard) << "index without shard: " << name;
      }
    }
  }
}

// Outputs written before indexes existed gain them when a run resumes.
TEST(TokenizeDocIndexTest, ResumeRebuildsMissingIndexes) {
  ScratchDir dir;
  std::string err;
  {
    ShardWriter first(dir.path(), 4, 2);
    ASSERT_TRUE(init(first, false, err)) << err;
    for (const auto& doc : kEndDocs) ASSERT_TRUE(first.write_tokens(doc, err)) << err;
    std::vector<ShardInfo> shards;
    uint64_t total = 0;
    ASSERT_TRUE(first.finalize(shards, total, err)) << err;
  }
  ShardWriter w(dir.path(), 4, 2, end_rule());
  ASSERT_TRUE(init(w, true, err)) << err;
  ASSERT_TRUE(w.write_tokens({5, kEnd}, err)) << err;
  std::vector<ShardInfo> shards;
  uint64_t total = 0;
  ASSERT_TRUE(w.finalize(shards, total, err)) << err;
  expect_indexes_agree(dir.path(), shards, end_rule());
}

TEST(TokenizeDocIndexTest, FreshRunRemovesOldIndexes) {
  ScratchDir dir;
  std::string err;
  for (const std::string name : {"train_000003.idx", "train_000000.idx.tmp", "notes.idx"}) {
    quillmere::testing_support::write_bytes(dir.file(name), "12345678");
  }
  ShardWriter w(dir.path(), 4, 2, end_rule());
  ASSERT_TRUE(init(w, false, err)) << err;
  EXPECT_FALSE(fs::exists(dir.file("train_000003.idx")));
  EXPECT_TRUE(fs::exists(dir.file("notes.idx")));
  // The pending index of shard 0 is the new, empty one.
  EXPECT_EQ(read_bytes(dir.file("train_000000.idx.tmp")), "");
}

}  // namespace
}  // namespace quillmere::tokenize
