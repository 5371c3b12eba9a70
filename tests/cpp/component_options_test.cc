/*
 * Checks how typed options are read out of a parsed JSON object and how failures are worded. Each
 * test parses a short JSON text and calls the readers, which return false and fill the caller's
 * error string on failure. Optional and required readers treat absent and null values differently,
 * so both kinds are exercised, followed by the helpers that find a component's type.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tokenizer/component_options.h"

namespace quillmere::tokenize::detail {
namespace {

// For texts that must parse; malformed input is tested through a scanner directly.
JsonValue parse(const std::string& json) {
  JsonScanner s(json);
  JsonValue v;
  EXPECT_TRUE(read_json_value(s, v)) << json;
  return v;
}

struct Case {
  std::string json;
  // The lambdas capture the test's locals by reference, so the loop can inspect what a reader
  // stored.
  std::function<bool(ComponentOptions&)> read;
  std::string err;  // empty when the read succeeds
};

TEST(ComponentOptions, WordsEveryFailureWithTheReadersPrefix) {
  bool flag = true;
  std::string text = "default";
  bool present = true;
  const std::vector<Case> cases = {
      // Optional options: absent or null keep the default.
      {R"({"b": null})", [&](ComponentOptions& o) { return o.boolean("b", flag); }, ""},
      {R"({})", [&](ComponentOptions& o) { return o.utf8_string("s", text); }, ""},
      {R"({"b": 1})", [&](ComponentOptions& o) { return o.boolean("b", flag); },
       "invalid X T: b must be true or false"},
      {R"({"s": true})", [&](ComponentOptions& o) { return o.string("s", text, present); },
       "invalid X T: s must be a string"},
      {R"({"s": "\udc00"})", [&](ComponentOptions& o) { return o.utf8_string("s", text); },
       "invalid X T: s is not valid UTF-8"},
      // Required options.
      {R"({"b": null})", [&](ComponentOptions& o) { return o.required_boolean("b", flag); },
       "invalid X T: option b must be a boolean, not null"},
      {R"({})", [&](ComponentOptions& o) { return o.required_utf8_string("s", text); },
       "invalid X T: missing option: s"},
      {R"({"s": [1]})", [&](ComponentOptions& o) { return o.required_utf8_string("s", text); },
       "invalid X T: option s must be a string, not an array"},
      {"{\"s\": \"\xff\"}", [&](ComponentOptions& o) { return o.required_utf8_string("s", text); },
       "invalid X T: option s is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Restores the defaults, since the cases share these variables.
    flag = true;
    text = "default";
    const JsonValue v = parse(c.json);
    const std::string type = "T";
    std::string err;
    ComponentOptions o(v, "invalid X ", type, err);
    EXPECT_EQ(c.read(o), c.err.empty()) << c.json;
    EXPECT_EQ(err, c.err) << c.json;
    // The successful cases have an absent or null option, so the defaults must be untouched.
    if (c.err.empty()) {
      EXPECT_TRUE(flag) << c.json;
      EXPECT_EQ(text, "default") << c.json;
    }
  }
}

TEST(ComponentOptions, ReadsSetValues) {
  const JsonValue v = parse(R"({"b": false, "s": "\u00e9", "t": "x"})");
  const std::string type = "T";
  std::string err;
  ComponentOptions o(v, "p ", type, err);
  bool flag = true;
  std::string text;
  bool present = false;
  EXPECT_TRUE(o.boolean("b", flag));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(o.utf8_string("s", text));
  // U+00E9 takes two bytes in UTF-8, C3 A9.
  EXPECT_EQ(text, "\xC3\xA9");
  EXPECT_TRUE(o.string("t", text, present));
  EXPECT_TRUE(present);
  EXPECT_EQ(text, "x");
  // An absent option is still a success; present is what tells it apart from a set one.
  EXPECT_TRUE(o.string("u", text, present));
  EXPECT_FALSE(present);
  EXPECT_EQ(err, "");
}

TEST(ComponentType, NamesTheComponentInItsFailures) {
  std::string err;
  EXPECT_EQ(component_type(parse("[1]"), "decoder", err), nullptr);
  EXPECT_EQ(err, "invalid decoder: expected an object");
  // A type that is not a string is reported as missing.
  EXPECT_EQ(component_type(parse(R"({"type": 3})"), "decoder", err), nullptr);
  EXPECT_EQ(err, "invalid decoder: missing type");
  // A named value, so that it still exists when the returned pointer is read below.
  const JsonValue v = parse(R"({"type": "Fuse"})");
  const std::string* type = component_type(v, "decoder", err);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, "Fuse");
  // The text ends before the value, so reading fails before any type lookup.
  JsonScanner s(R"({"type": )");
  JsonValue cut;
  EXPECT_FALSE(read_component_value(s, "post_processor", cut, err));
  EXPECT_EQ(err, "invalid post_processor: malformed JSON");
}

}  // namespace
}  // namespace quillmere::tokenize::detail
