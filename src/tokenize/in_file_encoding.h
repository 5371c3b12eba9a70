// In-file mode of process_file_to_shards: one large file encoded by several
// threads, written in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenize/args.h"
#include "tokenize/run_types.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize::detail {

// Documents of one batch, after length handling, in file order: their
// bytes end to end and where each ends, so a batch costs two buffers, which
// the run hands back to the reader to fill again, not one string per
// document.
struct EncodeBatch {
  uint64_t seq = 0;  // position of the batch in the file, from 0
  std::string text;
  std::vector<size_t> ends;

  size_t size() const { return ends.size(); }
  std::string_view doc(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
  void add(std::string_view doc) {
    text.append(doc);
    ends.push_back(text.size());
  }
  void clear() {
    text.clear();
    ends.clear();
  }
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
