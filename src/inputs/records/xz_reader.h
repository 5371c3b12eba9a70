// Reading xz-compressed corpus files with liblzma.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>

#include "inputs/records/line_splitter.h"

namespace quillmere {

// Receives decoded bytes; the pointer is valid only during the call. Returning
// false stops the decoding.
using XzChunkCallback = std::function<bool(const char* data, size_t size)>;

// The most memory the xz decoder may use (its dictionary, set by the file's
// header). Files made by xz(1) at any preset need at most 65 MiB; a header
// asking for more fails the decoding instead of allocating it.
inline constexpr uint64_t kXzDecoderMemoryLimit = uint64_t{512} << 20;

// Decodes the xz data of `in`, handing decoded bytes to `on_chunk` as they
// come. Concatenated streams (and stream padding) are decoded one after the
// other, as xz(1) does. True when the data ends at the end of a complete
// stream; false on corrupt data, a read error, data cut off early, a decoder
// needing more than kXzDecoderMemoryLimit, or when `on_chunk` stops it.
bool decode_xz_stream(std::istream& in, const XzChunkCallback& on_chunk);

// Lines of an xz file, one trailing "\r" removed, empty lines included. When
// decoding fails the undelivered tail is dropped and the result is false;
// also false when the file cannot be opened.
bool read_xz_lines(const std::string& path, const LineCallback& on_line);
// Same, with a line limit as for read_text_lines (line_readers.h).
bool read_xz_lines(const std::string& path, const LineCallback& on_line, LineLimit& limit);

// The whole decompressed content of an xz file into `out` (replaced).
bool read_xz_file_all(const std::string& path, std::string& out);

}  // namespace quillmere
