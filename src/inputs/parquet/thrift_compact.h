// Decoder for the Thrift compact protocol, the encoding of Parquet metadata
// and page headers. Two byte sources share the rules: a memory buffer (the
// footer) and an open file read byte by byte up to the file size (page headers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

namespace quillmere {

// Wire types of the compact protocol.
enum ThriftType : uint8_t {
  kThriftStop = 0,
  kThriftTrue = 1,
  kThriftFalse = 2,
  kThriftByte = 3,
  kThriftI16 = 4,
  kThriftI32 = 5,
  kThriftI64 = 6,
  kThriftDouble = 7,
  kThriftBinary = 8,
  kThriftList = 9,
  kThriftSet = 10,
  kThriftMap = 11,
  kThriftStruct = 12,
};

// Every read checks the end of the source and returns false when the data
// runs out or is malformed; a false return leaves the reader at an
// unspecified position. Nothing is allocated beyond bytes actually present.
class ThriftCompactReader {
 public:
  virtual ~ThriftCompactReader() = default;

  // Unsigned LEB128 of at most 10 bytes.
  bool read_varint(uint64_t& value);
  // Zigzag-decoded varints.
  bool read_i32(int32_t& value);
  bool read_i64(int64_t& value);
  // A struct field header. `last_id` is the previous field id of the struct
  // (0 at its start) and is updated. `type` is kThriftStop at the end.
  bool read_field_header(int64_t& last_id, int64_t& id, uint8_t& type);
  // List and set headers: element type and size.
  bool read_list_header(uint8_t& element_type, uint64_t& size);
  // A varint length and that many bytes.
  bool read_binary(std::string& value);
  // A boolean field value: carried in the field header (types 1 and 2) or,
  // for any other wire type, one byte that is 1 (true), 0 or 2 (false).
  bool read_bool(uint8_t wire_type, bool& value);
  // Skips one value of `type`. `in_field_header` is true for a struct field
  // (where a boolean has no payload) and false for a container element.
  bool skip(uint8_t type, bool in_field_header);

 protected:
  virtual bool next_byte(uint8_t& b) = 0;
  // Appends `n` bytes to `out`, or drops them when `out` is null. Must check
  // that all `n` bytes are there before allocating anything.
  virtual bool take_bytes(uint64_t n, std::string* out) = 0;

 private:
  bool skip_nested(uint8_t type, bool in_field_header, int depth);
};

// Reads the fields of one struct up to its stop byte, handing each to
// `on_field(id, wire_type)`, which reads or skips the value and returns
// false to fail the parse.
template <typename OnField>
bool read_thrift_struct(ThriftCompactReader& reader, OnField&& on_field) {
  int64_t last_id = 0;
  for (;;) {
    int64_t id = 0;
    uint8_t type = 0;
    if (!reader.read_field_header(last_id, id, type)) return false;
    if (type == kThriftStop) return true;
    if (!on_field(id, type)) return false;
  }
}

// Reads from [data, data + size).
class ThriftBufferReader final : public ThriftCompactReader {
 public:
  ThriftBufferReader(const uint8_t* data, size_t size) : pos_(data), end_(data + size) {}
  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }

 protected:
  bool next_byte(uint8_t& b) override;
  bool take_bytes(uint64_t n, std::string* out) override;

 private:
  const uint8_t* pos_;
  const uint8_t* end_;
};

// Reads from `in`, which must already be positioned at `start`, never at or
// beyond `file_size`. `position()` is the offset of the next unread byte.
class ThriftFileReader final : public ThriftCompactReader {
 public:
  ThriftFileReader(std::istream& in, uint64_t start, uint64_t file_size)
      : in_(in), pos_(start), size_(file_size) {}
  uint64_t position() const { return pos_; }

 protected:
  bool next_byte(uint8_t& b) override;
  bool take_bytes(uint64_t n, std::string* out) override;

 private:
  std::istream& in_;
  uint64_t pos_;
  uint64_t size_;
};

}  // namespace quillmere
