// Records from a compressed JSON file, as the corpus readers see it: lines
// first, then the whole document when no line held a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "inputs/records/text_records.h"

namespace quillmere::fuzz {

inline void read_records(ScratchFile& file, const uint8_t* data, size_t size) {
  const std::string& path = file.write(data, size);
  std::string err;
  const bool ok = for_each_text_record(
      path, "text", [](const std::string& record) { QM_FUZZ_CHECK(!record.empty()); }, err);
  QM_FUZZ_CHECK(ok || !err.empty());
}

}  // namespace quillmere::fuzz
