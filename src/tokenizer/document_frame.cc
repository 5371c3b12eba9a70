#include "tokenizer/document_frame.h"

namespace quillmere::tokenize {

bool resolve_special_token(const TokenizerEncoder& encoder, const std::string& token,
                           std::string_view role, std::optional<uint32_t>& id, std::string& err) {
  id.reset();
  if (token.empty()) return true;
  uint32_t found = 0;
  if (!encoder.token_to_id(token, found)) {
    err = std::string(role) + " token not found in tokenizer: " + token;
    return false;
  }
  id = found;
  return true;
}

}  // namespace quillmere::tokenize
