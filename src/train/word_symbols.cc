#include "train/word_symbols.h"

#include <utility>

#include "common/utf8.h"

namespace quillmere {

std::vector<Word> build_words(const std::vector<WordCountRef>& entries,
                              const CodepointSymbols& symbol_of, size_t minimum) {
  std::vector<Word> words;
  words.reserve(entries.size());
  std::vector<int32_t> ids;  // reused; copied out at its exact size
  for (const WordCountRef& entry : entries) {
    if (entry.count < minimum) continue;
    ids.clear();
    bool complete = true;
    size_t pos = 0;
    uint32_t cp = 0;
    while (next_codepoint(entry.word, pos, cp)) {
      const auto it = symbol_of.find(cp);
      if (it == symbol_of.end()) {
        complete = false;
        break;
      }
      ids.push_back(it->second);
    }
    if (!complete || ids.empty()) continue;
    Word word;
    word.symbols.assign(ids.begin(), ids.end());
    word.count = entry.count;
    words.push_back(std::move(word));
  }
  return words;
}

std::vector<Word> build_words(const GlobalCounts& counts, const CodepointSymbols& symbol_of,
                              size_t minimum) {
  return build_words(sorted_word_counts(counts, minimum), symbol_of, minimum);
}

}  // namespace quillmere
