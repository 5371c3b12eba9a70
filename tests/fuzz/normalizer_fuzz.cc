// Normalizers on arbitrary options and text. The first byte picks the way
// the rest is read:
//   'P': a u16 little-endian length, that many bytes of raw Precompiled
//        charsmap (the blob a file carries in base64), then the text;
//   anything else: a "normalizer" JSON value up to the first NUL byte, then
//        the text.
// The text is made well-formed first (each ill-formed subpart becomes
// U+FFFD, as the encoder does before normalizing). A normalizer that loads
// must give well-formed UTF-8, and the same output when run again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "fuzz_support.h"
#include "tokenizer/json_scanner.h"
#include "tokenizer/normalizer.h"
#include "tokenizer/normalizers/normalizer_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  using namespace quillmere::tokenize;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::unique_ptr<Normalizer> normalizer;
  std::string err;
  std::string_view raw_text;
  if (data[0] == 'P') {
    if (input.size() < 2) return 0;
    const size_t length = static_cast<uint8_t>(input[0]) | static_cast<size_t>(static_cast<uint8_t>(input[1])) << 8;
    input.remove_prefix(2);
    const std::string_view blob = input.substr(0, length);
    raw_text = input.substr(blob.size());
    if (!tokenize::detail::make_precompiled_normalizer(blob, normalizer, err)) return 0;
  } else {
    const size_t nul = input.find('\0');
    const std::string_view json = input.substr(0, nul);
    raw_text = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    tokenize::detail::JsonScanner s(json);
    if (!read_normalizer(s, normalizer, err)) {
      QM_FUZZ_CHECK(!err.empty());
      return 0;
    }
    if (!normalizer) return 0;
  }
  std::string text;
  size_t pos = 0;
  uint32_t cp = 0;
  while (next_codepoint(raw_text, pos, cp)) append_utf8(cp, text);
  std::string once;
  std::string twice;
  normalizer->normalize(text, once);
  QM_FUZZ_CHECK(reencodes_identically(once));
  normalizer->normalize(text, twice);
  QM_FUZZ_CHECK(once == twice);
  return 0;
}
