#include "inputs/parquet/parquet_decompress.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "inputs/parquet/snappy.h"

namespace quillmere {

namespace {

// Deflate expands at most about 1032:1; a header announcing more than the
// input could ever produce must not size the first allocation.
uint64_t max_inflated_size(size_t input) { return uint64_t{input} * 1032 + 1024; }

// The length a Snappy block announces in its leading varint; false when the
// varint is malformed (the decoder then reports it).
bool snappy_announced_length(const uint8_t* data, size_t size, uint64_t& length) {
  length = 0;
  for (size_t i = 0; i < size && i < 10; ++i) {
    length |= uint64_t{data[i] & 0x7fu} << (7 * i);
    if ((data[i] & 0x80u) == 0) return true;
  }
  return false;
}

}  // namespace

bool gunzip_page(const uint8_t* data, size_t size, uint64_t expected_size, uint64_t limit,
                 std::string& out, std::string& err) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    err = "gzip inflateInit2 failed";
    return false;
  }
  const uint64_t hard_limit = expected_size > 0 ? std::min(expected_size, limit) : limit;
  uint64_t capacity = expected_size > 0 ? expected_size : std::max<uint64_t>(uint64_t{size} * 3, 1024);
  capacity = std::min({capacity, max_inflated_size(size), hard_limit});
  capacity = std::max<uint64_t>(capacity, 1);
  out.resize(static_cast<size_t>(capacity));

  // zlib counts in 32-bit units; feed and drain in slices of at most 1 GiB.
  constexpr uInt kSlice = 1u << 30;
  const uint8_t* in = data;
  size_t in_left = size;
  uint64_t produced = 0;
  bool ok = false;
  const auto feed_input = [&] {
    if (zs.avail_in != 0 || in_left == 0) return;
    const uInt n = static_cast<uInt>(std::min<size_t>(in_left, kSlice));
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = n;
    in += n;
    in_left -= n;
  };
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= hard_limit) {
        // Full at the limit: only the end of the stream is still acceptable.
        uint8_t probe = 0;
        for (;;) {
          feed_input();
          zs.next_out = &probe;
          zs.avail_out = 1;
          const int rc = inflate(&zs, Z_NO_FLUSH);
          if (zs.avail_out == 0) {
            err = "gzip output is too large";
          } else if (rc == Z_STREAM_END) {
            ok = true;
          } else if (rc != Z_OK) {
            err = "gzip inflate failed";
          } else {
            continue;
          }
          break;
        }
        break;
      }
      out.resize(static_cast<size_t>(std::min(uint64_t{out.size()} * 2, hard_limit)));
    }
    feed_input();
    const uInt room = static_cast<uInt>(std::min<uint64_t>(out.size() - produced, kSlice));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = room;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (rc != Z_OK) {  // includes Z_BUF_ERROR: the input ended mid-stream
      err = "gzip inflate failed";
      break;
    }
  }
  inflateEnd(&zs);
  if (!ok) return false;
  out.resize(static_cast<size_t>(produced));
  return true;
}

bool decompress_parquet_page(int32_t codec, const uint8_t* data, size_t size,
                             uint64_t expected_size, std::string& out, std::string& err) {
  return decompress_parquet_page(codec, data, size, expected_size, kMaxGzipPageOutput, out, err);
}

bool decompress_parquet_page(int32_t codec, const uint8_t* data, size_t size,
                             uint64_t expected_size, uint64_t max_output, std::string& out,
                             std::string& err) {
  switch (codec) {
    case kParquetUncompressed:
      out.assign(reinterpret_cast<const char*>(data), size);
      return true;
    case kParquetSnappy: {
      uint64_t announced = 0;
      if (snappy_announced_length(data, size, announced) && announced > max_output) {
        err = "snappy output is too large";
        return false;
      }
      return snappy_decompress(data, size, out, err);
    }
    case kParquetGzip:
      return gunzip_page(data, size, expected_size, max_output, out, err);
    default:
      err = "unsupported parquet codec: " + std::to_string(codec);
      return false;
  }
}

}  // namespace quillmere
