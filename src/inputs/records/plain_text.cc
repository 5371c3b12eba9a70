#include "inputs/records/plain_text.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include "inputs/input_limits.h"
#include "inputs/records/xz_reader.h"

namespace quillmere {
namespace {

constexpr size_t kBlock = size_t{1} << 20;

using ChunkCallback = std::function<bool(const char* data, size_t size)>;

// The decompressed bytes of the file, a block at a time; false on a read
// error, corrupt data, or when `on_chunk` stops.
bool read_chunks(const std::string& path, InputFormat format, const ChunkCallback& on_chunk) {
  if (format == InputFormat::txt_xz) {
    std::ifstream in(path, std::ios::binary);
    return in && decode_xz_stream(in, on_chunk);
  }
  std::unique_ptr<char[]> block(new char[kBlock]);
  if (format == InputFormat::txt_gz) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    bool ok = true;
    for (;;) {
      const int n = gzread(file, block.get(), static_cast<unsigned>(kBlock));
      if (n < 0) ok = false;
      if (n <= 0) break;
      if (!on_chunk(block.get(), static_cast<size_t>(n))) {
        ok = false;
        break;
      }
    }
    int errnum = Z_OK;
    gzerror(file, &errnum);  // a member cut off reads like an end: only this tells
    gzclose(file);
    return ok && errnum == Z_OK;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(block.get(), 1, kBlock, file);
    if (n != 0 && !on_chunk(block.get(), n)) {
      ok = false;
      break;
    }
    if (n < kBlock) break;
  }
  ok = ok && !std::ferror(file);
  std::fclose(file);
  return ok;
}

}  // namespace

bool read_plain_text_documents(const std::string& path, InputFormat format,
                               const std::string& separator, uint64_t max_record_bytes,
                               const RecordCallback& on_record, std::string& err) {
  const uint64_t limit = max_record_bytes == 0 ? UINT64_MAX : max_record_bytes;
  std::string pending;  // the document being read
  uint64_t documents = 0;
  bool too_long = false;
  // False (and nothing delivered) for a document over the limit.
  const auto deliver = [&](std::string_view doc) {
    if (doc.size() > limit) {
      too_long = true;
      return false;
    }
    ++documents;
    if (!doc.empty()) on_record(std::string(doc));
    return true;
  };
  const bool read_ok = read_chunks(path, format, [&](const char* data, size_t size) {
    // Where a separator may start: it can straddle the previous block.
    const size_t search_from =
        pending.size() >= separator.size() ? pending.size() - separator.size() + 1 : 0;
    pending.append(data, size);
    if (!separator.empty()) {
      size_t begin = 0;
      for (size_t at = pending.find(separator, search_from); at != std::string::npos;
           at = pending.find(separator, begin)) {
        if (!deliver(std::string_view(pending).substr(begin, at - begin))) return false;
        begin = at + separator.size();
      }
      pending.erase(0, begin);
    }
    // What is left belongs to one document (plus, at most, the start of a
    // separator), which must stay within the limit.
    if (pending.size() > limit + (separator.empty() ? 0 : separator.size() - 1)) {
      too_long = true;
      return false;
    }
    return true;
  });
  if (too_long) {
    err = record_limit_message("document " + std::to_string(documents + 1), max_record_bytes,
                               path);
    return false;
  }
  if (!read_ok) {
    err = "failed to read text file: " + path;
    return false;
  }
  if (!deliver(pending)) {
    err = record_limit_message("document " + std::to_string(documents + 1), max_record_bytes,
                               path);
    return false;
  }
  return true;
}

}  // namespace quillmere
