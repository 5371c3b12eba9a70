/*
 * Turns the pages of one column chunk into text records. The chunk's metadata gives candidate
 * start offsets, and the reading function seeks to them in turn until one begins with a readable
 * page header. From there it alternates between parsing a header and having ColumnChunkReader read
 * and decode that page, until the chunk's value count is reached. A dictionary page fills state
 * that later data pages look up, so pages have to be handled in file order. The stream position
 * must stay in step with the tracked offset, since payloads are read without a seek of their own.
 */
#include "inputs/parquet/parquet_column_chunk.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "inputs/input_limits.h"
#include "inputs/parquet/parquet_decompress.h"
#include "inputs/parquet/parquet_page_header.h"
#include "inputs/parquet/parquet_values.h"
#include "inputs/parquet/thrift_compact.h"

namespace quillmere {

std::vector<int64_t> parquet_column_start_offsets(const ParquetColumnChunk& chunk,
                                                  uint64_t file_size) {
  const int64_t dict = chunk.dictionary_page_offset;
  const int64_t data = chunk.data_page_offset;
  // The largest int64 value counts as no offset, just like a negative one.
  auto valid = [](int64_t o) { return o >= 0 && o < std::numeric_limits<int64_t>::max(); };

  int64_t primary = -1;
  if (valid(dict) && valid(data)) {
    primary = std::min(dict, data);
  } else if (valid(dict)) {
    primary = dict;
  } else if (valid(data)) {
    primary = data;
  } else if (chunk.file_offset >= 0) {
    primary = chunk.file_offset;
  }

  std::vector<int64_t> order;
  if (dict >= 0 && data >= 0) {
    order = {std::min(dict, data), std::max(dict, data)};
  } else if (dict >= 0) {
    order = {dict};
  } else if (data >= 0) {
    order = {data};
  }
  // `file_offset` comes last, so it is the alternative only when no page offset differs from the
  // primary. With dictionary 4, data 100 and file_offset 0, the starts are 4 and then 100.
  order.push_back(chunk.file_offset);
  int64_t alternative = -1;
  for (int64_t o : order) {
    if (o >= 0 && o != primary) {
      alternative = o;
      break;
    }
  }

  std::vector<int64_t> starts;
  for (int64_t o : {primary, alternative}) {
    // An offset of -1 marks a slot that was never filled.
    if (o < 0 || static_cast<uint64_t>(o) >= file_size) continue;
    if (std::find(starts.begin(), starts.end(), o) != starts.end()) continue;
    starts.push_back(o);
  }
  return starts;
}

namespace {

// The page loop of one chunk; buffers are reused from page to page.
class ColumnChunkReader {
 public:
  // The stream, path, chunk, leaf and callback are kept as references and must outlive the reader.
  ColumnChunkReader(std::istream& in, uint64_t file_size, const ParquetColumnChunk& chunk,
                    const ParquetLeafColumn& leaf, uint64_t max_page_bytes,
                    const std::string& path, const RecordCallback& on_record)
      : in_(in),
        path_(path),
        file_size_(file_size),
        max_page_bytes_(max_page_bytes),
        chunk_(chunk),
        leaf_(leaf),
        on_record_(on_record),
        wanted_(chunk.num_values > 0 ? static_cast<uint64_t>(chunk.num_values) : 0) {}

  // Reads the page whose header has been parsed; `pos` is the first payload byte.
  bool read_page(const ParquetPageHeader& header, uint64_t& pos, std::string& err);
  // Sums the value counts of the data page headers, not the records delivered: nulls and empty
  // strings count too.
  uint64_t values_read() const { return values_read_; }
  // The comparison keeps the unsigned subtraction from wrapping.
  uint64_t values_left() const { return values_read_ < wanted_ ? wanted_ - values_read_ : 0; }
  // Must run before each start. A dictionary page read from an abandoned start would otherwise
  // still serve the data pages of the next one.
  void restart() {
    values_read_ = 0;
    dictionary_.clear();
  }

 private:
  bool read_payload(uint64_t pos, int32_t size, std::string& err);
  // `data` decompressed, as a view into `buffer`, or into `data` itself for codec 0.
  bool decompress(const uint8_t* data, size_t size, uint64_t expected, std::string& buffer,
                  std::string_view& out, std::string& err);
  bool read_dictionary_page(const ParquetPageHeader& header, std::string& err);
  bool read_data_page_v1(const ParquetPageHeader& header, std::string& err);
  bool read_data_page_v2(const ParquetPageHeader& header, std::string& err);

