// Reading a corpus file as one whole JSON document: an array of objects or a
// single object. Used for .json files in which no line held a record.
#pragma once

#include <cstdint>
#include <string>

#include "inputs/records/input_format.h"
#include "inputs/records/record_callback.h"

namespace quillmere {

// Loads the whole (decompressed) file into memory and calls `on_record` for
// every non-empty `field` string of the top-level object, or of each object
// element of the top-level array (other elements are skipped). A blank file
// gives no records. Text after the top-level value is not examined. `format`
// chooses the decompression (json, json_gz or json_xz). On failure `err` is
// "failed to read full json document: " or "failed to parse json document: "
// followed by the path; records found before a parse failure stay delivered.
bool read_json_document(const std::string& path, InputFormat format, const std::string& field,
                        const RecordCallback& on_record, std::string& err);

// Same, holding at most `max_bytes` of document (0 = no limit): a longer one
// fails, before any record, with record_limit_message("json document", ...)
// (input_limits.h).
bool read_json_document(const std::string& path, InputFormat format, const std::string& field,
                        uint64_t max_bytes, const RecordCallback& on_record, std::string& err);

}  // namespace quillmere
