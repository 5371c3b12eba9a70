// The shared token stream of a run, cut into flat little-endian shard files
// "train_NNNNNN.bin" of at most `max_tokens_per_shard` ids each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tokenize/doc_index.h"
#include "tokenize/run_types.h"

namespace quillmere::tokenize {

// "train_" + index zero-padded to six digits + ".bin".
std::string shard_file_name(uint64_t index);

// Calling order: constructor; lock `mutex`, initialize_locked, unlock; read
// total_tokens; write_tokens (and flush) from any threads; finalize once.
// `mutex` guards every data member. Destroying the writer closes the open
// shard, so ids written before a failure stay on disk.
//
// With an active DocBoundaryRule the writer also keeps each shard's document
// index (doc_index.h): the open shard's starts go to its ".idx.tmp" file,
// which is renamed to ".idx" when the shard is finished (rotation or
// finalize). After a resuming initialize_locked (and after a cut-back) the
// open shard's index is rebuilt from its ids, as is a finished shard's that
// is missing, so the index always agrees with the ids on disk. The rebuild
// waits for the first write_tokens or finalize: a run that refuses to resume
// leaves every file as it found it.
//
// With OutputFormat::kMegatron (which needs an active DocBoundaryRule) each
// shard is a Megatron indexed dataset (megatron_index.h): the ".bin" holds
// the ids and "train_NNNNNN.idx" holds Megatron's index, one sequence per
// document, in place of the document index above. A shard is closed at the
// first document boundary at or after `max_tokens_per_shard` ids, so no
// document is split and a shard may exceed the limit by up to one document.
// The open shard's document starts are kept in memory and its index is
// written (aside and renamed) only when the shard is finished; after a
// resume or cut-back they are read again from the shard's ids, and a
// finished shard whose index is missing gets one. Ids above
// megatron_max_id(dtype_bytes) are refused (4-byte ids are written as int32).
class ShardWriter {
 public:
  // `max_tokens_per_shard` must be at least 1 (run_tokenize refuses 0).
  ShardWriter(std::filesystem::path shard_dir, uint64_t max_tokens_per_shard,
              uint32_t dtype_bytes, DocBoundaryRule doc_rule = {},
              OutputFormat format = OutputFormat::kShards);

  // Fresh (`use_existing` false): removes the regular files named train_*.bin
  // (and their index files) in the shard directory and opens shard 0. Resume: takes every
  // train_<number>.bin as a finished shard, sums their ids into total_tokens
  // and continues appending to the highest-numbered one. Caller holds `mutex`.
  bool initialize_locked(bool use_existing, std::string& err);

  // Appends `ids` contiguously to the stream, rotating to a new shard
  // whenever the current one is full (kMegatron: full and at a document
  // boundary). Thread-safe; takes `mutex`. On failure
  // the counters cover exactly the ids written before the failing step.
  bool write_tokens(const std::vector<uint32_t>& ids, std::string& err);

  // Hands the buffered ids of the open shard to the operating system, so that
  // everything written so far survives the process being killed. Called
  // before a file is recorded as complete. Thread-safe; takes `mutex`.
  bool flush(std::string& err);
  // The same, and `stream_tokens` = total_tokens at that moment.
  bool flush(uint64_t& stream_tokens, std::string& err);

  // After a resuming initialize_locked: cuts the stream back to its first
  // `stream_tokens` ids (at most total_tokens), the end of the last file an
  // earlier run recorded as complete. Shards that start at or after the cut
  // are removed, the one holding it is shortened and stays open for
  // appending; a cut at 0 starts over with an empty shard 0. Caller holds
  // `mutex`.
  bool cut_back_locked(uint64_t stream_tokens, std::string& err);

  // Opens shard `shard_index` for writing, truncating it. Caller holds `mutex`.
  bool open_new_shard_locked(std::string& err);

  // Closes the open shard and reports every shard (the last one also when it
  // holds no ids) and the stream total. Thread-safe; takes `mutex`.
  bool finalize(std::vector<ShardInfo>& shards_out, uint64_t& total_out, std::string& err);

  const std::filesystem::path shard_dir;
  const uint32_t dtype_bytes;
  const uint64_t max_tokens_per_shard;
  const DocBoundaryRule doc_rule;
  const OutputFormat format;
  uint64_t shard_index = 0;
  uint64_t current_tokens = 0;
  uint64_t total_tokens = 0;  // earlier runs' shards included
  std::filesystem::path current_path;
  std::ofstream out;
  std::vector<uint16_t> staging;
  std::vector<ShardInfo> shards;  // finished shards; the open one is not in it
  std::mutex mutex;

 private:
  bool flush_locked(std::string& err);
  // Document index of the open shard (only with an active doc_rule).
  bool open_index_locked(bool rebuild, std::string& err);
  bool note_starts_locked(const uint32_t* ids, size_t n, std::string& err);
  bool finish_index_locked(std::string& err);
  bool rebuild_missing_indexes_locked(std::string& err);
  bool refresh_indexes_locked(std::string& err);
  bool megatron() const { return format == OutputFormat::kMegatron; }
  // kMegatron: whether ids[pos] begins a document (a shard may end before it).
  bool at_boundary_locked(const std::vector<uint32_t>& ids, size_t pos) const;
  // kMegatron: ids from `pos` up to the next document boundary (or the end).
  size_t ids_to_boundary(const std::vector<uint32_t>& ids, size_t pos) const;

  std::ofstream index_out_;
  std::filesystem::path index_path_;  // the open shard's ".idx.tmp"
  bool at_doc_start_ = true;          // the next id written starts a document
  bool indexes_stale_ = false;        // resumed: indexes not yet checked against the ids
  std::vector<uint64_t> starts_;      // reused buffer of one write's starts
  std::vector<uint64_t> shard_starts_;  // kMegatron: the open shard's document starts
};

}  // namespace quillmere::tokenize
