// The part of the Parquet file metadata (the footer) that text extraction needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {

// Physical type and repetition numbers of the Parquet format.
constexpr int32_t kParquetByteArray = 6;
constexpr int32_t kParquetRequired = 0;
constexpr int32_t kParquetOptional = 1;
constexpr int32_t kParquetRepeated = 2;

struct ParquetSchemaElement {
  int32_t type = -1;
  int32_t repetition_type = kParquetRequired;
  std::string name;
  int32_t num_children = 0;
};

// A column chunk with the fields of its column metadata folded in.
struct ParquetColumnChunk {
  int64_t file_offset = -1;
  int32_t type = -1;
  std::vector<std::string> path_in_schema;
  int32_t codec = 0;
  int64_t num_values = 0;
  int64_t total_uncompressed_size = 0;
  int64_t total_compressed_size = 0;
  int64_t data_page_offset = -1;
  int64_t dictionary_page_offset = -1;
};

struct ParquetRowGroup {
  std::vector<ParquetColumnChunk> columns;
  int64_t num_rows = 0;
};

struct ParquetFileMetaData {
  std::vector<ParquetSchemaElement> schema;
  int64_t num_rows = 0;
  std::vector<ParquetRowGroup> row_groups;
};

// Parses the footer metadata bytes. Fields not listed above are skipped by
// their wire type; a listed field of another wire type, a double or unknown
// type anywhere, or data ending before the final stop byte fails.
bool parse_parquet_file_metadata(const uint8_t* data, size_t size, ParquetFileMetaData& out);

// "data=" D ", dict=" C ", file=" F: the chunk's offsets, for messages.
std::string parquet_column_context(const ParquetColumnChunk& chunk);

}  // namespace quillmere
