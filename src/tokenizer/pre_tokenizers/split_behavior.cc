/*
 * Maps a behavior name to its enum value by exact, case-sensitive comparison; an unknown name
 * returns false and leaves `out` as it was.
 */
#include "tokenizer/pre_tokenizers/split_behavior.h"

namespace quillmere::tokenize {

bool parse_split_behavior(std::string_view name, SplitBehavior& out) {
  if (name == "Removed") out = SplitBehavior::Removed;
  else if (name == "Isolated") out = SplitBehavior::Isolated;
  else if (name == "MergedWithPrevious") out = SplitBehavior::MergedWithPrevious;
  else if (name == "MergedWithNext") out = SplitBehavior::MergedWithNext;
  else if (name == "Contiguous") out = SplitBehavior::Contiguous;
  else return false;
  return true;
}

}  // namespace quillmere::tokenize
