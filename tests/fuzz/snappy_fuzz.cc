// Raw Snappy blocks, as Parquet pages carry them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "inputs/parquet/snappy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out;
  std::string err;
  if (quillmere::snappy_decompress(data, size, out, err)) {
    // A tag of 3 bytes copies at most 64 bytes: nothing expands further.
    QM_FUZZ_CHECK(out.size() <= (size / 3 + 1) * 64);
  } else {
    QM_FUZZ_CHECK(!err.empty());
  }
  return 0;
}
