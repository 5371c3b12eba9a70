// How a pre-tokenizer that finds delimiters in a text turns them into
// pieces. The text is seen as consecutive segments, each a delimiter match
// or the text between two matches (empty matches included); `invert` swaps
// the two roles before the behavior applies:
//   Removed             keeps the non-matches
//   Isolated            keeps every segment as a piece
//   MergedWithPrevious  appends a match to the segment before it, unless
//                       that one is a match too
//   MergedWithNext      prepends a match to the segment after it, unless
//                       that one is a match too
//   Contiguous          joins neighbouring segments of the same kind
// Empty pieces are dropped.
#pragma once

#include <cstddef>
#include <string_view>

#include "tokenizer/pre_tokenizer.h"

namespace quillmere::tokenize {

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Parses the name a file gives ("Removed", "Isolated", "MergedWithPrevious",
// "MergedWithNext", "Contiguous").
bool parse_split_behavior(std::string_view name, SplitBehavior& out);

// Streams segments of `text` into pieces of `out`. Feed the segments in
// order with `segment`, then call `finish`.
class SegmentSink {
 public:
  SegmentSink(std::string_view text, SplitBehavior behavior, bool invert, PieceList& out)
      : text_(text), behavior_(behavior), invert_(invert), out_(out) {}

  void segment(size_t begin, size_t end, bool is_match) {
    is_match = is_match != invert_;
    switch (behavior_) {
      case SplitBehavior::Removed:
        if (!is_match) emit(begin, end);
        return;
      case SplitBehavior::Isolated:
        emit(begin, end);
        return;
      case SplitBehavior::MergedWithPrevious:
        extend_or_hold(is_match && has_pending_ && !pending_match_, begin, end, is_match);
        return;
      case SplitBehavior::MergedWithNext:
        if (is_match) {
          flush();
          hold(begin, end);
        } else if (has_pending_ && pending_match_) {
          emit(pending_begin_, end);
          has_pending_ = false;
        } else {
          emit(begin, end);
        }
        pending_match_ = is_match;
        return;
      case SplitBehavior::Contiguous:
        extend_or_hold(has_pending_ && pending_match_ == is_match, begin, end, is_match);
        return;
    }
  }

  // Matches given as (begin, end) in order: the gaps between them become
  // the non-match segments.
  void match(size_t begin, size_t end) {
    if (begin > cursor_) segment(cursor_, begin, false);
    segment(begin, end, true);
    cursor_ = end;
  }

  void finish() {
    if (cursor_ < text_.size()) segment(cursor_, text_.size(), false);
    cursor_ = text_.size();
    flush();
  }

 private:
  void emit(size_t begin, size_t end) { out_.append(text_.substr(begin, end - begin)); }
  void hold(size_t begin, size_t end) {
    has_pending_ = true;
    pending_begin_ = begin;
    pending_end_ = end;
  }
  void flush() {
    if (has_pending_) emit(pending_begin_, pending_end_);
    has_pending_ = false;
  }
  // Joins the segment to the held piece when `join`, else holds it instead
  // of the (emitted) held piece; either way the held piece ends as `is_match`.
  void extend_or_hold(bool join, size_t begin, size_t end, bool is_match) {
    if (join) {
      pending_end_ = end;
    } else {
      flush();
      hold(begin, end);
    }
    pending_match_ = is_match;
  }

  std::string_view text_;
  SplitBehavior behavior_;
  bool invert_;
  PieceList& out_;
  size_t cursor_ = 0;
  bool has_pending_ = false;
  bool pending_match_ = false;
  size_t pending_begin_ = 0;
  size_t pending_end_ = 0;
};

}  // namespace quillmere::tokenize
