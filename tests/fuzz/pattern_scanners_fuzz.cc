// The hand-written scanners for the GPT-2, cl100k and o200k patterns against
// PCRE2 running the same pattern strings, on any text (malformed bytes are
// first replaced, as the encoder does before cutting). Characters that
// Unicode assigned after 14.0 are left out: PCRE2's tables stop there while
// ICU's go on, so the libraries, not the scanners, differ on them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/uchar.h>

#include "common/utf8.h"
#include "fuzz_support.h"
#include "tokenizer/pre_tokenizers/pattern_scanners.h"
#include "tokenizer/pre_tokenizers/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere::tokenize;
  struct Engine {
    KnownPattern which;
    Regex regex;
  };
  static std::vector<Engine>* engines = [] {
    auto* v = new std::vector<Engine>();
    const std::pair<KnownPattern, std::string_view> patterns[] = {
        {KnownPattern::Gpt2, kGpt2Pattern},
        {KnownPattern::Cl100k, kCl100kPattern},
        {KnownPattern::O200k, kO200kPattern}};
    for (const auto& [which, pattern] : patterns) {
      Engine e{which, Regex()};
      std::string err;
      QM_FUZZ_CHECK(e.regex.compile(pattern, err));
      v->push_back(std::move(e));
    }
    return v;
  }();
  // Well-formed UTF-8, as the pre-tokenizers require.
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text;
  size_t pos = 0;
  uint32_t cp = 0;
  while (quillmere::next_codepoint(raw, pos, cp)) {
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(cp), age);
    if (age[0] <= 14) quillmere::append_utf8(cp, text);
  }

  std::vector<std::pair<size_t, size_t>> fast;
  std::vector<std::pair<size_t, size_t>> slow;
  for (const Engine& e : *engines) {
    fast.clear();
    slow.clear();
    for_each_scanned_match(e.which, text, [&](size_t b, size_t en) { fast.emplace_back(b, en); });
    e.regex.for_each_match(text, [&](size_t b, size_t en) { slow.emplace_back(b, en); });
    QM_FUZZ_CHECK(fast == slow);
  }
  return 0;
}
