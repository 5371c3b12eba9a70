/*
 * Checks a set of JSON scanning functions through tables of input and expected result. The
 * lower-level functions take a text and a position owned by the caller, and success is judged by
 * where that position ends up as well as by the return value. Two readers are tested on top of
 * that: one returns the first string value of a named field from a loosely scanned line, the other
 * walks one object and hands matching strings to a callback. Table rows are independent, since
 * each starts with a fresh position or output, and a mismatch prints the row's input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inputs/records/json_field.h"

namespace quillmere {
namespace {

// The unnamed namespace matters here: json_lexer_test.cc defines a StringCase and a SkipCase with
// different fields, and internal linkage keeps the types apart if both files are linked into one
// program.
struct StringCase {
  std::string json;   // starts at the opening quote
  bool ok;
  std::string value;  // decoded bytes when ok
  size_t end;         // position after the closing quote when ok
};

TEST(JsonFieldParseString, DecodesEscapesAndStopsAtTheClosingQuote) {
  const std::vector<StringCase> cases = {
      {R"("plain" rest)", true, "plain", 7},
      {R"("")", true, "", 2},
      {R"("\u00e9")", true, "\xC3\xA9", 8},
      {R"("\u00E9")", true, "\xC3\xA9", 8},
      {R"("\u0041\u07FF")", true, "A\xDF\xBF", 14},
      {R"("\ud83d\ude00")", true, "\xF0\x9F\x98\x80", 14},
      {R"("\ud83dx")", true, "\xED\xA0\xBD" "x", 9},          // high surrogate alone
      {R"("\ude00")", true, "\xED\xB8\x80", 8},               // lone low surrogate
      {R"("\ud83d\u0041")", true, "\xED\xA0\xBD" "A", 14},     // partner out of range
      {R"("\q")", true, "q", 4},                             // unknown escape
      {R"("\"\\\/\b\f\n\r\t")", true, "\"\\/\b\f\n\r\t", 18},
      {"\"raw\ttab\nand line\"", true, "raw\ttab\nand line", 18},
      {"\"\xC3\xA9\xFF\"", true, "\xC3\xA9\xFF", 5},          // bytes are not checked
      {R"("unterminated)", false, "", 0},
      {R"("ends in backslash\)", false, "", 0},
      {R"("\u12")", false, "", 0},                           // fewer than four digits
      {R"("\u12)", false, "", 0},
      {R"("\u12g4")", false, "", 0},
      {R"("\ud83d\ude0)", false, "", 0},                     // partner cut short
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    // Starts non-empty so that a parser which appended to the output, or left it alone for an
    // empty string, would fail the value check.
    std::string out = "stale";
    const bool ok = parse_json_string(c.json, pos, out);
    EXPECT_EQ(ok, c.ok) << c.json;
    if (ok && c.ok) {
      EXPECT_EQ(out, c.value) << c.json;
      EXPECT_EQ(pos, c.end) << c.json;
    }
  }
}

TEST(JsonFieldParseString, RequiresAQuoteAtThePosition) {
  std::string out;
  size_t pos = 0;
  EXPECT_FALSE(parse_json_string("abc", pos, out));
  // Equal to the length of "abc", so there is no byte to look at and the call must report failure.
  pos = 3;
  EXPECT_FALSE(parse_json_string("abc", pos, out));
  pos = 1;
  EXPECT_TRUE(parse_json_string(R"(x"y")", pos, out));
  EXPECT_EQ(out, "y");
}

struct SkipCase {
  std::string json;
  bool ok;
  size_t end;
};

// Leading whitespace belongs to the skip but trailing whitespace does not: two spaces plus the
// three bytes of "s" end at 5. Brackets inside strings do not count towards nesting, and a
// malformed escape inside a container fails the whole skip. Success does not imply progress, as
// the lone comma shows by ending at 0.
TEST(JsonFieldSkipValue, SkipsOneValueOfEveryKind) {
  const std::vector<SkipCase> cases = {
      {R"(  "s" ,)", true, 5},
      {R"([1, "]", {"a": [2]}] x)", true, 20},
      {R"([1, 2} x)", true, 6},          // kinds are not matched
      {R"({"a": "}"} ,)", true, 10},
      {"123,", true, 3},
      {"true}", true, 4},
      {"-1.5e3 ", true, 6},
      {",", true, 0},                    // an empty scalar is accepted
      {"   ", false, 0},
      {R"([1, 2)", false, 0},
      {R"(["unterminated])", false, 0},
      {R"({"a": "\u12"})", false, 0},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    EXPECT_EQ(skip_json_value(c.json, pos), c.ok) << c.json;
    if (c.ok) { EXPECT_EQ(pos, c.end) << c.json; }
  }
}

// Vertical tab and form feed are skipped too, although the JSON grammar does not list them as
// whitespace.
TEST(JsonFieldSkipWs, StopsAtTheFirstOtherByteAndAtTheEnd) {
  size_t pos = 0;
  skip_json_ws(" \t\n\v\f\rx", pos);
  EXPECT_EQ(pos, 6u);
  pos = 0;
  skip_json_ws("  ", pos);
  EXPECT_EQ(pos, 2u);
}

struct FieldCase {
  std::string line;
  bool ok;
  std::string value;
};

TEST(JsonFieldExtract, FindsTheFirstTopLevelStringValue) {
  const std::vector<FieldCase> cases = {
      {R"({"text":"hello"})", true, "hello"},
      {R"({ "text" :  "hello" , "n": 1 })", true, "hello"},
      {R"({"id": 7, "meta": {"k": [1, "x"]}, "text": "late"})", true, "late"},
      {R"({"text": 5, "text": "later"})", false, ""},
      {R"({"text": true})", false, ""},
      {R"({"text": null})", false, ""},
      {R"({"text": {"text": "inner"}})", false, ""},
      {R"({"text": ["a"]})", false, ""},
      {R"({"text":)", false, ""},
      {R"({"meta": {"text": "nested"}})", false, ""},
      {R"({"meta": {"text": "nested"}, "text": "top"})", true, "top"},
      {R"({"text": "unterminated)", false, ""},
      {R"({"text": "a\tb"})", true, "a\tb"},
      {"{\"text\": \"raw\ttab\"}", true, "raw\ttab"},
      {R"({"te\u0078t": "escaped key"})", true, "escaped key"},
      {R"({"a\"b": "quoted key"})", false, ""},
      {R"([{"x": 1}, {"text": "first"}, {"text": "second"}])", true, "first"},
      {R"(garbage "text": "tolerant")", true, "tolerant"},
      {R"("text", "not a key", "text": "key")", true, "key"},
      {R"({"other": "\u12"})", false, ""},   // a bad token ends the scan
      {R"({"other": [1, 2)", false, ""},
      {R"({"text": ""})", true, ""},
      {"", false, ""},
      {"   ", false, ""},
      {R"({"title": "no"})", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    const bool ok = extract_json_field(c.line, "text", out);
    EXPECT_EQ(ok, c.ok) << c.line;
    if (ok && c.ok) { EXPECT_EQ(out, c.value) << c.line; }
  }
}

TEST(JsonFieldExtract, MatchesAKeyWithAnEscapedQuoteExactly) {
  std::string out;
  EXPECT_TRUE(extract_json_field(R"({"a\"b": "v"})", "a\"b", out));
  EXPECT_EQ(out, "v");
  // This name contains a real backslash, as the key is spelled in the source line, so it must not
  // match the decoded key a"b.
  EXPECT_FALSE(extract_json_field(R"({"a\"b": "v"})", "a\\\"b", out));
}

TEST(JsonFieldExtract, ReusesTheOutputAcrossLines) {
  std::string out;
  ASSERT_TRUE(extract_json_field(R"({"text": "a long value that leaves the small buffer"})",
                                 "text", out));
  // A short value after a long one must replace it completely, with nothing left over from the
  // previous line.
  ASSERT_TRUE(extract_json_field(R"({"text": "b"})", "text", out));
  EXPECT_EQ(out, "b");
}

TEST(JsonFieldExtract, NeverReadsPastAnyPrefixOfALine) {
  // Every cut of a valid line must fail cleanly or succeed; the sanitizer
  // build catches any read past the end.
  const std::string line = R"({"a": [1, {"b": "}"}], "text": "x\u00e9\ud83d\ude00\"y"})";
  std::string out;
  for (size_t n = 0; n <= line.size(); ++n) {
    const std::string cut = line.substr(0, n);
    const bool ok = extract_json_field(cut, "text", out);
    // The cut that lacks just the final brace already holds the complete field value, so either
    // result is accepted there. Shorter cuts lose at least the value's closing quote and must
    // fail.
    if (n < line.size() - 1) { EXPECT_FALSE(ok) << cut; }
  }
  ASSERT_TRUE(extract_json_field(line, "text", out));
  EXPECT_EQ(out, "x\xC3\xA9\xF0\x9F\x98\x80\"y");
}

struct ObjectCase {
  std::string json;
  bool ok;
  std::vector<std::string> records;
};

// Failure does not take back what was already delivered: an object missing its closing brace still
// yields "a" before returning false. Repeated fields are each delivered, empty or non-string
// values are passed over without an error, and a trailing comma is accepted.
TEST(JsonFieldReadObject, DeliversEveryNonEmptyStringOfTheField) {
  const std::vector<ObjectCase> cases = {
      {R"( {"text": "a", "n": [1, {"text": "no"}], "text": "b"})", true, {"a", "b"}},
      {R"({"text": "", "text": 5, "text": "c",})", true, {"c"}},
      {"{}", true, {}},
      {R"({"text": "a")", false, {"a"}},
      {R"({"text" "a"})", false, {}},
      {R"({text: "a"})", false, {}},
      {R"({"text": "a" "b"})", false, {"a"}},
      {R"({"text": "bad\u12"})", false, {}},
      {R"(["text"])", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    size_t pos = 0;
    const bool ok = read_json_object_field(c.json, pos, "text",
                                           [&](const std::string& v) { got.push_back(v); });
    EXPECT_EQ(ok, c.ok) << c.json;
    EXPECT_EQ(got, c.records) << c.json;
    // On success the position must be just past the closing brace, for example 2 for "{}". Calling
    // back() requires a non-empty json in each row.
    if (ok) { EXPECT_EQ(pos, c.json.size() - (c.json.back() == ' ' ? 1 : 0)) << c.json; }
  }
}

}  // namespace
}  // namespace quillmere
