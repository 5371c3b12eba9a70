// The merge loop shared by the pair-merging trainers: repeatedly merge the
// most frequent adjacent symbol pair into a new symbol.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "train/word.h"

namespace quillmere {

// Learns merges from `words` until `symbols` holds `target_symbols` entries,
// the best pair's count falls below `min_pair_freq`, or no pair is left.
//
// Each merge of the pair (a, b) appends symbols[a] + symbols[b] to `symbols`
// (its index is the new symbol id), appends symbols[a] + " " + symbols[b] to
// `merges`, and rewrites every word containing the pair, replacing its
// occurrences left to right. Pair counts are weighted by word counts.
//
// Determinism: among pairs with equal counts the one with the smaller
// `pair_key` is merged first, so the same words always give the same merges.
// A pair whose count has dropped to 0 is never merged, whatever
// `min_pair_freq` says: it no longer occurs in any counted word.
//
// `pair_max_entries` caps the distinct pair keys tracked (0 = no cap). Keys
// are admitted in the order they are first met (word order while building
// the initial statistics, then the order merges create them); occurrences of
// keys met after the table is full are counted as skipped and never merged.
// A non-zero skip count is reported on standard error after the initial
// statistics ("pair cap active: skipped N new pair keys while building
// initial stats") and at the end ("pair cap total skipped new pair keys: N").
// Every 1000 merges a "Merges: done/needed" line goes to standard error.
//
// Words with fewer than 2 symbols, or holding an id outside `symbols`, take
// no part and are left as they are. Only the first 2^32 - 1 words are
// considered (word indices are 32-bit), and merging stops before a new
// symbol id would overflow 32 bits.
//
// Single-threaded; all working tables are released on return. Cannot fail
// except by allocation failure, which propagates as std::bad_alloc.
void train_bpe(std::vector<Word>& words, std::vector<std::string>& symbols,
               std::vector<std::string>& merges, size_t target_symbols,
               size_t min_pair_freq, size_t pair_max_entries);

}  // namespace quillmere
