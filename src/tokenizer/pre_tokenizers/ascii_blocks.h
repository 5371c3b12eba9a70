// The GPT-2 and cl100k split patterns over runs of ASCII text, 64 bytes at
// a time.
//
// The scalar scanners (pattern_scanners.h) decide each match by walking it
// byte by byte. On ASCII the matches follow from the byte classes alone, so
// here a block's classes become bit masks in a few vector compares, and
// runs end where a mask does (one count of trailing zeros, not a loop).
//
// GPT-2's match starts come out of a handful of mask operations:
//   - a start wherever the class (letter, digit, space, other) changes;
//   - a start at the last byte of a space run that more text follows (the
//     regex's \s+(?!\S) leaves it to what comes next);
//   - no start after that byte when it is ' ' (0x20): it is the optional
//     space of " ?\p{L}+", " ?\p{N}+" or " ?[^\s\p{L}\p{N}]+";
//   - a contraction ('s 't 're 've 'm 'll 'd) where an apostrophe starts a
//     match, which is rare enough to check byte by byte.
// cl100k's alternatives (a one-character prefix before letters, digits in
// threes, line breaks after punctuation) are taken one match at a time, in
// the regex's order, each from the masks.
//
// A test holds both equal to the scalar scanners and to PCRE2 on long
// random texts.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmere::tokenize {

// The ends of up to `max` consecutive matches from `pos` (a match start)
// on, as far as they are decided by the ASCII bytes among the 64 from
// `pos`; writes them to `ends` and returns how many. 0 when none is
// (non-ASCII text at or right after `pos`, less than a block left, a
// match longer than the block), with `retry_at` set to the first position
// where a block may decide more: the caller takes matches from the scalar
// scanner until then.
size_t gpt2_ascii_block_ends(std::string_view text, size_t pos, size_t* ends, size_t max,
                             size_t& retry_at);
size_t cl100k_ascii_block_ends(std::string_view text, size_t pos, size_t* ends, size_t max,
                               size_t& retry_at);

}  // namespace quillmere::tokenize
