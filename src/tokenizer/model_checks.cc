#include "tokenizer/model_checks.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "common/hash_map.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace quillmere::tokenize {
namespace {


// Entries that are not two symbols (the reader kept the first one); the
// symbols themselves are checked by the BPE model as it builds its rules.
bool check_bpe_merges(const TokenizerData& data, std::string& err) {
  if (data.merge_error.empty()) return true;
  err = data.merge_error;
  return false;
}

bool check_unigram(const TokenizerData& data, std::string& err) {
  if (data.unk_id >= 0 && static_cast<uint64_t>(data.unk_id) >= data.unigram_entries.size()) {
    err = "invalid Unigram unk_id: " + std::to_string(data.unk_id) + " (the vocabulary has " +
          std::to_string(data.unigram_entries.size()) + " pieces)";
    return false;
  }
  for (size_t i = 0; i < data.unigram_entries.size(); ++i) {
    const UnigramEntry& entry = data.unigram_entries[i];
    if (std::isfinite(entry.score)) continue;
    char number[32];
    std::snprintf(number, sizeof number, "%g", entry.score);
    err = "invalid Unigram score of piece " + std::to_string(i + 1) + " (" + quoted_for_message(entry.piece) +
          "): " + number;
    return false;
  }
  return true;
}

bool check_added_tokens(const TokenizerData& data, std::string& err) {
  StringMap<uint32_t> id_of;
  IntMap<uint32_t, const std::string*> content_of;
  for (const AddedTokenSpec& spec : data.added_token_specs) {
    const auto [by_content, new_content] = id_of.try_emplace(spec.content, spec.id);
    if (!new_content && by_content->second != spec.id) {
      err = "invalid added_tokens: " + quoted_for_message(spec.content) + " at ids " +
            std::to_string(by_content->second) + " and " + std::to_string(spec.id);
      return false;
    }
    const auto [by_id, new_id] = content_of.try_emplace(spec.id, &spec.content);
    if (!new_id && *by_id->second != spec.content) {
      err = "invalid added_tokens: id " + std::to_string(spec.id) + " names " +
            quoted_for_message(*by_id->second) + " and " + quoted_for_message(spec.content);
      return false;
    }
  }
  return true;
}

}  // namespace

bool check_model_data(const TokenizerData& data, std::string& err) {
  // A key that is not Unicode (a lone surrogate escape, say) could never be
  // matched in text and cannot be returned to Python as a str.
  for (const auto& [token, id] : data.vocab) {
    if (reencodes_identically(token)) continue;
    err = "invalid vocabulary entry at id " + std::to_string(id) + ": not valid Unicode";
    return false;
  }
  if (!check_added_tokens(data, err)) return false;
  switch (data.model_type) {
    case ModelType::BPE: return check_bpe_merges(data, err);
    case ModelType::Unigram: return check_unigram(data, err);
    case ModelType::WordPiece:
      // A file that names no unknown token keeps the reading it always had.
      if (!data.unk_token.empty() &&
          data.vocab.find(std::string_view(data.unk_token)) == data.vocab.end()) {
        err = "invalid WordPiece unk_token: " + quoted_for_message(data.unk_token) + " is not in the vocabulary";
        return false;
      }
      return true;
    case ModelType::WordLevel: return true;
  }
  return true;
}

}  // namespace quillmere::tokenize
