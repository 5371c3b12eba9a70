// Tokenizing whole corpus inputs into one flat id sequence with per-document
// offsets, as the Python tensor functions hand it out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer/document_frame.h"
#include "tokenizer/shared_tokenizer.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

struct InputDocumentOptions {
  std::string text_field = "text";
  uint64_t min_chars = 1;       // records with fewer code points are skipped
  uint64_t max_chars = 0;       // longer records are cut to this many code points; 0: no limit
  DocumentFrame frame;          // what goes around every document
  // Text gathered before a batch goes to the encoding threads (the
  // SharedTokenizer form only): enough to keep them busy, small enough that
  // the texts held at once stay a few MiB.
  size_t batch_text_bytes = size_t{8} << 20;
};

// Document i holds token_ids[doc_offsets[i] .. doc_offsets[i + 1]).
struct InputDocuments {
  std::vector<uint32_t> token_ids;
  std::vector<int64_t> doc_offsets{0};      // one entry more than there are documents
  std::vector<int64_t> doc_lengths;         // ids of each document, bos and eos included
  std::vector<std::string> input_sources;   // `source` of each resolved input, in order
  std::vector<uint32_t> doc_inputs;         // per document: its index into input_sources
  uint64_t num_skipped = 0;                 // records shorter than min_chars

  size_t num_docs() const { return doc_lengths.size(); }
};

// `temp_root`/"quillmere_cpp"/"remote_inputs", both levels made owner-only
// with `ensure_private_dir` (its messages); `temp_root` must exist.
bool prepare_temp_remote_cache_dir(const std::string& temp_root, std::string& dir,
                                   std::string& err);

// Resolves `inputs` (entries used verbatim: no glob, no list file) and
// tokenizes every record of every input in order into `out`, which must be
// fresh. Remote entries are cached under `temp_root` (the system temporary
// directory when empty) through `prepare_temp_remote_cache_dir`, which is
// only consulted when some entry is an http(s) URL. Messages: those of input
// resolution and of the record readers, "failed to read input file: " +
// source when a reader fails without one, and "failed to find the system
// temporary directory: " + reason. The first failure ends the call.
bool tokenize_input_documents(const TokenizerEncoder& encoder, PieceCache& cache,
                              const std::vector<std::string>& inputs,
                              const std::string& temp_root,
                              const InputDocumentOptions& options, InputDocuments& out,
                              std::string& err);

// tokenize_input_documents on one snapshot of `tokenizer`'s encoder, each
// document framed as `request` asks (options.frame is ignored), batches of
// documents encoded on request.threads threads with the tokenizer's piece
// caches; the result does not depend on the thread count. An unknown begin
// or end token fails first, with the message of SharedTokenizer::encode.
bool tokenize_input_documents(SharedTokenizer& tokenizer, const EncodeRequest& request,
                              const std::vector<std::string>& inputs,
                              const std::string& temp_root,
                              const InputDocumentOptions& options, InputDocuments& out,
                              std::string& err);

}  // namespace quillmere::tokenize