  std::istream& in_;
  const std::string& path_;
  const uint64_t file_size_;
  const uint64_t max_page_bytes_;
  const ParquetColumnChunk& chunk_;
  const ParquetLeafColumn& leaf_;
  const RecordCallback& on_record_;
  // A negative count is stored as zero, so no page is read for it.
  const uint64_t wanted_;  // the chunk's num_values
  uint64_t values_read_ = 0;
  // The page as stored in the file. The next page overwrites it, so views into it last for one
  // page only.
  std::string payload_;
  // Decompressed bytes of a data page; pages that need no decompression are viewed in payload_
  // instead.
  std::string page_;
  std::string dictionary_bytes_;
  std::vector<std::string_view> dictionary_;  // views into dictionary_bytes_
};

const uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Reads from wherever the stream stands, which must already be `pos`; the argument serves only the
// bounds check. `size` must not be negative, which read_page has checked. Testing `pos` first
// keeps file_size_ - pos from wrapping.
bool ColumnChunkReader::read_payload(uint64_t pos, int32_t size, std::string& err) {
  // Checked against the file before allocating, so a lying size costs nothing.
  if (pos > file_size_ || static_cast<uint64_t>(size) > file_size_ - pos) {
    err = "failed to read parquet page payload";
    return false;
  }
  payload_.resize(static_cast<size_t>(size));
  // Reading through the buffer leaves the stream's state flags alone, so the returned count is the
  // only sign of a short read.
  if (in_.rdbuf()->sgetn(payload_.data(), size) != size) {
    err = "failed to read parquet page payload";
    return false;
  }
  return true;
}

// The view in `out` is good only until the bytes behind it, in payload_ or `buffer`, are next
// changed.
bool ColumnChunkReader::decompress(const uint8_t* data, size_t size, uint64_t expected,
                                   std::string& buffer, std::string_view& out, std::string& err) {
  if (chunk_.codec == kParquetUncompressed) {
    out = std::string_view(reinterpret_cast<const char*>(data), size);
    return true;
  }
  if (!decompress_parquet_page(chunk_.codec, data, size, expected, max_page_bytes_, buffer,
                               err)) {
    return false;
  }
  out = buffer;
  return true;
}

bool ColumnChunkReader::read_dictionary_page(const ParquetPageHeader& header, std::string& err) {
  const ParquetDictionaryPageHeader& dict = header.dictionary_page;
  if (!dict.present) {
    err = "missing parquet dictionary page header";
    return false;
  }
  // Writers of format version 1.0 (pyarrow's version="1.0", parquet-mr's
  // default) label plain dictionary pages PLAIN_DICTIONARY; the bytes are the same.
  if (dict.encoding != kParquetEncodingPlain && dict.encoding != kParquetEncodingPlainDictionary) {
    err = "unsupported parquet dictionary encoding";
    return false;
  }
  // The views go first, because the bytes they point into are about to be replaced.
  dictionary_.clear();
  // The dictionary outlives the page buffers, so it owns its bytes.
  if (chunk_.codec == kParquetUncompressed) {
    // Takes the payload over without copying. payload_ gets the old dictionary buffer in exchange,
    // which read_payload resizes for the next page.
    dictionary_bytes_.swap(payload_);
  } else if (!decompress_parquet_page(chunk_.codec, bytes_of(payload_), payload_.size(),
                                      static_cast<uint64_t>(header.uncompressed_page_size),
                                      max_page_bytes_, dictionary_bytes_, err)) {
    return false;
  }
  // The inner cast keeps the count within 32 bits: -1 becomes 4294967295 instead of being
  // sign-extended to 64 bits. Dictionary entries are not added to values_read_, which counts data
  // page values alone.
  return parse_plain_byte_arrays(bytes_of(dictionary_bytes_), dictionary_bytes_.size(),
                                 static_cast<uint64_t>(static_cast<uint32_t>(dict.num_values)),
                                 dictionary_, err);
}

// In a version 1 page the levels and the values are compressed together, so the whole payload is
// decompressed before the levels can be decoded.
bool ColumnChunkReader::read_data_page_v1(const ParquetPageHeader& header, std::string& err) {
  const ParquetDataPageHeader& h = header.data_page;
  if (!h.present) {
    err = "missing parquet data page header";
    return false;
  }
  // More values than the chunk has left is as corrupt as a negative count,
  // and would let one flipped byte turn a tiny RLE run into billions of records.
  if (h.num_values < 0 || static_cast<uint64_t>(h.num_values) > values_left()) {
    err = "invalid parquet data page value count";
    return false;
  }
  std::string_view page;
  if (!decompress(bytes_of(payload_), payload_.size(),
                  static_cast<uint64_t>(header.uncompressed_page_size), page_, page, err)) {
    return false;
  }
  const uint64_t n = static_cast<uint64_t>(h.num_values);
  // Moves over the repetition levels, then the definition levels, and ends at the first value
  // byte. The two decode calls must keep that order, which is the order in the page.
  size_t pos = 0;
  ParquetLevels repetition;
  ParquetLevels definition;
  // The repetition levels are decoded to get `pos` past them; nothing later uses their content.
  if (!decode_parquet_levels_v1(bytes_of(page), page.size(), pos,
                                static_cast<uint32_t>(leaf_.max_repetition_level),
                                h.repetition_level_encoding, n, repetition, err) ||
      !decode_parquet_levels_v1(bytes_of(page), page.size(), pos,
                                static_cast<uint32_t>(leaf_.max_definition_level),
                                h.definition_level_encoding, n, definition, err)) {
    return false;
  }
  // Keeps page.size() - pos below from wrapping.
  if (pos > page.size()) {
    err = "invalid parquet data page payload";
    return false;
  }
  // `n` counts level entries, nulls included. An entry has a value only where its definition level
  // equals the leaf's maximum, so the value bytes may hold fewer than `n` strings.
  if (!decode_parquet_text_values(h.encoding, bytes_of(page) + pos, page.size() - pos, n,
                                  definition,
                                  static_cast<uint32_t>(leaf_.max_definition_level),
                                  dictionary_, on_record_, err)) {
    return false;
  }
  values_read_ += n;
  return true;
}

// A version 2 page stores its levels uncompressed in front of the values and gives their byte
// lengths in the header. They are therefore cut off first, and only the remainder may go through
// decompression.
bool ColumnChunkReader::read_data_page_v2(const ParquetPageHeader& header, std::string& err) {
  const ParquetDataPageHeaderV2& h = header.data_page_v2;
  if (!h.present) {
    err = "missing parquet data page v2 header";
    return false;
  }
  if (h.num_values < 0 || static_cast<uint64_t>(h.num_values) > values_left()) {
    err = "invalid parquet data page v2 value count";
    return false;
  }
  // A negative length is taken as zero, so the conversion to unsigned cannot yield a huge number.
  const uint64_t rep_len =
      static_cast<uint64_t>(std::max<int32_t>(h.repetition_levels_byte_length, 0));
  const uint64_t def_len =
      static_cast<uint64_t>(std::max<int32_t>(h.definition_levels_byte_length, 0));
  // Two 32-bit lengths cannot overflow a 64-bit sum. The check has to precede the pointer
  // arithmetic below, which relies on both level blocks lying inside the payload.
  if (rep_len + def_len > payload_.size()) {
    err = "invalid parquet data page v2 level lengths";
    return false;
  }
  const uint64_t n = static_cast<uint64_t>(h.num_values);
  const uint8_t* base = bytes_of(payload_);
  ParquetLevels repetition;
  ParquetLevels definition;
  if (!decode_parquet_levels_v2(base, rep_len, static_cast<uint32_t>(leaf_.max_repetition_level),
                                n, repetition, err) ||
      !decode_parquet_levels_v2(base + rep_len, def_len,
                                static_cast<uint32_t>(leaf_.max_definition_level), n,
                                definition, err)) {
    return false;
  }
  const uint8_t* values = base + rep_len + def_len;
  const size_t values_size = payload_.size() - rep_len - def_len;
  // Stays in use when the header says the values are not compressed, whatever the chunk's codec
  // is.
  std::string_view page(reinterpret_cast<const char*>(values), values_size);
  if (h.is_compressed) {
    // The header's uncompressed size includes the levels, which the decompressor never sees. A
    // size of 1000 with 10 and 40 level bytes leaves 950 expected for the values. The 64-bit type
    // keeps the subtraction from overflowing.
    const int64_t expected = int64_t{header.uncompressed_page_size} -
                             h.repetition_levels_byte_length - h.definition_levels_byte_length;
    if (expected < 0) {
      err = "invalid parquet data page v2 uncompressed size";
      return false;
    }
    if (!decompress(values, values_size, static_cast<uint64_t>(expected), page_, page, err)) {
      return false;
    }
  }
  if (!decode_parquet_text_values(h.encoding, bytes_of(page), page.size(), n, definition,
                                  static_cast<uint32_t>(leaf_.max_definition_level),
                                  dictionary_, on_record_, err)) {
    return false;
  }
  values_read_ += n;
  return true;
}

bool ColumnChunkReader::read_page(const ParquetPageHeader& header, uint64_t& pos,
                                  std::string& err) {
  // Has to come first: the casts to unsigned below and in the page readers count on sizes that are
  // not negative.
  if (header.compressed_page_size < 0 || header.uncompressed_page_size < 0) {
    err = "invalid parquet page size";
    return false;
  }
  // Both sizes are checked before read_payload, so a page over the limit is refused before a
  // buffer is made for it.
  if (static_cast<uint64_t>(header.compressed_page_size) > max_page_bytes_ ||
      static_cast<uint64_t>(header.uncompressed_page_size) > max_page_bytes_) {
    err = "parquet page exceeds the page limit of " + describe_byte_size(max_page_bytes_) +
          " (max_record_mb): " + path_;
    return false;
  }
  if (!read_payload(pos, header.compressed_page_size, err)) return false;
  // The stored size, not the uncompressed one, leads to the next page header.
  pos += static_cast<uint64_t>(header.compressed_page_size);
  switch (header.type) {
    case kParquetDictionaryPage:
      return read_dictionary_page(header, err);
    case kParquetDataPage:
      return read_data_page_v1(header, err);
    case kParquetDataPageV2:
      return read_data_page_v2(header, err);
    // An unknown page type ends the read with an error; it is not skipped.
    default:
      err = "unsupported parquet page type: " + std::to_string(header.type);
      return false;
  }
}

}  // namespace

bool read_parquet_column_chunk(std::istream& in, uint64_t file_size, const std::string& path,
                               const ParquetColumnChunk& chunk,
                               const ParquetLeafColumn& leaf, const std::vector<int64_t>& starts,
                               const RecordCallback& on_record, std::string& err) {
  return read_parquet_column_chunk(in, file_size, path, chunk, leaf, starts, kMaxParquetPageBytes,
                                   on_record, err);
}

bool read_parquet_column_chunk(std::istream& in, uint64_t file_size, const std::string& path,
                               const ParquetColumnChunk& chunk,
                               const ParquetLeafColumn& leaf, const std::vector<int64_t>& starts,
                               uint64_t max_page_bytes, const RecordCallback& on_record,
                               std::string& err) {
  // One reader serves all starts, so its buffers are reused; restart() resets the state that must
  // not carry over.
  ColumnChunkReader reader(in, file_size, chunk, leaf, max_page_bytes, path, on_record);
  for (size_t s = 0; s < starts.size(); ++s) {
    const int64_t start = starts[s];
    const bool last_start = s + 1 == starts.size();
    // Drops end-of-file or error flags left on the stream by earlier reading.
    in.clear();
    // pubseekpos returns the position reached, or -1 on failure. A failed seek is an error only at
    // the last start; before that the next one is tried.
    if (in.rdbuf()->pubseekpos(static_cast<std::streamoff>(start), std::ios::in) !=
        std::streampos(static_cast<std::streamoff>(start))) {
      if (!last_start) continue;
      err = "failed to seek parquet column offset: " + path + " (start=" + std::to_string(start) +
            ")";
      return false;
    }
    reader.restart();
    uint64_t pos = static_cast<uint64_t>(start);
    bool moved_on = false;
    // A chunk with no values skips the loop and succeeds without reading a header.
    while (reader.values_left() > 0) {
      ThriftFileReader header_reader(in, pos, file_size);
      ParquetPageHeader header;
      if (!parse_parquet_page_header(header_reader, header)) {
        // Moving on is allowed only while no value has been counted. After that, records may
        // already have gone to the callback, and another start could deliver them again. For the
        // same reason a failure inside read_page ends the call instead of trying the next start.
        if (reader.values_read() == 0 && !last_start) {
          moved_on = true;
          break;
        }
        err = "failed to parse parquet page header at offset " + std::to_string(pos) +
              " (start=" + std::to_string(start) + ", " + parquet_column_context(chunk) +
              ") in " + path;
        return false;
      }
      // Now the first payload byte. read_payload does not seek, so parsing the header must have
      // left the stream exactly here. read_page then moves `pos` on to the next header.
      pos = header_reader.position();
      if (!reader.read_page(header, pos, err)) return false;
    }
    if (!moved_on) return true;
  }
  // Reached only when `starts` is empty, since the last start always returns from inside the loop.
  // The result is success with no records, so a caller that wants an error for a chunk without a
  // usable offset has to test `starts` itself.
  return true;
}

}  // namespace quillmere
