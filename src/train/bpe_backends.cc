#include "train/bpe_backends.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/byte_level.h"
#include "common/utf8.h"
#include "train/bpe_trainer.h"
#include "train/sorted_counts.h"
#include "train/special_tokens.h"
#include "train/word_symbols.h"

namespace quillmere {
namespace {

// Shared tail of both back ends: merge up to the budget, then lay out the
// vocabulary behind the specials.
void merge_and_assemble(const Config& config, const std::vector<std::string>& specials,
                        std::vector<Word>& words, std::vector<std::string>& symbols,
                        TrainArtifacts& artifacts) {
  const size_t target = calc_pair_target_vocab(config, symbols.size(), specials.size());
  // Each merge removes at least one symbol occurrence, so the words bound
  // the merges however large the requested vocabulary is.
  size_t possible = 0;
  for (const Word& word : words) possible += word.symbols.size() - 1;
  std::vector<std::string> merges;
  if (target > symbols.size()) merges.reserve(std::min(target - symbols.size(), possible));
  train_bpe(words, symbols, merges, target, config.min_pair_freq, config.pair_max_entries);
  append_symbols_to_vocab(specials, symbols, artifacts.vocab);
  artifacts.merges = std::move(merges);
  artifacts.has_merges = true;
  artifacts.scores.assign(artifacts.vocab.size(), -1.0);
}

}  // namespace

bool train_backend_byte_bpe(const Config& config, MergedCounts& counts,
                            TrainArtifacts& artifacts, std::string& /*err*/) {
  const std::vector<std::string> specials = make_special_tokens(config);
  const ByteToUnicodeCp cps = build_byte_to_unicode_cp();
  const ByteToUnicodeStr strs = build_byte_to_unicode_str(cps);

  std::vector<std::string> symbols;
  // The vocabulary size is a request, not a measure of the input: a huge one
  // must not reserve memory the merges will never use.
  symbols.reserve(std::min<size_t>(config.vocab_size, 65536) + 256);
  CodepointSymbols symbol_of;
  symbol_of.reserve(256);
  for (int byte = 0; byte < 256; ++byte) {
    symbols.push_back(strs[byte]);
    size_t pos = 0;
    uint32_t cp = 0;
    next_codepoint(strs[byte], pos, cp);
    symbol_of[cp] = byte;
  }

  std::vector<Word> words =
      build_words(counts.words_at_least(config.min_freq), symbol_of, config.min_freq,
                  config.threads);
  counts.release();
  merge_and_assemble(config, specials, words, symbols, artifacts);
  return true;
}

bool train_backend_bpe(const Config& config, MergedCounts& counts,
                       TrainArtifacts& artifacts, std::string& /*err*/) {
  const std::vector<std::string> specials = make_special_tokens(config);
  std::vector<std::string> symbols;
  std::vector<Word> words;
  {
    const std::vector<WordCountRef>& entries = counts.words();
    symbols.reserve(8192);
    CodepointSymbols symbol_of;
    symbol_of.reserve(4096);
    for (const WordCountRef& entry : entries) {
      size_t pos = 0;
      uint32_t cp = 0;
      while (next_codepoint(entry.word, pos, cp)) {
        if (symbol_of.find(cp) != symbol_of.end()) continue;
        symbol_of.emplace(cp, static_cast<int32_t>(symbols.size()));
        std::string text;
        append_utf8(cp, text);
        symbols.push_back(std::move(text));
      }
    }
    words = build_words(entries, symbol_of, config.min_freq, config.threads);
  }
  // The counts are dropped before merging, which is where memory peaks.
  counts.release();
  merge_and_assemble(config, specials, words, symbols, artifacts);
  return true;
}

}  // namespace quillmere
