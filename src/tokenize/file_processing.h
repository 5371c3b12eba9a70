// Tokenizing one input file of a run into the shared shard stream.
#pragma once

#include <cstddef>
#include <string>

#include "tokenize/args.h"
#include "tokenize/run_types.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

namespace detail {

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
