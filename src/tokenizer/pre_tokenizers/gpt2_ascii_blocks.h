// The GPT-2 split pattern over runs of ASCII text, 64 bytes at a time.
//
// The scalar scanner (pattern_scanners.h) decides each match by walking it
// byte by byte; on ASCII the matches follow from the byte classes alone,
// so here a block's classes become bit masks in a few vector compares and
// every match start of the block comes out of a handful of mask
// operations:
//   - a start wherever the class (letter, digit, space, other) changes;
//   - a start at the last byte of a space run that more text follows (the
//     regex's \s+(?!\S) leaves it to what comes next);
//   - no start after that byte when it is ' ' (0x20): it is the optional
//     space of " ?\p{L}+", " ?\p{N}+" or " ?[^\s\p{L}\p{N}]+";
//   - a contraction ('s 't 're 've 'm 'll 'd) where an apostrophe starts a
//     match, which is rare enough to check byte by byte.
// A test holds it equal to the scalar scanner and to PCRE2 on long random
// texts.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmere::tokenize {

// The ends of up to `max` consecutive GPT-2 matches from `pos` (a match
// start) on, as far as they are decided by ASCII bytes of the 64 from
// `pos`; writes them to `ends` and returns how many. 0 when none is
// (non-ASCII text at or right after `pos`, fewer than 65 bytes left, a
// match longer than the block): the caller then takes one match from the
// scalar scanner.
size_t gpt2_ascii_block_ends(std::string_view text, size_t pos, size_t* ends, size_t max);

}  // namespace quillmere::tokenize
