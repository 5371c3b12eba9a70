/*
 * Picks a reader from the file name and passes each text record to the callback, then uses that
 * same path to count records over many inputs. Parquet and plain text go straight to their own
 * readers; everything else is read line by line first. A JSON file that gives no record that way
 * is read again as one document. Reader failures come back as false with a message, and the
 * counting pass turns standard exceptions into the same form.
 */
#include "inputs/records/text_records.h"

#include <cstdint>
#include <exception>

#include "common/progress_tracker.h"

#include "inputs/parquet/parquet_reader.h"
#include "inputs/records/input_format.h"
#include "inputs/records/json_document.h"
#include "inputs/records/line_readers.h"
#include "inputs/records/plain_text.h"
#include "inputs/records/xz_reader.h"

namespace quillmere {

bool for_each_text_record(const std::string& path, const std::string& field,
                          const RecordCallback& on_record, std::string& err) {
  return for_each_text_record(path, field, InputLimits(), on_record, err);
}

bool for_each_text_record(const std::string& path, const std::string& field,
                          const InputLimits& limits, const RecordCallback& on_record,
                          std::string& err) {
  RecordStats unused;
  return for_each_text_record(path, field, limits, on_record, unused, err);
}

bool for_each_text_record(const std::string& path, const std::string& field,
                          const InputLimits& limits, const RecordCallback& on_record,
                          RecordStats& stats, std::string& err) {
  const InputFormat format = detect_input_format(path);
  if (format == InputFormat::parquet) {
    return for_each_parquet_text_record(path, field, limits, on_record, err);
  }
  if (format == InputFormat::txt || format == InputFormat::txt_gz ||
      format == InputFormat::txt_xz) {
    return read_plain_text_documents(path, format, limits.text_separator,
                                     limits.max_record_bytes, on_record, err);
  }

  // The reader lambdas capture this by reference and the line reader writes `long_line` into it,
  // so it has to outlive the read and is examined afterwards.
  LineLimit line_limit;
  line_limit.max_bytes = limits.max_record_bytes;
  LineReader read_lines;
  switch (format) {
    case InputFormat::jsonl_gz:
    case InputFormat::json_gz:
      read_lines = [&](const LineCallback& cb) { return read_gz_lines(path, cb, line_limit); };
      break;
    case InputFormat::jsonl_xz:
    case InputFormat::json_xz:
      read_lines = [&](const LineCallback& cb) { return read_xz_lines(path, cb, line_limit); };
      break;
    default:
      read_lines = [&](const LineCallback& cb) { return read_text_lines(path, cb, line_limit); };
      break;
  }

  uint64_t count = 0;
  // Kept apart from the caller's stats because a document spread over lines has pieces, such as a
  // lone `[`, that would count as bad lines though the document is valid.
  RecordStats line_stats;
  const bool lines_ok =
      for_each_text_record_in_lines(read_lines, field, on_record, count, line_stats);
  const bool is_json_document = format == InputFormat::json || format == InputFormat::json_gz ||
                                format == InputFormat::json_xz;
  if (!is_json_document) stats.add(line_stats);
  // Tested before `lines_ok`, which is false here as well, so that the error names the line and
  // the limit. A JSON document written on one overlong line also ends here and is not tried as a
  // whole.
  if (line_limit.long_line != 0) {
    err = record_limit_message("record at line " + std::to_string(line_limit.long_line),
                               limits.max_record_bytes, path);
    return false;
  }
  switch (format) {
    case InputFormat::json:
    case InputFormat::json_gz:
    case InputFormat::json_xz:
      if (!lines_ok) {
        err = "failed to read json stream: " + path;
        return false;
      }
      // A document whose records span lines yields nothing line by line.
      if (count == 0) {
        // With a count of 0 nothing has reached the callback yet, so this second pass cannot
        // deliver a record twice.
        return read_json_document(path, format, field, limits.max_record_bytes, on_record, err);
      }
      return true;
    case InputFormat::jsonl:
      if (!lines_ok) err = "failed to read text lines: " + path;
      return lines_ok;
    case InputFormat::jsonl_gz:
      if (!lines_ok) err = "failed to read gz lines: " + path;
      return lines_ok;
    case InputFormat::jsonl_xz:
      if (!lines_ok) err = "failed to read xz lines: " + path;
      return lines_ok;
    // An unrecognized ending is still read as plain lines, and succeeds if the file can be read;
    // the message is set just when reading fails.
    default:
      if (!lines_ok) err = "unsupported input format: " + path;
      return lines_ok;
  }
}

bool count_input_records(const std::vector<InputSource>& inputs, const std::string& field,
                         const InputLimits& limits, uint64_t progress_interval_ms,
                         const std::function<bool(const std::string&)>& keep, uint64_t& total,
                         std::string& err) {
  // After a failure this holds the sum of the files finished before the failing one. The failing
  // file's own records are left out.
  total = 0;
  if (inputs.empty()) return true;
  ProgressTracker progress(inputs.size(), "scanning", progress_interval_ms, "files");
  for (const InputSource& input : inputs) {
    uint64_t records = 0;
    uint64_t reported = 0;
    std::string read_err;
    bool ok = false;
    try {
      ok = for_each_text_record(
          input.local_path, field, limits,
          [&](const std::string& text) {
            // An empty `keep` function accepts every non-empty text.
            if (text.empty() || (keep && !keep(text))) return;
            // Progress is passed on in batches of 512 to keep the per-record cost low. For 1300
            // records, 512 are added twice here and the remaining 276 when the file is done.
            if (++records - reported >= 512) {
              progress.add(0, records - reported);
              reported = records;
            }
          },
          read_err);
    } catch (const std::exception& e) {
      // An exception thrown by `keep` or by a reader ends the scan as an ordinary failure instead
      // of leaving this function.
      ok = false;
      read_err = e.what();
    }
    if (!ok) {
      progress.finish();
      err = read_err.empty() ? "failed to scan input file: " + input.source : read_err;
      return false;
    }
    progress.add(1, records - reported);
    total += records;
  }
  progress.finish();
  return true;
}

}  // namespace quillmere
