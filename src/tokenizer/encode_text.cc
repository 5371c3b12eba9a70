// encode_text_append: cuts a text into pieces and encodes each with the
// model's piece encoder through the caller's cache.
//
// Performance notes: the common case is well-formed UTF-8, where the
// pre-tokenizer's pieces are byte-identical to substrings of the input, so
// pieces are visited as views and the cache key is built in one reused
// buffer: a cache hit costs one hash probe and no allocation. Only text
// holding malformed bytes takes the copying path that re-encodes them.
#include "common/byte_level.h"
#include "common/pretokenize.h"
#include "common/utf8.h"
#include "tokenizer/piece_cache_lookup.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

void TokenizerEncoder::encode_piece_into(std::string_view piece, PieceCache& cache,
                                         std::string& key, std::vector<uint32_t>& ids) const {
  if (piece.empty()) return;
  const std::vector<uint32_t>* result;
  switch (model_type) {
    case ModelType::BPE:
      key.assign("bpe:");
      if (pre_tokenizer == PreTokenizerKind::ByteLevel) {
        byte_level_encode_append(piece, byte_level_codes, key);
        result = &cached_bpe(key, piece, cache);
      } else {
        key.append(piece);
        result = &cached_bpe(key, {}, cache);
      }
      break;
    case ModelType::WordPiece:
      result = &detail::lookup_or_insert_tagged(
          cache, "wp:", piece, key, [&](std::vector<uint32_t>& out) { wordpiece_encode(piece, out); });
      break;
    case ModelType::Unigram:
    default:
      result = &detail::lookup_or_insert_tagged(
          cache, "uni:", piece, key, [&](std::vector<uint32_t>& out) { unigram_encode(piece, out); });
      break;
  }
  ids.insert(ids.end(), result->begin(), result->end());
}

void TokenizerEncoder::encode_text_append(std::string_view text, PieceCache& cache,
                                          std::vector<uint32_t>& ids) const {
  // A Tokenizer made without a file has no model; the byte-level path would
  // index symbol tables that are still empty.
  if (vocab.empty()) return;
  std::string key;
  auto encode = [&](std::string_view piece) { encode_piece_into(piece, cache, key, ids); };
  const bool whitespace = pre_tokenizer == PreTokenizerKind::Whitespace;
  if (reencodes_identically(text)) {
    if (whitespace) {
      for_each_whitespace_word_view(text, encode);
    } else {
      for_each_pretoken_view(text, encode);
    }
    return;
  }
  for (const std::string& piece : whitespace ? split_whitespace_words(text) : pretokenize(text)) {
    encode(piece);
  }
}

}  // namespace quillmere::tokenize
