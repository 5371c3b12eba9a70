// Tokenizing one input file of a run into the shared shard stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tokenize/args.h"
#include "tokenize/run_types.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

// Appends ids to the stream; must be safe to call from any thread and keep
// the ids of one call contiguous (ShardWriter::write_tokens).
using WriteCallback = std::function<bool(const std::vector<uint32_t>&, std::string&)>;
// Receives newly encoded document counts (never 0), on the calling thread only.
using ProgressCallback = std::function<void(uint64_t)>;

namespace detail {

// Per-call limits derived from the options.
struct ProcessingLimits {
  uint64_t flush_threshold = 262144;  // pending ids before a write (single mode)
  uint64_t cache_limit = 0;           // PieceCache entries kept; 0 = no caching
};
ProcessingLimits derive_processing_limits(const Args& args);

// Bytes of documents per in-file batch: the file size spread over four
// batches per thread (at most 128 batches), kept within 4 MiB .. 64 MiB.
uint64_t derive_stream_target_bytes(uint64_t file_size, uint64_t threads);

// Reads `task.local_path`, drops empty texts, skips texts under `min_chars`
// code points, cuts texts to `max_chars`, and writes each document's ids
// (framed by the signature's begin and end ids when they are >= 0) through
// `write`, a whole number of documents per call, in file order. With
// `in_file_threads` of 2 or more one reader thread and that many encoder
// threads share the work while the calling thread writes batches in order.
// `result` must start zeroed; on failure `err` holds the reason and ids
// already written stay in the stream.
bool process_file_to_shards(const FileTask& task, const Args& args,
                            const TokenizerEncoder& encoder, const PartSignature& signature,
                            const WriteCallback& write, size_t in_file_threads,
                            PartResult& result, const ProgressCallback& progress,
                            std::string& err);

}  // namespace detail
}  // namespace quillmere::tokenize
