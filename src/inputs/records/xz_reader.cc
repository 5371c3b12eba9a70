/*
 * Pulls compressed bytes from a stream through liblzma in fixed blocks and passes decoded bytes on
 * after each decoder call, so the decoding itself never holds the whole content. decode_xz_stream
 * has the only decoding loop; the line readers feed its output to a LineSplitter, and the
 * whole-file reader appends it to a string. A callback that returns false ends the loop, and
 * callers see the same false as for corrupt data.
 */
#include "inputs/records/xz_reader.h"

#include <lzma.h>

#include <cstdint>
#include <fstream>
#include <memory>

namespace quillmere {
namespace {

constexpr size_t kXzBlock = 65536;

struct LzmaEnd {
  void operator()(lzma_stream* s) const { lzma_end(s); }
};

}  // namespace

bool decode_xz_stream(std::istream& in, const XzChunkCallback& on_chunk) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, kXzDecoderMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) return false;
  // Runs lzma_end on each return below; it frees the decoder's memory, not strm itself, which
  // lives on the stack.
  std::unique_ptr<lzma_stream, LzmaEnd> guard(&strm);

  std::unique_ptr<uint8_t[]> in_buf(new uint8_t[kXzBlock]);
  std::unique_ptr<uint8_t[]> out_buf(new uint8_t[kXzBlock]);
  lzma_action action = LZMA_RUN;
  strm.next_out = out_buf.get();
  strm.avail_out = kXzBlock;
  for (;;) {
    // Refill only after the decoder has used up the block, because next_in points into in_buf
    // until then.
    if (strm.avail_in == 0 && action == LZMA_RUN) {
      in.read(reinterpret_cast<char*>(in_buf.get()), kXzBlock);
      if (in.bad()) return false;
      const auto got = static_cast<size_t>(in.gcount());
      if (got == 0) {
        action = LZMA_FINISH;  // with LZMA_CONCATENATED the end must be announced
      } else {
        strm.next_in = in_buf.get();
        strm.avail_in = got;
      }
    }
    const lzma_ret ret = lzma_code(&strm, action);
    const size_t produced = kXzBlock - strm.avail_out;
    if (produced > 0) {
      // Output is delivered before ret is examined, so bytes produced by the final or a failing
      // call still reach the callback.
      if (!on_chunk(reinterpret_cast<const char*>(out_buf.get()), produced)) return false;
      strm.next_out = out_buf.get();
      strm.avail_out = kXzBlock;
    }
    if (ret == LZMA_STREAM_END) return true;
    if (ret != LZMA_OK) return false;
    // Finishing with no input left and nothing produced: the data stopped
    // inside a stream.
    if (action == LZMA_FINISH && produced == 0) return false;
  }
}

bool read_xz_lines(const std::string& path, const LineCallback& on_line) {
  LineLimit none;
  return read_xz_lines(path, on_line, none);
}

bool read_xz_lines(const std::string& path, const LineCallback& on_line, LineLimit& limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  LineSplitter splitter(LineSplitter::Trim::kOneCarriageReturn, on_line, limit.max_bytes);
  if (!decode_xz_stream(in, [&](const char* data, size_t size) {
        return splitter.feed(data, size);
      })) {
    // Copied on every decoding failure, since false alone does not tell whether the splitter or
    // the data stopped the loop.
    limit.long_line = splitter.long_line();
    return false;
  }
  splitter.finish();
  return true;
}

bool read_xz_file_all(const std::string& path, std::string& out) {
  out.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // On failure, out keeps what was decoded up to that point.
  return decode_xz_stream(in, [&](const char* data, size_t size) {
    out.append(data, size);
    return true;
  });
}

}  // namespace quillmere
