// Line-by-line readers for plain and gzip-compressed corpus files, and the
// step that turns lines into records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "inputs/records/line_splitter.h"
#include "inputs/records/record_callback.h"
#include "inputs/records/record_stats.h"

namespace quillmere {

// Runs a line callback over some file; false when the file could not be read.
using LineReader = std::function<bool(const LineCallback&)>;

// Lines of a file separated by "\n", one trailing "\r" removed, empty lines
// included; a last line without "\n" is delivered. False when the file cannot
// be opened or a read fails.
bool read_text_lines(const std::string& path, const LineCallback& on_line);
// Same, stopping with false at the first line longer than `limit.max_bytes`,
// whose number is then in `limit.long_line`; lines before it are delivered.
bool read_text_lines(const std::string& path, const LineCallback& on_line, LineLimit& limit);

// Lines of a gzip file (several members are read as one stream; a file that
// is not gzip at all is read as it is), every trailing "\r" removed. False
// when the file cannot be opened or when the data is corrupt or ends inside a
// gzip member: lines before the damage have then been delivered.
bool read_gz_lines(const std::string& path, const LineCallback& on_line);
// Same, with a line limit as for read_text_lines. Memory stays within the
// limit plus one 1 MiB read, however far the data inflates.
bool read_gz_lines(const std::string& path, const LineCallback& on_line, LineLimit& limit);

// Runs `read_lines` and passes the `field` value of every line that has a
// non-empty string value to `on_record`; `count` is the number delivered.
// A non-blank line that gives no record and is not one whole JSON object
// (a torn or damaged line, stray text) counts into `stats`. Returns what the
// reader returns.
bool for_each_text_record_in_lines(const LineReader& read_lines, const std::string& field,
                                   const RecordCallback& on_record, uint64_t& count,
                                   RecordStats& stats);

}  // namespace quillmere
