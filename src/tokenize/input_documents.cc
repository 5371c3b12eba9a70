#include "tokenize/input_documents.h"

#include <algorithm>
#include <filesystem>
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
  if (!ensure_private_dir(app_dir.string(), err)) return false;
  if (!ensure_private_dir(cache_dir.string(), err)) return false;
  dir = cache_dir.string();
  return true;
}

bool tokenize_input_documents(const TokenizerEncoder& encoder, PieceCache& cache,
                              const std::vector<std::string>& inputs,
                              const std::string& temp_root,
                              const InputDocumentOptions& options, InputDocuments& out,
                              std::string& err) {
  // Local inputs never touch the shared temporary directory, so a foreign
  // cache directory there only stops calls that would actually use it.
  std::string remote_cache_dir;
  if (std::any_of(inputs.begin(), inputs.end(),
                  [](const std::string& entry) { return is_remote_http_url(entry); })) {
    std::string root = temp_root;
    if (root.empty()) {
      std::error_code ec;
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

  std::string truncated;
  for (const InputSource& source : sources) {
    const auto input_index = static_cast<uint32_t>(out.input_sources.size());
    out.input_sources.push_back(source.source);
    const auto on_record = [&](const std::string& record) {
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
      const size_t before = out.token_ids.size();
      encode_framed_append(encoder, cache, text, options.frame, out.token_ids);
      out.doc_lengths.push_back(static_cast<int64_t>(out.token_ids.size() - before));
      out.doc_offsets.push_back(static_cast<int64_t>(out.token_ids.size()));
      out.doc_inputs.push_back(input_index);
    };
    if (!for_each_text_record(source.local_path, options.text_field, on_record, err)) {
      if (err.empty()) err = "failed to read input file: " + source.source;
      return false;
    }
  }
  return true;
}

bool tokenize_input_documents(SharedTokenizer& tokenizer, const EncodeRequest& request,
                              const std::vector<std::string>& inputs,
                              const std::string& temp_root,
                              const InputDocumentOptions& options, InputDocuments& out,
                              std::string& err) {
  bool ok = false;
  const bool resolved = tokenizer.with_encoder(
      request, err,
      [&](const TokenizerEncoder& encoder, PieceCache& cache, const DocumentFrame& frame) {
        InputDocumentOptions framed = options;
        framed.frame = frame;
        ok = tokenize_input_documents(encoder, cache, inputs, temp_root, framed, out, err);
      });
  return resolved && ok;
}

}  // namespace quillmere::tokenize
