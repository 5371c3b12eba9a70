// Records shared by the stages of a tokenize run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "inputs/records/record_stats.h"
#include "tokenizer/document_frame.h"

namespace quillmere::tokenize {

// One input file of a run.
struct FileTask {
  uint64_t index = 0;      // position in the run's file list, from 0
  std::string source;      // the input as named: messages, completion list, meta.json
  std::string local_path;  // the file that is read
  std::string id;          // normalize_input_id(source): the completion-list key
  uint64_t size = 0;
  int64_t mtime = 0;       // raw last-write ticks
};

// The outcome of one file.
struct PartResult {
  uint64_t docs = 0;     // documents encoded
  uint64_t skipped = 0;  // documents shorter than min_chars
  uint64_t tokens = 0;   // ids written, begin and end ids included
  uint64_t truncated_docs = 0;         // documents cut to max_chars
  uint64_t truncated_code_points = 0;  // code points those cuts left out
  RecordStats records;   // lines that are not JSON objects
  bool reused = false;   // counts taken from the completion list
};

// How the shards of a run are laid out on disk (Args::output_format).
enum class OutputFormat : uint8_t {
  kShards,    // flat ids; a document may run on into the next shard
  kMegatron,  // each shard a Megatron indexed dataset (.bin + .idx), cut at document ends
};

// The settings that shape the token stream; built once per run.
struct PartSignature {
  std::string fingerprint;
  // The file's pre-tokenizer is a bare ByteLevel, whose reading changed
  // once: its lists from before that are not resumed.
  bool bare_byte_level = false;
  std::string text_field;
  std::string text_separator;  // cuts .txt inputs; empty: one document per file
  uint64_t min_chars = 0;
  uint64_t max_chars = 0;
  int64_t bos_id = -1;  // -1 = none
  int64_t eos_id = -1;  // -1 = none
  uint32_t dtype_bytes = 2;
  bool add_special_tokens = false;  // the file's post-processor frames each document
  OutputFormat output_format = OutputFormat::kShards;

  DocumentFrame frame() const {
    DocumentFrame f;
    if (bos_id >= 0) f.bos = static_cast<uint32_t>(bos_id);
    if (eos_id >= 0) f.eos = static_cast<uint32_t>(eos_id);
    f.add_special_tokens = add_special_tokens;
    return f;
  }
};

// One line of the completion list.
struct CompletionRecord {
  uint64_t size = 0;
  int64_t mtime = 0;
  uint64_t docs = 0;
  uint64_t skipped = 0;
  uint64_t tokens = 0;
  // Ids in the shard stream once this file was in it; lines written before
  // the stream end was recorded have none.
  bool has_stream_end = false;
  uint64_t stream_end = 0;
  uint64_t truncated_docs = 0;  // 0 on lines that predate these counts
  uint64_t truncated_code_points = 0;
  uint64_t bad_records = 0;  // 0 on lines that predate this count
};

// Appends ids to the stream; must be safe to call from any thread and keep
// the ids of one call contiguous (ShardWriter::write_tokens).
using WriteCallback = std::function<bool(const std::vector<uint32_t>&, std::string&)>;
// Receives newly encoded document counts (never 0), on the calling thread only.
using ProgressCallback = std::function<void(uint64_t)>;

// One finished shard.
struct ShardInfo {
  std::string file;  // file name only
  uint64_t num_tokens = 0;
};

}  // namespace quillmere::tokenize
