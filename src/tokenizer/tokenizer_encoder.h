// A loaded tokenizer.json: the vocabulary plus the tables that make encoding
// and decoding fast.
//
// Thread safety: `load` (and `ensure_symbol`, used by it) mutate the encoder
// and must not overlap any other call. Every other member is const and keeps
// no hidden state, so any number of threads may encode and decode with one
// loaded encoder at once, each passing its own PieceCache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_level.h"
#include "common/hash_map.h"
#include "tokenizer/added_tokens.h"
#include "tokenizer/byte_trie.h"
#include "tokenizer/tokenizer_data.h"

namespace quillmere::tokenize {

// Caller-owned memo from a tagged piece ("bpe:", "wp:" or "uni:" followed by
// the pre-tokenized piece text, after the byte-level alphabet when the
// pipeline maps bytes; "bpb:" followed by the raw bytes for byte-level BPE
// whose bytes are all symbols) to the ids it encodes to. The encoder only looks up and
// inserts; callers decide when to empty it.
using PieceCache = FastStringMap<std::vector<uint32_t>>;

struct MergeRule {
  uint32_t rank = 0;  // position of the merge in the file's list
  uint32_t id = 0;    // symbol id of the merged text
};

struct UnigramPiece {
  std::string piece;
  std::vector<std::string> codepoints;
  double score = 0.0;
  uint32_t id = 0;
};

class TokenizerEncoder {
 public:
  StringMap<uint32_t> vocab;
  ModelType model_type = ModelType::BPE;
  PreTokenizerKind pre_tokenizer = PreTokenizerKind::ByteLevel;
  std::string continuing_subword_prefix = "##";
  std::string unk_token;
  bool has_unk_id = false;
  uint32_t unk_id = 0;
  // Unknown characters: BPE gives each one the unknown id where it was (one
  // id for a run of them when the file sets "fuse_unk"; dropped when the
  // model has no unknown token). Unigram covers a character no piece starts
  // with by an unknown piece scoring unigram_unk_score, and fuses runs.
  // WordPiece gives one unknown id for a word it cannot spell; WordLevel one
  // for a piece that is not a vocabulary entry. With "byte_fallback" (BPE,
  // Unigram) an unknown symbol or run is spelled by the <0xNN> tokens of its
  // UTF-8 bytes instead, when the vocabulary has every one of them.
  bool fuse_unk = false;
  bool byte_fallback = false;
  uint32_t unk_symbol = 0;         // BPE symbol of unk_token, when has_unk_id
  double unigram_unk_score = 0.0;  // lowest piece score minus 10
  std::array<int64_t, 256> byte_token_ids{};  // vocab id of "<0xNN>", -1 when absent
  std::vector<std::string> symbols;          // BPE symbol id -> text
  StringMap<uint32_t> symbol_ids;            // inverse of `symbols`
  IntMap<uint64_t, MergeRule> merge_rules;   // pair_key(left, right) -> rule
  std::vector<UnigramPiece> unigram_pieces;
  StringMap<std::vector<uint64_t>> unigram_index;  // first code point -> pieces, longest first
  ByteToUnicodeStr byte_to_unicode;
  std::vector<std::string> tokens_by_id;     // ids below vocab.size()
  std::vector<bool> id_has_token;           // which entries of tokens_by_id are real
  IntMap<uint32_t, std::string> tokens_beyond;  // ids at or above vocab.size()
  IntSet<uint32_t> special_ids;
  IntMap<uint32_t, uint8_t> byte_decoder;    // byte-level code point -> byte

  // Derived at load time so the hot paths avoid string hashing; they hold
  // nothing the tables above do not already determine.
  ByteLevelCodes byte_level_codes;           // byte_to_unicode, packed
  std::vector<int64_t> symbol_vocab_ids;      // BPE symbol id -> vocab id, -1 when absent
  std::array<int64_t, 256> byte_fallback_symbols{};  // BPE symbol of "<0xNN>" in the vocab, or -1
  std::array<int64_t, 256> suffixed_byte_symbols{};  // BPE symbol of byte b's character + suffix, or -1
  // BPE on mapped bytes may start from the raw bytes as symbols: every
  // alphabet character is in the vocabulary and there is no continuation
  // prefix (the usual byte-level file).
  bool bpe_raw_bytes = false;
  struct TrieTerminal {
    double score = 0.0;
    int64_t id = -1;  // -1: no token ends at this node
  };
  ByteTrie token_trie;                        // WordPiece vocab or Unigram pieces
  std::vector<TrieTerminal> trie_terminals;   // indexed by trie node

  // The text pipeline, chosen at load: split on added tokens -> normalize
  // -> split on normalized added tokens -> cut into pieces -> model. Each
  // stage that the file does not declare is absent and costs nothing; a
  // file with none of them (and a built-in cut) keeps the view-based path.
  AddedTokenMatcher raw_added;                // added tokens found in the text as given
  AddedTokenMatcher normalized_added;         // found in the normalized text
  std::unique_ptr<Normalizer> normalizer;     // null: the text as given
  std::unique_ptr<PreTokenizer> declared_pre_tokenizer;  // Declared only; null: one piece
  bool unicode_white_space = false;           // built-in cuts: U+180E is not whitespace
  bool maps_bytes = true;                     // pieces are spelled in the byte-level alphabet
  bool ignore_merges = false;                 // BPE: a piece in the vocab is one id
  std::string end_of_word_suffix;             // BPE: appended to a piece's last character
  uint32_t max_input_chars_per_word = 0;      // WordPiece: longer pieces are unknown; 0 = no limit
  // Decoding and special tokens as the file declares them (null: the
  // built-in decoding; no special tokens around a text).
  std::unique_ptr<Decoder> decoder;
  std::unique_ptr<PostProcessor> post_processor;
  std::vector<AddedTokenSpec> added_tokens;   // the file's added tokens, in file order
  ComponentNames component_names;             // the file's stages, named for people

