// Reading text records from corpus files of every supported format.
#pragma once

#include <string>

#include "inputs/record_callback.h"

namespace quillmere {

// Calls `on_record` once for every non-empty value of `field`, in file order,
// choosing the format from the file name. True when the file was read to its
// end; false with `err` set otherwise (records already delivered stay).
bool for_each_text_record(const std::string& path, const std::string& field,
                          const RecordCallback& on_record, std::string& err);

}  // namespace quillmere
