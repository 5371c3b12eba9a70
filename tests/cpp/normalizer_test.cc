/*
 * Checks the normalizers built from JSON by read_normalizer: which specifications are refused and
 * with what message, what each accepted one does to a text, and that long texts and concurrent
 * callers get the same results. Tests pass JSON through read when a refusal is expected and
 * through must_read when a normalizer is needed, then compare the output of normalized with a
 * literal. Precompiled cases are made in the test itself: one_rule_charsmap lays out a small
 * binary trie, and precompiled_json wraps it in base64 and JSON.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tokenizer/json_scanner.h"
#include "tokenizer/normalizer.h"

namespace quillmere::tokenize {
namespace {

using namespace std::string_literals;

// The scanner lives only for this call, so a normalizer that comes out of it is used after both
// the scanner and a temporary JSON string are gone.
bool read(const std::string& json, std::unique_ptr<Normalizer>& out, std::string& err) {
  detail::JsonScanner s(json);
  return read_normalizer(s, out, err);
}

// A failed read is recorded with EXPECT, which does not stop the test, so the result can be null.
// Callers that go on to dereference it in a loop or in threads assert on it first.
std::unique_ptr<Normalizer> must_read(const std::string& json) {
  std::unique_ptr<Normalizer> n;
  std::string err;
  EXPECT_TRUE(read(json, n, err)) << json << ": " << err;
  return n;
}

std::string normalized(const Normalizer& n, const std::string& text) {
  // The output starts out filled so that a normalizer which appends to it, or returns early
  // without writing, shows up as a wrong result. The empty-text Prepend case relies on this: it
  // must leave an empty string, not the old content.
  std::string out = "stale content";
  n.normalize(text, out);
  return out;
}

// Encodes with padding, taking three bytes at a time as one 24-bit number. After the loop zero,
// one or two bytes remain, and an input of length zero gives an empty string.
std::string base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through uint8_t matters where char is signed: a byte such as 0xC3 would otherwise
    // widen to a negative number and set the bits of its neighbours.
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                       uint8_t(bytes[i + 2]);
    // Takes six bits at a time from the top. For "Man" the number is 0x4D616E and the groups are
    // 19, 22, 5 and 46, giving "TWFu".
    for (int k = 3; k >= 0; --k) out.push_back(digits[(v >> (6 * k)) & 63]);
  }
  if (bytes.size() - i == 1) {
    // One byte left fills two digits. The byte 0x08 gives v = 0x080000, whose top six bits are 2
    // and next six are 0, so the result is "CA==".
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += std::string{digits[v >> 18], digits[(v >> 12) & 63]} + "==";
  } else if (bytes.size() - i == 2) {
    // Two bytes left are 16 bits, which need three digits; the last digit carries four of them and
    // two zero bits.
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += std::string{digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63]} + "=";
  }
  return out;
}

// Writes the low byte first whatever the byte order of the host, so 392 (0x188) becomes 88 01 00
// 00.
void put_u32(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(char((v >> (8 * k)) & 0xFF));
}

// A charsmap with one rule, "a" -> `replacement`, as a double array: the
// root's offset leads to unit 1 ^ 'a' = 96, labelled 'a' with a leaf, whose
// offset 1 leads to the value unit 97 (bit 31 set, value = offset 0 in the
// strings area). `value` lets a test point the rule elsewhere.
std::string one_rule_charsmap(const std::string& replacement, uint32_t value = 0) {
  // Unit 97 is the highest one used, hence 98 units. Those left at zero carry no label, so bytes
  // other than 'a' find no rule.
  std::vector<uint32_t> units(98, 0);
  // Offsets sit from bit 10 upward and are XORed with the current index: the root at 0 with offset
  // 1 gives 1, and 1 ^ 97 is 96.
  units[0] = 1u << 10;
  // The low byte is the label to match and bit 8 marks that a value hangs here. The offset of 1
  // takes index 96 to 96 ^ 1 = 97.
  units[96] = 'a' | (1u << 8) | (1u << 10);
  // The value shares the word with bit 31, so it has to stay below 2^31.
  units[97] = (1u << 31) | value;
  std::string blob;
  // The leading size counts bytes, not units: 98 units are announced as 392. The strings area
  // begins right after that many bytes.
  put_u32(blob, static_cast<uint32_t>(units.size() * 4));
  for (const uint32_t u : units) put_u32(blob, u);
  blob += replacement;
  // The zero byte ends the replacement; values are offsets into this area, so there is no stored
  // length.
  blob.push_back('\0');
  return blob;
}

// The blob holds zero bytes and bytes that are not UTF-8, which could not stand in a JSON string
// as they are. The base64 alphabet needs no JSON escaping either.
std::string precompiled_json(const std::string& blob) {
  return R"({"type": "Precompiled", "precompiled_charsmap": ")" + base64(blob) + "\"}";
}

// JSON null is a success with nothing built, so a caller has to tell it from a refusal by the
// return value and not by the pointer.
TEST(Normalizer, NullReadsAsNoNormalizer) {
  std::unique_ptr<Normalizer> n;
  std::string err;
  ASSERT_TRUE(read(" null ", n, err)) << err;
  EXPECT_EQ(n, nullptr);
}

TEST(Normalizer, RefusesUnknownTypesAndBadOptions) {
  struct Case {
    std::string json;
    std::string message;
  };
  // Messages are compared in full, so rewording one in the reader means changing it here. A fault
  // inside a Sequence is reported as the inner normalizer's own message, without naming the
  // Sequence around it.
  const std::vector<Case> cases = {
      {R"({"type": "Nmt"})", "unsupported normalizer type: Nmt"},
      {R"({"type": "nfc"})", "unsupported normalizer type: nfc"},
      {R"({"type": "ByteLevel", "x": [1, {"y": null}]})", "unsupported normalizer type: ByteLevel"},
      {R"({"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Nmt"}]})",
       "unsupported normalizer type: Nmt"},
      {R"({"normalizers": []})", "normalizer without a type"},
      {R"({"type": 3})", "normalizer without a type"},
      {R"([1, 2])", "normalizer must be an object, not an array"},
      {R"("NFC")", "normalizer must be an object, not a string"},
      {R"({"type": "Sequence", "normalizers": [{"type": "NFC"}, null]})",
       "normalizer must be an object, not null"},
      {R"({"type": "NFC")", "normalizer: malformed or too deeply nested JSON"},
      {R"(nul)", "normalizer: malformed or too deeply nested JSON"},
      {std::string(100, '[') + std::string(100, ']'), "normalizer: malformed or too deeply nested JSON"},
      {R"({"type": "Strip", "strip_left": true})", "normalizer Strip: missing option: strip_right"},
      {R"({"type": "Strip", "strip_left": 1, "strip_right": true})",
       "normalizer Strip: option strip_left must be a boolean, not a number"},
      {R"({"type": "Prepend"})", "normalizer Prepend: missing option: prepend"},
      {R"({"type": "Replace", "pattern": {"String": " "}})",
       "normalizer Replace: missing option: content"},
      {R"({"type": "Replace", "pattern": " ", "content": "_"})",
       "normalizer Replace: option pattern must be an object, not a string"},
      {R"({"type": "Replace", "pattern": {"String": " ", "Regex": " "}, "content": "_"})",
       R"(normalizer Replace: pattern must be {"String": ...} or {"Regex": ...})"},
      {R"({"type": "Replace", "pattern": {"Glob": " "}, "content": "_"})",
       R"(normalizer Replace: pattern must be {"String": ...} or {"Regex": ...})"},
      {R"({"type": "BertNormalizer", "clean_text": true, "lowercase": true})",
       "normalizer BertNormalizer: missing option: handle_chinese_chars"},
      {R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
           "lowercase": true, "strip_accents": "yes"})",
       "normalizer BertNormalizer: option strip_accents must be a boolean or null, not a string"},
      {R"({"type": "Sequence"})", "normalizer Sequence: missing option: normalizers"},
      {R"({"type": "Precompiled"})", "normalizer Precompiled: missing option: precompiled_charsmap"},
      {R"({"type": "Precompiled", "precompiled_charsmap": "AAA*"})",
       "normalizer Precompiled: precompiled_charsmap is not base64"},
      {R"({"type": "Precompiled", "precompiled_charsmap": "AAA="})",
       "normalizer Precompiled: precompiled_charsmap is truncated"},
      {precompiled_json(std::string("\x08\x00\x00\x00\x00\x00\x00\x00", 8)),
       "normalizer Precompiled: precompiled_charsmap has a bad trie size"},
      {precompiled_json(std::string("\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10)),
       "normalizer Precompiled: precompiled_charsmap has a bad trie size"},
      {"{\"type\": \"Prepend\", \"prepend\": \"\xE2\x96\"}", "normalizer Prepend: option prepend is not valid UTF-8"},
      {R"({"type": "Replace", "pattern": {"String": "\ud800"}, "content": ""})",
       "normalizer Replace: pattern is not valid UTF-8"},
      {R"({"type": "Replace", "pattern": {"String": "a"}, "content": "\udc00"})",
       "normalizer Replace: option content is not valid UTF-8"},
      {precompiled_json(one_rule_charsmap("\xC3")),
       "normalizer Precompiled: precompiled_charsmap holds a replacement that is not UTF-8"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Normalizer> n;
    std::string err;
    EXPECT_FALSE(read(c.json, n, err)) << c.json;
    EXPECT_EQ(err, c.message) << c.json;
    // A refusal must not hand out a half-built normalizer, even when earlier members of a Sequence
    // were read without trouble.
    EXPECT_EQ(n, nullptr);
  }
}

TEST(Normalizer, RefusesRegexThatDoesNotCompile) {
  std::unique_ptr<Normalizer> n;
  std::string err;
  EXPECT_FALSE(read(R"({"type": "Replace", "pattern": {"Regex": "[["}, "content": "_"})", n, err));
  // rfind with position 0 can only match at the start, so this is a prefix test. The text after
  // the prefix is left open because it describes the regex error itself.
  EXPECT_EQ(err.rfind("normalizer Replace: invalid regex: ", 0), 0u) << err;
}

TEST(Normalizer, EachTypeOnSmallTexts) {
  struct Case {
    std::string json;
    std::string text;
    std::string expected;
  };
  // An unfinished object: each case using it appends the remaining options and the closing brace.
  const std::string bert_base = R"({"type": "BertNormalizer", )";
  const std::vector<Case> cases = {
      {R"({"type": "NFC"})", "e\u0301 \u212B plain", "\u00E9 \u00C5 plain"},
      {R"({"type": "NFC"})", "only ascii", "only ascii"},
      {R"({"type": "NFD"})", "\u00E9a", "e\u0301a"},
      {R"({"type": "NFKC"})", "\uFB01 \u2460 \uFF21e\u0301", "fi 1 A\u00E9"},
      {R"({"type": "NFKD"})", "\uFB01\u00E9", "fie\u0301"},
      // Code points assigned after Unicode 9.0 pass unchanged (U+32FF, the
      // Reiwa square, has a compatibility decomposition since 12.1).
      {R"({"type": "NFKD"})", "\u32FF", "\u32FF"},
      {R"({"type": "Lowercase"})", "ABC \u00C0\u00C9", "abc \u00E0\u00E9"},
      {R"({"type": "Lowercase"})", "\u0130", "i\u0307"},
      {R"({"type": "Lowercase"})", "\u03A3\u0391\u03A3 \u03A3", "\u03C3\u03B1\u03C3 \u03C3"},
      {R"({"type": "StripAccents"})", "e\u0301\u00E9x\u0489", "e\u00E9x"},
      {R"({"type": "Strip", "strip_left": true, "strip_right": true})", " \u3000a b\u00A0\n",
       "a b"},
      {R"({"type": "Strip", "strip_left": true, "strip_right": false})", "  a ", "a "},
      {R"({"type": "Strip", "strip_left": false, "strip_right": true})", "  a ", "  a"},
      {R"({"type": "Strip", "strip_left": true, "strip_right": true})", " \t ", ""},
      {R"({"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"})", "a  b",
       "a\u2581\u2581b"},
      {R"({"type": "Replace", "pattern": {"String": ""}, "content": "-"})", "a\u00E9", "-a-\u00E9-"},
      {R"({"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "})", "a   b  c d",
       "a b c d"},
      {R"({"type": "Replace", "pattern": {"Regex": "x*"}, "content": "-"})", "axxb", "-a-b-"},
      {R"({"type": "Replace", "pattern": {"Regex": "^a"}, "content": "-"})", "a\na", "-\n-"},
      {R"j({"type": "Replace", "pattern": {"Regex": "(A)"}, "content": "$1"})j", "bAb", "b$1b"},
      {R"({"type": "Prepend", "prepend": "\u2581"})", "ab", "\u2581ab"},
      {R"({"type": "Prepend", "prepend": "\u2581"})", "", ""},
      {bert_base + R"("clean_text": true, "handle_chinese_chars": false, "lowercase": false})",
       "a\tb\x00" "c\u200Bd\u3000e\uFFFDf\xC2\x85"s, "a bcd ef"},
      {bert_base + R"("clean_text": false, "handle_chinese_chars": true, "lowercase": false})",
       "a\u4E2Db", "a \u4E2D b"},
      {bert_base + R"("clean_text": false, "handle_chinese_chars": false, "lowercase": true})",
       "H\u00C9llo", "hello"},
      {bert_base + R"("clean_text": false, "handle_chinese_chars": false, "lowercase": true,
                      "strip_accents": false})",
       "H\u00C9llo", "h\u00E9llo"},
      {bert_base + R"("clean_text": false, "handle_chinese_chars": false, "lowercase": false,
                      "strip_accents": true})",
       "H\u00C9llo", "HEllo"},
      {bert_base + R"("clean_text": true, "handle_chinese_chars": true, "lowercase": true,
                      "strip_accents": null})",
       "A\tB\x01" "c", "a bc"},
      {R"({"type": "Sequence", "normalizers": []})", "As Is", "As Is"},
      {R"({"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"},
          {"type": "Lowercase"}]})",
       "H\u00C9llo", "hello"},
      {R"({"type": "Sequence", "normalizers": [{"type": "Sequence", "normalizers": [
          {"type": "Prepend", "prepend": "_"}, {"type": "Lowercase"}]},
          {"type": "Replace", "pattern": {"String": "_"}, "content": "__"}]})",
       "AB", "__ab"},
      {precompiled_json(""), "any text", "any text"},
      {precompiled_json(one_rule_charsmap("\u00E9")), "banana", "b\u00E9n\u00E9n\u00E9"},
      // A rule whose value points inside a multi-byte character, or past
      // the strings, is not applied.
      {precompiled_json(one_rule_charsmap("\u00E9", 1)), "banana", "banana"},
      {precompiled_json(one_rule_charsmap("\u00E9", 40)), "banana", "banana"},
  };
  for (const auto& c : cases) {
    const auto n = must_read(c.json);
    // Stops here on a null normalizer, since the next line dereferences it.
    ASSERT_NE(n, nullptr) << c.json;
    EXPECT_EQ(normalized(*n, c.text), c.expected) << c.json << " on " << c.text;
  }
}

// ICU sees long texts a piece at a time; the pieces must not show.
TEST(Normalizer, TextsLongerThanOneIcuPieceNormalizeWhole) {
  // Each round adds three bytes here ('e' and a two-byte accent) and two bytes to the composed
  // text. A piece boundary that fell between a letter and its accent would leave that pair
  // uncomposed.
  std::string decomposed;
  std::string composed;
  for (int i = 0; i < 1'500'000; ++i) {  // 4.5 MB with ASCII every 3 bytes
    decomposed += "e\u0301";
    composed += "\u00E9";
  }
  std::string greek_capitals;
  std::string greek_small;
  // Each round adds two letters of two bytes, so 1,250,000 rounds make 5 MB. With no ASCII byte
  // anywhere, a splitter cannot count on finding one to cut at.
  for (int i = 0; i < 1'250'000; ++i) {  // 5 MB without ASCII
    greek_capitals += "\u0391\u0392";
    greek_small += "\u03B1\u03B2";
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text, as EXPECT_EQ
  // would.
  EXPECT_TRUE(normalized(*must_read(R"({"type": "NFC"})"), decomposed) == composed);
  EXPECT_TRUE(normalized(*must_read(R"({"type": "NFD"})"), composed) == decomposed);
  EXPECT_TRUE(normalized(*must_read(R"({"type": "Lowercase"})"), greek_capitals) == greek_small);
}

// One normalizer is called from four threads at once, with nested sequences and a regex so that
// any scratch space used between steps is exercised too.
TEST(Normalizer, SharedAcrossThreads) {
  const auto n = must_read(R"({"type": "Sequence", "normalizers": [{"type": "NFKD"},
      {"type": "Sequence", "normalizers": [{"type": "StripAccents"}, {"type": "Lowercase"}]},
      {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "}]})");
  ASSERT_NE(n, nullptr);
  const std::string text = "\u00C9t\u00E9  \uFB01n\tOK ";
  // Computed before the threads start and then only read by them. The literal check below makes
  // sure they are not merely agreeing on a wrong result.
  const std::string expected = normalized(*n, text);
  EXPECT_EQ(expected, "ete fin ok ");
  std::vector<std::thread> threads;
  // One slot per thread, sized up front: the threads write to different elements and the vector
  // never reallocates, so no lock is needed.
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      std::string out;
      for (int i = 0; i < 500; ++i) {
        n->normalize(text, out);
        // Adds 1 for a match and 0 otherwise, so a thread with no mismatch ends at 500.
        good[t] += out == expected;
      }
    });
  }
  // The counts may be read only after the joins, which also order the threads' writes before the
  // reads.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(good[t], 500);
}

}  // namespace
}  // namespace quillmere::tokenize
