// The corpus's word counts after the chunk merge, in the one order the back
// ends visit them: every word once, sorted by its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "train/sorted_counts.h"
#include "train/word_counts.h"

namespace quillmere {

class MergedCounts {
 public:
  MergedCounts() = default;

  // The words of a count map, sorted. The map moves in and its keys hold
  // the words' bytes; moving a MergedCounts moves that storage, not the
  // bytes, so the views stay valid.
  static MergedCounts from_map(GlobalCounts counts);

  // Words already sorted and distinct, viewing bytes held by `blocks`.
  static MergedCounts from_sorted(std::vector<WordCountRef> words,
                                  std::vector<std::vector<char>> blocks);

  size_t size() const { return words_.size(); }
  bool empty() const { return words_.empty(); }
  const std::vector<WordCountRef>& words() const { return words_; }

  // The words counted at least `minimum` times, in the same order.
  std::vector<WordCountRef> words_at_least(uint64_t minimum) const;

  // Empties the counts and hands their memory back: the back ends call it
  // once their own structures carry what they need, before those grow to
  // the run's peak.
  void release();

 private:
  GlobalCounts map_;
  std::vector<std::vector<char>> blocks_;
  std::vector<WordCountRef> words_;
};

}  // namespace quillmere
