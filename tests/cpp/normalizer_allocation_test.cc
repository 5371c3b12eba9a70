// The hot-path contract of normalizers: once per-thread buffers and the
// output string have grown, normalizing allocates nothing. Allocations made
// through operator new are counted on the calling thread while a test asks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tokenizer/json_scanner.h"
#include "tokenizer/normalizer.h"

// Sanitizer builds keep their own operator new (it checks that new pairs
// with delete), so there the test is skipped.
#if defined(__SANITIZE_ADDRESS__)
#define QM_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef QM_COUNT_ALLOCATIONS
#define QM_COUNT_ALLOCATIONS 1
#endif

namespace {

thread_local bool counting = false;
thread_local size_t allocations = 0;

}  // namespace

#if QM_COUNT_ALLOCATIONS
// Every replaceable form that does not take an alignment goes through
// malloc and free, so new and delete always pair.
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace quillmere::tokenize {
namespace {

TEST(NormalizerAllocation, SteadyStateNormalizingAllocatesNothing) {
  if (!QM_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under a sanitizer";
  const std::vector<std::string> normalizers = {
      R"({"type": "NFC"})",
      R"({"type": "NFD"})",
      R"({"type": "NFKC"})",
      R"({"type": "NFKD"})",
      R"({"type": "Lowercase"})",
      R"({"type": "StripAccents"})",
      R"({"type": "Strip", "strip_left": true, "strip_right": true})",
      R"({"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"})",
      R"({"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "})",
      R"({"type": "Prepend", "prepend": "\u2581"})",
      R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
          "strip_accents": null, "lowercase": true})",
      R"({"type": "Precompiled", "precompiled_charsmap": ""})",
      R"({"type": "Sequence", "normalizers": [{"type": "NFKD"}, {"type": "Sequence",
          "normalizers": [{"type": "StripAccents"}, {"type": "Lowercase"}]},
          {"type": "Prepend", "prepend": "_"}]})",
  };
  const std::vector<std::string> texts = {
      "plain ASCII text, Twice As Long As Needed",
      " \u00C9t\u00E9 \uFB01n \u4E2D\u6587 \u03A3\u0391\u03A3 e\u0301 \U0001F44D\U0001F3FD\t",
  };
  for (const auto& json : normalizers) {
    detail::JsonScanner s(json);
    std::unique_ptr<Normalizer> n;
    std::string err;
    ASSERT_TRUE(read_normalizer(s, n, err)) << err;
    std::string out;
    for (const auto& text : texts) {
      n->normalize(text, out);  // warm-up: buffers grow here
      n->normalize(text, out);
      counting = true;
      allocations = 0;
      n->normalize(text, out);
      n->normalize(text, out);
      counting = false;
      EXPECT_EQ(allocations, 0u) << json << " on " << text;
    }
  }
}

}  // namespace
}  // namespace quillmere::tokenize
