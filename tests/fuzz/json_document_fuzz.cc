// Whole JSON documents: an array of objects or one object, read strictly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "inputs/records/input_format.h"
#include "inputs/records/json_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quillmere::fuzz::ScratchFile file(".json");
  const std::string& path = file.write(data, size);
  std::string err;
  const bool ok = quillmere::read_json_document(
      path, quillmere::InputFormat::json, "text",
      [](const std::string& record) { QM_FUZZ_CHECK(!record.empty()); }, err);
  QM_FUZZ_CHECK(ok || !err.empty());
  return 0;
}
