// The document index beside each shard: where the documents of the token
// stream start, so a reader can reach document i without scanning the ids.
//
// Format: "train_NNNNNN.idx" sits beside "train_NNNNNN.bin" and holds, as
// headerless little-endian unsigned 64-bit integers in ascending order, the
// position (in ids from the start of that shard) of every document that
// starts in the shard. A document that straddles two shards is listed in the
// shard where it starts only. The file of the shard being written is
// "train_NNNNNN.idx.tmp" until the shard is finished, then renamed into
// place, so a finished ".idx" is always whole.
//
// Documents are told apart by the framing ids (DocBoundaryRule): with an end
// id, a document starts at the stream's first id and after every end id;
// with only a begin id, at every begin id; with neither, the stream has no
// boundaries and no index is written. The index is thus a function of the
// ids alone and can be rebuilt from a shard at any time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::tokenize {

struct DocBoundaryRule {
  enum class Kind : uint8_t { kNone, kAfterEnd, kAtBegin };
  Kind kind = Kind::kNone;
  uint32_t id = 0;  // the end id (kAfterEnd) or the begin id (kAtBegin)

  bool active() const { return kind != Kind::kNone; }
};

// The rule of a run from its framing ids (-1 = none): the end id when there
// is one, else the begin id, else none.
DocBoundaryRule doc_boundary_rule(int64_t eos_id, int64_t bos_id);

// "train_000007.bin" -> "train_000007.idx".
std::string doc_index_file_name(const std::string& shard_file_name);
// The index file name of a shard still being written (".idx.tmp").
std::string pending_doc_index_file_name(const std::string& shard_file_name);

// Appends to `starts` the position (base + offset in `ids`) of every
// document start among the `n` ids. `at_start` carries, between calls, that
// the next id begins a document (kAfterEnd: true at the stream's start and
// after an end id); it is updated for the ids seen. `starts` is appended to,
// never cleared.
void scan_document_starts(const uint32_t* ids, size_t n, uint64_t base, const DocBoundaryRule& rule,
                          bool& at_start, std::vector<uint64_t>& starts);

// Appends to `starts` the document starts of the shard at `shard_path` (ids
// of `dtype_bytes` bytes), with `at_start` as scan_document_starts takes it
// for the shard's first id and left as it is after the shard's last id.
// Error: "failed to read shard: " followed by the path.
bool read_document_starts(const std::filesystem::path& shard_path, uint32_t dtype_bytes,
                          const DocBoundaryRule& rule, bool& at_start,
                          std::vector<uint64_t>& starts, std::string& err);

// Reads the shard at `shard_path` (ids of `dtype_bytes` bytes) and writes its
// index to `index_path` (written aside and renamed into place), with
// `at_start` as scan_document_starts takes it for the shard's first id and
// left as it is after the shard's last id. Errors: "failed to read shard: ",
// "failed to write document index: " followed by the path.
bool rebuild_doc_index(const std::filesystem::path& shard_path, uint32_t dtype_bytes,
                       const DocBoundaryRule& rule, bool& at_start,
                       const std::filesystem::path& index_path, std::string& err);

// The last id of the shard at `path` (false when it is empty or unreadable).
bool read_last_id(const std::filesystem::path& path, uint32_t dtype_bytes, uint32_t& id);

}  // namespace quillmere::tokenize
