// Post-processors as a tokenizer.json "post_processor" value declares them:
// the special tokens a single encoded sequence gets around it when the
// caller asks for them (TemplateProcessing, BertProcessing,
// RobertaProcessing, ByteLevel, and Sequence of those). Pairs of sequences
// are not encoded here, so only the single-sequence forms are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tokenizer/json_scanner.h"

namespace quillmere::tokenize {

// One piece of a single-sequence layout: the sequence itself, or fixed ids.
struct LayoutPiece {
  bool is_sequence = false;
  std::vector<uint32_t> ids;  // when !is_sequence
};

// Built once by read_post_processor and then only read: one instance may be
// used by any number of threads at once.
class PostProcessor {
 public:
  explicit PostProcessor(std::vector<LayoutPiece> layout);

  // `ids[begin, end)` holds one encoded sequence; rewrites it into the
  // layout (ids before `begin` are untouched). The ids of the special tokens
  // are the file's, whether or not the vocabulary has them.
  void process_single(std::vector<uint32_t>& ids, size_t begin) const;

  // The layout, as [A] for a processor that adds nothing (ByteLevel).
  const std::vector<LayoutPiece>& layout() const { return layout_; }
  // True when process_single never changes anything.
  bool is_identity() const { return identity_; }

 private:
  std::vector<LayoutPiece> layout_;
  size_t prefix_pieces_ = 0;  // pieces before the first sequence piece
  bool identity_ = false;
};

// Reads one "post_processor" value at the scanner. null leaves `out` empty;
// an object of a type we implement builds it (a Sequence becomes the one
// layout its processors give in turn); any other type fails with
// "unsupported post_processor type: <type>", and bad options with "invalid
// post_processor <type>: <problem>".
bool read_post_processor(detail::JsonScanner& s, std::unique_ptr<PostProcessor>& out,
                         std::string& err);

}  // namespace quillmere::tokenize
