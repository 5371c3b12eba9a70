// A loaded tokenizer.json: the pipeline of stages the file declares (added
// tokens, normalizer, pre-tokenizer, model, post-processor, decoder) and the
// vocabulary that decoding reads.
//
// Thread safety: `load` mutates the encoder and must not overlap any other
// call. Every other member is const and keeps no hidden state, so any
// number of threads may encode and decode with one loaded encoder at once,
// each passing its own PieceCache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_level.h"
#include "common/hash_map.h"
#include "tokenizer/added_tokens.h"
#include "tokenizer/models/model.h"
#include "tokenizer/piece_cache.h"
#include "tokenizer/tokenizer_data.h"

namespace quillmere::tokenize {

class TokenizerEncoder {
 public:
  // Reads and parses `path`, then rebuilds every table. On failure sets `err`
  // and leaves the encoder exactly as it was.
  bool load(const std::string& path, std::string& err);
  // The same from the file's content; `path` only names it in messages.
  bool load_content(std::string_view content, const std::string& path, std::string& err);
  // XXH3 of the content last loaded: a saved copy can be checked against it.
  uint64_t content_hash() const { return content_hash_; }

  size_t vocab_size() const { return vocab_.size(); }
  // The largest id any entry or added token has (0 before a load).
  uint32_t largest_id() const;
  // "BPE", "WordPiece", "Unigram" or "WordLevel" ("BPE" before a load).
  const char* model_name() const { return model_ ? model_->name() : "BPE"; }
  // The model, or null before a load.
  const Model* model() const { return model_.get(); }
  // Every entry: the model's vocabulary and the added tokens.
  const StringMap<uint32_t>& vocab() const { return vocab_; }
  bool token_to_id(std::string_view token, uint32_t& id) const;
  // The token text of `id`, or an empty string when no token has that id.
  std::string id_to_token(uint32_t id) const;
  // The token text of `id`, or null when no token has that id.
  const std::string* find_token(uint32_t id) const;
  // The file's added tokens, in file order.
  const std::vector<AddedTokenSpec>& added_tokens() const { return added_tokens_; }
  // The ids decode(skip_special) leaves out.
  const IntSet<uint32_t>& special_ids() const { return special_ids_; }
  const ComponentNames& component_names() const { return component_names_; }

  // Runs `text` through the pipeline and appends its ids to `ids`. Never
  // fails. Malformed UTF-8 is first read as U+FFFD per maximal ill-formed
  // subpart. `cache` is emptied first when it last served another model.
  void encode_text_append(std::string_view text, PieceCache& cache,
                          std::vector<uint32_t>& ids) const;
  // encode_text_append, then the special tokens the file's post-processor
  // puts around a single sequence (none without one).
  void encode_with_special_tokens_append(std::string_view text, PieceCache& cache,
                                         std::vector<uint32_t>& ids) const;
  // Every stage before the model: `on_piece` gets each piece the model would
  // encode, in order, as raw bytes when maps_bytes() (added tokens are left
  // out). What a trainer counts to learn a model for this pipeline.
  void for_each_model_piece(std::string_view text,
                            const std::function<void(std::string_view)>& on_piece) const;
  // True when the model sees pieces spelled in the byte-level alphabet.
  bool maps_bytes() const { return maps_bytes_; }
  // True when the file's pre-tokenizer is a ByteLevel without
  // "add_prefix_space", read as the whitespace-run cut it was written with.
  bool reads_bare_byte_level() const { return bare_byte_level_; }
  // The normalizer stage alone: `text` (malformed bytes as U+FFFD) as the
  // file's normalizer rewrites it, into `out`.
  void normalize_text(std::string_view text, std::string& out) const;
  // The cutting stage alone, on `text` as given (no normalizer, no added
  // tokens): the pieces, spelled in the byte-level alphabet when the
  // pipeline maps bytes.
  void pre_tokenize_text(std::string_view text, std::vector<std::string>& out) const;

