#include "tokenizer/pre_tokenizers/ascii_blocks.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tokenizer/pre_tokenizers/pattern_scanners.h"

namespace quillmere::tokenize {

#if defined(__SSE2__)

namespace {

constexpr size_t kBlock = 64;

// One bit per byte of the block, bit i for byte i.
struct BlockClasses {
  uint64_t letter = 0;      // A-Z a-z
  uint64_t digit = 0;       // 0-9
  uint64_t space = 0;       // \t \n \v \f \r and ' '
  uint64_t line_break = 0;  // \r \n
  uint64_t blank = 0;       // ' '
  uint64_t apostrophe = 0;  // '
  uint64_t non_ascii = 0;   // 0x80 and above
};

// x in [lo, lo + n) as one signed compare: x - lo - 128 < n - 128.
inline __m128i in_range(__m128i x, char lo, char n) {
  const __m128i moved = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(-128 - lo)));
  return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + n)));
}

inline uint64_t bits(__m128i m, int part) {
  return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(m))} << (16 * part);
}

[[gnu::always_inline]] inline BlockClasses classify(const char* p) {
  BlockClasses c;
  for (int part = 0; part < 4; ++part) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
    const __m128i blank = _mm_cmpeq_epi8(x, _mm_set1_epi8(' '));
    c.letter |= bits(in_range(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 26), part);
    c.digit |= bits(in_range(x, '0', 10), part);
    c.space |= bits(_mm_or_si128(blank, in_range(x, '\t', 5)), part);
    c.line_break |= bits(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r')),
                                      _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
                         part);
    c.blank |= bits(blank, part);
    c.apostrophe |= bits(_mm_cmpeq_epi8(x, _mm_set1_epi8('\'')), part);
    c.non_ascii |= bits(x, part);
  }
  return c;
}

// Where a block that decided nothing at `pos` is worth trying again: past
// its first non-ASCII byte, else (a match longer than the block) one match
// on.
inline size_t retry_position(size_t pos, const BlockClasses& c) {
  return pos + 1 + (c.non_ascii != 0 ? static_cast<size_t>(__builtin_ctzll(c.non_ascii)) : 0);
}

// False (and where to retry) when no block can start at `pos`: the text
// ends within `needed` bytes, or `pos` is not ASCII.
inline bool block_fits(std::string_view text, size_t pos, size_t needed, size_t& retry_at) {
  if (pos + needed > text.size()) {
    retry_at = text.size();
    return false;
  }
  if (static_cast<unsigned char>(text[pos]) >= 0x80) {
    retry_at = pos + 1;
    return false;
  }
  return true;
}

}  // namespace

size_t gpt2_ascii_block_ends(std::string_view text, size_t pos, size_t* ends, size_t max,
                             size_t& retry_at) {
  // The block and the byte after it, which decides whether a space run
  // ending the block is followed by more text.
  if (max == 0 || !block_fits(text, pos, kBlock + 1, retry_at)) return 0;
  const BlockClasses c = classify(text.data() + pos);
  const unsigned char next = static_cast<unsigned char>(text[pos + kBlock]);
  const bool next_is_space = next == ' ' || (next >= '\t' && next <= '\r');
  // Starts below `limit` are decided by ASCII bytes alone: a start at byte
  // i can depend on bytes i - 1 to i + 1, and a non-ASCII character may be
  // a letter, a digit or a space.
  size_t limit = next >= 0x80 ? kBlock - 1 : kBlock;
  if (c.non_ascii != 0) {
    const auto first = static_cast<size_t>(__builtin_ctzll(c.non_ascii));
    if (first < 2) {
      retry_at = retry_position(pos, c);
      return 0;
    }
    limit = first - 1;
  }

  const uint64_t changes = (c.letter ^ (c.letter << 1)) | (c.digit ^ (c.digit << 1)) |
                           (c.space ^ (c.space << 1)) | 1u;
  // Space bytes followed by a non-space byte.
  const uint64_t followed = ~c.space;
  const uint64_t last_of_run = c.space & ((followed >> 1) | (uint64_t{!next_is_space} << 63));
  uint64_t starts = (changes | last_of_run) & ~((c.blank & last_of_run) << 1);
  if (limit < kBlock) starts &= (uint64_t{1} << limit) - 1;

  for (uint64_t quotes = starts & c.apostrophe; quotes != 0; quotes &= quotes - 1) {
    const auto i = static_cast<size_t>(__builtin_ctzll(quotes));
    const size_t length = detail::contraction_length(text, pos + i, false);
    if (length == 0) continue;
    // The contraction is one match; the letters after it start the next.
    for (size_t k = i + 1; k < i + length && k < kBlock; ++k) starts &= ~(uint64_t{1} << k);
    if (i + length < limit) starts |= uint64_t{1} << (i + length);
  }

  size_t n = 0;
  for (uint64_t rest = starts & ~uint64_t{1}; rest != 0 && n < max; rest &= rest - 1) {
    ends[n++] = pos + static_cast<size_t>(__builtin_ctzll(rest));
  }
  if (n == 0) retry_at = retry_position(pos, c);
  return n;
}

