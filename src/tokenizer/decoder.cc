// Turning ids back into text: through the file's decoder when it declares
// one, else by the built-in rules (continuation marks dropped, byte-level
// spelling undone when the pipeline maps bytes).
#include <string>
#include <utility>

#include "common/strings.h"
#include "common/utf8.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

std::string TokenizerEncoder::byte_level_decode(std::string_view token) const {
  std::string out;
  out.reserve(token.size());
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(token, pos, cp)) {
    const auto it = byte_decoder_.find(cp);
    if (it != byte_decoder_.end()) {
      out.push_back(static_cast<char>(it->second));
    } else {
      append_utf8(cp, out);
    }
  }
  return out;
}

void TokenizerEncoder::use_special_added_tokens(bool file_lists_added_tokens) {
  // A file with an added_tokens list says which tokens are special, also
  // when it marks none; the built-in list is for files without one.
  if (!file_lists_added_tokens) return;
  special_ids_.clear();
  for (const AddedTokenSpec& spec : added_tokens_) {
    if (spec.special) special_ids_.insert(spec.id);
  }
}

bool TokenizerEncoder::decode(const std::vector<uint32_t>& ids, bool skip_special, bool clean_up,
                              std::string& out, std::string& err) const {
  std::string result;
  TokenList tokens;
  for (uint32_t id : ids) {
    // A bad id is an error even where it would be skipped as special: an id
    // list from another tokenizer must not decode to a plausible text.
    const std::string* found = find_token(id);
    if (found == nullptr) {
      err = (id < vocab_size() ? "token id not in vocabulary: " : "token id out of range: ") +
            std::to_string(id);
      return false;
    }
    if (skip_special && special_ids_.contains(id)) continue;
    if (decoder_) {
      tokens.append(*found);  // the file's decoder sees every token, empty ones too
      continue;
    }
    std::string_view token = *found;
    if (token.empty()) continue;
    // Only WordPiece marks continuations; BPE tokens such as "##" in code or
    // markdown are real text and stay whole.
    if (model_type_ == ModelType::WordPiece && token.size() > 1 && token.starts_with("##")) {
      token.remove_prefix(2);
    }
    // WordLevel tokens are whole words: spaced apart, as the format's home
    // library does without a decoder.
    if (model_type_ == ModelType::WordLevel && !result.empty()) result.push_back(' ');
    if (maps_bytes_) {
      result += byte_level_decode(token);
    } else {
      result += token;
    }
  }
  if (decoder_) decode_tokens(*decoder_, tokens, result);
  out = clean_up ? clean_up_tokenization(result) : std::move(result);
  return true;
}

bool TokenizerEncoder::decode_batch(const std::vector<std::vector<uint32_t>>& batch,
                                    bool skip_special, bool clean_up,
                                    std::vector<std::string>& out, std::string& err) const {
  out.clear();
  out.reserve(batch.size());
  for (const auto& ids : batch) {
    out.emplace_back();
    if (!decode(ids, skip_special, clean_up, out.back(), err)) return false;
  }
  return true;
}

std::string TokenizerEncoder::clean_up_tokenization(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (char c : text) {
    if (is_ascii_space(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace quillmere::tokenize
