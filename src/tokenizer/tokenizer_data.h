// The parsed content of a tokenizer.json file, before the encoder builds its
// lookup tables from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/hash_map.h"
#include "tokenizer/component_names.h"
#include "tokenizer/decoders/decoder.h"
#include "tokenizer/normalizer.h"
#include "tokenizer/post_processors/post_processor.h"
#include "tokenizer/pre_tokenizer.h"

namespace quillmere::tokenize {

enum class ModelType : int { BPE = 0, WordPiece = 1, Unigram = 2, WordLevel = 3 };

// How a text is cut into pieces. The first two are the built-in cuts the
// encoder runs as views over the text (no copy); Declared runs the file's
// PreTokenizer object (or keeps the text whole when the file declares none).
//  ByteLevel  - runs of non-whitespace, each with the whitespace before it,
//               then the byte-level alphabet (a file without "pre_tokenizer",
//               or the Split + ByteLevel pair our trainer writes);
//  Whitespace - runs of non-whitespace, whitespace dropped (WhitespaceSplit,
//               or a Split that removes whitespace runs).
enum class PreTokenizerKind : int { ByteLevel = 0, Whitespace = 1, Declared = 2 };

struct UnigramEntry {
  std::string piece;
  double score = 0.0;
};

// One element of "added_tokens", with the options that decide where it
// matches (see added_tokens.h).
struct AddedTokenSpec {
  std::string content;
  uint32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

struct TokenizerData {
  StringMap<uint32_t> vocab;                              // model vocab, then added tokens
  std::vector<std::pair<std::string, std::string>> merges;  // file order
  std::string merge_error;  // the first merge entry that is not two symbols
  StringMap<uint32_t> added_tokens;
  std::vector<AddedTokenSpec> added_token_specs;          // file order
  bool has_added_tokens_list = false;  // the file has an "added_tokens" array, even an empty one
  std::string unk_token;
  bool fuse_unk = false;                                  // BPE: one id for a run of unknowns
  bool byte_fallback = false;                             // BPE, Unigram: unknowns as <0xNN> tokens
  bool ignore_merges = false;                             // BPE: a piece in the vocab is one id
  std::string end_of_word_suffix;                         // BPE: marks a piece's last character
  int64_t unk_id = -1;                                    // Unigram: list position, -1 = none
  uint32_t max_input_chars_per_word = 0;                  // WordPiece: 0 = no limit
  // WordPiece: "##" unless the file names one; BPE: empty unless it does.
  std::string continuing_subword_prefix = "##";
  ModelType model_type = ModelType::BPE;
  PreTokenizerKind pre_tokenizer = PreTokenizerKind::ByteLevel;
  // For the built-in cuts: whether whitespace is the format's \s (Unicode
  // White_Space, without U+180E) rather than our wider set.
  bool unicode_white_space = false;
  bool bare_byte_level = false;  // a ByteLevel without add_prefix_space: the whitespace-run cut
  std::unique_ptr<PreTokenizer> declared_pre_tokenizer;  // Declared only; null = no cutting
  std::unique_ptr<Normalizer> normalizer;                // null = text as given
  std::unique_ptr<Decoder> decoder;                      // null = the built-in decoding
  std::unique_ptr<PostProcessor> post_processor;         // null = nothing added
  ComponentNames component_names;                        // as declared, for people
  std::vector<UnigramEntry> unigram_entries;              // list-form vocab, file order
};

}  // namespace quillmere::tokenize
