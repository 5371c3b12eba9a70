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

// Adds every entry of the chunk to `global` and its docs to `*docs_total`
// (when not null). True only when the whole file was read and parsed exactly
// as announced; counts added before a failure stay in `global`. Words new to
// `global` are reported to `trimmer` when it is not null.
bool merge_chunk_file(const std::string& path, GlobalCounts& global, uint64_t* docs_total,
                      TopKTrimmer<uint64_t>* trimmer = nullptr);

}  // namespace quillmere
