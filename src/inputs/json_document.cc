/*
 * Loads a whole JSON file into memory, decompressing it when the format asks for that, then walks
 * the top-level value with one position that the helpers share and advance. An object is searched
 * for the field directly; an array has this done for each of its object elements. Records go out
 * while parsing is still under way, so some may already have been delivered when a later syntax
 * error makes the result false.
 */
#include "inputs/json_document.h"

#include <zlib.h>

#include <cstdio>
#include <memory>

#include "inputs/json_field.h"
#include "inputs/xz_reader.h"

namespace quillmere {
namespace {

constexpr size_t kBlock = 65536;

bool read_plain_all(const std::string& path, std::string& out) {
  out.clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char block[kBlock];
  size_t n = 0;
  while ((n = std::fread(block, 1, kBlock, f)) > 0) out.append(block, n);
  // fread returns 0 at the end and on an error alike, so ferror decides, and it has to be asked
  // before the file is closed.
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool read_gz_all(const std::string& path, std::string& out) {
  out.clear();
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char block[kBlock];
  int n = 0;
  while ((n = gzread(f, block, kBlock)) > 0) out.append(block, static_cast<size_t>(n));
  int errnum = Z_OK;
  gzerror(f, &errnum);  // a stream cut off inside a member also ends with 0
  gzclose(f);
  // A negative `n` is a read or data error.
  return n == 0 && errnum == Z_OK;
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
    // Either call has to leave `pos` just past the element, because the search for "," or "]" goes
    // on from there.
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
  std::string text;
  bool loaded = false;
  switch (format) {
    case InputFormat::json_gz: loaded = read_gz_all(path, text); break;
    case InputFormat::json_xz: loaded = read_xz_file_all(path, text); break;
    default: loaded = read_plain_all(path, text); break;
  }
  if (!loaded) {
    err = "failed to read full json document: " + path;
    return false;
  }
  size_t pos = 0;
  skip_json_ws(text, pos);
  // An empty or all-whitespace file is a success with no records.
  if (pos >= text.size()) return true;
  // Stays false for a top-level string, number or literal, which is then reported as a parse
  // error.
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
