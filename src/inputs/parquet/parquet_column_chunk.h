// Reading the pages of one Parquet column chunk.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "inputs/parquet/parquet_metadata.h"
#include "inputs/parquet/parquet_schema.h"
#include "inputs/records/record_callback.h"

namespace quillmere {

// Where reading a chunk may start: the primary offset (the smaller valid page
// offset, else `file_offset`), then an alternative, each kept only when it
// lies inside the file and is not listed yet. Empty when none qualifies.
std::vector<int64_t> parquet_column_start_offsets(const ParquetColumnChunk& chunk,
                                                  uint64_t file_size);

// Reads the chunk's pages from `in` (a file of `file_size` bytes), trying
// `starts` in order: a page header that fails to parse before any value was
// read moves on to the next start. Every present, non-empty string goes to
// `on_record` in page and value order. `path` is for messages.
// One page is held at a time, plus the chunk's dictionary.
bool read_parquet_column_chunk(std::istream& in, uint64_t file_size, const std::string& path,
                               const ParquetColumnChunk& chunk,
                               const ParquetLeafColumn& leaf, const std::vector<int64_t>& starts,
                               const RecordCallback& on_record, std::string& err);

// Same, refusing any page whose compressed or uncompressed size is above
// `max_page_bytes` ("parquet page exceeds the page limit of <size>
// (max_record_mb): <path>"), and
// decompressing no page past it; the overload above allows the largest page
// the format can describe.
bool read_parquet_column_chunk(std::istream& in, uint64_t file_size, const std::string& path,
                               const ParquetColumnChunk& chunk,
                               const ParquetLeafColumn& leaf, const std::vector<int64_t>& starts,
                               uint64_t max_page_bytes, const RecordCallback& on_record,
                               std::string& err);

}  // namespace quillmere
