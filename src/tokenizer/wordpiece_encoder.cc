// WordPiece piece encoding: greedy longest match against the vocabulary.
//
// Performance notes: a candidate longer (in bytes) than the longest
// vocabulary entry can never match, so the end positions tried from each
// start are capped there. That keeps long unbroken pieces linear in their
// length instead of quadratic, with exactly the same matches.
#include <algorithm>

#include "common/utf8.h"
#include "tokenizer/piece_cache_lookup.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

namespace {

// The piece with malformed bytes re-encoded as U+FFFD, and the byte offset of
// every code point boundary (offsets.size() == code points + 1).
void cut_codepoints(std::string_view piece, std::string& text, std::vector<size_t>& offsets) {
  text.clear();
  offsets.clear();
  offsets.push_back(0);
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(piece, pos, cp)) {
    append_utf8(cp, text);
    offsets.push_back(text.size());
  }
}

}  // namespace

void TokenizerEncoder::wordpiece_encode(std::string_view piece, std::vector<uint32_t>& out) const {
  std::string text;
  std::vector<size_t> offsets;
  cut_codepoints(piece, text, offsets);
  const size_t n = offsets.size() - 1;
  std::string candidate;
  size_t start = 0;
  while (start < n) {
    const size_t prefix_bytes = start > 0 ? continuing_subword_prefix.size() : 0;
    bool matched = false;
    if (prefix_bytes < max_token_bytes) {
      // Largest end whose candidate still fits in the longest token.
      const size_t limit = offsets[start] + (max_token_bytes - prefix_bytes);
      size_t end = static_cast<size_t>(
          std::upper_bound(offsets.begin() + static_cast<std::ptrdiff_t>(start), offsets.end(), limit) -
          offsets.begin()) - 1;
      for (; end > start; --end) {
        const std::string_view body(text.data() + offsets[start], offsets[end] - offsets[start]);
        std::string_view lookup = body;
        if (start > 0) {
          candidate.assign(continuing_subword_prefix).append(body);
          lookup = candidate;
        }
        const auto it = vocab.find(lookup);
        if (it != vocab.end()) {
          out.push_back(it->second);
          start = end;
          matched = true;
          break;
        }
      }
    }
    if (!matched) {
      if (has_unk_id) out.assign(1, unk_id);  // the partial match is discarded
      return;
    }
  }
}

const std::vector<uint32_t>& TokenizerEncoder::encode_piece_wordpiece(std::string_view piece,
                                                                      PieceCache& cache) const {
  std::string key;
  key.reserve(3 + piece.size());
  key.assign("wp:").append(piece);
  return detail::lookup_or_insert(cache, key,
                                  [&](std::vector<uint32_t>& out) { wordpiece_encode(piece, out); });
}

}  // namespace quillmere::tokenize
