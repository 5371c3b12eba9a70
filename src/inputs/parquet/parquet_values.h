// Definition levels and string values of one Parquet data page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/records/record_callback.h"

namespace quillmere {

constexpr int32_t kParquetEncodingPlain = 0;
constexpr int32_t kParquetEncodingPlainDictionary = 2;
constexpr int32_t kParquetEncodingRle = 3;
constexpr int32_t kParquetEncodingRleDictionary = 8;

// The levels of one page, checked to decode to `count` values, kept encoded
// and replayed on demand so a page of a billion nulls costs no memory.
// `data` points into the page buffer, which must outlive it.
struct ParquetLevels {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int bit_width = 0;       // 0: every level is 0
  uint32_t max_level = 0;
  uint64_t count = 0;      // levels in the page
  uint64_t at_max = 0;     // levels equal to max_level (present values)
};

// Version 1 levels at `page[pos]`: with max_level 0, `count` zeros and
// nothing consumed; else a 4-byte little-endian length and that many bytes
// of RLE levels (encoding must be 3). `pos` advances past them.
bool decode_parquet_levels_v1(const uint8_t* page, size_t page_size, size_t& pos,
                              uint32_t max_level, int32_t encoding, uint64_t count,
                              ParquetLevels& out, std::string& err);

// Version 2 levels: the whole section is RLE levels.
bool decode_parquet_levels_v2(const uint8_t* data, size_t size, uint32_t max_level,
                              uint64_t count, ParquetLevels& out, std::string& err);

// `count` PLAIN byte arrays (4-byte little-endian length, then the bytes) as
// views into `data` (cleared first). Bytes after the last value are ignored.
bool parse_plain_byte_arrays(const uint8_t* data, size_t size, uint64_t count,
                             std::vector<std::string_view>& out, std::string& err);

// Decodes the values section of a data page holding `num_values` slots and
// passes every present, non-empty string to `on_record` in order. With
// `max_definition_level` 0 every slot is present; otherwise a slot is
// present when its level equals the maximum. The whole page is checked
// before its first record is delivered. `dictionary` holds views that must
// stay valid for the call.
bool decode_parquet_text_values(int32_t encoding, const uint8_t* data, size_t size,
                                uint64_t num_values, const ParquetLevels& definition_levels,
                                uint32_t max_definition_level,
                                const std::vector<std::string_view>& dictionary,
                                const RecordCallback& on_record, std::string& err);

}  // namespace quillmere
