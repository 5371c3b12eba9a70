/*
 * Looks a text up and appends it if absent; a new id is its index in `pieces`.
 */
#include "train/piece_table.h"

namespace quillmere {

int32_t ensure_symbol(const std::string& text, PieceIds& ids, std::vector<std::string>& pieces) {
  const auto it = ids.find(text);
  if (it != ids.end()) return it->second;
  const auto id = static_cast<int32_t>(pieces.size());
  pieces.push_back(text);
  ids.emplace(text, id);
  return id;
}

}  // namespace quillmere
