/*
 * Converts option values in MiB and GiB to byte limits, derives the Parquet page limit from the
 * record limit, and words sizes for error messages.
 */
#include "inputs/input_limits.h"

#include <algorithm>
#include <limits>

namespace quillmere {
namespace {

uint64_t scaled(uint64_t value, uint64_t unit) {
  // Dividing first detects overflow before it happens; `unit` must not be zero. With kMiB, values
  // from 2^44 up saturate. Zero stays zero and so keeps meaning no limit.
  if (value > std::numeric_limits<uint64_t>::max() / unit) {
    return std::numeric_limits<uint64_t>::max();
  }
  return value * unit;
}

}  // namespace

InputLimits input_limits_from_options(uint64_t max_record_mb, uint64_t max_download_gb) {
  InputLimits limits;
  limits.max_record_bytes = scaled(max_record_mb, kMiB);
  limits.max_download_bytes = scaled(max_download_gb, kGiB);
  return limits;
}

uint64_t parquet_page_limit(const InputLimits& limits) {
  if (limits.max_record_bytes == 0) return kMaxParquetPageBytes;
  // Record limits of 64 MiB, 1 GiB and 4 GiB give page limits of 256 MiB, 1 GiB and
  // kMaxParquetPageBytes.
  return std::min(std::max(limits.max_record_bytes, kMinParquetPageLimit), kMaxParquetPageBytes);
}

std::string describe_byte_size(uint64_t bytes) {
  if (bytes != 0 && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string record_limit_message(const std::string& what, uint64_t limit,
                                 const std::string& path) {
  return what + " exceeds the record limit of " + describe_byte_size(limit) +
         " (max_record_mb): " + path;
}

}  // namespace quillmere
