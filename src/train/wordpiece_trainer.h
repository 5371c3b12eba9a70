// The WordPiece back end.
#pragma once

#include <string>

#include "train/config.h"
#include "train/train_artifacts.h"
#include "train/merged_counts.h"

namespace quillmere {

// Cuts every word with count >= `min_freq` into characters (the first as it
// is, the others behind `wordpiece_continuing_prefix`; malformed bytes as
// U+FFFD), visiting the counts sorted by word text, then merges pieces with
// run_wordpiece_merges, most frequent pair first (WordPieceScore::kPairCount),
// until the table reaches `vocab_size` minus the specials (never fewer than
// the characters seen).
//
// Result: `vocab` = specials then the pieces (texts equal to a special
// skipped), `merges` empty, `scores` all -1.0, `has_merges` false. Never
// fails; `err` is untouched. `artifacts` should arrive cleared.
bool train_backend_wordpiece(const Config& config, const MergedCounts& counts,
                             TrainArtifacts& artifacts, std::string& err);

}  // namespace quillmere
