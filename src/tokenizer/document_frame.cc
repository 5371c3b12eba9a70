/*
 * Looks up a begin or end token's id and, when the vocabulary lacks it, builds an error from the
 * special tokens the file does offer. An empty name succeeds without an id, so a true return alone
 * does not mean that `id` is set.
 */
#include "tokenizer/document_frame.h"

#include <algorithm>
#include <vector>

namespace quillmere::tokenize {

bool resolve_special_token(const TokenizerEncoder& encoder, const std::string& token,
                           std::string_view role, std::optional<uint32_t>& id, std::string& err) {
  id.reset();
  if (token.empty()) return true;
  uint32_t found = 0;
  if (!encoder.token_to_id(token, found)) {
    // A guessed end token would be silently wrong: name the option and what
    // the file offers instead.
    std::vector<AddedTokenSpec> specials;
    for (const AddedTokenSpec& spec : encoder.added_tokens()) {
      if (spec.special) specials.push_back(spec);
    }
    // Sorting by id makes the listed tokens the lowest ids; equal ids keep the order
    // `added_tokens()` gave them.
    std::stable_sort(specials.begin(), specials.end(),
                     [](const auto& a, const auto& b) { return a.id < b.id; });
    err = std::string(role) + " token not found in tokenizer: " + token + " (set --" +
          std::string(role) + "-token / " + std::string(role) + "_token; ";
    if (specials.empty()) {
      err += "the file has no special tokens)";
      return false;
    }
    constexpr size_t kListed = 8;
    err += "the file's special tokens: ";
    for (size_t i = 0; i < specials.size() && i < kListed; ++i) {
      if (i != 0) err += ", ";
      err += specials[i].content;
    }
    // Eight tokens are listed in full; with nine, the first eight are followed by the ellipsis.
    if (specials.size() > kListed) err += ", \u2026";
    err += ")";
    return false;
  }
  id = found;
  return true;
}

}  // namespace quillmere::tokenize
