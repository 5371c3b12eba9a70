/*
 * Rewrites spaces to the replacement string, adds it in front when the scheme asks for that, and
 * then either emits the result whole or cuts it before each replacement.
 */
#include "tokenizer/pre_tokenizers/metaspace.h"

#include "tokenizer/pre_tokenizers/split_behavior.h"

namespace quillmere::tokenize {

void MetaspacePreTokenizer::cut(std::string_view text, bool at_start, PieceList& out) const {
  if (text.empty()) return;
  // One buffer per thread, so steady-state cutting allocates nothing.
  thread_local std::string replaced;
  replaced.clear();
  const bool prepend = scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && at_start);
  for (const char c : text) {
    if (c == ' ') {
      replaced.append(replacement_);
    } else {
      replaced.push_back(c);
    }
  }
  // Checked after the rewriting, so a text that starts with a space or with the replacement itself
  // does not get a second one.
  if (prepend && replaced.compare(0, replacement_.size(), replacement_) != 0) {
    replaced.insert(0, replacement_);
  }
  const std::string_view r(replaced);
  if (!split_) {
    out.append(r);
    return;
  }
  // Each match joins the text after it: with '_' as replacement, "a b" prepended becomes "_a_b"
  // and is cut into "_a" and "_b".
  SegmentSink sink(r, SplitBehavior::MergedWithNext, false, out);
  size_t pos = 0;
  while ((pos = r.find(replacement_, pos)) != std::string_view::npos) {
    sink.match(pos, pos + replacement_.size());
    pos += replacement_.size();
  }
  sink.finish();
}

}  // namespace quillmere::tokenize
