// tokenizer.json documents: the reader, and for documents it accepts, the
// encoder built from them encoding and decoding a short text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "tokenizer/tokenizer_encoder.h"
#include "tokenizer/tokenizer_json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere::tokenize;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TokenizerData parsed;
  if (!detail::parse_tokenizer_json_content(text, parsed)) return 0;
  QM_FUZZ_CHECK(!parsed.vocab.empty());

  static quillmere::fuzz::ScratchFile file(".json");
  TokenizerEncoder encoder;
  std::string err;
  QM_FUZZ_CHECK(encoder.load(file.write(data, size), err));
  PieceCache cache;
  std::vector<uint32_t> ids;
  encoder.encode_text_append("Hi  w\xC3\xB6rld\t12ab <s> \xF0\x9F\x98\x80!", cache, ids);
  encoder.decode(ids, false, true);
  encoder.decode(ids, true, false);
  return 0;
}
