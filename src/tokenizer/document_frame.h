// What goes around one document's ids: the caller's begin and end ids and,
// when asked, the special tokens of the file's post-processor. Every path
// that encodes documents (the Python Tokenizer, the tensor functions, the
// tokenize run) frames them here, and looks its begin and end tokens up
// here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

struct DocumentFrame {
  std::optional<uint32_t> bos;      // put before the document when set
  std::optional<uint32_t> eos;      // put after the document when set
  bool add_special_tokens = false;  // the post-processor's tokens, inside bos/eos
};

// The id of a begin or end token named `token`: none when `token` is empty.
// False, with "<role> token not found in tokenizer: <token>" in `err` (role
// "bos" or "eos"), when the vocabulary (added tokens included) lacks it;
// `id` is then none.
bool resolve_special_token(const TokenizerEncoder& encoder, const std::string& token,
                           std::string_view role, std::optional<uint32_t>& id, std::string& err);

// Appends the begin id, the ids of `text` (framed by the post-processor when
// `frame.add_special_tokens`) and the end id to `ids`. Never fails.
inline void encode_framed_append(const TokenizerEncoder& encoder, PieceCache& cache,
                                 std::string_view text, const DocumentFrame& frame,
                                 std::vector<uint32_t>& ids) {
  if (frame.bos) ids.push_back(*frame.bos);
  if (frame.add_special_tokens) {
    encoder.encode_with_special_tokens_append(text, cache, ids);
  } else {
    encoder.encode_text_append(text, cache, ids);
  }
  if (frame.eos) ids.push_back(*frame.eos);
}

}  // namespace quillmere::tokenize
