// Reading text records from corpus files of every supported format.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "inputs/input_limits.h"
#include "inputs/records/record_callback.h"
#include "inputs/records/record_stats.h"
#include "inputs/sources/input_source.h"

namespace quillmere {

// Calls `on_record` once for every non-empty value of `field`, in file order,
// choosing the format from the file name. True when the file was read to its
// end; false with `err` set otherwise (records already delivered stay).
//
// By ending: .jsonl/.ndjson (and any unknown name) are JSON Lines, with .gz
// and .xz forms; .json files (also .gz/.xz) are read as lines first and, when
// no line yields a record, as one whole document; .parquet goes to the
// Parquet reader. Messages, each followed by the path: "failed to read text
// lines: ", "failed to read gz lines: " (also for corrupt or cut gzip data),
// "failed to read xz lines: ", "failed to read json stream: ", "failed to read
// full json document: ", "failed to parse json document: ", and "unsupported
// input format: " when a file with an unknown ending cannot be read.
bool for_each_text_record(const std::string& path, const std::string& field,
                          const RecordCallback& on_record, std::string& err);

// Same within `limits` (only `max_record_bytes` is read here): a line longer
// than the limit fails the file with "record at line <n> exceeds the record
// limit of <size> (max_record_mb): <path>" before the line is held whole, a
// .json file read as one document with the same text for "json document",
// and Parquet files as for_each_parquet_text_record states. Records before
// the long one stay delivered. The overload above uses the default limits.
bool for_each_text_record(const std::string& path, const std::string& field,
                          const InputLimits& limits, const RecordCallback& on_record,
                          std::string& err);
// Same, counting into `stats` the lines of a JSON Lines input (also .gz and
// .xz, and any unknown ending) that are not JSON objects. Lines of .json
// files are not counted: their line pass is only a first guess at the layout.
bool for_each_text_record(const std::string& path, const std::string& field,
                          const InputLimits& limits, const RecordCallback& on_record,
                          RecordStats& stats, std::string& err);

// The optional pre-pass of a run that gives its progress line a stable
// total: reads every input once on the calling thread and counts the
// non-empty records of `field` that `keep` accepts (every one when `keep` is
// empty), showing a "scanning" progress line over the files with the given
// update interval. Fails at the first input that cannot be read, with the
// reader's message (a thrown error's text included), else "failed to scan
// input file: " and the source.
bool count_input_records(const std::vector<InputSource>& inputs, const std::string& field,
                         const InputLimits& limits, uint64_t progress_interval_ms,
                         const std::function<bool(const std::string&)>& keep, uint64_t& total,
                         std::string& err);

}  // namespace quillmere
