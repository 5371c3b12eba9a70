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

// Whether the code point at `pos` is whitespace; advances past it. With
// kUnicode the set is Unicode White_Space (the format's \s), which leaves
// out U+180E; otherwise it is our set. ASCII skips the decoder.
template <bool kUnicode>
[[gnu::always_inline]] inline bool next_is_space(std::string_view text, size_t& pos) {
  const unsigned char b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b == 0x20 || (b >= 0x09 && b <= 0x0D);
  }
  uint32_t cp = 0;
  next_codepoint(text, pos, cp);
  return is_whitespace_cp(cp) && !(kUnicode && cp == 0x180E);
}

// Runs of non-whitespace, each with the whitespace run before it; trailing
// whitespace is a last piece of its own (`pretokenize`, as views).
template <bool kUnicode, typename OnPiece>
void for_each_spaced_piece(std::string_view text, OnPiece&& on_piece) {
  size_t pos = 0;
  size_t piece_start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    const size_t cp_start = pos;
    if (next_is_space<kUnicode>(text, pos)) {
      if (in_word) {
        on_piece(text.substr(piece_start, cp_start - piece_start));
        piece_start = cp_start;
        in_word = false;
      }
    } else {
      in_word = true;
    }
  }
  if (piece_start < text.size()) on_piece(text.substr(piece_start));
}

// Maximal runs of non-whitespace (`split_whitespace_words`, as views).
template <bool kUnicode, typename OnPiece>
void for_each_word(std::string_view text, OnPiece&& on_piece) {
  size_t pos = 0;
  size_t word_start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    const size_t cp_start = pos;
    if (next_is_space<kUnicode>(text, pos)) {
      if (in_word) on_piece(text.substr(word_start, cp_start - word_start));
      in_word = false;
    } else if (!in_word) {
      word_start = cp_start;
      in_word = true;
    }
  }
  if (in_word) on_piece(text.substr(word_start));
}

// `text` with each maximal ill-formed subpart replaced by U+FFFD.
void repair_utf8(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() + 8);
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(text, pos, cp)) append_utf8(cp, out);
}

// `text` itself when well-formed, else its repaired copy in `buffer`.
std::string_view well_formed(std::string_view text, std::string& buffer) {
  if (reencodes_identically(text)) return text;
  repair_utf8(text, buffer);
  return buffer;
}

}  // namespace

template <typename OnPiece>
void TokenizerEncoder::cut_pieces(std::string_view text, bool begins_input, PieceList& scratch,
                                  OnPiece&& on_piece) const {
  switch (pre_tokenizer) {
    case PreTokenizerKind::ByteLevel:
      if (unicode_white_space) {
        for_each_spaced_piece<true>(text, on_piece);
      } else {
        for_each_spaced_piece<false>(text, on_piece);
      }
      return;
    case PreTokenizerKind::Whitespace:
      if (unicode_white_space) {
        for_each_word<true>(text, on_piece);
      } else {
        for_each_word<false>(text, on_piece);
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
      key.assign("bpe:");
      if (maps_bytes) {
        byte_level_encode_append(piece, byte_level_codes, key);
        result = &cached_bpe(key, piece, cache);
      } else {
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
