// The text pipeline: split on added tokens -> normalize -> split on
// normalized added tokens -> cut into pieces -> model -> ids.
//
// Performance notes: the common case is a file without normalizer or added
// tokens whose cut is one of the built-in ones, on well-formed UTF-8. There
// the pieces are byte-identical to substrings of the input, so they are
// visited as views and handed to the model as they are, a block at a time
// (the model requests the table slots of a whole block before the first
// lookup): a piece that is a whole vocabulary entry or a cache hit costs
// one hash and a probe or two, and no allocation. The hand-written scanners
// give their piece ends a block at a time too. Every other case takes the
// general path, which first repairs malformed bytes into U+FFFD (once per
// text, not per piece) and then runs the declared stages; it allocates a few
// buffers per text, never per piece.
#include "common/byte_level.h"
#include "common/pretokenize.h"
#include "common/utf8.h"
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

// Pieces gathered into blocks for Model::encode_pieces. Views stay valid
// until `flush`, which the caller runs before anything else appends ids.
class PieceBlock {
 public:
  PieceBlock(const Model& model, PieceCache& cache, std::vector<uint32_t>& ids)
      : model_(model), cache_(cache), ids_(ids) {}
  void add(std::string_view piece) {
    if (piece.empty()) return;
    pieces_[count_++] = piece;
    if (count_ == Model::kBlock) flush();
  }
  void flush() {
    if (count_ != 0) model_.encode_pieces(pieces_, count_, cache_, ids_);
    count_ = 0;
  }

 private:
  const Model& model_;
  PieceCache& cache_;
  std::vector<uint32_t>& ids_;
  std::string_view pieces_[Model::kBlock];
  size_t count_ = 0;
};

}  // namespace

template <typename OnPiece>
void TokenizerEncoder::cut_pieces(std::string_view text, bool begins_input, PieceList& scratch,
                                  OnPiece&& on_piece) const {
  switch (pre_tokenizer_) {
    case PreTokenizerKind::ByteLevel:
      if (unicode_white_space_) {
        for_each_pretoken_view<true>(text, on_piece);
      } else {
        for_each_pretoken_view<false>(text, on_piece);
      }
      return;
    case PreTokenizerKind::Whitespace:
      if (unicode_white_space_) {
        for_each_whitespace_word_view<true>(text, on_piece);
      } else {
        for_each_whitespace_word_view<false>(text, on_piece);
      }
      return;
    case PreTokenizerKind::Declared:
      if (!declared_pre_tokenizer_) {
        on_piece(text);
        return;
      }
      if (view_pattern_ != KnownPattern::None) {
        size_t ends[Model::kBlock];
        for (size_t pos = 0; pos < text.size();) {
          const size_t n = scan_ends(view_pattern_, text, pos, ends, Model::kBlock);
          for (size_t i = 0; i < n; ++i) {
            on_piece(text.substr(pos, ends[i] - pos));
            pos = ends[i];
          }
        }
        return;
      }
      scratch.clear();
      if (declared_pre_tokenizer_->split_views(text, scratch.views)) {
        for (const std::string_view piece : scratch.views) on_piece(piece);
        return;
      }
      if (begins_input) {
        declared_pre_tokenizer_->split(text, scratch);
      } else {
        declared_pre_tokenizer_->split_continuation(text, scratch);
      }
      for (size_t i = 0; i < scratch.size(); ++i) on_piece(scratch[i]);
      return;
  }
}

void TokenizerEncoder::encode_text_append(std::string_view text, PieceCache& cache,
                                          std::vector<uint32_t>& ids) const {
  // A Tokenizer made without a file has no model.
  if (!model_ || vocab_.empty()) return;
  const bool view_cut = pre_tokenizer_ != PreTokenizerKind::Declared ||
                        view_pattern_ != KnownPattern::None || !declared_pre_tokenizer_;
  const bool plain = view_cut && !normalizer_ && raw_added_.empty() && normalized_added_.empty();
  if (plain && reencodes_identically(text)) {
    PieceBlock block(*model_, cache, ids);
    PieceList unused;
    cut_pieces(text, true, unused, [&](std::string_view piece) { block.add(piece); });
    block.flush();
    return;
  }
  encode_through_pipeline(text, cache, ids);
}

template <typename OnPiece, typename OnPartEnd, typename OnAddedId>
void TokenizerEncoder::walk_pipeline(std::string_view text, OnPiece&& on_piece,
                                     OnPartEnd&& on_part_end, OnAddedId&& on_added_id) const {
  std::string repaired;
  std::string normalized;
  PieceList pieces;
  const std::string_view checked = well_formed(text, repaired);
  // Whether the part being cut begins the input: a pre-tokenizer may treat
  // the text after an added token differently (Metaspace's "first").
  bool begins_input = true;
  const auto cut_part = [&](std::string_view part) {
    cut_pieces(part, begins_input, pieces, on_piece);
    on_part_end();  // before an added token's id, and while `pieces` holds the views
  };
  const auto normalize_and_cut = [&](std::string_view part) {
    begins_input = part.data() == checked.data();
    if (normalizer_) {
      normalizer_->normalize(part, normalized);
      part = normalized;
    }
    if (normalized_added_.empty()) {
      cut_part(part);
      return;
    }
    const bool outer_begins = begins_input;
    normalized_added_.split(part, [&](std::string_view inner) {
      begins_input = outer_begins && inner.data() == part.data();
      cut_part(inner);
    }, on_added_id);
  };
  if (raw_added_.empty()) {
    normalize_and_cut(checked);
  } else {
    raw_added_.split(checked, normalize_and_cut, on_added_id);
  }
}

void TokenizerEncoder::encode_through_pipeline(std::string_view text, PieceCache& cache,
                                               std::vector<uint32_t>& ids) const {
  PieceBlock block(*model_, cache, ids);
  walk_pipeline(
      text, [&](std::string_view piece) { block.add(piece); }, [&] { block.flush(); },
      [&](uint32_t id) { ids.push_back(id); });
}

void TokenizerEncoder::for_each_model_piece(
    std::string_view text, const std::function<void(std::string_view)>& on_piece) const {
  walk_pipeline(
      text,
      [&](std::string_view piece) {
        if (!piece.empty()) on_piece(piece);
      },
      [] {}, [](uint32_t) {});
}

void TokenizerEncoder::normalize_text(std::string_view text, std::string& out) const {
  std::string repaired;
  const std::string_view checked = well_formed(text, repaired);
  if (normalizer_) {
    normalizer_->normalize(checked, out);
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
    if (maps_bytes_ && !vocab_.empty()) {  // an encoder without a file has no alphabet yet
      out.push_back(byte_level_encode(piece, byte_to_unicode_));
    } else {
      out.emplace_back(piece);
    }
  });
}

}  // namespace quillmere::tokenize
