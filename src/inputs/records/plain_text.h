// Plain text inputs (.txt, .txt.gz, .txt.xz): a file is one document, or the
// documents between occurrences of a separator.
#pragma once

#include <cstdint>
#include <string>

#include "inputs/records/input_format.h"
#include "inputs/records/record_callback.h"

namespace quillmere {

// Calls `on_record` with the file's text when `separator` is empty, else with
// each text between separators, in order; empty documents are skipped. The
// bytes are delivered as they are (no line ending is changed). A document
// longer than `max_record_bytes` (0 = no limit) fails the file with
// "document <n> exceeds the record limit of <size> (max_record_mb): <path>"
// before it is held whole; documents before it stay delivered. Other
// failures: "failed to read text file: <path>" (also corrupt or cut gzip and
// xz data).
bool read_plain_text_documents(const std::string& path, InputFormat format,
                               const std::string& separator, uint64_t max_record_bytes,
                               const RecordCallback& on_record, std::string& err);

}  // namespace quillmere
