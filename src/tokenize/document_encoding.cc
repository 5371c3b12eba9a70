#include "tokenize/document_encoding.h"

#include <algorithm>

#include "common/utf8.h"

namespace quillmere::tokenize::detail {

DocumentAction prepare_document(const std::string& text, const Args& args, std::string& truncated,
                                std::string_view& doc, uint64_t& cut_code_points) {
  cut_code_points = 0;
  if (text.empty()) return DocumentAction::kIgnore;
  // A text never has more code points than bytes, so most documents are
  // decided without counting.
  const bool may_be_short = args.min_chars > 1;
  const bool may_be_long = args.max_chars != 0 && text.size() > args.max_chars;
  if (!may_be_short && !may_be_long) {
    doc = text;
    return DocumentAction::kEncode;
  }
  if (!may_be_short) {
    // Only the cut matters: scanning max_chars code points is enough, where
    // counting would walk the whole (possibly 100 KB) document. The rest is
    // counted only when a cut happened.
    truncated = truncate_utf8(text, args.max_chars);
    if (truncated.size() == text.size()) {
      doc = text;
    } else {
      doc = truncated;
      cut_code_points = utf8_char_count(std::string_view(text).substr(truncated.size()));
    }
    return DocumentAction::kEncode;
  }
  if (text.size() < args.min_chars) return DocumentAction::kSkip;
  const size_t n = utf8_char_count(text);
  if (n < args.min_chars) return DocumentAction::kSkip;
  if (args.max_chars != 0 && n > args.max_chars) {
    truncated = truncate_utf8(text, args.max_chars);
    doc = truncated;
    cut_code_points = n - args.max_chars;
  } else {
    doc = text;
  }
  return DocumentAction::kEncode;
}

ProcessingLimits derive_processing_limits(const Args& args) {
  ProcessingLimits limits;
  const uint64_t mb = args.max_memory_mb;
  if (mb >= 4) limits.flush_threshold = mb * 1048576 / 16;
  limits.cache_limit = args.cache_max_entries;
  if (mb != 0 && args.cache_max_entries != 0) {
    limits.cache_limit = std::min<uint64_t>(args.cache_max_entries, 3 * mb * 1048576 / 512);
  }
  return limits;
}

PieceCache make_piece_cache(uint64_t cache_limit) {
  // The slots are allocated whole on first use (64 bytes each), so a huge
  // limit must not become a huge allocation: 4,194,304 entries (256 MiB)
  // at most, far past where a larger cache stops paying.
  return PieceCache(static_cast<size_t>(std::min<uint64_t>(cache_limit, uint64_t{1} << 22)));
}

}  // namespace quillmere::tokenize::detail
