// Reads the text column of a Parquet file record by record.
#pragma once

#include <string>

#include "inputs/record_callback.h"

namespace quillmere {

// Calls `on_record` for every non-empty string value of the column selected
// by `field`, in file order. Returns true when every selected column chunk
// was read; false with `err` set otherwise (records already delivered stay).
bool for_each_parquet_text_record(const std::string& path, const std::string& field,
                                  const RecordCallback& on_record, std::string& err);

}  // namespace quillmere
