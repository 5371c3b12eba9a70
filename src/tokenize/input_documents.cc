/*
 * Turns a list of inputs into one flat run of token ids, with the offset, length and source index
 * of each document beside it. A shared walk resolves the inputs, reads their records, drops the
 * short ones, cuts the long ones and hands each survivor to a callback. One public form encodes
 * inside that callback, straight into the output; the other gathers texts and encodes them in
 * batches against one encoder snapshot. Both record a document by the position where its ids end,
 * so documents have to be added in the order their ids were appended.
 */
#include "tokenize/input_documents.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "common/utf8.h"
#include "inputs/records/text_records.h"
#include "inputs/sources/input_source.h"
#include "inputs/sources/input_url.h"
#include "inputs/sources/private_dir.h"

namespace quillmere::tokenize {
namespace fs = std::filesystem;

bool prepare_temp_remote_cache_dir(const std::string& temp_root, std::string& dir,
                                   std::string& err) {
  const fs::path app_dir = fs::path(temp_root) / "quillmere_cpp";
  const fs::path cache_dir = app_dir / "remote_inputs";
  // The outer level comes first because the inner one lies inside it; `dir` is assigned only after
  // both succeed, so a failure leaves the caller's value alone.
  if (!ensure_private_dir(app_dir.string(), err)) return false;
  if (!ensure_private_dir(cache_dir.string(), err)) return false;
  dir = cache_dir.string();
  return true;
}

namespace {

// Resolves `inputs` and calls on_document(text, input) for each record kept,
// in order; names each input in out.input_sources and counts the records
// too short to keep in out.num_skipped.
bool for_each_input_document(const std::vector<std::string>& inputs, const std::string& temp_root,
                             const InputDocumentOptions& options, InputDocuments& out,
                             const std::function<void(std::string_view, uint32_t)>& on_document,
                             std::string& err) {
  // Local inputs never touch the shared temporary directory, so a foreign
  // cache directory there only stops calls that would actually use it.
  std::string remote_cache_dir;
  if (std::any_of(inputs.begin(), inputs.end(),
                  [](const std::string& entry) { return is_remote_http_url(entry); })) {
    std::string root = temp_root;
    if (root.empty()) {
      std::error_code ec;
      // With an error_code this overload returns an empty path instead of throwing, so `ec` has to
      // be checked before `root` is used.
      root = fs::temp_directory_path(ec).string();
      if (ec) {
        err = "failed to find the system temporary directory: " + ec.message();
        return false;
      }
    }
    if (!prepare_temp_remote_cache_dir(root, remote_cache_dir, err)) return false;
  }

  std::vector<InputSource> sources;
  if (!resolve_input_sources(inputs, "", "", remote_cache_dir, sources, err)) return false;

  // Lives outside the record callback because `text` may view it; the next cut record overwrites
  // it, so on_document must copy whatever it keeps past its own call.
  std::string truncated;
  for (const InputSource& source : sources) {
    // Taken before the push, so it is the index the source is about to get. A source whose records
    // are all skipped still keeps its entry.
    const auto input_index = static_cast<uint32_t>(out.input_sources.size());
    out.input_sources.push_back(source.source);
    const auto on_record = [&](const std::string& record) {
      // Measured on the whole record, before any cut: with min_chars 10 and max_chars 5, a record
      // of 12 code points is kept and cut to 5, not skipped.
      const size_t chars = utf8_char_count(record);
      if (chars < options.min_chars) {
        ++out.num_skipped;
        return;
      }
      std::string_view text = record;
      if (options.max_chars > 0 && chars > options.max_chars) {
        truncated = truncate_utf8(record, options.max_chars);
        text = truncated;
      }
      on_document(text, input_index);
    };
    if (!for_each_text_record(source.local_path, options.text_field, on_record, err)) {
      if (err.empty()) err = "failed to read input file: " + source.source;
      return false;
    }
  }
  return true;
}

// `end` counts from the start of out.token_ids, not from the current batch. With offsets {0, 5},
// an end of 9 adds length 4 and offset 9; the initial 0 in doc_offsets is what makes back() valid
// for the first document.
void add_document(InputDocuments& out, uint64_t end, uint32_t input) {
  out.doc_lengths.push_back(static_cast<int64_t>(end) - out.doc_offsets.back());
  out.doc_offsets.push_back(static_cast<int64_t>(end));
  out.doc_inputs.push_back(input);
}

}  // namespace

bool tokenize_input_documents(const TokenizerEncoder& encoder, PieceCache& cache,
                              const std::vector<std::string>& inputs,
                              const std::string& temp_root,
                              const InputDocumentOptions& options, InputDocuments& out,
                              std::string& err) {
  return for_each_input_document(
      inputs, temp_root, options, out,
      [&](std::string_view text, uint32_t input) {
        encode_framed_append(encoder, cache, text, options.frame, out.token_ids);
        add_document(out, out.token_ids.size(), input);
      },
      err);
}

bool tokenize_input_documents(SharedTokenizer& tokenizer, const EncodeRequest& request,
                              const std::vector<std::string>& inputs,
                              const std::string& temp_root,
                              const InputDocumentOptions& options, InputDocuments& out,
                              std::string& err) {
  // One snapshot for the whole call, so a file loaded meanwhile cannot mix
  // into the result; batches of documents are encoded on request.threads.
  const std::shared_ptr<const TokenizerEncoder> encoder = tokenizer.snapshot();
  DocumentFrame frame;
  // Resolved against the same snapshot that encodes the batches, and before any input is read.
  if (!tokenizer.resolve_frame(*encoder, request, frame, err)) return false;
  std::vector<std::string> texts;
  std::vector<uint32_t> text_inputs;
  size_t bytes = 0;
  std::vector<uint64_t> ends;
  // Encodes the gathered texts and empties the batch. The views point into `texts`, so it may be
  // cleared only after encoding; `ends` and `text_inputs` are matched by position.
  const auto flush = [&]() {
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    ends.clear();
    tokenizer.encode_flat_append(*encoder, frame, views, request, out.token_ids, ends);
    for (size_t i = 0; i < ends.size(); ++i) add_document(out, ends[i], text_inputs[i]);
    texts.clear();
    text_inputs.clear();
    bytes = 0;
  };
  const bool ok = for_each_input_document(
      inputs, temp_root, options, out,
      [&](std::string_view text, uint32_t input) {
        texts.emplace_back(text);
        text_inputs.push_back(input);
        bytes += text.size();
        // Tested after adding, so a batch can pass the limit by part of its last document: under 8
        // MiB, texts of 5 and 4 MiB go out together as 9.
        if (bytes >= options.batch_text_bytes) flush();
      },
      err);
  // Texts still waiting are dropped here, while batches flushed earlier stay in `out`.
  if (!ok) return false;
  // The last batch rarely reaches the byte limit, so it has to be sent by hand.
  flush();
  return true;
}

}  // namespace quillmere::tokenize
