// Cutting counted words into symbol ids for the pair-merging trainers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/hash_map.h"
#include "train/sorted_counts.h"
#include "train/word.h"
#include "train/word_counts.h"

namespace quillmere {

// Code point -> symbol id of the single-character symbol.
using CodepointSymbols = IntMap<uint32_t, int32_t>;

// One `Word` per entry with count >= `minimum`, its code points (decoded
// with next_codepoint, so a malformed byte is U+FFFD) mapped through
// `symbol_of`. A word holding a code point missing from the map is dropped
// whole, as is an empty word. Words come in the order of `entries`, for any
// number of `threads` (0 = the machine's) building them.
std::vector<Word> build_words(const std::vector<WordCountRef>& entries,
                              const CodepointSymbols& symbol_of, size_t minimum,
                              size_t threads = 1);

// Fewer entries than this per thread are built on fewer threads.
inline constexpr size_t kWordsPerThread = 16384;

// The same over the whole map, visited sorted by word text.
std::vector<Word> build_words(const GlobalCounts& counts, const CodepointSymbols& symbol_of,
                              size_t minimum);

}  // namespace quillmere
