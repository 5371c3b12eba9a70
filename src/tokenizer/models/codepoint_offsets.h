// A piece cut at its code points, for the models that match whole
// characters (WordPiece, Unigram). Reused per thread, so a stream of
// pieces allocates nothing once warm.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::tokenize {

class CodepointOffsets {
 public:
  // `piece` with malformed bytes re-encoded as U+FFFD, and the byte offset
  // of every code point boundary (offsets().size() == code points + 1).
  void assign(std::string_view piece);
  const std::string& text() const { return text_; }
  const std::vector<size_t>& offsets() const { return offsets_; }

 private:
  std::string text_;
  std::vector<size_t> offsets_;
};

}  // namespace quillmere::tokenize
