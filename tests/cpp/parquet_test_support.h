// Helpers shared by the Parquet reader tests: pyarrow-written fixtures, file
// plumbing, and a small Thrift compact writer for hand-made files.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "inputs/parquet/parquet_reader.h"
#include "test_util.h"

namespace quillmere::testing_support {

// Memory-backed when the machine has it: the corruption tables write
// thousands of small files, which costs seconds per thousand on a busy disk.
inline std::filesystem::path scratch_dir() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return std::filesystem::temp_directory_path();
}

// The committed files tests/fixtures/make_parquet_fixtures.py wrote with
// pyarrow (rerun it and commit its output after changing it).
inline const std::string& parquet_fixture_dir() {
  static const std::string dir = QM_TEST_DATA_DIR "/parquet";
  return dir;
}

inline std::string fixture_path(const std::string& name) {
  return parquet_fixture_dir() + "/" + name;
}

// A scratch file path unique to this process and `tag`.
inline std::string scratch_path(const std::string& tag) {
  return (scratch_dir() /
          ("qm_parquet_" + std::to_string(::getpid()) + "_" + tag + ".parquet"))
      .string();
}

// The whole of a gzip-compressed file, uncompressed; fails the test when it
// cannot be read.
inline std::string read_gzip_file(const std::string& path) {
  std::string out;
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  char buffer[65536];
  int got = 0;
  while ((got = gzread(file, buffer, sizeof buffer)) > 0) out.append(buffer, got);
  if (got < 0) ADD_FAILURE() << "cannot read " << path;
  gzclose(file);
  return out;
}

// The records pyarrow read back from fixture `file` (no ending) at `field`,
// the name make_parquet_fixtures.py gave: expected.txt names the
// expected-records file, a gzip-compressed sequence of 4-byte little-endian
// lengths, each followed by that many bytes.
inline std::vector<std::string> expected_records(const std::string& file,
                                                 const std::string& field) {
  std::istringstream index(read_bytes(fixture_path("expected.txt")));
  std::string name, listed_field, stem;
  bool found = false;
  while (index >> name >> listed_field >> stem) {
    if (name == file && listed_field == field) {
      found = true;
      break;
    }
  }
  std::vector<std::string> out;
  if (!found) {
    ADD_FAILURE() << "no expected records for " << file << " / " << field;
    return out;
  }
  const std::string bytes = read_gzip_file(fixture_path(stem + ".expected.gz"));
  size_t pos = 0;
  while (pos + 4 <= bytes.size()) {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + pos);
    const uint32_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24);
    out.push_back(bytes.substr(pos + 4, n));
    pos += 4 + n;
  }
  return out;
}

struct ReadResult {
  bool ok = false;
  std::string err;
  std::vector<std::string> records;
};

inline ReadResult read_parquet(const std::string& path, const std::string& field) {
  ReadResult r;
  r.ok = for_each_parquet_text_record(
      path, field, [&](const std::string& s) { r.records.push_back(s); }, r.err);
  return r;
}

// Writes Thrift compact structs field by field.
class ThriftWriter {
 public:
  std::string bytes;

  void begin_struct() { last_ids_.push_back(0); }
  void end_struct() {
    bytes.push_back('\0');
    last_ids_.pop_back();
  }
  void field(int16_t id, uint8_t type) {
    const int delta = id - last_ids_.back();
    if (delta > 0 && delta <= 15) {
      bytes.push_back(static_cast<char>((delta << 4) | type));
    } else {
      bytes.push_back(static_cast<char>(type));
      zigzag(id);
    }
    last_ids_.back() = id;
  }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      bytes.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    bytes.push_back(static_cast<char>(v));
  }
  void zigzag(int64_t v) { varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void i32(int16_t id, int32_t v) {
    field(id, 5);
    zigzag(v);
  }
  void i64(int16_t id, int64_t v) {
    field(id, 6);
    zigzag(v);
  }
  void boolean(int16_t id, bool v) { field(id, v ? 1 : 2); }
  void binary(int16_t id, const std::string& s) {
    field(id, 8);
    varint(s.size());
    bytes += s;
  }
  void list(int16_t id, uint8_t element_type, size_t n) {
    field(id, 9);
    list_header(element_type, n);
  }
  void list_header(uint8_t element_type, size_t n) {
    if (n < 15) {
      bytes.push_back(static_cast<char>((n << 4) | element_type));
    } else {
      bytes.push_back(static_cast<char>(0xF0 | element_type));
      varint(n);
    }
  }
  void struct_field(int16_t id) {
    field(id, 12);
    begin_struct();
  }

 private:
  std::vector<int> last_ids_;
};

constexpr int32_t kPayloadSize = INT32_MIN;  // a page size that means "the payload's"

