// In-file mode of process_file_to_shards: one large file encoded by several
// threads, written in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tokenize/file_processing.h"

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

// A reader thread cuts the file into batches of `encode_batch_size`
// documents (or the stream byte target) on a bounded queue; `threads`
// encoder threads turn batches into results; the calling thread writes the
// results strictly by `seq`. Same contract as process_file_to_shards.
bool process_in_file_mode(const FileTask& task, const Args& args, const TokenizerEncoder& encoder,
                          const PartSignature& signature, const WriteCallback& write,
                          size_t threads, PartResult& result, const ProgressCallback& progress,
                          std::string& err);

}  // namespace quillmere::tokenize::detail
