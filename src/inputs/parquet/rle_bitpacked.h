// The RLE / bit-packing hybrid encoding of Parquet levels and dictionary ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {

// Streams values out of one hybrid-encoded section without materializing
// it: a run header announcing two billion repetitions costs nothing until
// its values are asked for. Never reads outside [data, data + size).
//
// Messages: "unsupported bit width in rle/bitpacked stream" (width > 32),
// "truncated bit-packed run", "truncated rle run", and "invalid rle/bitpacked
// header" (data ending inside a run header or before the values asked for).
class RleBitpackedDecoder {
 public:
  RleBitpackedDecoder(const uint8_t* data, size_t size, int bit_width)
      : data_(data), size_(size), width_(bit_width) {}

  // Writes the next `n` values to `out`. Width 0 yields zeros and reads nothing.
  bool next(uint32_t* out, size_t n, std::string& err);
  // Consumes the next `n` values, adding to `matches` those equal to `value`
  // and raising `max_seen` to the largest; repeated runs cost O(1).
  bool scan(uint64_t n, uint32_t value, uint64_t& matches, uint32_t& max_seen,
            std::string& err);
  // When the current run repeats a value other than `value`, consumes up to
  // `limit` of it and returns how many; else returns 0. Lets a reader step
  // over long runs of nulls without expanding them.
  uint64_t skip_repeats_other_than(uint32_t value, uint64_t limit);
  // Bytes up to the end of the last run header and run read.
  size_t bytes_used() const { return pos_; }

 private:
  bool start_run(std::string& err);
  uint32_t packed_value(uint64_t index) const;

  const uint8_t* data_;
  size_t size_;
  int width_;
  size_t pos_ = 0;
  uint64_t repeat_left_ = 0;  // values left in the current RLE run
  uint32_t repeat_value_ = 0;
  uint64_t packed_left_ = 0;  // values left in the current bit-packed run
  size_t packed_start_ = 0;   // byte offset of the current bit-packed run
  uint64_t packed_next_ = 0;  // index of its next value
};

// Decodes `wanted` values into `out` (replaced) and reports the bytes used.
// Materializes everything: callers bound `wanted` (the page reader streams
// with RleBitpackedDecoder instead).
bool decode_rle_bitpacked_hybrid(const uint8_t* data, size_t size, int bit_width,
                                 uint64_t wanted, std::vector<uint32_t>& out,
                                 size_t& bytes_used, std::string& err);

// Bits needed to write `max_level` (0 for 0).
int bit_width_of(uint32_t max_level);

}  // namespace quillmere