  // Reads and parses `path`, then rebuilds every table. On failure sets `err`
  // and leaves the encoder exactly as it was.
  bool load(const std::string& path, std::string& err);

  size_t vocab_size() const { return vocab.size(); }
  // "BPE", "WordPiece", "Unigram" or "WordLevel".
  const char* model_name() const;
  bool token_to_id(std::string_view token, uint32_t& id) const;
  // The token text of `id`, or an empty string when no token has that id.
  std::string id_to_token(uint32_t id) const;
  // The token text of `id`, or null when no token has that id.
  const std::string* find_token(uint32_t id) const;

  uint32_t ensure_symbol(std::string_view text);
  static uint64_t pair_key(uint32_t a, uint32_t b) { return (uint64_t(a) << 32) | b; }
  // True when `piece` equals `text` from `pos` on; an empty piece matches anywhere.
  static bool unigram_match(const std::vector<std::string>& piece,
                            const std::vector<std::string>& text, size_t pos);

  // Runs `text` through the pipeline and appends its ids to `ids`. Never
  // fails. Malformed UTF-8 is first read as U+FFFD per maximal ill-formed
  // subpart.
  void encode_text_append(std::string_view text, PieceCache& cache,
                          std::vector<uint32_t>& ids) const;
  // encode_text_append, then the special tokens the file's post-processor
  // puts around a single sequence (none without one).
  void encode_with_special_tokens_append(std::string_view text, PieceCache& cache,
                                         std::vector<uint32_t>& ids) const;
  // The normalizer stage alone: `text` (malformed bytes as U+FFFD) as the
  // file's normalizer rewrites it, into `out`.
  void normalize_text(std::string_view text, std::string& out) const;
  // The cutting stage alone, on `text` as given (no normalizer, no added
  // tokens): the pieces, spelled in the byte-level alphabet when the
  // pipeline maps bytes.
  void pre_tokenize_text(std::string_view text, std::vector<std::string>& out) const;
  // Each returns the cached ids of one piece; the reference stays valid until
  // the cache is next modified.
  const std::vector<uint32_t>& encode_piece_bpe(std::string_view piece, PieceCache& cache) const;
  const std::vector<uint32_t>& encode_piece_wordpiece(std::string_view piece,
                                                      PieceCache& cache) const;
  const std::vector<uint32_t>& encode_piece_unigram(std::string_view piece,
                                                    PieceCache& cache) const;

  // The text of `ids` into `out`, through the file's decoder when it has
  // one. With `skip_special`, the ids of added tokens marked special are
  // left out (when the file marks none: the ids of "<unk>", "<s>", "</s>",
  // "<pad>", "<cls>" and "<sep>"). `clean_up` then makes each whitespace run
  // one space and trims the ends. An id that names no token fails with
  // "token id out of range: " and the id (at or above the vocabulary size)
  // or "token id not in vocabulary: " and the id (a gap in the ids); `out`
  // is then unspecified.
  bool decode(const std::vector<uint32_t>& ids, bool skip_special, bool clean_up,
              std::string& out, std::string& err) const;
  // decode for each list, in order; fails on the first bad id.
  bool decode_batch(const std::vector<std::vector<uint32_t>>& batch, bool skip_special,
                    bool clean_up, std::vector<std::string>& out, std::string& err) const;
  std::string byte_level_decode(std::string_view token) const;
  static std::string clean_up_tokenization(std::string_view text);

 private:
  void build_bpe_tables(const TokenizerData& data);
  void build_unigram_tables(const TokenizerData& data);
  void build_decode_tables();
  void build_unigram_trie();
  void build_wordpiece_trie();

  // Piece encoders on an already tagged cache key; `scratch` is reusable
  // working memory so a stream of pieces allocates nothing on cache hits.
  // A non-empty `raw_piece` (byte-level models whose bytes are all symbols)
  // means the key holds the raw bytes, not their byte-level mapping.
  const std::vector<uint32_t>& cached_bpe(std::string_view key, std::string_view raw_piece,
                                          PieceCache& cache) const;
  void bpe_symbols_from_text(std::string_view piece, std::vector<uint32_t>& syms) const;
  // Appends the byte-fallback symbols of `text` when the vocabulary has all
  // of them; otherwise appends nothing and returns false.
  bool append_byte_symbols(std::string_view text, std::vector<uint32_t>& syms) const;
  void bpe_merge(std::vector<uint32_t>& syms) const;
  void bpe_merge_long(std::vector<uint32_t>& syms) const;
  void wordpiece_encode(std::string_view piece, std::vector<uint32_t>& out) const;
  void unigram_encode(std::string_view piece, std::vector<uint32_t>& out) const;
  void encode_piece_into(std::string_view piece, PieceCache& cache, std::string& key,
                         std::vector<uint32_t>& ids) const;
  // Cuts well-formed `text` with the pipeline's cut; `begins_input` is false
  // for text that follows an added token; `scratch` holds the pieces of a
  // declared pre-tokenizer.
  template <typename OnPiece>
  void cut_pieces(std::string_view text, bool begins_input, PieceList& scratch,
                  OnPiece&& on_piece) const;
  void encode_through_pipeline(std::string_view text, PieceCache& cache,
                               std::vector<uint32_t>& ids) const;
  void build_added_tokens(const std::vector<AddedTokenSpec>& specs);
  // special_ids from the added tokens marked special, when there are any.
  void use_special_added_tokens();
};

}  // namespace quillmere::tokenize
