#include "tokenizer/shared_tokenizer.h"

#include <utility>

namespace quillmere::tokenize {

SharedTokenizer::SharedTokenizer() : current_(std::make_shared<const TokenizerEncoder>()) {}

bool SharedTokenizer::load(const std::string& path, std::string& err) {
  auto fresh = std::make_shared<TokenizerEncoder>();
  if (!fresh->load(path, err)) return false;
  std::shared_ptr<const TokenizerEncoder> old = std::move(fresh);
  PieceCache old_cache;
  {
    std::lock_guard<std::mutex> encode_lock(encode_mutex_);
    std::lock_guard<std::mutex> current_lock(current_mutex_);
    current_.swap(old);
    path_ = path;
    cache_.swap(old_cache);
  }
  // The old tables and cache are freed here, outside both locks (unless a
  // snapshot still holds them).
  return true;
}

std::string SharedTokenizer::path() const {
  std::lock_guard<std::mutex> lock(current_mutex_);
  return path_;
}

std::shared_ptr<const TokenizerEncoder> SharedTokenizer::snapshot() const {
  std::lock_guard<std::mutex> lock(current_mutex_);
  return current_;
}

std::string SharedTokenizer::describe() const {
  const auto encoder = snapshot();
  if (encoder->vocab_size() == 0) return "Tokenizer(model=None, vocab_size=0)";
  const ComponentNames& names = encoder->component_names;
  const auto stage = [](const std::string& name) { return name.empty() ? "None" : name; };
  return std::string("Tokenizer(model=") + encoder->model_name() +
         ", vocab_size=" + std::to_string(encoder->vocab_size()) +
         ", normalizer=" + stage(names.normalizer) + ", pre_tokenizer=" +
         stage(names.pre_tokenizer) + ", post_processor=" + stage(names.post_processor) +
         ", decoder=" + stage(names.decoder) + ")";
}

std::optional<uint32_t> SharedTokenizer::token_to_id(std::string_view token) const {
  uint32_t id = 0;
  if (!snapshot()->token_to_id(token, id)) return std::nullopt;
  return id;
}

std::string SharedTokenizer::id_to_token(uint32_t id) const { return snapshot()->id_to_token(id); }

void SharedTokenizer::normalize(std::string_view text, std::string& out) const {
  snapshot()->normalize_text(text, out);
}

void SharedTokenizer::pre_tokenize(std::string_view text, std::vector<std::string>& out) const {
  snapshot()->pre_tokenize_text(text, out);
}

bool SharedTokenizer::decode(const Ids& ids, bool skip_special, bool clean_up, std::string& out,
                             std::string& err) const {
  return snapshot()->decode(ids, skip_special, clean_up, out, err);
}

bool SharedTokenizer::decode_batch(const std::vector<Ids>& batch, bool skip_special,
                                   bool clean_up, std::vector<std::string>& out,
                                   std::string& err) const {
  return snapshot()->decode_batch(batch, skip_special, clean_up, out, err);
}

bool SharedTokenizer::encode(std::string_view text, const EncodeRequest& request, Ids& ids,
                             std::string& err) {
  return with_encoder(request, err,
                      [&](const TokenizerEncoder& encoder, PieceCache& cache,
                          const DocumentFrame& frame) {
                        encode_framed_append(encoder, cache, text, frame, ids);
                      });
}

bool SharedTokenizer::encode_batch(const std::vector<std::string>& texts,
                                   const EncodeRequest& request, std::vector<Ids>& out,
                                   std::string& err) {
  out.assign(texts.size(), Ids());
  return with_encoder(request, err,
                      [&](const TokenizerEncoder& encoder, PieceCache& cache,
                          const DocumentFrame& frame) {
                        for (size_t i = 0; i < texts.size(); ++i) {
                          encode_framed_append(encoder, cache, texts[i], frame, out[i]);
                        }
                      });
}

}  // namespace quillmere::tokenize
