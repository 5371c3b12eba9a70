// Page decompression for the codecs the reader supports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillmere {

constexpr int32_t kParquetUncompressed = 0;
constexpr int32_t kParquetSnappy = 1;
constexpr int32_t kParquetGzip = 2;

// Largest gzip page output before "gzip output is too large".
constexpr uint64_t kMaxGzipPageOutput = uint64_t{1} << 30;

// Decompresses one page payload into `out` (replaced). Codec 0 copies,
// 1 is raw Snappy, 2 is gzip; any other codec fails with "unsupported parquet
// codec: " and its number. `expected_size` (the page header's uncompressed
// size) sizes the gzip output; Snappy carries its own length.
bool decompress_parquet_page(int32_t codec, const uint8_t* data, size_t size,
                             uint64_t expected_size, std::string& out, std::string& err);

// Same, refusing output longer than `max_output` bytes: gzip stops inflating
// there ("gzip output is too large"), and a Snappy block announcing more
// fails before anything is allocated with "snappy output is too large".
// Uncompressed pages are copied whatever their size.
bool decompress_parquet_page(int32_t codec, const uint8_t* data, size_t size,
                             uint64_t expected_size, uint64_t max_output, std::string& out,
                             std::string& err);

// Inflates the first gzip member of `data` into `out` (replaced). The output
// starts at `expected_size` (or 3x the input, at least 1 KiB, when that is 0)
// and doubles when full. It fails with "gzip output is too large" once it
// would pass `limit`, and also when `expected_size` is not 0 and the stream
// inflates past it: a page larger than its header says is corrupt, and this
// is what keeps a small compression bomb from allocating a gigabyte.
// Other messages: "gzip inflateInit2 failed", "gzip inflate failed".
bool gunzip_page(const uint8_t* data, size_t size, uint64_t expected_size, uint64_t limit,
                 std::string& out, std::string& err);

}  // namespace quillmere
