// The WordPiece merge loop: grow the piece table by merging the adjacent
// pair with the best score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/hash_map.h"
#include "train/word.h"

namespace quillmere {

// The piece table of the WordPiece trainer: texts in `pieces` (ids are
// positions) with the reverse index `PieceIds`.
using PieceIds = StringMap<int32_t>;

// The id of `text`: its existing id, or a new one (the table's previous
// size) after appending it to `pieces` and `ids`.
int32_t ensure_symbol(const std::string& text, PieceIds& ids, std::vector<std::string>& pieces);

// How a pair (l, r) is scored; counts are weighted by word counts.
enum class WordPieceScore {
  // count(l, r): the most frequent pair first, as in BPE. Each merge removes
  // the most piece occurrences, so words that are common as a whole end up
  // as one piece.
  kPairCount,
  // count(l, r) / (count(l) * count(r)): the likelihood score. It favours
  // pairs of rare pieces, and each merge of them makes rarer ones: two
  // characters met only in one word seen twice score 1/2, while "t" before
  // "##h" scores about 6e-6 in 20 MB of mixed documentation (count 51,895 of
  // 80,008 and 115,655). On such text a budget of thousands of pieces goes to
  // rare CJK words and code fragments, and "the" stays three pieces.
  kLikelihood,
};

// Each iteration picks, among adjacent pairs (l, r) occurring in `words`
// whose weighted count is >= `min_pair_freq` and whose pieces have non-zero
// weighted counts, the one with the highest `score`; equal scores go to the
// higher pair count, and a complete tie to the smaller pair_key. The merged
// text is l's text followed by r's with a leading `prefix` removed (when
// `prefix` is non-empty); ensure_symbol gives its id, so a text that already
// exists reuses its id and the table does not grow. Every word's occurrences
// are then replaced left to right. Iterations continue while `pieces` holds
// fewer than `target` entries and a pair qualifies. Every 1000 iterations
// "WordPiece merges: n vocab=size/target" goes to standard error.
//
// Rewrites `words` in place and grows `pieces` and `ids`. Every piece id in
// `words` must be an index into `pieces`.
void run_wordpiece_merges(std::vector<Word>& words, std::vector<std::string>& pieces,
                          PieceIds& ids, const std::string& prefix, size_t target,
                          size_t min_pair_freq, WordPieceScore score);

}  // namespace quillmere
