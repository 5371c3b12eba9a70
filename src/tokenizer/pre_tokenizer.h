// Pre-tokenizers as a tokenizer.json "pre_tokenizer" value declares them:
// each one cuts a normalized text into the pieces the model encodes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/json_scanner.h"
#include "tokenizer/pre_tokenizers/pattern_scanners.h"

namespace quillmere::tokenize {

// Pieces back to back in one buffer: piece i is text[ends[i-1], ends[i]).
// Callers reuse one list, so steady-state cutting allocates nothing.
struct PieceList {
  std::string text;
  std::vector<uint32_t> ends;
  // The pieces of a cut that copies nothing (PreTokenizer::split_views):
  // views into the text that was cut.
  std::vector<std::string_view> views;

  void clear() {
    text.clear();
    ends.clear();
    views.clear();
  }
  size_t size() const { return ends.size(); }
  std::string_view operator[](size_t i) const {
    const uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
  // Empty pieces are never kept.
  void append(std::string_view piece) {
    if (piece.empty()) return;
    text.append(piece);
    ends.push_back(static_cast<uint32_t>(text.size()));
  }
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Cuts `text` (well-formed UTF-8) and appends its pieces to `out`.
  virtual void split(std::string_view text, PieceList& out) const = 0;
  // Cuts a text that does not begin the input, such as the text after an
  // added token. Only Metaspace with prepend_scheme "first" (alone or in a
  // Sequence) cuts it differently from `split`.
  virtual void split_continuation(std::string_view text, PieceList& out) const {
    split(text, out);
  }
  // For a cut whose pieces are unchanged substrings of the text, at the
  // start of the input and after it alike: appends them to `out` as views
  // into `text` and returns true. Others return false and append nothing;
  // the encoder then copies the pieces of `split` into a list.
  virtual bool split_views(std::string_view text, std::vector<std::string_view>& out) const {
    (void)text;
    (void)out;
    return false;
  }
  // True when the pieces are still raw bytes that the model must map through
  // the byte-level alphabet (ByteLevel as the last step): the mapping then
  // happens while the model builds its cache key, as it always has.
  virtual bool leaves_bytes_unmapped() const { return false; }
  // The hand-written scanner whose matches are exactly this pre-tokenizer's
  // pieces, cut from the text without changing a byte (at the start of the
  // input and after it alike), or None. The encoder then visits the pieces
  // as views of the text instead of copying them into a list.
  virtual KnownPattern view_pattern() const { return KnownPattern::None; }
};

// Reads one "pre_tokenizer" value at the scanner. null leaves `out` empty;
// an object of a type we implement builds it; any other type fails with
// "unsupported pre_tokenizer type: <type>", and bad options with a message
// naming the pre-tokenizer.
bool read_pre_tokenizer(detail::JsonScanner& s, std::unique_ptr<PreTokenizer>& out,
                        std::string& err);

}  // namespace quillmere::tokenize
