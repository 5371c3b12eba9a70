// The tolerant field scan run on every JSON Lines line, and the primitives
// it shares with the whole-document reader, on the input as one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "inputs/records/json_field.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string value;
  quillmere::extract_json_field(line, "text", value);

  size_t pos = 0;
  if (quillmere::skip_json_value(line, pos)) QM_FUZZ_CHECK(pos <= size);
  pos = 0;
  quillmere::skip_json_ws(line, pos);
  QM_FUZZ_CHECK(pos <= size);
  if (pos < size && line[pos] == '"' && quillmere::parse_json_string(line, pos, value)) {
    QM_FUZZ_CHECK(pos <= size);
  }
  return 0;
}
