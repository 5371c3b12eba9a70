// The parsed content of a tokenizer.json file, before the encoder builds its
// lookup tables from it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/hash_map.h"

namespace quillmere::tokenize {

enum class ModelType : int { BPE = 0, WordPiece = 1, Unigram = 2 };
enum class PreTokenizerKind : int { ByteLevel = 0, Whitespace = 1 };

struct UnigramEntry {
  std::string piece;
  double score = 0.0;
};

struct TokenizerData {
  StringMap<uint32_t> vocab;                              // model vocab, then added tokens
  std::vector<std::pair<std::string, std::string>> merges;  // file order
  StringMap<uint32_t> added_tokens;
  std::string unk_token;
  bool fuse_unk = false;                                  // BPE: one id for a run of unknowns
  int64_t unk_id = -1;                                    // Unigram: list position, -1 = none
  std::string continuing_subword_prefix = "##";
  ModelType model_type = ModelType::BPE;
  PreTokenizerKind pre_tokenizer = PreTokenizerKind::ByteLevel;
  std::vector<UnigramEntry> unigram_entries;              // list-form vocab, file order
};

}  // namespace quillmere::tokenize
