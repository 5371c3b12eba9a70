// Loading a tokenizer.json into an encoder (the tables built from whatever
// the reader accepted), then encoding and decoding a short mixed text with it.
// Tables are sized by the file, so a small input loads in microseconds (a
// fixed 65,536-entry reservation once held this target to about 100 runs a
// second).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tokenizer/tokenizer_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere::tokenize;
  static quillmere::fuzz::ScratchFile file(".json");
  TokenizerEncoder encoder;
  std::string err;
  if (!encoder.load(file.write(data, size), err)) {
    QM_FUZZ_CHECK(!err.empty());
    return 0;
  }
  PieceCache cache(64);  // the default's 65,536 slots would dominate each run
  std::vector<uint32_t> ids;
  encoder.encode_text_append("Hi  w\xC3\xB6rld\t12ab <s> \xF0\x9F\x98\x80! abc", cache, ids);
  encoder.encode_text_append("Hi again \xE2\x96\x81x", cache, ids);  // through the cache
  // Every id the encoder gives names a token, so decoding it succeeds.
  std::string text;
  QM_FUZZ_CHECK(encoder.decode(ids, false, true, text, err));
  QM_FUZZ_CHECK(encoder.decode(ids, true, false, text, err));
  return 0;
}
