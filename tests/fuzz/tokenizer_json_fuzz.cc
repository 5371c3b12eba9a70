// The tokenizer.json reader on arbitrary documents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "tokenizer/tokenizer_json_reader.h"

// Parses the bytes in memory, with no scratch file; a rejected document passes, an accepted one
// must yield a non-empty vocab.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere::tokenize;
  // Bounded by size alone: the bytes have no terminating NUL.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TokenizerData parsed;
  if (detail::parse_tokenizer_json_content(text, parsed)) QM_FUZZ_CHECK(!parsed.vocab.empty());
  return 0;
}
