/*
 * Cuts a text at its pattern's matches, either appending those matches directly when they tile the
 * text or passing them through a SegmentSink that supplies the gaps between them.
 */
#include "tokenizer/pre_tokenizers/split.h"

namespace quillmere::tokenize {

void SplitPreTokenizer::split(std::string_view text, PieceList& out) const {
  if (view_pattern() != KnownPattern::None) {
    for_each_scanned_match(pattern_.scanner(), text,
                           [&](size_t begin, size_t end) { out.append(text.substr(begin, end - begin)); });
    return;
  }
  SegmentSink sink(text, behavior_, invert_, out);
  pattern_.for_each_match(text, [&](size_t begin, size_t end) { sink.match(begin, end); });
  sink.finish();
}

}  // namespace quillmere::tokenize
