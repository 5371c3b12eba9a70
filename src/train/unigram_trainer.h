// The Unigram language-model back end.
#pragma once

#include <string>

#include "train/config.h"
#include "train/train_artifacts.h"
#include "train/merged_counts.h"

namespace quillmere {

// Seeds a vocabulary with every character and the most frequent substrings
// (up to `max_token_length` code points) of the words with count >=
// `min_freq`, then runs `unigram_em_iters` hard-EM iterations (Viterbi
// segmentation, re-estimation, pruning by `unigram_prune_ratio` down to the
// target of `vocab_size` minus the specials). Characters are never pruned,
// so the alphabet wins over a smaller `vocab_size`. Writes "Unigram iter
// t/T vocab=n" per iteration to standard error.
//
// Result: `vocab` = specials (score -100) then the pieces, characters first,
// then by frequency, then by text, each with its log probability;
// `merges` empty, `has_merges` false. Counts are visited sorted by word
// text and every order is total, so the result depends only on the counts
// and the configuration. `counts` is emptied (its memory released) once the
// training words are built.
//
// Fails with "no words survived min_freq for unigram" or "failed to build
// unigram seed vocabulary", leaving `artifacts` untouched.
bool train_backend_unigram(const Config& config, MergedCounts& counts,
                           TrainArtifacts& artifacts, std::string& err);

}  // namespace quillmere