struct PageSpec {
  int32_t type = 0;  // 0 data v1, 2 dictionary, 3 data v2
  int32_t uncompressed_size = kPayloadSize;
  int32_t compressed_size = kPayloadSize;
  int32_t num_values = 0;
  int32_t encoding = 0;
  int32_t def_length = 0;  // v2 only
  bool is_compressed = true;  // v2 only
  bool omit_sub_header = false;
  std::string payload;
};

inline std::string page_header(const PageSpec& p) {
  ThriftWriter w;
  w.begin_struct();
  w.i32(1, p.type);
  const int32_t payload = static_cast<int32_t>(p.payload.size());
  w.i32(2, p.uncompressed_size != kPayloadSize ? p.uncompressed_size : payload);
  w.i32(3, p.compressed_size != kPayloadSize ? p.compressed_size : payload);
  if (!p.omit_sub_header) {
    if (p.type == 0) {
      w.struct_field(5);
      w.i32(1, p.num_values);
      w.i32(2, p.encoding);
      w.i32(3, 3);
      w.i32(4, 3);
      w.end_struct();
    } else if (p.type == 2) {
      w.struct_field(7);
      w.i32(1, p.num_values);
      w.i32(2, p.encoding);
      w.end_struct();
    } else if (p.type == 3) {
      w.struct_field(8);
      w.i32(1, p.num_values);
      w.i32(2, 0);
      w.i32(3, p.num_values);
      w.i32(4, p.encoding);
      w.i32(5, p.def_length);
      w.i32(6, 0);
      w.boolean(7, p.is_compressed);
      w.end_struct();
    }
  }
  w.end_struct();
  return w.bytes;
}

inline std::string plain_values(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    const uint32_t n = static_cast<uint32_t>(v.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += v;
  }
  return out;
}

// One optional (or required) BYTE_ARRAY column "text" in one row group.
struct FileSpec {
  bool optional = false;
  int32_t codec = 0;
  int64_t num_values = -1;          // -1: sum of the data pages' counts
  int64_t dictionary_offset = -2;   // -2: the first page when it is a dictionary page
  int64_t data_offset = -2;         // -2: the first data page
  int64_t file_offset = -1;
  int32_t physical_type = 6;
  int32_t chunk_type = 6;  // the type the column chunk's metadata states
  bool extra_double_field = false;  // an unknown field of type double in the metadata
  std::vector<PageSpec> pages;
  std::string raw_pages;  // used instead of `pages` when not empty
};

inline std::string build_parquet_file(const FileSpec& spec) {
  std::string file = "PAR1";
  int64_t first_dict = -1;
  int64_t first_data = -1;
  int64_t values = 0;
  if (!spec.raw_pages.empty()) {
    first_data = 4;
    file += spec.raw_pages;
  }
  for (const auto& p : spec.pages) {
    if (p.type == 2 && first_dict < 0 && first_data < 0) first_dict = static_cast<int64_t>(file.size());
    if (p.type != 2 && first_data < 0) first_data = static_cast<int64_t>(file.size());
    if (p.type != 2) values += p.num_values;
    file += page_header(p);
    file += p.payload;
  }
  ThriftWriter w;
  w.begin_struct();
  w.i32(1, 1);
  w.list(2, 12, 2);
  w.begin_struct();
  w.binary(4, "schema");
  w.i32(5, 1);
  w.end_struct();
  w.begin_struct();
  w.i32(1, spec.physical_type);
  w.i32(3, spec.optional ? 1 : 0);
  w.binary(4, "text");
  w.end_struct();
  w.i64(3, 1);
  w.list(4, 12, 1);
  w.begin_struct();                 // row group
  w.list(1, 12, 1);
  w.begin_struct();                 // column chunk
  w.i64(2, spec.file_offset);
  w.struct_field(3);                // column metadata
  w.i32(1, spec.chunk_type);
  w.list(3, 8, 1);
  w.varint(4);
  w.bytes += "text";
  w.i32(4, spec.codec);
  w.i64(5, spec.num_values >= 0 ? spec.num_values : values);
  w.i64(6, 0);
  w.i64(7, 0);
  w.i64(9, spec.data_offset != -2 ? spec.data_offset : first_data);
  const int64_t dict = spec.dictionary_offset != -2 ? spec.dictionary_offset : first_dict;
  if (dict != -1) w.i64(11, dict);
  w.end_struct();
  w.end_struct();
  w.i64(2, 0);
  w.i64(3, 1);
  w.end_struct();
  if (spec.extra_double_field) {
    w.field(9, 7);
    w.bytes.append(8, '\0');
  }
  w.end_struct();
  file += w.bytes;
  const uint32_t n = static_cast<uint32_t>(w.bytes.size());
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  file += "PAR1";
  return file;
}

}  // namespace quillmere::testing_support
