// A subword model: the stage of a tokenizer that turns one pre-tokenized
// piece into vocabulary ids. Each kind (BPE, WordPiece, Unigram, WordLevel)
// owns its tables, builds them from the parsed file, and keeps its own fast
// paths; the pipeline around it only hands it pieces.
//
// Every model shares one front: a piece that its own rule encodes to a
// single vocabulary entry is found in a flat table of such entries, built at
// load, before anything else; other pieces go through the caller's bounded
// PieceCache, and only a miss runs the model's rule.
//
// Thread safety: a built model is immutable; any number of threads may
// encode with it at once, each with its own PieceCache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_level.h"
#include "common/hash_map.h"
#include "tokenizer/bytes_table.h"
#include "tokenizer/piece_cache.h"
#include "tokenizer/tokenizer_data.h"

namespace quillmere::tokenize {

// The model's token for what it cannot spell, when it has one.
struct UnknownToken {
  bool present = false;
  uint32_t id = 0;
  std::string text;
};

class Model {
 public:
  virtual ~Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  virtual ModelType type() const = 0;
  // "BPE", "WordPiece", "Unigram" or "WordLevel".
  virtual const char* name() const = 0;

  // Appends the ids of `piece` (non-empty, well-formed UTF-8; raw bytes when
  // the model maps them through the byte-level alphabet). A cache that
  // served another model is emptied first.
  void encode_piece(std::string_view piece, PieceCache& cache, std::vector<uint32_t>& ids) const {
    encode_pieces(&piece, 1, cache, ids);
  }
  // encode_piece for each of `count` pieces (at most kBlock), in order. The
  // table slots of the whole block are requested before the first lookup,
  // so their memory latencies overlap instead of adding up.
  static constexpr size_t kBlock = 32;
  void encode_pieces(const std::string_view* pieces, size_t count, PieceCache& cache,
                     std::vector<uint32_t>& ids) const {
    cache.bind(serial_);
    uint64_t hashes[kBlock];
    for (size_t i = 0; i < count; ++i) {
      hashes[i] = piece_hash(pieces[i]);
      whole_entries_.prefetch(hashes[i]);
    }
    // The few pieces that are not whole entries go to the cache: its sets
    // are requested for all of them before the first is read.
    uint32_t whole[kBlock];
    bool is_whole[kBlock];
    for (size_t i = 0; i < count; ++i) {
      is_whole[i] = whole_entries_.find(pieces[i], hashes[i], whole[i]);
      if (!is_whole[i]) cache.prefetch(pieces[i], hashes[i]);
    }
    for (size_t i = 0; i < count; ++i) {
      if (is_whole[i]) {
        ids.push_back(whole[i]);
      } else {
        encode_cached(pieces[i], hashes[i], cache, ids);
      }
    }
  }
  // The model's rule alone, no table and no cache: what encode_piece gives.
  virtual void encode_word(std::string_view piece, std::vector<uint32_t>& ids) const = 0;

  const UnknownToken& unknown() const { return unknown_; }
  // Why the tables the model was built from cannot be used (a loader then
  // refuses the file), or empty.
  const std::string& load_error() const { return load_error_; }
  // How many pieces the single-entry table holds.
  size_t whole_entry_count() const { return whole_entries_.size(); }

 protected:
  Model(bool maps_bytes, UnknownToken unknown);

  std::string load_error_;

  // `piece` in the alphabet of the vocabulary: itself, or its byte-level
  // spelling written into `buffer`.
  std::string_view in_alphabet(std::string_view piece, std::string& buffer) const;
  // Fills the single-entry table: every vocabulary entry that `encode_word`
  // turns into exactly its own id, keyed as pieces arrive (raw bytes when
  // the model maps them). Models call it last in their constructors.
  void build_whole_entries(const StringMap<uint32_t>& vocab);

 private:
  void encode_cached(std::string_view piece, uint64_t piece_hash, PieceCache& cache,
                     std::vector<uint32_t>& ids) const;

  uint64_t serial_;
  bool maps_bytes_;
  UnknownToken unknown_;
  ByteLevelCodes codes_;
  BytesTable whole_entries_;
};

// Builds the model `data` declares over `vocab` (the model's vocabulary and
// the added tokens). `maps_bytes`: pieces arrive as raw bytes to be spelled
// in the byte-level alphabet.
std::unique_ptr<Model> build_model(const TokenizerData& data, const StringMap<uint32_t>& vocab,
                                   bool maps_bytes);

// The unknown token named `text`, present when the vocabulary has it.
UnknownToken find_unknown(const StringMap<uint32_t>& vocab, const std::string& text);

}  // namespace quillmere::tokenize
