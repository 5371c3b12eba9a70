// Property: a token stream written to shards with their document indexes,
// interrupted after a recorded point and resumed (ids past that point cut
// off), reads back as exactly the ids and documents that were meant.
//
// Input: byte 0 sets the shard size (1..16 ids), byte 1 the id width, the
// boundary rule and where the run is interrupted; every later byte is one
// id (0 is the end id, 1 the begin id).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tokenize/doc_index.h"
#include "tokenize/shard_writer.h"

namespace {

namespace fs = std::filesystem;
using quillmere::tokenize::DocBoundaryRule;
using quillmere::tokenize::ShardInfo;
using quillmere::tokenize::ShardWriter;

constexpr uint32_t kEnd = 0;
constexpr uint32_t kBegin = 1;
constexpr size_t kWrite = 5;  // ids per write_tokens call

std::vector<uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes ids[from, to) in calls of kWrite ids.
void write_range(ShardWriter& w, const std::vector<uint32_t>& ids, size_t from, size_t to) {
  std::string err;
  for (size_t i = from; i < to; i += kWrite) {
    const size_t end = std::min(to, i + kWrite);
    QM_FUZZ_CHECK(w.write_tokens(std::vector<uint32_t>(ids.begin() + i, ids.begin() + end), err));
  }
}

bool init(ShardWriter& w, bool resume) {
  std::lock_guard<std::mutex> lock(w.mutex);
  std::string err;
  return w.initialize_locked(resume, err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quillmere::fuzz::ScratchDir dir;
  if (size < 2) return 0;
  const uint64_t per_shard = 1 + data[0] % 16;
  const uint32_t width = (data[1] & 1) ? 4 : 2;
  const DocBoundaryRule rule{(data[1] & 2) ? DocBoundaryRule::Kind::kAtBegin
                                           : DocBoundaryRule::Kind::kAfterEnd,
                             (data[1] & 2) ? kBegin : kEnd};
  std::vector<uint32_t> ids;
  for (size_t i = 2; i < size; ++i) ids.push_back(width == 4 ? data[i] * 65793u : data[i]);
  const size_t recorded = ids.size() * (data[1] >> 2) / 63;  // where the first run stops
  const fs::path shard_dir = dir.fresh();

  {  // The first run: the recorded ids, then some that were never recorded.
    ShardWriter w(shard_dir, per_shard, width, rule);
    QM_FUZZ_CHECK(init(w, false));
    write_range(w, ids, 0, recorded);
    uint64_t stream_end = 0;
    std::string err;
    QM_FUZZ_CHECK(w.flush(stream_end, err));
    QM_FUZZ_CHECK(stream_end == recorded);
    write_range(w, std::vector<uint32_t>(7, 3), 0, 7);
    QM_FUZZ_CHECK(w.flush(err));
  }
  ShardWriter w(shard_dir, per_shard, width, rule);
  QM_FUZZ_CHECK(init(w, true));
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    std::string err;
    QM_FUZZ_CHECK(w.cut_back_locked(recorded, err));
  }
  write_range(w, ids, recorded, ids.size());
  std::vector<ShardInfo> shards;
  uint64_t total = 0;
  std::string err;
  QM_FUZZ_CHECK(w.finalize(shards, total, err));
  QM_FUZZ_CHECK(total == ids.size());

  // The shards hold the ids, full but for the last; each index lists the
  // document starts of its shard, as the plain rule finds them.
  std::vector<uint32_t> read;
  bool at_start = true;
  for (size_t s = 0; s < shards.size(); ++s) {
    QM_FUZZ_CHECK(shards[s].file == quillmere::tokenize::shard_file_name(s));
    const std::vector<uint8_t> bytes = read_all(shard_dir / shards[s].file);
    QM_FUZZ_CHECK(bytes.size() == shards[s].num_tokens * width);
    QM_FUZZ_CHECK(s + 1 == shards.size() || shards[s].num_tokens == per_shard);
    std::vector<uint64_t> expected_starts;
    for (size_t i = 0; i < shards[s].num_tokens; ++i) {
      uint32_t id = 0;
      std::memcpy(&id, bytes.data() + i * width, width);  // little-endian host
      const bool starts = rule.kind == DocBoundaryRule::Kind::kAtBegin ? id == kBegin : at_start;
      if (starts) expected_starts.push_back(i);
      at_start = id == kEnd;
      read.push_back(id);
    }
    const std::vector<uint8_t> index =
        read_all(shard_dir / quillmere::tokenize::doc_index_file_name(shards[s].file));
    QM_FUZZ_CHECK(index.size() == expected_starts.size() * 8);
    QM_FUZZ_CHECK(index.empty() ||
                  std::memcmp(index.data(), expected_starts.data(), index.size()) == 0);
  }
  QM_FUZZ_CHECK(read == ids);
  for (const auto& entry : fs::directory_iterator(shard_dir)) {
    const std::string name = entry.path().filename().string();
    QM_FUZZ_CHECK(name.size() < 4 || name.substr(name.size() - 4) != ".tmp");
  }
  return 0;
}
