// A growing table of piece texts with a reverse index, for the WordPiece
// trainer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/hash_map.h"

namespace quillmere {

using PieceIds = StringMap<int32_t>;

// The id of `text`: its existing id, or a new one (the table's previous
// size) after appending it to `pieces` and `ids`.
int32_t ensure_symbol(const std::string& text, PieceIds& ids, std::vector<std::string>& pieces);

}  // namespace quillmere
