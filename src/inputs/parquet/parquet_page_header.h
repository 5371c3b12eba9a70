// Parquet page headers, read straight from the file.
#pragma once

#include <cstdint>

#include "inputs/parquet/thrift_compact.h"

namespace quillmere {

constexpr int32_t kParquetDataPage = 0;
constexpr int32_t kParquetDictionaryPage = 2;
constexpr int32_t kParquetDataPageV2 = 3;

struct ParquetDataPageHeader {
  bool present = false;
  int32_t num_values = 0;
  int32_t encoding = 0;
  int32_t definition_level_encoding = 3;
  int32_t repetition_level_encoding = 3;
};

struct ParquetDictionaryPageHeader {
  bool present = false;
  int32_t num_values = 0;
  int32_t encoding = 0;
  bool is_sorted = false;
};

struct ParquetDataPageHeaderV2 {
  bool present = false;
  int32_t num_values = 0;
  int32_t num_nulls = 0;
  int32_t num_rows = 0;
  int32_t encoding = 0;
  int32_t definition_levels_byte_length = 0;
  int32_t repetition_levels_byte_length = 0;
  bool is_compressed = true;
};

struct ParquetPageHeader {
  int32_t type = -1;
  int32_t uncompressed_page_size = 0;
  int32_t compressed_page_size = 0;
  ParquetDataPageHeader data_page;
  ParquetDictionaryPageHeader dictionary_page;
  ParquetDataPageHeaderV2 data_page_v2;
};

// Reads one page header struct. Unlisted fields are skipped by type; a
// listed field with an unexpected wire type, or data ending before the stop
// byte, fails.
bool parse_parquet_page_header(ThriftCompactReader& reader, ParquetPageHeader& out);

}  // namespace quillmere
