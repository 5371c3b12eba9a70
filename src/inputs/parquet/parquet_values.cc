/*
 * Turns the level and value sections of a page into text records. Levels are scanned first, which
 * gives the number of slots that really hold a value; that number then controls how many plain
 * values or dictionary ids are decoded. The value section is checked as a whole before the first
 * record goes out, so a truncated value or an id out of range delivers nothing from that page.
 * Level data and plain values are referenced in place, so the page buffer has to stay alive and
 * unchanged until decoding is done.
 */
#include "inputs/parquet/parquet_values.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "inputs/parquet/rle_bitpacked.h"

namespace quillmere {

namespace {

// Levels and ids are decoded in portions of this many entries, into arrays on the stack, whatever
// the page size.
constexpr size_t kBatch = 1024;

uint32_t load_u32_le(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Validates `count` levels and counts those equal to the maximum in out.at_max. `out` keeps the
// pointer and not a copy, because for_each_present_slot decodes the levels a second time.
bool check_levels(const uint8_t* data, size_t size, uint32_t max_level, uint64_t count,
                  ParquetLevels& out, std::string& err) {
  out = ParquetLevels{};
  out.count = count;
  out.max_level = max_level;
  // With a maximum of 0 no slot can be null and no level bytes exist, so every slot counts as
  // present and `data` may be null.
  if (max_level == 0) {
    out.at_max = count;
    return true;
  }
  out.data = data;
  out.size = size;
  out.bit_width = bit_width_of(max_level);
  RleBitpackedDecoder decoder(data, size, out.bit_width);
  uint32_t max_seen = 0;
  return decoder.scan(count, max_level, out.at_max, max_seen, err);
}

// Delivers non-empty values through one reused string, so steady-state
// delivery allocates nothing.
class RecordSink {
 public:
  explicit RecordSink(const RecordCallback& on_record) : on_record_(on_record) {}
  // The string handed to the callback is overwritten by the next emit, so a callback that wants to
  // keep the text must copy it.
  void emit(std::string_view value) {
    if (value.empty()) return;
    scratch_.assign(value.data(), value.size());
    on_record_(scratch_);
  }

 private:
  const RecordCallback& on_record_;
  std::string scratch_;
};

// Calls `take()` once per present slot, in order: every slot when all are
// present, else the slots whose level equals the maximum.
template <typename Take>
bool for_each_present_slot(const ParquetLevels& levels, uint64_t present, Take&& take,
                           std::string& err) {
  // Without nulls the levels carry no information, so they are not decoded again.
  if (present == levels.count || levels.max_level == 0) {
    for (uint64_t i = 0; i < present; ++i) {
      if (!take()) return false;
    }
    return true;
  }
  RleBitpackedDecoder decoder(levels.data, levels.size, levels.bit_width);
  uint32_t batch[kBatch];
  uint64_t left = levels.count;
  uint64_t delivered = 0;
  // Stops at the last present slot; null slots after it need no decoding.
  while (left > 0 && delivered < present) {
    // Runs of a single lower level, typical of long stretches of nulls, are passed over without
    // being expanded; `left` shrinks by the number of slots skipped.
    left -= decoder.skip_repeats_other_than(levels.max_level, left);
    if (left == 0) break;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kBatch));
    if (!decoder.next(batch, n, err)) return false;
    for (size_t i = 0; i < n; ++i) {
      // Any level below the maximum means a null here or in an enclosing group. For maximum 2 and
      // levels 2, 0, 2, 1, `take` runs for the first and third slots.
      if (batch[i] != levels.max_level) continue;
      if (!take()) return false;
      ++delivered;
    }
    left -= n;
  }
  return true;
}

bool decode_plain(const uint8_t* data, size_t size, const ParquetLevels& levels,
                  uint64_t present, const RecordCallback& on_record, std::string& err) {
  std::vector<std::string_view> values;
  // Null slots occupy no bytes in the value section, so `present` values are parsed, not one per
  // slot.
  if (!parse_plain_byte_arrays(data, size, present, values, err)) return false;
  RecordSink sink(on_record);
  size_t next = 0;
  return for_each_present_slot(
      levels, present,
      [&] {
        // `next` moves only on present slots and stays below `present`, because at_max was counted
        // from the same levels.
        sink.emit(values[next++]);
        return true;
      },
      err);
}

// Checks that `count` ids decode from the section and are all in range.
bool check_ids(const uint8_t* data, size_t size, int width, uint64_t count,
               size_t dictionary_size, std::string& err, bool& out_of_range) {
  RleBitpackedDecoder decoder(data, size, width);
  uint64_t unused = 0;
  uint32_t max_id = 0;
  if (!decoder.scan(count, 0, unused, max_id, err)) return false;
  // Valid ids run from 0 to dictionary_size - 1, so with 5 entries a maximum of 5 is already out
  // of range. This is a flag and not a failure because only a failed decode makes the caller try
  // the length-prefixed layout.
  out_of_range = count > 0 && max_id >= dictionary_size;
  return true;
}

bool decode_dictionary_ids(const uint8_t* data, size_t size, const ParquetLevels& levels,
                           uint64_t present, const std::vector<std::string_view>& dictionary,
                           const RecordCallback& on_record, std::string& err) {
  // A page of nulls needs no dictionary: writers emit it with an empty one
  // (or none) for all-null chunks.
  if (present == 0) return true;
  if (dictionary.empty()) {
    err = "dictionary encoded page without dictionary";
    return false;
  }
  if (size == 0) {
    err = "missing parquet dictionary id bit width";
    return false;
  }
  // The first byte gives the bit width of the ids; the encoded runs follow it.
  const int width = data[0];
  const uint8_t* ids = data + 1;
  size_t ids_size = size - 1;
  bool out_of_range = false;
  if (!check_ids(ids, ids_size, width, present, dictionary.size(), err, out_of_range)) {
    // Some writers put a 4-byte length before the ids; accept that form
    // when the length fits, else the first failure stands.
    if (size < 5 || load_u32_le(data + 1) > size - 5) return false;
    // One width byte and four length bytes put the ids at offset 5. The test above also keeps
    // `size - 5` from wrapping: a 25-byte section admits a length of at most 20.
    ids = data + 5;
    ids_size = load_u32_le(data + 1);
    if (!check_ids(ids, ids_size, width, present, dictionary.size(), err, out_of_range)) {
      return false;
    }
  }
  if (out_of_range) {
    err = "dictionary id out of range";
    return false;
  }

  // A new decoder, since check_ids ran its own to the end of the same bytes.
  RleBitpackedDecoder decoder(ids, ids_size, width);
  RecordSink sink(on_record);
  uint32_t batch[kBatch];
  size_t in_batch = 0;
  size_t next = 0;
  uint64_t left = present;
  return for_each_present_slot(
      levels, present,
      [&] {
        if (next == in_batch) {
          // Never asks for more ids than were checked: 2500 present values are fetched as 1024,
          // 1024 and 452.
          in_batch = static_cast<size_t>(std::min<uint64_t>(left, kBatch));
          left -= in_batch;
          next = 0;
          if (!decoder.next(batch, in_batch, err)) return false;
        }
        // Needs no bounds test of its own, as check_ids compared the largest of these ids with the
        // dictionary size.
        sink.emit(dictionary[batch[next++]]);
        return true;
      },
      err);
}

}  // namespace

