/*
 * Wraps one encoded sequence in its fixed ids by editing the id vector in place. The constructor
 * normalizes the layout once; processing then inserts the prefix before the sequence and appends
 * whatever follows it. The encoder method supplies the index where its text's ids begin.
 */
#include "tokenizer/post_processors/post_processor.h"

#include <cstddef>
#include <utility>

#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

PostProcessor::PostProcessor(std::vector<LayoutPiece> layout) {
  // Neighbouring fixed pieces merge, so a layout is at most one fixed piece
  // between sequence pieces.
  for (LayoutPiece& piece : layout) {
    if (!piece.is_sequence && piece.ids.empty()) continue;
    if (!piece.is_sequence && !layout_.empty() && !layout_.back().is_sequence) {
      layout_.back().ids.insert(layout_.back().ids.end(), piece.ids.begin(), piece.ids.end());
      continue;
    }
    layout_.push_back(std::move(piece));
  }
  while (prefix_pieces_ < layout_.size() && !layout_[prefix_pieces_].is_sequence) ++prefix_pieces_;
  // An empty layout is not the identity: it has no sequence piece, so processing drops the text's
  // ids.
  identity_ = layout_.size() == 1 && layout_[0].is_sequence;
}

void PostProcessor::process_single(std::vector<uint32_t>& ids, size_t begin) const {
  if (identity_) return;
  const size_t n = ids.size() - begin;
  size_t final_size = begin;
  // With begin 2, three sequence ids and one fixed id on each side, this gives 2 + 1 + 3 + 1 = 7.
  for (const LayoutPiece& piece : layout_) final_size += piece.is_sequence ? n : piece.ids.size();
  if (prefix_pieces_ == layout_.size()) {
    // No sequence piece: the layout replaces the text's ids.
    ids.resize(begin);
    for (const LayoutPiece& piece : layout_) ids.insert(ids.end(), piece.ids.begin(), piece.ids.end());
    return;
  }
  ids.reserve(final_size);
  size_t sequence_begin = begin;
  // Merging in the constructor leaves at most one fixed piece before the first sequence, so 0 and
  // 1 are the only cases here.
  if (prefix_pieces_ == 1) {
    const std::vector<uint32_t>& prefix = layout_[0].ids;
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(begin), prefix.begin(), prefix.end());
    sequence_begin += prefix.size();
  }
  // The first sequence piece is skipped because its ids are already in place.
  for (size_t p = prefix_pieces_ + 1; p < layout_.size(); ++p) {
    const LayoutPiece& piece = layout_[p];
    if (!piece.is_sequence) {
      ids.insert(ids.end(), piece.ids.begin(), piece.ids.end());
      continue;
    }
    // Capacity is reserved, so copying from the vector into itself is safe.
    for (size_t k = 0; k < n; ++k) ids.push_back(ids[sequence_begin + k]);
  }
}

void TokenizerEncoder::encode_with_special_tokens_append(std::string_view text, PieceCache& cache,
                                                         std::vector<uint32_t>& ids) const {
  // Taken before encoding, so ids from earlier calls stay outside the layout.
  const size_t begin = ids.size();
  encode_text_append(text, cache, ids);
  if (post_processor_) post_processor_->process_single(ids, begin);
}

}  // namespace quillmere::tokenize
