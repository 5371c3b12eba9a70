/*
 * Turns counted words into the symbol-id sequences that a merge loop rewrites. The entry list is
 * cut into consecutive ranges, each range fills a vector of its own, and the vectors are joined in
 * range order. The map overload first sorts the counts into such a list, then takes the same path
 * with the default thread count.
 */
#include "train/word_symbols.h"

#include <iterator>
#include <utility>

#include "common/parallel_for.h"
#include "common/utf8.h"

namespace quillmere {
namespace {

// build_words over entries [begin, end), appended to `words`.
void build_word_range(const std::vector<WordCountRef>& entries, size_t begin, size_t end,
                      const CodepointSymbols& symbol_of, size_t minimum,
                      std::vector<Word>& words) {
  std::vector<int32_t> ids;  // reused; copied out at its exact size
  for (size_t e = begin; e < end; ++e) {
    const WordCountRef& entry = entries[e];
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
}

}  // namespace

std::vector<Word> build_words(const std::vector<WordCountRef>& entries,
                              const CodepointSymbols& symbol_of, size_t minimum,
                              size_t threads) {
  // Consecutive ranges, one per thread, joined in order: the same words in
  // the same order for any thread count.
  const size_t parts = resolve_thread_count(threads, entries.size() / kWordsPerThread + 1);
  std::vector<std::vector<Word>> built(parts);
  parallel_for(parts, 1, parts, [&](size_t begin, size_t end, size_t) {
    for (size_t p = begin; p < end; ++p) {
      // Multiplying before dividing leaves no gap or overlap: 10 entries in 3 parts give [0, 3),
      // [3, 6) and [6, 10).
      const size_t first = entries.size() * p / parts;
      const size_t last = entries.size() * (p + 1) / parts;
      built[p].reserve(last - first);
      build_word_range(entries, first, last, symbol_of, minimum, built[p]);
    }
  });
  // front() is an lvalue, so without the move the whole vector would be copied.
  if (parts == 1) return std::move(built.front());
  size_t total = 0;
  for (const auto& part : built) total += part.size();
  std::vector<Word> words;
  words.reserve(total);
  for (auto& part : built) {
    std::move(part.begin(), part.end(), std::back_inserter(words));
    // The swap frees this part's buffer before the next one is joined; clear() would keep its
    // capacity.
    std::vector<Word>().swap(part);
  }
  return words;
}

std::vector<Word> build_words(const GlobalCounts& counts, const CodepointSymbols& symbol_of,
                              size_t minimum) {
  return build_words(sorted_word_counts(counts, minimum), symbol_of, minimum);
}

}  // namespace quillmere
