// The text pipeline: split on added tokens -> normalize -> split on
// normalized added tokens -> cut into pieces -> model -> ids.
//
// Performance notes: the common case is a file without normalizer or added
// tokens whose cut is one of the built-in ones, on well-formed UTF-8. There
// the pieces are byte-identical to substrings of the input, so they are
// visited as views and the cache key is built in one reused buffer: a cache
// hit costs one hash probe and no allocation. Every other case takes the
// general path, which first repairs malformed bytes into U+FFFD (once per
// text, not per piece) and then runs the declared stages; it allocates a few
// buffers per text, never per piece.
#include "common/byte_level.h"
#include "common/pretokenize.h"
#include "common/utf8.h"
#include "tokenizer/piece_cache_lookup.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

namespace {

// `text` itself when well-formed, else its repaired copy in `buffer`.
std::string_view well_formed(std::string_view text, std::string& buffer) {
  if (reencodes_identically(text)) return text;
  buffer.clear();
  reencode_utf8(text, buffer);
  return buffer;
}

}  // namespace

template <typename OnPiece>
void TokenizerEncoder::cut_pieces(std::string_view text, bool begins_input, PieceList& scratch,
                                  OnPiece&& on_piece) const {
  switch (pre_tokenizer) {
    case PreTokenizerKind::ByteLevel:
      if (unicode_white_space) {
        for_each_pretoken_view<true>(text, on_piece);
      } else {
        for_each_pretoken_view<false>(text, on_piece);
      }
      return;
    case PreTokenizerKind::Whitespace:
      if (unicode_white_space) {
        for_each_whitespace_word_view<true>(text, on_piece);
      } else {
        for_each_whitespace_word_view<false>(text, on_piece);
      }
      return;
    case PreTokenizerKind::Declared:
      if (!declared_pre_tokenizer) {
        on_piece(text);
        return;
      }
      scratch.clear();
      if (begins_input) {
        declared_pre_tokenizer->split(text, scratch);
      } else {
        declared_pre_tokenizer->split_continuation(text, scratch);
      }
      for (size_t i = 0; i < scratch.size(); ++i) on_piece(scratch[i]);
      return;
  }
}

void TokenizerEncoder::encode_piece_into(std::string_view piece, PieceCache& cache,
                                         std::string& key, std::vector<uint32_t>& ids) const {
  if (piece.empty()) return;
  const std::vector<uint32_t>* result;
  // The built-in byte-level cut maps bytes for BPE only, as it always has;
  // a declared ByteLevel maps them for every model, as the format does.
  const bool map_for_any_model = maps_bytes && pre_tokenizer == PreTokenizerKind::Declared;
  switch (model_type) {
    case ModelType::BPE:
      if (maps_bytes && bpe_raw_bytes) {
        // Keyed by the raw bytes, which are the initial symbols: a hit costs
        // no mapping, and the mapped text is made only on a miss.
        key.assign("bpb:").append(piece);
        result = &cached_bpe(key, piece, cache);
      } else if (maps_bytes) {
        key.assign("bpe:");
        byte_level_encode_append(piece, byte_level_codes, key);
        result = &cached_bpe(key, {}, cache);
      } else {
        key.assign("bpe:");
        key.append(piece);
        result = &cached_bpe(key, {}, cache);
      }
      break;
    case ModelType::WordPiece:
      if (map_for_any_model) {
        key.assign("wp:");
        byte_level_encode_append(piece, byte_level_codes, key);
        result = &detail::lookup_or_insert(cache, key, [&](std::vector<uint32_t>& out) {
          wordpiece_encode(std::string_view(key).substr(3), out);
        });
        break;
      }
      result = &detail::lookup_or_insert_tagged(
          cache, "wp:", piece, key, [&](std::vector<uint32_t>& out) { wordpiece_encode(piece, out); });
      break;
    case ModelType::WordLevel: {
      // A cache entry would save no more than the one vocabulary lookup.
      std::string_view word = piece;
      if (map_for_any_model) {
        key.clear();
        byte_level_encode_append(piece, byte_level_codes, key);
        word = key;
      }
      const auto it = vocab.find(word);
      if (it != vocab.end()) {
        ids.push_back(it->second);
      } else if (has_unk_id) {
        ids.push_back(unk_id);
      }
      return;
    }
    case ModelType::Unigram:
    default:
      if (map_for_any_model) {
        key.assign("uni:");
        byte_level_encode_append(piece, byte_level_codes, key);
        result = &detail::lookup_or_insert(cache, key, [&](std::vector<uint32_t>& out) {
          unigram_encode(std::string_view(key).substr(4), out);
        });
        break;
      }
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
  const bool plain = pre_tokenizer != PreTokenizerKind::Declared && !normalizer &&
                     raw_added.empty() && normalized_added.empty();
  if (plain && reencodes_identically(text)) {
    std::string key;
    PieceList unused;
    cut_pieces(text, true, unused, [&](std::string_view piece) { encode_piece_into(piece, cache, key, ids); });
    return;
  }
  encode_through_pipeline(text, cache, ids);
}

void TokenizerEncoder::encode_through_pipeline(std::string_view text, PieceCache& cache,
                                               std::vector<uint32_t>& ids) const {
  std::string repaired;
  std::string normalized;
  std::string key;
  PieceList pieces;
  const std::string_view checked = well_formed(text, repaired);
  // Whether the part being cut begins the input: a pre-tokenizer may treat
  // the text after an added token differently (Metaspace's "first").
  bool begins_input = true;
  const auto push_id = [&](uint32_t id) { ids.push_back(id); };
  const auto cut_and_encode = [&](std::string_view part) {
    cut_pieces(part, begins_input, pieces,
               [&](std::string_view piece) { encode_piece_into(piece, cache, key, ids); });
  };
  const auto normalize_and_encode = [&](std::string_view part) {
    begins_input = part.data() == checked.data();
    if (normalizer) {
      normalizer->normalize(part, normalized);
      part = normalized;
    }
    if (normalized_added.empty()) {
      cut_and_encode(part);
      return;
    }
    const bool outer_begins = begins_input;
    normalized_added.split(part, [&](std::string_view inner) {
      begins_input = outer_begins && inner.data() == part.data();
      cut_and_encode(inner);
    }, push_id);
  };
  if (raw_added.empty()) {
    normalize_and_encode(checked);
  } else {
    raw_added.split(checked, normalize_and_encode, push_id);
  }
}

void TokenizerEncoder::normalize_text(std::string_view text, std::string& out) const {
  std::string repaired;
  const std::string_view checked = well_formed(text, repaired);
  if (normalizer) {
    normalizer->normalize(checked, out);
  } else {
    out.assign(checked);
  }
}

void TokenizerEncoder::pre_tokenize_text(std::string_view text,
                                         std::vector<std::string>& out) const {
  out.clear();
  std::string repaired;
  PieceList pieces;
  cut_pieces(well_formed(text, repaired), true, pieces, [&](std::string_view piece) {
    if (piece.empty()) return;
    if (maps_bytes && !vocab.empty()) {  // an encoder without a file has no alphabet yet
      out.push_back(byte_level_encode(piece, byte_to_unicode));
    } else {
      out.emplace_back(piece);
    }
  });
}

}  // namespace quillmere::tokenize
