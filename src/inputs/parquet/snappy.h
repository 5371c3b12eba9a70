// Decoder for the raw Snappy block format (no framing), as Parquet pages use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillmere {

// Decompresses one Snappy block of `size` bytes into `out` (replaced). The
// block announces its uncompressed length; the result must have exactly that
// length. Never reads outside [data, data + size) and never allocates more
// than the input could expand to (at most 64 output bytes per 3 input bytes).
// On failure `out` holds unspecified bytes and `err` one of:
// "invalid snappy varint length", "invalid snappy literal length",
// "truncated snappy literal", "truncated snappy copy(1)", "truncated snappy
// copy(2)", "truncated snappy copy(4)", "invalid snappy copy offset",
// "snappy output length mismatch".
bool snappy_decompress(const uint8_t* data, size_t size, std::string& out, std::string& err);

}  // namespace quillmere
