// The per-document steps shared by both file-processing modes: length
// filtering, truncation, the limits of a call and the piece-cache reset
// rule (framing is encode_framed_append with the signature's frame).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenize/args.h"
#include "tokenize/run_types.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize::detail {

enum class DocumentAction { kIgnore, kSkip, kEncode };

// Decides what happens to one record text. For kEncode, `doc` views the text
// to encode: `text` itself or `truncated` (which it then owns the bytes of),
// and `cut_code_points` is the number of code points the max_chars cut left
// out (0 when the whole text is kept).
DocumentAction prepare_document(const std::string& text, const Args& args, std::string& truncated,
                                std::string_view& doc, uint64_t& cut_code_points);

// prepare_document with its decision counted into `counts`: a skipped
// document into `skipped`, a cut one into `truncated_docs` and
// `truncated_code_points`. True when `doc` is to be encoded.
inline bool admit_document(const std::string& text, const Args& args, std::string& truncated,
                           std::string_view& doc, PartResult& counts) {
  uint64_t cut = 0;
  switch (prepare_document(text, args, truncated, doc, cut)) {
    case DocumentAction::kIgnore:
      return false;
    case DocumentAction::kSkip:
      counts.skipped += 1;
      return false;
    case DocumentAction::kEncode:
      break;
  }
  if (cut != 0) {
    counts.truncated_docs += 1;
    counts.truncated_code_points += cut;
  }
  return true;
}

// Per-call limits derived from the options.
struct ProcessingLimits {
  uint64_t flush_threshold = 262144;  // pending ids before a write (single mode)
  uint64_t cache_limit = 0;           // PieceCache entries per thread; 0 = no caching
};
ProcessingLimits derive_processing_limits(const Args& args);

// The cache of one encoding thread: at most `cache_limit` entries (and at
// most 4,194,304), kept by the cache's own eviction rule.
PieceCache make_piece_cache(uint64_t cache_limit);

}  // namespace quillmere::tokenize::detail
