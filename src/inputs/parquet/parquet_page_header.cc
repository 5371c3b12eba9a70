/*
 * Decodes one page header from a reader owned by the caller, which is advanced as the fields are
 * consumed. The outer struct holds the page type and sizes and hands nested structs to one of
 * three readers, each filling its own member of ParquetPageHeader. A nested header that does not
 * occur leaves its `present` flag false. The type number is not compared with the nested headers
 * found, so users of the result have to look at both.
 */
#include "inputs/parquet/parquet_page_header.h"

namespace quillmere {

namespace {


bool read_i32_field(ThriftCompactReader& r, uint8_t type, int32_t& v) {
  return type == kThriftI32 && r.read_i32(v);
}

bool read_data_page_header(ThriftCompactReader& r, ParquetDataPageHeader& h) {
  // Set before the fields are read, so an empty nested struct still counts as present, with its
  // default values.
  h.present = true;
  return read_thrift_struct(r, [&](int64_t id, uint8_t type) {
    switch (id) {
      case 1: return read_i32_field(r, type, h.num_values);
      case 2: return read_i32_field(r, type, h.encoding);
      case 3: return read_i32_field(r, type, h.definition_level_encoding);
      case 4: return read_i32_field(r, type, h.repetition_level_encoding);
      default: return r.skip(type, true);
    }
  });
}

bool read_dictionary_page_header(ThriftCompactReader& r, ParquetDictionaryPageHeader& h) {
  h.present = true;
  return read_thrift_struct(r, [&](int64_t id, uint8_t type) {
    switch (id) {
      case 1: return read_i32_field(r, type, h.num_values);
      case 2: return read_i32_field(r, type, h.encoding);
      // read_bool needs the wire type because a compact-protocol boolean field stores its value
      // there, not in a following byte.
      case 3: return r.read_bool(type, h.is_sorted);
      default: return r.skip(type, true);
    }
  });
}

bool read_data_page_header_v2(ThriftCompactReader& r, ParquetDataPageHeaderV2& h) {
  h.present = true;
  return read_thrift_struct(r, [&](int64_t id, uint8_t type) {
    switch (id) {
      case 1: return read_i32_field(r, type, h.num_values);
      case 2: return read_i32_field(r, type, h.num_nulls);
      case 3: return read_i32_field(r, type, h.num_rows);
      case 4: return read_i32_field(r, type, h.encoding);
      case 5: return read_i32_field(r, type, h.definition_levels_byte_length);
      case 6: return read_i32_field(r, type, h.repetition_levels_byte_length);
      // When this field is missing, is_compressed stays true, the default in the struct.
      case 7: return r.read_bool(type, h.is_compressed);
      default: return r.skip(type, true);
    }
  });
}

}  // namespace

bool parse_parquet_page_header(ThriftCompactReader& r, ParquetPageHeader& out) {
  // Resetting matters when one header object is reused for several pages: a `present` flag left
  // from the previous page would otherwise survive.
  out = ParquetPageHeader{};
  return read_thrift_struct(r, [&](int64_t id, uint8_t type) {
    switch (id) {
      case 1: return read_i32_field(r, type, out.type);
      case 2: return read_i32_field(r, type, out.uncompressed_page_size);
      case 3: return read_i32_field(r, type, out.compressed_page_size);
      // The wire type is tested before descending; `present` therefore stays false when the field
      // is not a struct.
      case 5: return type == kThriftStruct && read_data_page_header(r, out.data_page);
      case 7: return type == kThriftStruct && read_dictionary_page_header(r, out.dictionary_page);
      case 8: return type == kThriftStruct && read_data_page_header_v2(r, out.data_page_v2);
      default: return r.skip(type, true);
    }
  });
}

}  // namespace quillmere
