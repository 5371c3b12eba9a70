#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tokenizer/json_scanner.h"
#include "tokenizer/normalizer.h"

namespace quillmere::tokenize {
namespace {

bool read(const std::string& json, std::unique_ptr<Normalizer>& out, std::string& err) {
  detail::JsonScanner s(json);
  return read_normalizer(s, out, err);
}

TEST(Normalizer, NullReadsAsNoNormalizer) {
  std::unique_ptr<Normalizer> n;
  std::string err;
  ASSERT_TRUE(read(" null ", n, err)) << err;
  EXPECT_EQ(n, nullptr);
}

TEST(Normalizer, RefusesUnknownTypesAndBadValues) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"type": "Nmt"})", "unsupported normalizer type: Nmt"},
      {R"({"type": "nfc"})", "unsupported normalizer type: nfc"},
      {R"({"type": "ByteLevel", "x": [1, {"y": null}]})", "unsupported normalizer type: ByteLevel"},
      {R"({"normalizers": []})", "normalizer without a type"},
      {R"({"type": 3})", "normalizer without a type"},
      {R"([1, 2])", "normalizer must be an object or null, not an array"},
      {R"("NFC")", "normalizer must be an object or null, not a string"},
      {R"({"type": "NFC")", "normalizer: malformed JSON"},
      {R"(nul)", "normalizer: malformed JSON"},
      {std::string(100, '[') + std::string(100, ']'), "normalizer: options nested too deeply"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Normalizer> n;
    std::string err;
    EXPECT_FALSE(read(c.json, n, err)) << c.json;
    EXPECT_EQ(err, c.message) << c.json;
    EXPECT_EQ(n, nullptr);
  }
}

}  // namespace
}  // namespace quillmere::tokenize
