// Count chunk files: one task's word counts on disk, the hand-over between
// the parallel counting phase and the merge.
//
// Little-endian throughout. "CBK3" (the only version written): magic, u32
// version 3, u64 docs, u64 entries, u64 raw_bytes, u64 compressed_bytes, then
// the entry records (u32 key length, key bytes, u64 count) as one zlib
// stream. Still read, their 32-bit counts widened: "CBK2", laid out as
// version 3 but with u32 counts, and "CBK1": magic, u32 version 1, u64 docs,
// u64 entries, then the raw entry records with u32 counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "train/config.h"
#include "train/word_counts.h"

namespace quillmere {

// Header size of versions 2 and 3 (the compressed versions).
inline constexpr uint64_t kChunkV2HeaderBytes = 40;

struct ChunkHeader {
  char magic[4] = {0, 0, 0, 0};
  uint32_t version = 0;
  uint64_t docs = 0;
  uint64_t entries = 0;
  uint64_t raw_bytes = 0;         // 0 for version 1
  uint64_t compressed_bytes = 0;  // 0 for version 1
};

// config.chunk_dir + "/chunk_" + id zero-padded to at least 8 digits + ".cbk".
std::string chunk_path_for_id(const Config& config, uint64_t id);

// Writes a version 3 file. The file is written under a temporary name and
// renamed into place once complete and flushed, so `path` either does not
// exist or holds a whole chunk. False on any I/O or zlib failure (or a word
// too long for the format); the temporary file is then removed and errno
// holds the system's reason (0 when there is none).
bool write_chunk_file(const std::string& path, const WordCounts& counts, uint64_t docs);

// True for a readable version 1, 2 or 3 header. Looks at the header
// only; the payload is not checked.
bool read_chunk_header(const std::string& path, ChunkHeader& header);

// A chunk file's entry records, read whole (inflated for versions 2 and 3).
struct ChunkRecords {
  uint64_t docs = 0;
  uint64_t entries = 0;
  size_t width = 8;        // bytes of each count: 4 before version 3
  bool exact_end = true;   // version 1 ignores bytes after its records
  // Records: u32 key length, key bytes, count. A vector, not a string, so
  // that moving it never moves the bytes that views point into.
  std::vector<char> bytes;
};

// Reads the chunk at `path` into `out`. True only when the file is readable
// and its records parse exactly as announced, so visiting them with
// for_each_chunk_record cannot fail.
bool read_chunk_records(const std::string& path, ChunkRecords& out);

// Calls fn(word, count) for each record in file order; false (after the
// calls for the records before it) at the first record that does not parse,
// or when bytes are left over where the version forbids it.
template <typename Fn>
bool for_each_chunk_record(const ChunkRecords& records, Fn&& fn) {
  const auto* p = reinterpret_cast<const unsigned char*>(records.bytes.data());
  const size_t size = records.bytes.size();
  const size_t width = records.width;
  const auto le = [p](size_t at, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = bytes; i-- > 0;) v = (v << 8) | p[at + i];
    return v;
  };
  size_t pos = 0;
  for (uint64_t i = 0; i < records.entries; ++i) {
    if (size - pos < 4) return false;
    const auto len = static_cast<size_t>(le(pos, 4));
    pos += 4;
    if (size - pos < len || size - pos - len < width) return false;
    const std::string_view word(records.bytes.data() + pos, len);
    pos += len;
    fn(word, le(pos, width));
    pos += width;
  }
  return !records.exact_end || pos == size;
}

// Adds `count` to `word` in `global`; a word new to `global` is reported to
// `trimmer` when it is not null.
void add_chunk_count(GlobalCounts& global, std::string_view word, uint64_t count,
                     TopKTrimmer<uint64_t>* trimmer);

// Adds every entry of the chunk to `global` and its docs to `*docs_total`
// (when not null). True only when the whole file was read and parsed exactly
// as announced; nothing is added otherwise. Words new to `global` are
// reported to `trimmer` when it is not null.
bool merge_chunk_file(const std::string& path, GlobalCounts& global, uint64_t* docs_total,
                      TopKTrimmer<uint64_t>* trimmer = nullptr);

}  // namespace quillmere