namespace {

// The first bit at or after `i` that is not in `set`; kBlock when the set
// runs to the end of the block (or `i` is past it).
inline size_t run_end(uint64_t set, size_t i) {
  if (i >= kBlock) return kBlock;
  const uint64_t rest = ~set >> i;
  return rest != 0 ? i + static_cast<size_t>(__builtin_ctzll(rest)) : kBlock;
}

}  // namespace

size_t cl100k_ascii_block_ends(std::string_view text, size_t pos, size_t* ends, size_t max,
                               size_t& retry_at) {
  if (max == 0 || !block_fits(text, pos, kBlock, retry_at)) return 0;
  const BlockClasses c = classify(text.data() + pos);
  // Every byte below `limit` is ASCII, so its class is the mask's; a match
  // is taken only when every byte deciding it lies below.
  const size_t limit = c.non_ascii != 0 ? static_cast<size_t>(__builtin_ctzll(c.non_ascii)) : kBlock;
  const uint64_t letter = c.letter;
  const uint64_t digit = c.digit;
  const uint64_t other = ~(c.letter | c.digit | c.space);
  const uint64_t prefix = ~(c.letter | c.digit | c.line_break);  // [^\r\n\p{L}\p{N}]
  size_t n = 0;
  size_t i = 0;
  while (n < max && i + 1 < limit) {
    const uint64_t at = uint64_t{1} << i;
    size_t end = 0;
    // The match is decided by bytes [i, decided): a run's end is known from
    // the first byte after it.
    size_t decided = 0;
    size_t contraction = 0;
    if ((c.apostrophe & at) != 0) {
      if (i + 3 > limit) break;  // the bytes after it are not all known
      contraction = detail::contraction_length(text, pos + i, true);
    }
    if (contraction != 0) {
      end = decided = i + contraction;
    } else if ((letter & at) != 0) {
      end = run_end(letter, i);
      decided = end + 1;
    } else if ((prefix & at) != 0 && (letter & (at << 1)) != 0) {
      // [^\r\n\p{L}\p{N}]?\p{L}+
      end = run_end(letter, i + 1);
      decided = end + 1;
    } else if ((digit & at) != 0) {
      // \p{N}{1,3}
      end = run_end(digit, i);
      if (end >= i + 3) {
        end = decided = i + 3;
      } else {
        decided = end + 1;
      }
    } else if ((other & at) != 0 || (c.blank & at & (other >> 1)) != 0) {
      //  ?[^\s\p{L}\p{N}]+[\r\n]*
      end = run_end(c.line_break, run_end(other, (other & at) != 0 ? i : i + 1));
      decided = end + 1;
    } else {
      // \s*[\r\n]+ through the run's last line break, else \s+(?!\S) or \s+
      const size_t run = run_end(c.space, i);
      decided = run + 1;
      if (decided > limit) break;
      const uint64_t breaks = c.line_break & ((uint64_t{1} << run) - 1) & ~(at - 1);
      if (breaks != 0) {
        end = 64 - static_cast<size_t>(__builtin_clzll(breaks));
      } else {
        end = run - i == 1 ? run : run - 1;
      }
    }
    if (decided > limit) break;
    ends[n++] = pos + end;
    i = end;
  }
  if (n == 0) retry_at = retry_position(pos, c);
  return n;
}

#else

size_t gpt2_ascii_block_ends(std::string_view text, size_t, size_t*, size_t, size_t& retry_at) {
  retry_at = text.size();
  return 0;
}
size_t cl100k_ascii_block_ends(std::string_view text, size_t, size_t*, size_t, size_t& retry_at) {
  retry_at = text.size();
  return 0;
}

#endif

}  // namespace quillmere::tokenize