bool decode_parquet_levels_v1(const uint8_t* page, size_t page_size, size_t& pos,
                              uint32_t max_level, int32_t encoding, uint64_t count,
                              ParquetLevels& out, std::string& err) {
  // A column without this kind of level has no length prefix in the page either, so `pos` stays
  // where it is.
  if (max_level == 0) return check_levels(nullptr, 0, 0, count, out, err);
  if (encoding != kParquetEncodingRle) {
    err = "unsupported parquet level encoding in data page v1";
    return false;
  }
  // The first test keeps the subtraction in the second from wrapping.
  if (pos > page_size || page_size - pos < 4) {
    err = "truncated parquet level length";
    return false;
  }
  const uint32_t length = load_u32_le(page + pos);
  // Compared by subtraction, so a length near 2^32 cannot overflow the sum with `pos`.
  if (page_size - pos - 4 < length) {
    err = "truncated parquet level payload";
    return false;
  }
  if (!check_levels(page + pos + 4, length, max_level, count, out, err)) return false;
  // Moves past prefix and payload, so the next section starts at `pos`: a 6-byte payload read at 0
  // leaves it at 10. After a failure `pos` is unchanged.
  pos += 4 + static_cast<size_t>(length);
  return true;
}

// This layout has no length prefix: the caller passes the exact bytes of one level section.
bool decode_parquet_levels_v2(const uint8_t* data, size_t size, uint32_t max_level,
                              uint64_t count, ParquetLevels& out, std::string& err) {
  return check_levels(data, size, max_level, count, out, err);
}

// The views in `out` point into `data` and are valid only as long as it is. Bytes after the last
// value are ignored, and after a failure `out` holds the values before the bad one.
bool parse_plain_byte_arrays(const uint8_t* data, size_t size, uint64_t count,
                             std::vector<std::string_view>& out, std::string& err) {
  out.clear();
  // Each value takes at least its 4-byte length, which bounds the reservation.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, size / 4)));
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // `pos` never passes `size`, so neither subtraction can wrap. The bytes 03 00 00 00 followed
    // by "abc" give one 3-byte view and leave `pos` at 7.
    if (size - pos < 4) {
      err = "truncated parquet plain byte array length";
      return false;
    }
    const uint32_t length = load_u32_le(data + pos);
    pos += 4;
    if (size - pos < length) {
      err = "truncated parquet plain byte array payload";
      return false;
    }
    out.emplace_back(reinterpret_cast<const char*>(data + pos), length);
    pos += length;
  }
  return true;
}

bool decode_parquet_text_values(int32_t encoding, const uint8_t* data, size_t size,
                                uint64_t num_values, const ParquetLevels& definition_levels,
                                uint32_t max_definition_level,
                                const std::vector<std::string_view>& dictionary,
                                const RecordCallback& on_record, std::string& err) {
  uint64_t present = num_values;
  if (max_definition_level > 0) {
    // The levels must have been decoded for this same page and column; otherwise at_max would say
    // nothing about the number of values stored.
    if (definition_levels.count != num_values ||
        definition_levels.max_level != max_definition_level) {
      err = "definition level size mismatch";
      return false;
    }
    present = definition_levels.at_max;
  }
  // Stands in for the levels of a column that cannot be null, so the decoders need no separate
  // path; `definition_levels` is not looked at in that case.
  ParquetLevels all_present;
  all_present.count = num_values;
  all_present.at_max = num_values;
  const ParquetLevels& levels = max_definition_level > 0 ? definition_levels : all_present;

  switch (encoding) {
    case kParquetEncodingPlain:
      return decode_plain(data, size, levels, present, on_record, err);
    // Both encoding numbers share one layout for the ids: a bit width byte, then the encoded runs.
    case kParquetEncodingPlainDictionary:
    case kParquetEncodingRleDictionary:
      return decode_dictionary_ids(data, size, levels, present, dictionary, on_record, err);
    default:
      err = "unsupported parquet value encoding: " + std::to_string(encoding);
      return false;
  }
}

}  // namespace quillmere
