// The pair-merging back ends: byte-level BPE and character-level BPE.
#pragma once

#include <string>

#include "train/config.h"
#include "train/train_artifacts.h"
#include "train/merged_counts.h"

namespace quillmere {

// Byte-level BPE. `counts` holds byte-level encoded pieces. The alphabet is
// the 256 byte-level characters (symbol id b spells byte b); words below
// `min_freq` are left out; merging stops at `vocab_size` minus the specials,
// or when the best pair count drops below `min_pair_freq`.
//
// Result: `vocab` = specials, the alphabet, one symbol per merge (texts seen
// before skipped); `merges` in merge order; `scores` all -1.0; `has_merges`.
// `artifacts` should arrive cleared. Never fails; `err` is untouched.
// The counts are visited sorted by word text, so the result depends only on
// the counts and the configuration. `counts` is emptied (its memory
// released) once the words are built, since merging is where memory peaks.
bool train_backend_byte_bpe(const Config& config, MergedCounts& counts,
                            TrainArtifacts& artifacts, std::string& err);

// Character-level BPE over whitespace-split words. The alphabet is every
// code point of every counted word (also words below `min_freq`), in order
// of first appearance when the words are visited sorted by text; malformed
// bytes count as U+FFFD. Otherwise as train_backend_byte_bpe.
bool train_backend_bpe(const Config& config, MergedCounts& counts,
                       TrainArtifacts& artifacts, std::string& err);

}  // namespace quillmere
