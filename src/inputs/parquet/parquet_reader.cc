/*
 * Streams the values of one text column to a callback. The footer at the end of the file is read
 * first, its schema is flattened into leaves, and one leaf index is chosen from the field name.
 * That index then selects the column chunk in each row group, and the chunks are read in group
 * order. Record length is enforced by a wrapper around the caller's callback, whose verdict is
 * looked at after each chunk.
 */
#include "inputs/parquet/parquet_reader.h"

#include <fstream>
#include <vector>

#include "inputs/parquet/parquet_column_chunk.h"
#include "inputs/parquet/parquet_metadata.h"
#include "inputs/parquet/parquet_schema.h"

namespace quillmere {

namespace {

constexpr uint64_t kFooterSize = 8;  // metadata length + "PAR1"

bool read_at(std::ifstream& in, uint64_t offset, char* out, size_t n) {
  // A read that hit the end leaves the stream in a failed state, in which seekg would do nothing;
  // clearing makes each call independent of the one before. A short read sets the fail state
  // again, so true means all `n` bytes arrived.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(in.read(out, static_cast<std::streamsize>(n)));
}

bool read_file_metadata(std::ifstream& in, uint64_t file_size, const std::string& path,
                        ParquetFileMetaData& meta, std::string& err) {
  // Four bytes of leading magic plus the 8-byte footer make 12. The test also keeps the
  // subtraction of kFooterSize below from wrapping.
  if (file_size < 12) {
    err = "invalid parquet file: too small: " + path;
    return false;
  }
  char footer[kFooterSize];
  if (!read_at(in, file_size - kFooterSize, footer, kFooterSize)) {
    err = "failed to read parquet footer: " + path;
    return false;
  }
  if (std::string_view(footer + 4, 4) != "PAR1") {
    err = "invalid parquet magic in footer: " + path;
    return false;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(footer);
  // Little-endian, assembled in 64 bits: 10 02 00 00 (hex) gives 0x210 = 528. The wide type keeps
  // `length + kFooterSize` from overflowing in the check that bounds the allocation by the file
  // size.
  const uint64_t length = uint64_t{b[0]} | (uint64_t{b[1]} << 8) | (uint64_t{b[2]} << 16) |
                          (uint64_t{b[3]} << 24);
  if (file_size < length + kFooterSize) {
    err = "invalid parquet metadata length: " + path;
    return false;
  }
  std::string bytes(static_cast<size_t>(length), '\0');
  if (!read_at(in, file_size - kFooterSize - length, bytes.data(), bytes.size())) {
    err = "failed to read parquet metadata: " + path;
    return false;
  }
  if (!parse_parquet_file_metadata(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                   meta)) {
    err = "failed to parse parquet metadata: " + path;
    return false;
  }
  return true;
}

}  // namespace

bool for_each_parquet_text_record(const std::string& path, const std::string& field,
                                  const RecordCallback& on_record, std::string& err) {
  InputLimits unlimited;
  // Zero turns the record length check off; the overload below maps it to UINT64_MAX.
  unlimited.max_record_bytes = 0;
  return for_each_parquet_text_record(path, field, unlimited, on_record, err);
}

bool for_each_parquet_text_record(const std::string& path, const std::string& field,
                                  const InputLimits& limits, const RecordCallback& on_record,
                                  std::string& err) {
  const uint64_t max_record = limits.max_record_bytes == 0 ? UINT64_MAX : limits.max_record_bytes;
  uint64_t delivered = 0;
  uint64_t long_record = 0;  // the number of the first value over the limit
  // The callback has no way to report failure, so the first overlong value is only noted by number
  // and later ones are dropped. With a limit of 10 and lengths 4, 12, 3, the first is delivered,
  // long_record becomes 2 and the third is ignored.
  const RecordCallback checked = [&](const std::string& text) {
    if (long_record != 0) return;
    ++delivered;
    if (text.size() > max_record) {
      long_record = delivered;
      return;
    }
    on_record(text);
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "failed to open parquet file: " + path;
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  // Tested while still signed: a failed tellg gives -1, which would turn into an enormous unsigned
  // file size.
  if (end < 0) {
    err = "failed to read parquet footer: " + path;
    return false;
  }
  const uint64_t file_size = static_cast<uint64_t>(end);

  ParquetFileMetaData meta;
  if (!read_file_metadata(in, file_size, path, meta, err)) return false;

  // A file without a schema has no columns, hence no records.
  if (meta.schema.empty()) return true;
  std::vector<ParquetLeafColumn> leaves;
  if (!build_parquet_leaf_columns(meta.schema, leaves)) {
    err = "failed to build parquet schema leaf columns: " + path;
    return false;
  }
  size_t k = 0;
  if (!choose_parquet_text_column(leaves, field, path, k, err)) return false;

  for (const ParquetRowGroup& group : meta.row_groups) {
    // The size test must come first, as it guards the index. A group lacking this column, or with
    // no values in it, adds no records and is not an error.
    if (group.columns.size() <= k || group.columns[k].num_values <= 0) continue;
    const ParquetColumnChunk& chunk = group.columns[k];
    // The schema type was checked when the column was chosen; this catches a chunk whose own
    // metadata disagrees with it.
    if (chunk.type != kParquetByteArray) {
      err = "parquet column type mismatch for field: " + field + " in " + path;
      return false;
    }
    const std::vector<int64_t> starts = parquet_column_start_offsets(chunk, file_size);
    if (starts.empty()) {
      err = "invalid parquet column start offset for field: " + field + " in " + path + " (" +
            parquet_column_context(chunk) + ")";
      return false;
    }
    if (!read_parquet_column_chunk(in, file_size, path, chunk, leaves[k], starts,
                                   parquet_page_limit(limits), checked, err)) {
      return false;
    }
    // Looked at only after the chunk was read to its end, so a read error in the same chunk is
    // reported instead of the long record.
    if (long_record != 0) {
      err = record_limit_message("record " + std::to_string(long_record),
                                 limits.max_record_bytes, path);
      return false;
    }
  }
  return true;
}

}  // namespace quillmere
