#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_lexer.h"

namespace quillmere {
namespace {

// The text in a heap block of exactly its size, so a read past the end is
// caught by the sanitizer build (a std::string has a terminator and slack).
class ExactText {
 public:
  explicit ExactText(std::string_view text)
      : bytes_(new char[text.size() == 0 ? 1 : text.size()]), size_(text.size()) {
    std::copy(text.begin(), text.end(), bytes_.get());
  }
  std::string_view view() const { return std::string_view(bytes_.get(), size_); }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

struct StringCase {
  std::string json;   // starts at the opening quote
  bool ok;
  std::string value;  // decoded bytes when ok
};

// Escapes by the JSON grammar; surrogates by UTF-16 (a pair is one code
// point of four UTF-8 bytes); a surrogate without its partner is kept as its
// own three-byte encoding, as Python's "surrogatepass" writes it.
const std::vector<StringCase>& string_cases() {
  static const std::vector<StringCase> cases = {
      {R"("\b\f\n\r\t\"\\\/")", true, "\b\f\n\r\t\"\\/"},
      {R"("\q\ ")", true, "q "},                                    // unknown escapes
      {R"("\u0024\u00A2\u20ac")", true, "$\xC2\xA2\xE2\x82\xAC"},
      {R"("\uD834\uDD1E")", true, "\xF0\x9D\x84\x9E"},                // U+1D11E
      {R"("\udbff\udfff")", true, "\xF4\x8F\xBF\xBF"},                // U+10FFFF
      {R"("\uD834")", true, "\xED\xA0\xB4"},                          // high, then the quote
      {R"("\uD834\n")", true, "\xED\xA0\xB4\n"},                      // high, other escape
      {R"("\uD834\uD834\uDD1E")", true, "\xED\xA0\xB4\xF0\x9D\x84\x9E"},  // two highs
      {R"("\uDD1E\uD834")", true, "\xED\xB4\x9E\xED\xA0\xB4"},        // low before high
      {R"("\uD834\u0041")", true, "\xED\xA0\xB4" "A"},                // partner out of range
      {"\"a\x01\xFF\"", true, "a\x01\xFF"},                           // bytes copied as they are
      {R"("\uD834\uDD1")", false, ""},                                // partner cut short
      {R"("\uD834\uDZ1E")", false, ""},                               // partner with a bad digit
      {R"("\u00G0")", false, ""},
      {R"("\u")", false, ""},
      {R"("\)", false, ""},
      {R"("open)", false, ""},
  };
  return cases;
}

TEST(JsonLexerString, DecodesEscapesAndSurrogates) {
  for (const StringCase& c : string_cases()) {
    const ExactText text(c.json + " ,");
    size_t pos = 0;
    std::string out;
    EXPECT_EQ(parse_json_string(text.view(), pos, out), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.json;
      EXPECT_EQ(pos, c.json.size()) << c.json;
    } else {
      EXPECT_EQ(pos, 0u) << c.json;
    }
  }
}

TEST(JsonLexerString, SkippingFailsExactlyWhereDecodingFails) {
  for (const StringCase& c : string_cases()) {
    const ExactText text(c.json + "]");
    size_t decoded_pos = 0;
    std::string out;
    const bool decoded = parse_json_string(text.view(), decoded_pos, out);
    size_t skipped_pos = 0;
    EXPECT_EQ(skip_json_string(text.view(), skipped_pos), decoded) << c.json;
    EXPECT_EQ(skipped_pos, decoded_pos) << c.json;
  }
}

TEST(JsonLexerString, SimdAndTailScanAgreeAtEveryOffset) {
  // The quote, and an escape before it, at every place in and across the
  // 16-byte blocks.
  for (size_t at = 0; at < 40; ++at) {
    for (const std::string_view stop : {"\"", "\\n\""}) {
      const std::string body = std::string(at, 'x') + std::string(stop);
      const ExactText text("\"" + body);
      size_t pos = 0;
      std::string out;
      ASSERT_TRUE(parse_json_string(text.view(), pos, out)) << at;
      EXPECT_EQ(pos, body.size() + 1) << at;
      EXPECT_EQ(out, std::string(at, 'x') + (stop.size() > 1 ? "\n" : "")) << at;
    }
  }
}

struct SkipCase {
  std::string json;
  bool checked_ok;  // skip_json_value_checked
  size_t end;       // where the value ends when it is skipped
};

TEST(JsonLexerSkip, CheckedSkipMatchesBracketsAndSeparators) {
  const std::vector<SkipCase> cases = {
      {R"( {"a": [1, -2.5e3, "]", {"b": null}], "c": true} ,)", true, 48},
      {R"([[], {}, [{}], "x\"y"] x)", true, 22},
      {"[1, 2, ] ,", true, 8},                // trailing comma before the bracket
      {R"({"a": 1, } x)", true, 10},          // ... and before the brace
      {"false]", true, 5},
      {"+.5e", true, 4},                      // lenient numbers: one digit is enough
      {"[1, 2}", false, 0},                   // kinds must match
      {"[1 2]", false, 0},
      {R"({"a" 1})", false, 0},               // missing colon
      {R"({1: 2})", false, 0},                // a key must be a string
      {"[tru]", false, 0},
      {"[-]", false, 0},
      {"[,]", false, 0},
      {"", false, 0},
  };
  for (const SkipCase& c : cases) {
    const ExactText text(c.json);
    size_t pos = 0;
    EXPECT_EQ(skip_json_value_checked(text.view(), pos), c.checked_ok) << c.json;
    if (c.checked_ok) {
      EXPECT_EQ(pos, c.end) << c.json;
    }
  }
}

