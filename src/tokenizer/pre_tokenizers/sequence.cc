#include "tokenizer/pre_tokenizers/sequence.h"

namespace quillmere::tokenize {

namespace {

// Scratch lists per thread and nesting depth (a Sequence may hold another),
// kept between calls so steady-state cutting allocates nothing.
struct ScratchLists {
  std::vector<std::unique_ptr<PieceList>> lists;
  size_t used = 0;

  PieceList& take() {
    if (used == lists.size()) lists.push_back(std::make_unique<PieceList>());
    PieceList& list = *lists[used++];
    list.clear();
    return list;
  }
};

ScratchLists& scratch_lists() {
  thread_local ScratchLists lists;
  return lists;
}

}  // namespace

void SequencePreTokenizer::cut(std::string_view text, bool at_start, PieceList& out) const {
  if (steps_.empty()) {
    out.append(text);
    return;
  }
  ScratchLists& scratch = scratch_lists();
  const size_t mark = scratch.used;
  PieceList* current = &scratch.take();
  PieceList* next = &scratch.take();
  current->append(text);
  for (size_t s = 0; s < steps_.size(); ++s) {
    PieceList& target = s + 1 == steps_.size() ? out : *next;
    if (&target == next) next->clear();
    for (size_t i = 0; i < current->size(); ++i) {
      // In tokenizers' terms, only the first piece can begin the input.
      if (at_start && i == 0) {
        steps_[s]->split((*current)[i], target);
      } else {
        steps_[s]->split_continuation((*current)[i], target);
      }
    }
    std::swap(current, next);
  }
  scratch.used = mark;
}

}  // namespace quillmere::tokenize