  // The text of `ids` into `out`, through the file's decoder when it has
  // one. With `skip_special`, the ids of added tokens marked special are
  // left out (for a file with no added_tokens list at all: the ids of
  // "<unk>", "<s>", "</s>", "<pad>", "<cls>" and "<sep>"). `clean_up` then makes each whitespace run
  // one space and trims the ends. An id that names no token fails with
  // "token id out of range: " and the id (at or above the vocabulary size)
  // or "token id not in vocabulary: " and the id (a gap in the ids); `out`
  // is then unspecified.
  bool decode(const std::vector<uint32_t>& ids, bool skip_special, bool clean_up,
              std::string& out, std::string& err) const;
  // decode for each list, in order; fails on the first bad id.
  bool decode_batch(const std::vector<std::vector<uint32_t>>& batch, bool skip_special,
                    bool clean_up, std::vector<std::string>& out, std::string& err) const;
  // A token's byte-level spelling undone.
  std::string byte_level_decode(std::string_view token) const;
  static std::string clean_up_tokenization(std::string_view text);

 private:
  void build_decode_tables();
  void build_added_tokens(const std::vector<AddedTokenSpec>& specs);
  // special_ids_ from the added tokens marked special, when the file has an
  // added_tokens list (even one marking none special).
  void use_special_added_tokens(bool file_lists_added_tokens);
  // Cuts well-formed `text` with the pipeline's cut; `begins_input` is false
  // for text that follows an added token; `scratch` holds the pieces of a
  // declared pre-tokenizer.
  template <typename OnPiece>
  void cut_pieces(std::string_view text, bool begins_input, PieceList& scratch,
                  OnPiece&& on_piece) const;
  // Splits on added tokens (their ids to `on_added_id`), normalizes and cuts
  // each part; `on_part_end` runs after each part's pieces.
  template <typename OnPiece, typename OnPartEnd, typename OnAddedId>
  void walk_pipeline(std::string_view text, OnPiece&& on_piece, OnPartEnd&& on_part_end,
                     OnAddedId&& on_added_id) const;
  void encode_through_pipeline(std::string_view text, PieceCache& cache,
                               std::vector<uint32_t>& ids) const;

  StringMap<uint32_t> vocab_;
  uint64_t content_hash_ = 0;
  ModelType model_type_ = ModelType::BPE;
  std::unique_ptr<Model> model_;  // null before a load

  // The text pipeline, chosen at load: split on added tokens -> normalize
  // -> split on normalized added tokens -> cut into pieces -> model. Each
  // stage that the file does not declare is absent and costs nothing; a
  // file with none of them (and a built-in cut) keeps the view-based path.
  PreTokenizerKind pre_tokenizer_ = PreTokenizerKind::ByteLevel;
  AddedTokenMatcher raw_added_;                // added tokens found in the text as given
  AddedTokenMatcher normalized_added_;         // found in the normalized text
  std::unique_ptr<Normalizer> normalizer_;     // null: the text as given
  std::unique_ptr<PreTokenizer> declared_pre_tokenizer_;  // Declared only; null: one piece
  KnownPattern view_pattern_ = KnownPattern::None;  // Declared: its pieces as views, when known
  bool unicode_white_space_ = false;           // built-in cuts: U+180E is not whitespace
  bool bare_byte_level_ = false;               // a ByteLevel without add_prefix_space
  bool maps_bytes_ = true;                     // pieces are spelled in the byte-level alphabet

  // Decoding and special tokens as the file declares them (null: the
  // built-in decoding; no special tokens around a text).
  std::unique_ptr<Decoder> decoder_;
  std::unique_ptr<PostProcessor> post_processor_;
  std::vector<AddedTokenSpec> added_tokens_;
  ComponentNames component_names_;
  ByteToUnicodeStr byte_to_unicode_;
  std::vector<std::string> tokens_by_id_;      // ids below vocab_.size()
  std::vector<bool> id_has_token_;             // which entries of tokens_by_id_ are real
  IntMap<uint32_t, std::string> tokens_beyond_;  // ids at or above vocab_.size()
  IntSet<uint32_t> special_ids_;
  IntMap<uint32_t, uint8_t> byte_decoder_;     // byte-level code point -> byte
};

}  // namespace quillmere::tokenize
