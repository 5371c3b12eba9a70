/*
 * Decodes compact protocol values on top of two primitives, next_byte and take_bytes, which the
 * buffer and file readers implement with their own bounds checks. Integers, lengths and long list
 * sizes go through read_varint, so running out of data surfaces as false from whichever call hit
 * it. Struct fields are read as a header followed by its value, and the value must be read or
 * skipped before the next header, because nothing else marks where it ends.
 */
#include "inputs/parquet/thrift_compact.h"

namespace quillmere {

namespace {

// Deeper nesting than any Parquet structure needs; bounds the recursion of
// skip() so hostile input cannot exhaust the stack.
constexpr int kMaxSkipDepth = 64;

}  // namespace

// Seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. A tenth byte that
// still has its continuation bit set fails.
bool ThriftCompactReader::read_varint(uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b = 0;
    if (!next_byte(b)) return false;
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

bool ThriftCompactReader::read_i32(int32_t& value) {
  uint64_t u = 0;
  if (!read_varint(u)) return false;
  const uint32_t v = static_cast<uint32_t>(u);
  // Zigzag keeps the sign in the lowest bit: 4 becomes 2, while 3 becomes 1 with all bits flipped,
  // which is -2.
  value = static_cast<int32_t>((v >> 1) ^ (0u - (v & 1)));
  return true;
}

bool ThriftCompactReader::read_i64(int64_t& value) {
  uint64_t u = 0;
  if (!read_varint(u)) return false;
  value = static_cast<int64_t>((u >> 1) ^ (0ull - (u & 1)));
  return true;
}

bool ThriftCompactReader::read_field_header(int64_t& last_id, int64_t& id, uint8_t& type) {
  uint8_t b = 0;
  if (!next_byte(b)) return false;
  if (b == 0) {
    type = kThriftStop;
    id = 0;
    return true;
  }
  type = b & 0x0F;
  if (type == kThriftStop) return false;  // type 0 is only valid as the stop byte itself
  // The high nibble is the distance from the previous id: after field 4, byte 0x25 means field 6
  // of type 5. A distance of 0 means the id follows as a zigzag varint.
  const uint8_t delta = b >> 4;
  if (delta != 0) {
    id = last_id + delta;
  } else {
    int32_t explicit_id = 0;
    if (!read_i32(explicit_id)) return false;
    id = explicit_id;
  }
  last_id = id;
  return true;
}

bool ThriftCompactReader::read_list_header(uint8_t& element_type, uint64_t& size) {
  uint8_t b = 0;
  if (!next_byte(b)) return false;
  element_type = b & 0x0F;
  // Sizes up to 14 fit in the high nibble, so 0x35 is three elements of type 5; 15 means a varint
  // size follows. The size is only the data's claim and is not compared with the bytes left.
  size = b >> 4;
  if (size == 15) return read_varint(size);
  return true;
}

bool ThriftCompactReader::read_binary(std::string& value) {
  uint64_t n = 0;
  if (!read_varint(n)) return false;
  // take_bytes appends, so earlier contents must go first.
  value.clear();
  return take_bytes(n, &value);
}

bool ThriftCompactReader::read_bool(uint8_t wire_type, bool& value) {
  if (wire_type == kThriftTrue || wire_type == kThriftFalse) {
    value = wire_type == kThriftTrue;
    return true;
  }
  uint8_t b = 0;
  if (!next_byte(b)) return false;
  if (b == 1) {
    value = true;
    return true;
  }
  if (b == 0 || b == 2) {
    value = false;
    return true;
  }
  return false;
}

bool ThriftCompactReader::skip(uint8_t type, bool in_field_header) {
  return skip_nested(type, in_field_header, 0);
}

// Containers recurse with depth + 1, and a stop type reaching this switch fails through the
// default case.
bool ThriftCompactReader::skip_nested(uint8_t type, bool in_field_header, int depth) {
  if (depth > kMaxSkipDepth) return false;
  uint8_t b = 0;
  uint64_t u = 0;
  switch (type) {
    case kThriftTrue:
    case kThriftFalse:
      // A boolean field is already complete in its header, so reading a byte here would swallow
      // the start of the next field.
      return in_field_header || next_byte(b);
    case kThriftByte:
      return next_byte(b);
    case kThriftI16:
    case kThriftI32:
    case kThriftI64:
      return read_varint(u);
    case kThriftBinary:
      return read_varint(u) && take_bytes(u, nullptr);
    case kThriftList:
    case kThriftSet: {
      uint8_t element_type = 0;
      uint64_t size = 0;
      if (!read_list_header(element_type, size)) return false;
      // Every element takes at least one byte, so a lying size ends with the data.
      for (uint64_t i = 0; i < size; ++i) {
        if (!skip_nested(element_type, false, depth + 1)) return false;
      }
      return true;
    }
    case kThriftMap: {
      uint64_t size = 0;
      if (!read_varint(size)) return false;
      // An empty map ends after its size; the byte with the key and value types exists only when
      // there are entries.
      if (size == 0) return true;
      uint8_t types = 0;
      if (!next_byte(types)) return false;
      for (uint64_t i = 0; i < size; ++i) {
        // The key type is in the high nibble and the value type in the low one: 0x85 maps binary
        // keys to i32 values.
        if (!skip_nested(types >> 4, false, depth + 1) ||
            !skip_nested(types & 0x0F, false, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case kThriftStruct: {
      // Field ids are relative within one struct, so each nested struct starts again from 0.
      int64_t last_id = 0;
      for (;;) {
        int64_t id = 0;
        uint8_t field_type = 0;
        if (!read_field_header(last_id, id, field_type)) return false;
        if (field_type == kThriftStop) return true;
        if (!skip_nested(field_type, true, depth + 1)) return false;
      }
    }
    default:  // doubles and unknown types have no skippable form here
      return false;
  }
}

bool ThriftBufferReader::next_byte(uint8_t& b) {
  if (pos_ == end_) return false;
  b = *pos_++;
  return true;
}

bool ThriftBufferReader::take_bytes(uint64_t n, std::string* out) {
  // Comparing with the bytes left before moving keeps pos_ from passing end_, however large n is.
  if (n > remaining()) return false;
  if (out != nullptr) out->append(reinterpret_cast<const char*>(pos_), static_cast<size_t>(n));
  pos_ += n;
  return true;
}

bool ThriftFileReader::next_byte(uint8_t& b) {
  if (pos_ >= size_) return false;
  // Reads the stream buffer directly, so the stream's own state flags do not report the end;
  // callers have to rely on the return value.
  const auto c = in_.rdbuf()->sbumpc();
  if (c == std::char_traits<char>::eof()) return false;
  b = static_cast<uint8_t>(c);
  ++pos_;
  return true;
}

bool ThriftFileReader::take_bytes(uint64_t n, std::string* out) {
  // The first test keeps the unsigned subtraction from wrapping around.
  if (pos_ > size_ || n > size_ - pos_) return false;
  if (out != nullptr) {
    const size_t old = out->size();
    out->resize(old + static_cast<size_t>(n));
    // On a short read out has already grown by n, and pos_ no longer matches the stream.
    if (in_.rdbuf()->sgetn(out->data() + old, static_cast<std::streamsize>(n)) !=
        static_cast<std::streamsize>(n)) {
      return false;
    }
  } else if (n > 0) {
    // Dropped bytes are passed by a relative seek, so skipping a large value does not copy it.
    const auto target = in_.rdbuf()->pubseekoff(static_cast<std::streamoff>(n), std::ios::cur,
                                                 std::ios::in);
    if (target == std::streampos(std::streamoff(-1))) return false;
  }
  // Both branches moved the stream by n, and pos_ must follow for position() and later bounds
  // checks to hold.
  pos_ += n;
  return true;
}

}  // namespace quillmere
