#include "tokenizer/pre_tokenizers/sequence.h"

#include "tokenizer/pre_tokenizers/byte_level.h"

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

SequencePreTokenizer::SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> steps)
    : steps_(std::move(steps)) {
  choose_active_steps();
}

void SequencePreTokenizer::choose_active_steps() {
  active_.clear();
  for (const auto& step : steps_) {
    const auto* byte_level = dynamic_cast<const ByteLevelPreTokenizer*>(step.get());
    if (byte_level == nullptr || !byte_level->is_identity()) active_.push_back(step.get());
  }
}

void SequencePreTokenizer::cut(std::string_view text, bool at_start, PieceList& out) const {
  if (active_.empty()) {
    out.append(text);
    return;
  }
  if (active_.size() == 1) {
    // One step: no intermediate list.
    if (at_start) {
      active_[0]->split(text, out);
    } else {
      active_[0]->split_continuation(text, out);
    }
    return;
  }
  ScratchLists& scratch = scratch_lists();
  const size_t mark = scratch.used;
  PieceList* current = &scratch.take();
  PieceList* next = &scratch.take();
  current->append(text);
  for (size_t s = 0; s < active_.size(); ++s) {
    PieceList& target = s + 1 == active_.size() ? out : *next;
    if (&target == next) next->clear();
    for (size_t i = 0; i < current->size(); ++i) {
      // In tokenizers' terms, only the first piece can begin the input.
      if (at_start && i == 0) {
        active_[s]->split((*current)[i], target);
      } else {
        active_[s]->split_continuation((*current)[i], target);
      }
    }
    std::swap(current, next);
  }
  scratch.used = mark;
}

}  // namespace quillmere::tokenize
