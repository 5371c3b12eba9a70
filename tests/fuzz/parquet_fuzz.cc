// Parquet files: footer, Thrift metadata, schema, pages, levels, encodings
// and page decompression, through the reader's one entry point.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "inputs/parquet/parquet_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quillmere::fuzz::ScratchFile file(".parquet");
  const std::string& path = file.write(data, size);
  std::string err;
  const bool ok = quillmere::for_each_parquet_text_record(
      path, "text", [](const std::string& record) { QM_FUZZ_CHECK(!record.empty()); }, err);
  QM_FUZZ_CHECK(ok || !err.empty());
  return 0;
}
