// In-file mode of process_file_to_shards: one large file encoded by several
// threads, written in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tokenize/args.h"
#include "tokenize/run_types.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize::detail {

// Documents of one batch, after length handling, in file order.
struct EncodeBatch {
  uint64_t seq = 0;  // position of the batch in the file, from 0
  std::vector<std::string> docs;
};

// The framed ids of one batch.
struct BatchResult {
  std::vector<uint32_t> ids;
  uint64_t doc_count = 0;
  uint64_t token_count = 0;
};

// Bytes of documents per in-file batch: the file size spread over four
// batches per thread (at most 128 batches), kept within 4 MiB .. 64 MiB.
uint64_t derive_stream_target_bytes(uint64_t file_size, uint64_t threads);

// A reader thread cuts the file into batches of `encode_batch_size`
// documents (or the stream byte target) on a bounded queue; `threads`
// encoder threads turn batches into results; the calling thread writes the
// results strictly by `seq`. The contract of process_file_to_shards
// (file_processing.h), which calls it for two or more threads.
bool process_in_file_mode(const FileTask& task, const Args& args, const TokenizerEncoder& encoder,
                          const PartSignature& signature, const WriteCallback& write,
                          size_t threads, PartResult& result, const ProgressCallback& progress,
                          std::string& err);

}  // namespace quillmere::tokenize::detail
