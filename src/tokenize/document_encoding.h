// The per-document steps shared by both file-processing modes: length
// filtering, truncation and the piece-cache reset rule (framing is
// encode_framed_append with the signature's frame).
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

// A cache for one encoding thread, with buckets for its expected size.
void prepare_piece_cache(PieceCache& cache, uint64_t cache_limit);

// Empties the cache and frees its buckets when caching is off or the cache
// has grown past its limit; there is no partial eviction.
void reset_piece_cache_if_needed(PieceCache& cache, uint64_t cache_limit);

}  // namespace quillmere::tokenize::detail
