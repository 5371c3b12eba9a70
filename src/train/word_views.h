// Allocation-free forms of pretokenize and split_whitespace_words for the
// counting hot path: they hand out views into the text instead of strings.
//
// Both require text that re-encodes identically (reencodes_identically);
// other text is first rewritten with reencode_utf8, after which the views
// equal, piece for piece, what pretokenize / split_whitespace_words return
// for the original text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/pretokenize.h"
#include "common/utf8.h"

namespace quillmere {

// reencode_utf8 lives in common/utf8.h, the view splitters themselves
// (for_each_pretoken_view, for_each_whitespace_word_view) in
// common/pretokenize.h.

}  // namespace quillmere
