// Flattening the Parquet schema into leaf columns and choosing the text column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inputs/parquet/parquet_metadata.h"

namespace quillmere {

// One leaf of the flattened schema. Leaves are numbered depth-first, which is
// the order of the column chunks in every row group.
struct ParquetLeafColumn {
  std::vector<std::string> path;  // names below the root down to the leaf
  int32_t physical_type = -1;
  int16_t max_definition_level = 0;
  int16_t max_repetition_level = 0;
};

// Walks the schema depth-first from the root (element 0). Fails when a
// subtree announces more children than the list holds, or when a level no
// longer fits 16 bits. Elements after the root's subtree are ignored.
bool build_parquet_leaf_columns(const std::vector<ParquetSchemaElement>& schema,
                                std::vector<ParquetLeafColumn>& out);

// Picks the leaf that holds `field`: a dotted name matches a full path first;
// otherwise a top-level leaf of that name, else the first nested leaf whose
// last name it is. The leaf must be non-repeated and BYTE_ARRAY. `path` (the
// file) only appears in the messages.
bool choose_parquet_text_column(const std::vector<ParquetLeafColumn>& leaves,
                                const std::string& field, const std::string& path,
                                size_t& index, std::string& err);

}  // namespace quillmere
