/*
 * Builds a WordPiece vocabulary from merged word counts. Words are first spelled as
 * single-character pieces, which fill the piece table; the merge loop extends that table, and the
 * result is written out together with the special tokens.
 */
#include "train/wordpiece_trainer.h"

#include <utility>
#include <vector>

#include "common/utf8.h"
#include "train/sorted_counts.h"
#include "train/special_tokens.h"
#include "train/word.h"
#include "train/wordpiece_merger.h"

namespace quillmere {

bool train_backend_wordpiece(const Config& config, const MergedCounts& counts,
                             TrainArtifacts& artifacts, std::string& /*err*/) {
  const std::vector<std::string> specials = make_special_tokens(config);
  const std::string& prefix = config.wordpiece_continuing_prefix;

  std::vector<std::string> pieces;
  pieces.reserve(8192);
  PieceIds ids;
  ids.reserve(8192);
  std::vector<Word> words;
  std::string text;
  for (const WordCountRef& entry : counts.words_at_least(config.min_freq)) {
    Word word;
    size_t pos = 0;
    uint32_t cp = 0;
    while (next_codepoint(entry.word, pos, cp)) {
      text.clear();
      // An empty symbol list marks the first character, so with prefix "##" the word "aba" becomes
      // a, ##b, ##a: three distinct ids.
      if (!word.symbols.empty()) text = prefix;
      append_utf8(cp, text);
      word.symbols.push_back(ensure_symbol(text, ids, pieces));
    }
    if (word.symbols.empty()) continue;
    word.count = entry.count;
    words.push_back(std::move(word));
  }

  // Has to follow the loop above, because the target depends on how many character pieces it
  // created.
  const size_t target = calc_pair_target_vocab(config, pieces.size(), specials.size());
  // Scored by pair count, not by the likelihood score: see WordPieceScore.
  run_wordpiece_merges(words, pieces, ids, prefix, target, config.min_pair_freq,
                       WordPieceScore::kPairCount);

  append_symbols_to_vocab(specials, pieces, artifacts.vocab);
  artifacts.merges.clear();
  artifacts.has_merges = false;
  // Sized from the filled vocabulary, so it must come after the append.
  artifacts.scores.assign(artifacts.vocab.size(), -1.0);
  return true;
}

}  // namespace quillmere
