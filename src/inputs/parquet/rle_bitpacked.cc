/*
 * Expands a stream of repeated and bit-packed runs while holding at most one open run. start_run
 * parses a header once both repeat_left_ and packed_left_ are 0 and fills one of them; next and
 * scan drain that counter and come back for another header until n values are consumed. They share
 * one position with skip_repeats_other_than, so values taken by one are gone for the others.
 * decode_rle_bitpacked_hybrid is a single next call on a fresh decoder.
 */
#include "inputs/parquet/rle_bitpacked.h"

#include <algorithm>
#include <cstring>

namespace quillmere {

// Counts the shifts until nothing is left: 5 becomes 2, 1, 0, which gives 3 bits.
int bit_width_of(uint32_t max_level) {
  int width = 0;
  while (max_level != 0) {
    ++width;
    max_level >>= 1;
  }
  return width;
}

// Needs a width of 1 to 32, which next and scan ensure before calling; a width of 0 would make the
// group check divide by zero.
bool RleBitpackedDecoder::start_run(std::string& err) {
  uint64_t header = 0;
  for (int i = 0;; ++i) {
    if (pos_ >= size_ || i == 10) {
      err = "invalid rle/bitpacked header";
      return false;
    }
    const uint8_t b = data_[pos_++];
    header |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  // The low header bit picks the run kind and the rest is its length: 0x08 announces 4 repeats of
  // one value, 0x03 one group of 8 packed values, which takes 3 bytes at width 3.
  const uint64_t count = header >> 1;
  if (header & 1) {
    const uint64_t groups = count;
    // groups * 8 values of width bits = groups * width bytes; divide instead
    // of multiplying so a huge group count cannot overflow.
    if (groups > (size_ - pos_) / static_cast<uint64_t>(width_)) {
      err = "truncated bit-packed run";
      return false;
    }
    packed_start_ = pos_;
    packed_next_ = 0;
    packed_left_ = groups * 8;
    // The position jumps over the whole run at once, so bytes_used() counts a packed run in full
    // even when only some of its values were consumed.
    pos_ += static_cast<size_t>(groups * static_cast<uint64_t>(width_));
  } else {
    // A repeated value occupies whole bytes: 1 for width 3, 2 for width 9.
    const size_t value_bytes = static_cast<size_t>(width_ + 7) / 8;
    if (size_ - pos_ < value_bytes) {
      err = "truncated rle run";
      return false;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < value_bytes; ++i) v |= static_cast<uint32_t>(data_[pos_ + i]) << (8 * i);
    pos_ += value_bytes;
    repeat_value_ = v;
    repeat_left_ = count;
  }
  return true;
}

// Values are packed from the lowest bit up. At width 3, index 5 starts at bit 15, so it is read
// from byte 1 of the run with shift 7 and continues into byte 2.
uint32_t RleBitpackedDecoder::packed_value(uint64_t index) const {
  const uint64_t bit = index * static_cast<uint64_t>(width_);
  const size_t byte = packed_start_ + static_cast<size_t>(bit >> 3);
  const unsigned shift = static_cast<unsigned>(bit & 7);
  uint64_t word = 0;
  // A value spans at most 5 bytes; an 8-byte load is safe while 8 bytes of
  // the section remain, otherwise gather only the bytes of the run.
  if (size_ - byte >= 8) {
    std::memcpy(&word, data_ + byte, 8);  // little-endian host
  } else {
    const size_t avail = std::min<size_t>(size_ - byte, 8);
    for (size_t i = 0; i < avail; ++i) word |= static_cast<uint64_t>(data_[byte + i]) << (8 * i);
  }
  const uint64_t mask = width_ == 32 ? 0xFFFFFFFFull : ((uint64_t{1} << width_) - 1);
  return static_cast<uint32_t>((word >> shift) & mask);
}

bool RleBitpackedDecoder::next(uint32_t* out, size_t n, std::string& err) {
  if (width_ == 0) {
    std::fill(out, out + n, 0u);
    return true;
  }
  if (width_ < 0 || width_ > 32) {
    err = "unsupported bit width in rle/bitpacked stream";
    return false;
  }
  // A run can be left partly used for the following call. A run of length 0 leaves both counters
  // at 0 and leads to another header; each header takes at least one byte, so the loop ends with
  // the data.
  while (n > 0) {
    if (repeat_left_ > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(repeat_left_, n));
      std::fill(out, out + take, repeat_value_);
      out += take;
      n -= take;
      repeat_left_ -= take;
    } else if (packed_left_ > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(packed_left_, n));
      for (size_t i = 0; i < take; ++i) out[i] = packed_value(packed_next_ + i);
      out += take;
      n -= take;
      packed_next_ += take;
      packed_left_ -= take;
    } else if (!start_run(err)) {
      return false;
    }
  }
  return true;
}

bool RleBitpackedDecoder::scan(uint64_t n, uint32_t value, uint64_t& matches,
                               uint32_t& max_seen, std::string& err) {
  if (width_ == 0) {
    if (n > 0 && value == 0) matches += n;
    return true;
  }
  if (width_ < 0 || width_ > 32) {
    err = "unsupported bit width in rle/bitpacked stream";
    return false;
  }
  // matches and max_seen build on what the caller passed in, and after a failure they still
  // include the runs counted before it.
  while (n > 0) {
    if (repeat_left_ > 0) {
      const uint64_t take = std::min(repeat_left_, n);
      if (repeat_value_ == value) matches += take;
      max_seen = std::max(max_seen, repeat_value_);
      n -= take;
      repeat_left_ -= take;
    } else if (packed_left_ > 0) {
      const uint64_t take = std::min(packed_left_, n);
      for (uint64_t i = 0; i < take; ++i) {
        const uint32_t v = packed_value(packed_next_ + i);
        matches += v == value;
        max_seen = std::max(max_seen, v);
      }
      n -= take;
      packed_next_ += take;
      packed_left_ -= take;
    } else if (!start_run(err)) {
      return false;
    }
  }
  return true;
}

uint64_t RleBitpackedDecoder::skip_repeats_other_than(uint32_t value, uint64_t limit) {
  // Never opens a run itself: between runs and inside a packed run repeat_left_ is 0, so the
  // caller must move on with next or scan.
  if (repeat_left_ == 0 || repeat_value_ == value) return 0;
  const uint64_t take = std::min(repeat_left_, limit);
  repeat_left_ -= take;
  return take;
}

bool decode_rle_bitpacked_hybrid(const uint8_t* data, size_t size, int bit_width,
                                 uint64_t wanted, std::vector<uint32_t>& out,
                                 size_t& bytes_used, std::string& err) {
  out.clear();
  bytes_used = 0;
  if (bit_width < 0 || bit_width > 32) {
    err = "unsupported bit width in rle/bitpacked stream";
    return false;
  }
  out.resize(static_cast<size_t>(wanted));
  RleBitpackedDecoder decoder(data, size, bit_width);
  if (!decoder.next(out.data(), out.size(), err)) return false;
  bytes_used = decoder.bytes_used();
  return true;
}

}  // namespace quillmere
