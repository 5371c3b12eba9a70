// A tokenizer.json whose pipeline a training run keeps: its normalizer,
// pre-tokenizer, post-processor, decoder and added tokens are applied while
// counting and written into the trained file as they are; only the model is
// learned anew.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/pre_tokenizers/json_value.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere {

class TrainTemplate {
 public:
  // Reads `path` as the tokenizer loads it (every stage must be one the
  // tokenizer implements). Fails with "failed to read template: <reason>".
  bool load(const std::string& path, std::string& err);

  // The template's own pipeline, for cutting documents into model pieces.
  const std::shared_ptr<const tokenize::TokenizerEncoder>& encoder() const { return encoder_; }
  // True when its model sees pieces in the byte-level alphabet.
  bool maps_bytes() const { return encoder_->maps_bytes(); }
  // The added tokens' contents in id order: the first entries of the
  // trained vocabulary.
  std::vector<std::string> special_tokens() const;
  // The template model's unknown token, or "" when it has none.
  std::string unk_token() const;

  // Looks up a token of the new vocabulary.
  using IdOf = std::function<bool(std::string_view token, uint32_t& id)>;
  // The members "added_tokens" .. "decoder" of the trained file, each followed
  // by a comma: the template's added tokens (flags kept) and the ids its
  // post-processor names, renumbered by `id_of`; the other stages as the
  // template wrote them. Fails with "template token not in the trained
  // vocabulary: <token>".
  bool render_pipeline(const IdOf& id_of, std::string& out, std::string& err) const;

 private:
  std::shared_ptr<const tokenize::TokenizerEncoder> encoder_;
  tokenize::detail::JsonValue normalizer_;
  tokenize::detail::JsonValue pre_tokenizer_;
  tokenize::detail::JsonValue post_processor_;
  tokenize::detail::JsonValue decoder_;
};

// XXH3 of the file at `path` as 16 hex digits ("unreadable" when it cannot be
// read): a count chunk manifest names the template it was counted with.
std::string template_fingerprint(const std::string& path);

}  // namespace quillmere
