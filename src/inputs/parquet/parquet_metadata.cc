/*
 * Decodes the footer's Thrift bytes into a ParquetFileMetaData tree of schema elements, row groups
 * and column chunks. Each struct reader gives read_thrift_struct a callback that receives a field
 * id and wire type, then either stores the value or skips it. They all advance the same reader, so
 * every callback has to consume its field exactly or the next header would be read from the wrong
 * place. Fields absent from the input keep the initial values declared in the structs.
 */
#include "inputs/parquet/parquet_metadata.h"

#include "inputs/parquet/thrift_compact.h"

namespace quillmere {

namespace {


// The type test comes first, so a field with another wire type fails before any of its bytes are
// read as a number.
bool read_i32_field(ThriftCompactReader& r, uint8_t type, int32_t& v) {
  return type == kThriftI32 && r.read_i32(v);
}

bool read_i64_field(ThriftCompactReader& r, uint8_t type, int64_t& v) {
  return type == kThriftI64 && r.read_i64(v);
}

// A list whose elements of `wanted` type are decoded by `read_element`;
// elements of any other type are skipped. The vector is replaced, so a
// repeated field wins.
template <typename T, typename ReadElement>
bool read_list_of(ThriftCompactReader& r, uint8_t type, uint8_t wanted, std::vector<T>& out,
                  ReadElement&& read_element) {
  if (type != kThriftList) return false;
  uint8_t element_type = 0;
  uint64_t size = 0;
  if (!r.read_list_header(element_type, size)) return false;
  out.clear();
  // `size` comes from the file, so the vector grows per decoded element instead of being reserved
  // up front; a huge announced count then runs out of input before it costs memory.
  for (uint64_t i = 0; i < size; ++i) {
    if (element_type != wanted) {
      // Passes false where struct fields pass true: in the compact protocol a boolean field
      // carries its value in the field header, while a boolean list element has a byte of its own.
      if (!r.skip(element_type, false)) return false;
      continue;
    }
    // A new element per round, so a field missing from one struct shows its default and not the
    // value of the previous one.
    T element;
    if (!read_element(r, element)) return false;
    out.push_back(std::move(element));
  }
  return true;
}

bool read_schema_element(ThriftCompactReader& r, ParquetSchemaElement& e) {
  // A schema element without field 5 keeps num_children at 0, which build_parquet_leaf_columns
  // takes as a leaf.
  return read_thrift_struct(r, [&](int64_t id, uint8_t type) {
    switch (id) {
      case 1: return read_i32_field(r, type, e.type);
      case 3: return read_i32_field(r, type, e.repetition_type);
      case 4: return type == kThriftBinary && r.read_binary(e.name);
      case 5: return read_i32_field(r, type, e.num_children);
      default: return r.skip(type, true);
    }
  });
}

bool read_path_in_schema(ThriftCompactReader& r, uint8_t type, std::vector<std::string>& out) {
  return read_list_of(r, type, kThriftBinary, out,
                      [](ThriftCompactReader& rr, std::string& part) { return rr.read_binary(part); });
}

// Fills the same chunk object as read_column_chunk. Field ids are local to each struct: 3 is the
// path here, but the nested metadata struct there.
bool read_column_meta_data(ThriftCompactReader& r, ParquetColumnChunk& c) {
  return read_thrift_struct(r, [&](int64_t id, uint8_t type) {
    switch (id) {
      case 1: return read_i32_field(r, type, c.type);
      case 3: return read_path_in_schema(r, type, c.path_in_schema);
      case 4: return read_i32_field(r, type, c.codec);
      case 5: return read_i64_field(r, type, c.num_values);
      case 6: return read_i64_field(r, type, c.total_uncompressed_size);
      case 7: return read_i64_field(r, type, c.total_compressed_size);
      case 9: return read_i64_field(r, type, c.data_page_offset);
      case 11: return read_i64_field(r, type, c.dictionary_page_offset);
      default: return r.skip(type, true);
    }
  });
}

bool read_column_chunk(ThriftCompactReader& r, ParquetColumnChunk& c) {
  return read_thrift_struct(r, [&](int64_t id, uint8_t type) {
    switch (id) {
      case 2: return read_i64_field(r, type, c.file_offset);
      case 3: return type == kThriftStruct && read_column_meta_data(r, c);
      default: return r.skip(type, true);
    }
  });
}

bool read_row_group(ThriftCompactReader& r, ParquetRowGroup& g) {
  return read_thrift_struct(r, [&](int64_t id, uint8_t type) {
    switch (id) {
      case 1: return read_list_of(r, type, kThriftStruct, g.columns, read_column_chunk);
      case 3: return read_i64_field(r, type, g.num_rows);
      default: return r.skip(type, true);
    }
  });
}

}  // namespace

bool parse_parquet_file_metadata(const uint8_t* data, size_t size, ParquetFileMetaData& out) {
  ThriftBufferReader r(data, size);
  // Clears results of an earlier parse; after a failure `out` may hold the part decoded so far.
  out = ParquetFileMetaData{};
  return read_thrift_struct(r, [&](int64_t id, uint8_t type) {
    switch (id) {
      case 2: return read_list_of(r, type, kThriftStruct, out.schema, read_schema_element);
      case 3: return read_i64_field(r, type, out.num_rows);
      case 4: return read_list_of(r, type, kThriftStruct, out.row_groups, read_row_group);
      default: return r.skip(type, true);
    }
  });
}

// An offset the file did not give shows as -1, for example "data=4, dict=-1, file=0".
std::string parquet_column_context(const ParquetColumnChunk& chunk) {
  return "data=" + std::to_string(chunk.data_page_offset) +
         ", dict=" + std::to_string(chunk.dictionary_page_offset) +
         ", file=" + std::to_string(chunk.file_offset);
}

}  // namespace quillmere
