// Bounds on what one corpus input may make the readers hold: the longest
// record and the largest download.
#pragma once

#include <cstdint>
#include <string>

namespace quillmere {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr uint64_t kGiB = uint64_t{1} << 30;

// The defaults behind the max_record_mb and max_download_gb options.
inline constexpr uint64_t kDefaultMaxRecordBytes = 64 * kMiB;
inline constexpr uint64_t kDefaultMaxDownloadBytes = 64 * kGiB;

// A Parquet page holds many records, so it may be larger than one record, but
// never larger than this unless the record limit itself is.
inline constexpr uint64_t kMinParquetPageLimit = 256 * kMiB;
// Page sizes are 32-bit signed in the format: the limit when records are unbounded.
inline constexpr uint64_t kMaxParquetPageBytes = uint64_t{0x7fffffff};

struct InputLimits {
  // Longest record in bytes: a line of a line-based file (JSON Lines and the
  // line pass over .json files, also compressed), a .json file read as one
  // whole document, a Parquet text value. 0 = no limit.
  uint64_t max_record_bytes = kDefaultMaxRecordBytes;
  // Largest body of one remote input or data list, in bytes. 0 = no limit.
  uint64_t max_download_bytes = kDefaultMaxDownloadBytes;
  // How plain text files (.txt, also .gz and .xz) are cut into documents:
  // empty, each file is one; else the texts between occurrences of this.
  std::string text_separator;
};

// Limits from option values in MiB and GiB (0 = no limit), saturating
// instead of wrapping for absurd values.
InputLimits input_limits_from_options(uint64_t max_record_mb, uint64_t max_download_gb);

// The largest compressed or decompressed Parquet page accepted.
uint64_t parquet_page_limit(const InputLimits& limits);

// "64 GiB" or "64 MiB" for whole GiB or MiB, else "<n> bytes".
std::string describe_byte_size(uint64_t bytes);

// "<what> exceeds the record limit of <size> (max_record_mb): <path>".
std::string record_limit_message(const std::string& what, uint64_t limit,
                                 const std::string& path);

}  // namespace quillmere
