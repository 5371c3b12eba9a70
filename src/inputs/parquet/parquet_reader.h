// Reads the text column of a Parquet file record by record.
#pragma once

#include <string>

#include "inputs/input_limits.h"
#include "inputs/records/record_callback.h"

namespace quillmere {

// Calls `on_record` for every non-empty string value of the column selected
// by `field`, in file order. Returns true when every selected column chunk
// was read; false with `err` set otherwise (records already delivered stay).
bool for_each_parquet_text_record(const std::string& path, const std::string& field,
                                  const RecordCallback& on_record, std::string& err);

// Same within `limits`: no page above parquet_page_limit(limits) is read or
// inflated, and a value longer than `limits.max_record_bytes` fails the file
// with record_limit_message("record <n>", ...), n counting the file's
// non-empty values from 1 (values after it are not delivered).
bool for_each_parquet_text_record(const std::string& path, const std::string& field,
                                  const InputLimits& limits, const RecordCallback& on_record,
                                  std::string& err);

}  // namespace quillmere
