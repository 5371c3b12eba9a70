#include "tokenizer/tokenizer_encoder.h"

#include <algorithm>
#include <utility>

#include "common/read_file.h"
#include "common/text_primitives.h"
#include "tokenizer/model_checks.h"
#include "tokenizer/tokenizer_json_reader.h"

namespace quillmere::tokenize {

namespace {
constexpr const char* kSpecialTokenNames[] = {"<unk>", "<s>", "</s>", "<pad>", "<cls>", "<sep>"};
}  // namespace

bool TokenizerEncoder::load(const std::string& path, std::string& err) {
  const std::string content = read_file_all(path);
  if (content.empty()) {
    err = "failed to read tokenizer file: " + path;
    return false;
  }
  return load_content(content, path, err);
}

bool TokenizerEncoder::load_content(std::string_view content, const std::string& path,
                                    std::string& err) {
  TokenizerData data;
  // About one entry per 16 bytes of file in the usual layouts; capped so a
  // large file grows the table as it reads, and a tiny one reserves little.
  data.vocab.reserve(std::min<size_t>(content.size() / 16 + 16, 65536));
  std::string refused;
  std::string where;
  if (!detail::parse_tokenizer_json_content(content, data, refused, &where)) {
    // A component we do not implement is named as the reader words it; a
    // malformed document gets the path and where reading stopped.
    err = refused.empty() ? "failed to parse tokenizer.json: " + path + ": " + where
                          : std::move(refused);
    return false;
  }
  if (!check_model_data(data, err)) return false;

  const bool maps_bytes =
      data.pre_tokenizer == PreTokenizerKind::ByteLevel ||
      (data.pre_tokenizer == PreTokenizerKind::Declared && data.declared_pre_tokenizer &&
       data.declared_pre_tokenizer->leaves_bytes_unmapped());
  // The built-in byte-level cut maps bytes for BPE only, as it always has;
  // a declared ByteLevel maps them for every model, as the format does.
  const bool model_maps_bytes =
      maps_bytes &&
      (data.model_type == ModelType::BPE || data.pre_tokenizer == PreTokenizerKind::Declared);
  if (data.model_type != ModelType::BPE) data.end_of_word_suffix.clear();
  if (data.model_type != ModelType::WordPiece) data.max_input_chars_per_word = 0;
  data.byte_fallback = data.byte_fallback &&
                       (data.model_type == ModelType::BPE || data.model_type == ModelType::Unigram);
  // The model checks the rest of its own tables as it builds them.
  std::unique_ptr<Model> model = build_model(data, data.vocab, model_maps_bytes);
  if (!model->load_error().empty()) {
    err = model->load_error();
    return false;
  }

  // Nothing above touched the encoder; from here on every table is replaced.
  content_hash_ = XXH3_64bits(content.data(), content.size());
  model_type_ = data.model_type;
  pre_tokenizer_ = data.pre_tokenizer;
  unicode_white_space_ = data.unicode_white_space;
  bare_byte_level_ = data.bare_byte_level;
  normalizer_ = std::move(data.normalizer);
  declared_pre_tokenizer_ = std::move(data.declared_pre_tokenizer);
  view_pattern_ = declared_pre_tokenizer_ ? declared_pre_tokenizer_->view_pattern() : KnownPattern::None;
  maps_bytes_ = maps_bytes;
  model_ = std::move(model);
  vocab_ = std::move(data.vocab);

  byte_to_unicode_ = build_byte_to_unicode_str(build_byte_to_unicode_cp());
  build_decode_tables();
  build_added_tokens(data.added_token_specs);
  decoder_ = std::move(data.decoder);
  post_processor_ = std::move(data.post_processor);
  added_tokens_ = std::move(data.added_token_specs);
  component_names_ = std::move(data.component_names);
  use_special_added_tokens(data.has_added_tokens_list);
  return true;
}

void TokenizerEncoder::build_added_tokens(const std::vector<AddedTokenSpec>& specs) {
  raw_added_.clear();
  normalized_added_.clear();
  std::string normalized;
  for (const AddedTokenSpec& spec : specs) {
    if (!spec.normalized) {
      raw_added_.add(spec.content, spec);
      continue;
    }
    // Found in normalized text, so found by its own normalized form.
    normalize_text(spec.content, normalized);
    normalized_added_.add(normalized, spec);
  }
}

void TokenizerEncoder::build_decode_tables() {
  // Ids are normally dense; any beyond the vocabulary size (sparse added
  // tokens) go to a side map, so a hostile id cannot size the table.
  const size_t n = vocab_.size();
  tokens_by_id_.assign(n, std::string());
  id_has_token_.assign(n, false);
  tokens_beyond_.clear();
  for (const auto& [token, id] : vocab_) {
    if (id < n) {
      tokens_by_id_[id] = token;
      id_has_token_[id] = true;
    } else {
      tokens_beyond_.insert_or_assign(id, token);
    }
  }
  byte_decoder_.clear();
  for (uint32_t b = 0; b < 256; ++b) {
    size_t pos = 0;
    uint32_t cp = 0;
    detail::next_codepoint(byte_to_unicode_[b], pos, cp);
    byte_decoder_.try_emplace(cp, static_cast<uint8_t>(b));
  }
  special_ids_.clear();
  for (const char* name : kSpecialTokenNames) {
    uint32_t id = 0;
    if (token_to_id(name, id)) special_ids_.insert(id);
  }
}

uint32_t TokenizerEncoder::largest_id() const {
  uint32_t largest = 0;
  for (const auto& entry : vocab_) largest = std::max(largest, entry.second);
  return largest;
}

bool TokenizerEncoder::token_to_id(std::string_view token, uint32_t& id) const {
  const auto it = vocab_.find(token);
  if (it == vocab_.end()) return false;
  id = it->second;
  return true;
}

std::string TokenizerEncoder::id_to_token(uint32_t id) const {
  const std::string* token = find_token(id);
  return token ? *token : std::string();
}

const std::string* TokenizerEncoder::find_token(uint32_t id) const {
  if (id < tokens_by_id_.size()) return id_has_token_[id] ? &tokens_by_id_[id] : nullptr;
  const auto it = tokens_beyond_.find(id);
  return it == tokens_beyond_.end() ? nullptr : &it->second;
}

}  // namespace quillmere::tokenize
