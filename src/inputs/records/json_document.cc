/*
 * Loads one JSON document completely into a string, decompressing as the format asks, then walks
 * it once and hands the wanted field strings to the callback. The loaders share one result type,
 * so the public function can tell a document over the limit from one that could not be read.
 * Parsing starts only after a complete load.
 */
#include "inputs/records/json_document.h"

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <memory>

#include "common/read_file.h"
#include "inputs/input_limits.h"
#include "inputs/records/json_field.h"
#include "inputs/records/xz_reader.h"

namespace quillmere {
namespace {

constexpr size_t kBlock = 65536;

enum class Load { ok, failed, too_large };

// Appends a block unless the document would pass `limit` bytes.
bool append_within(std::string& out, const char* data, size_t n, uint64_t limit) {
  // The subtraction cannot wrap because `out` never grows past `limit`, and no sum is formed that
  // could overflow when the limit is UINT64_MAX. With a limit of 100 and 90 bytes held, 10 more
  // fit and 11 are refused whole.
  if (n > limit - out.size()) return false;
  out.append(data, n);
  return true;
}

Load read_plain_all(const std::string& path, uint64_t limit, std::string& out) {
  switch (read_whole_file(path, limit, out)) {
    case ReadFileStatus::ok: return Load::ok;
    case ReadFileStatus::too_large: return Load::too_large;
    default: return Load::failed;
  }
}

Load read_gz_all(const std::string& path, uint64_t limit, std::string& out) {
  out.clear();
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return Load::failed;
  char block[kBlock];
  int n = 0;
  while ((n = gzread(f, block, kBlock)) > 0) {
    if (!append_within(out, block, static_cast<size_t>(n), limit)) {
      gzclose(f);
      return Load::too_large;
    }
  }
  int errnum = Z_OK;
  gzerror(f, &errnum);  // a stream cut off inside a member also ends with 0
  gzclose(f);
  return n == 0 && errnum == Z_OK ? Load::ok : Load::failed;
}

Load read_xz_all(const std::string& path, uint64_t limit, std::string& out) {
  out.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Load::failed;
  bool too_large = false;
  const bool ok = decode_xz_stream(in, [&](const char* data, size_t n) {
    too_large = !append_within(out, data, n, limit);
    return !too_large;
  });
  // Refusing a block stops the decoder, so its result alone would not tell an oversized document
  // from a damaged one; the flag is tested first.
  if (too_large) return Load::too_large;
  return ok ? Load::ok : Load::failed;
}

// The top-level array: object elements give records, others are skipped.
bool read_array(std::string_view text, size_t& pos, const std::string& field,
                const RecordCallback& on_record) {
  ++pos;  // "["
  skip_json_ws(text, pos);
  if (pos < text.size() && text[pos] == ']') return true;
  for (;;) {
    skip_json_ws(text, pos);
    if (pos >= text.size()) return false;
    if (text[pos] == ']') return true;  // after a trailing comma
    // Both calls leave `pos` just past the element, ready for a comma or the closing bracket. In
    // `[1, {"text":"a"},]` with field `text`, the 1 is skipped, "a" is delivered and the last
    // comma is accepted.
    const bool ok = text[pos] == '{' ? read_json_object_field(text, pos, field, on_record)
                                     : skip_json_value(text, pos);
    if (!ok) return false;
    skip_json_ws(text, pos);
    if (pos >= text.size()) return false;
    if (text[pos] == ']') return true;
    if (text[pos] != ',') return false;
    ++pos;
  }
}

}  // namespace

bool read_json_document(const std::string& path, InputFormat format, const std::string& field,
                        const RecordCallback& on_record, std::string& err) {
  return read_json_document(path, format, field, 0, on_record, err);
}

bool read_json_document(const std::string& path, InputFormat format, const std::string& field,
                        uint64_t max_bytes, const RecordCallback& on_record, std::string& err) {
  // Mapping 0 to the largest value spares the loaders a special case; the message below still gets
  // the caller's own number.
  const uint64_t limit = max_bytes == 0 ? UINT64_MAX : max_bytes;
  std::string text;
  Load loaded = Load::failed;
  switch (format) {
    case InputFormat::json_gz: loaded = read_gz_all(path, limit, text); break;
    case InputFormat::json_xz: loaded = read_xz_all(path, limit, text); break;
    default: loaded = read_plain_all(path, limit, text); break;
  }
  if (loaded == Load::too_large) {
    err = record_limit_message("json document", max_bytes, path);
    return false;
  }
  if (loaded != Load::ok) {
    err = "failed to read full json document: " + path;
    return false;
  }
  size_t pos = 0;
  skip_json_ws(text, pos);
  if (pos >= text.size()) return true;
  // Stays false for a top-level string, number or other scalar, so a file holding just `42` fails
  // as a parse error.
  bool ok = false;
  if (text[pos] == '[') {
    ok = read_array(text, pos, field, on_record);
  } else if (text[pos] == '{') {
    ok = read_json_object_field(text, pos, field, on_record);
  }
  if (!ok) {
    err = "failed to parse json document: " + path;
    return false;
  }
  return true;
}

}  // namespace quillmere