TEST(JsonLexerSkip, DeepNestingCostsNoStack) {
  const size_t depth = 200000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  size_t pos = 0;
  EXPECT_TRUE(skip_json_value_checked(nested, pos));
  EXPECT_EQ(pos, nested.size());
  pos = 0;
  EXPECT_TRUE(skip_json_value(nested, pos));
  EXPECT_EQ(pos, nested.size());
  std::string objects;
  for (size_t i = 0; i < depth; ++i) objects += R"({"k":)";
  objects += "0" + std::string(depth, '}');
  pos = 0;
  EXPECT_TRUE(skip_json_value_checked(objects, pos));
  EXPECT_EQ(pos, objects.size());
}

TEST(JsonLexerSkip, EveryTruncationFailsWithoutReadingPastTheEnd) {
  const std::vector<std::string> values = {
      R"({"a": [1, {"b": "x\u00e9\uD834\uDD1E"}, true, null], "c": -1.5e+3})",
      R"(["0123456789abcdef0123456789", "\\\"", {"": []}])",
      R"("a string longer than one sixteen-byte block \n \/")",
  };
  for (const std::string& value : values) {
    size_t pos = 0;
    ASSERT_TRUE(skip_json_value_checked(value, pos)) << value;
    for (size_t n = 0; n < value.size(); ++n) {
      const ExactText cut(std::string_view(value).substr(0, n));
      size_t p = 0;
      EXPECT_FALSE(skip_json_value_checked(cut.view(), p)) << n << ": " << value;
      p = 0;
      EXPECT_FALSE(skip_json_value(cut.view(), p)) << n << ": " << value;
      if (value[0] == '"') {
        std::string out;
        p = 0;
        EXPECT_FALSE(parse_json_string(cut.view(), p, out)) << n;
      }
    }
  }
}

TEST(JsonLexerScalars, NumbersAndLiteralsLeaveThePositionOnFailure) {
  struct NumberCase {
    std::string text;
    bool ok;
    std::string number;
  };
  const std::vector<NumberCase> numbers = {
      {" 12,", true, "12"},     {"-0.5]", true, "-0.5"}, {"1e-3 ", true, "1e-3"},
      {"+7", true, "+7"},       {".5", true, ".5"},      {"5.", true, "5."},
      {"-", false, ""},         {"-e", false, ""},       {" x", false, ""},
      {"", false, ""},
  };
  for (const NumberCase& c : numbers) {
    const ExactText text(c.text);
    size_t pos = 0;
    std::string_view out;
    EXPECT_EQ(scan_json_number(text.view(), pos, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.number);
      EXPECT_EQ(pos, c.text.find(c.number) + c.number.size());
    } else {
      EXPECT_EQ(pos, 0u) << c.text;
    }
  }
  const std::vector<std::pair<std::string_view, std::string_view>> cut_words = {
      {"tru", "true"}, {" nul", "null"}, {"falsy", "false"}, {"", "null"}};
  for (const auto& [text, word] : cut_words) {
    const ExactText exact(text);
    size_t pos = 0;
    EXPECT_FALSE(consume_json_literal(exact.view(), pos, word)) << text;
    EXPECT_EQ(pos, 0u) << text;
  }
  size_t pos = 0;
  EXPECT_TRUE(consume_json_literal("\t\r\n null}", pos, "null"));
  EXPECT_EQ(pos, 8u);
}

TEST(JsonLexerWs, SkipsTheSixAsciiSpacesOnly) {
  const std::string text = std::string(" \t\n\v\f\r") + "\x1C" + " ";
  size_t pos = 0;
  skip_json_ws(text, pos);
  EXPECT_EQ(pos, 6u);
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    size_t p = 0;
    skip_json_ws(one, p);
    const bool space = b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r';
    EXPECT_EQ(p, space ? 1u : 0u) << b;
  }
}

}  // namespace
}  // namespace quillmere
