/*
 * Cuts text with the GPT-2 pattern, or keeps it whole, and appends the pieces to a PieceList
 * either raw or spelled in the byte-level alphabet. split decides on the leading space,
 * split_prefixed does the cutting, and add writes one piece.
 */
#include "tokenizer/pre_tokenizers/byte_level.h"

#include "tokenizer/pre_tokenizers/pattern_scanners.h"

namespace quillmere::tokenize {

ByteLevelPreTokenizer::ByteLevelPreTokenizer(const ByteLevelOptions& options)
    : options_(options),
      codes_(build_byte_level_codes(build_byte_to_unicode_str(build_byte_to_unicode_cp()))) {}

void ByteLevelPreTokenizer::add(std::string_view piece, PieceList& out) const {
  if (!options_.map_bytes) {
    out.append(piece);
    return;
  }
  if (piece.empty()) return;
  byte_level_encode_append(piece, codes_, out.text);
  // An end is an offset into out.text after spelling, so it counts spelled bytes, not source
  // bytes.
  out.ends.push_back(static_cast<uint32_t>(out.text.size()));
}

void ByteLevelPreTokenizer::split_prefixed(std::string_view text, PieceList& out) const {
  if (!options_.use_regex) {
    add(text, out);
    return;
  }
  for_each_scanned_match(KnownPattern::Gpt2, text,
                         [&](size_t begin, size_t end) { add(text.substr(begin, end - begin), out); });
}

void ByteLevelPreTokenizer::split(std::string_view text, PieceList& out) const {
  if (text.empty()) return;
  // Only ' ' counts as a prefix already present: "\ta" still becomes " \ta".
  if (options_.add_prefix_space && text.front() != ' ') {
    // One buffer per thread, so steady-state cutting allocates nothing.
    thread_local std::string prefixed;
    prefixed.assign(1, ' ');
    prefixed.append(text);
    split_prefixed(prefixed, out);
    return;
  }
  split_prefixed(text, out);
}

}  // namespace quillmere::tokenize
