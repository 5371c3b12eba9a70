/*
 * Runs small JSON fragments through the decoder and post-processor readers, checking what they
 * refuse and what the objects they build produce. decode() and processed() share one path: scan
 * the JSON, let the reader fill a unique_ptr, then apply the result to tokens or ids. The refusal
 * tests walk tables of bad fragments and mostly compare whole messages, so a change of wording in
 * a reader shows up here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tokenizer/decoders/decoder.h"
#include "tokenizer/post_processors/post_processor.h"

namespace quillmere::tokenize {
namespace {

// Success with a null out is a valid result: JSON null means no decoder. On a refusal out stays
// null too, so the return value is what tells them apart.
bool read(const std::string& json, std::unique_ptr<Decoder>& out, std::string& err) {
  detail::JsonScanner s(json);
  return read_decoder(s, out, err);
}

std::string decode(const std::string& json, const std::vector<std::string>& tokens) {
  std::unique_ptr<Decoder> d;
  std::string err;
  EXPECT_TRUE(read(json, d, err)) << err;
  // A failed EXPECT does not stop the function, so this guard keeps a refused or null decoder from
  // being dereferenced below.
  if (!d) return "<none>";
  TokenList list;
  for (const auto& t : tokens) list.append(t);
  std::string out;
  decode_tokens(*d, list, out);
  return out;
}

TEST(Decoders, ReaderRefusesNamingTheDecoder) {
  struct Case {
    std::string json;
    std::string message;
  };
  // An empty message marks the case where only the prefix is checked, the one with a broken regex.
  // Inside a Sequence the message names the inner decoder at fault, not the Sequence.
  const std::vector<Case> cases = {
      {R"({"type": "Mystery"})", "unsupported decoder type: Mystery"},
      {R"({"type": "Sequence", "decoders": [{"type": "Fuse"}, {"type": "Odd"}]})",
       "unsupported decoder type: Odd"},
      {R"({"type": "Sequence", "decoders": [null]})", "invalid decoder: expected an object"},
      {R"({"decoders": []})", "invalid decoder: missing type"},
      {R"({"type": "Strip", "content": "", "start": 1, "stop": 0})",
       "invalid decoder Strip: content must be one character"},
      {R"({"type": "Strip", "content": " ", "start": 1.5, "stop": 0})",
       "invalid decoder Strip: start must be a count"},
      {R"({"type": "Replace", "pattern": {"Regex": "("}, "content": ""})", ""},
      {R"({"type": "CTC", "pad_token": 3})", "invalid decoder CTC: pad_token must be a string"},
      {R"({"type": "Fuse")", "invalid decoder: malformed JSON"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Decoder> d;
    std::string err;
    EXPECT_FALSE(read(c.json, d, err)) << c.json;
    if (c.message.empty()) {
      EXPECT_TRUE(err.starts_with("invalid decoder Replace: ")) << err;
    } else {
      EXPECT_EQ(err, c.message) << c.json;
    }
    EXPECT_EQ(d, nullptr);
  }
  std::unique_ptr<Decoder> d;
  std::string err;
  EXPECT_TRUE(read("null", d, err));
  EXPECT_EQ(d, nullptr);
}

TEST(Decoders, ByteLevelMapsTheAlphabetAndKeepsOtherTokensWhole) {
  const std::string bl = R"({"type": "ByteLevel"})";
  EXPECT_EQ(decode(bl, {"Hello", "\xC4\xA0world"}), "Hello world");  // "Ġworld"
  // Each token stands for one byte, and neither is valid UTF-8 alone. The bytes must therefore be
  // joined across tokens before they are checked.
  EXPECT_EQ(decode(bl, {"\xC3\x83", "\xC2\xA9"}), "\xC3\xA9");       // "Ã" "©" -> é
  EXPECT_EQ(decode(bl, {"\xC3\x83"}), "\xEF\xBF\xBD");               // a lone lead byte
  // The last character of the second token lies outside the byte alphabet, so the whole token is
  // kept as written. Even its \xC4\xA0, which elsewhere becomes a space, stays.
  EXPECT_EQ(decode(bl, {"<|endoftext|>", "a\xC4\xA0\xE6\x97\xA5"}), "<|endoftext|>a\xC4\xA0\xE6\x97\xA5");
}

TEST(Decoders, ByteFallbackJoinsValidRunsAndMarksEachBadByte) {
  const std::string bf = R"({"type": "ByteFallback"})";
  EXPECT_EQ(decode(bf, {"<0xE6>", "<0x97>", "<0xA5>", "x"}), "\xE6\x97\xA5x");
  // The run is judged as a whole: 0x41 would be a plain "A" by itself, but next to a bad lead byte
  // it is marked too.
  EXPECT_EQ(decode(bf, {"<0xF0>", "<0x41>"}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // A sign or lowercase digits after 0x are accepted, and both such tokens give byte 10, a
  // newline. A capital X or a single digit makes the token ordinary text.
  EXPECT_EQ(decode(bf, {"<0x+A>", "<0X41>", "<0x6>", "<0x0a>"}), "\n<0X41><0x6>\n");
}

TEST(Decoders, WordPieceCleanupAndPrefix) {
  // Tokens without the prefix get a space in front, except the first. " do not" already has one,
  // hence the two spaces before "don't". Cleanup then pulls in the full stop and the apostrophe,
  // and a bare "##" adds nothing.
  EXPECT_EQ(decode(R"({"type": "WordPiece", "prefix": "##", "cleanup": true})",
                   {"un", "##aff", "do", " do not", ".", "it ' s", "##"}),
            "unaff do  don't. it's");
  // The prefix counts only at the start of a token, so "a@@" keeps it, and "##a" is plain text
  // under this setting.
  EXPECT_EQ(decode(R"({"type": "WordPiece", "prefix": "@@", "cleanup": false})",
                   {"##a", "world", "@@s", "a@@"}),
            "##a worlds a@@");
}

TEST(Decoders, StripCutsNeverOverlap) {
  const std::string strip = R"({"type": "Strip", "content": "\u2581", "start": 2, "stop": 2})";
  // start and stop are upper limits for each token. The first token has a single mark, used up by
  // the start cut. The second loses two in front and its only one at the end, which leaves one
  // mark and the "a".
  EXPECT_EQ(decode(strip, {"\xE2\x96\x81", "\xE2\x96\x81\xE2\x96\x81\xE2\x96\x81" "a\xE2\x96\x81"}),
            "\xE2\x96\x81" "a");
}

TEST(Decoders, SequencesOfEveryLengthChainInOrder) {
  EXPECT_EQ(decode(R"({"type": "Sequence", "decoders": []})", {"a", "b"}), "ab");
  // Replace gives " a" and " b", Fuse joins them into " a b", and Strip removes one space. Without
  // Fuse, Strip would cut both tokens and the result would be "ab".
  EXPECT_EQ(decode(R"({"type": "Sequence", "decoders": [
                       {"type": "Replace", "pattern": {"String": "_"}, "content": " "},
                       {"type": "Fuse"},
                       {"type": "Strip", "content": " ", "start": 1, "stop": 0}]})",
                   {"_a", "_b"}),
            "a b");
}

// Takes ids by value and returns the processed copy. The ids before begin belong to earlier output
// and must come back unchanged.
std::vector<uint32_t> processed(const std::string& json, std::vector<uint32_t> ids, size_t begin) {
  std::unique_ptr<PostProcessor> p;
  std::string err;
  detail::JsonScanner s(json);
  EXPECT_TRUE(read_post_processor(s, p, err)) << err;
  if (p) p->process_single(ids, begin);
  return ids;
}

TEST(PostProcessors, LayoutsWrapOnlyTheSequence) {
  const std::string bert = R"({"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", 101]})";
  EXPECT_EQ(processed(bert, {7, 1, 2}, 1), (std::vector<uint32_t>{7, 101, 1, 2, 102}));
  // An empty sequence is still wrapped.
  EXPECT_EQ(processed(bert, {}, 0), (std::vector<uint32_t>{101, 102}));
  const std::string twice = R"({"type": "TemplateProcessing", "special_tokens": {"S": {"id": "S", "ids": [9, 8]}},
      "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "S", "type_id": 1}},
                 {"Sequence": {"id": "A", "type_id": 0}}]})";
  // The template names the sequence twice, so its ids must survive the first insertion to be
  // written again. The one special token expands to two ids, 9 and 8.
  EXPECT_EQ(processed(twice, {5, 1, 2}, 1), (std::vector<uint32_t>{5, 1, 2, 9, 8, 1, 2}));
  // Each processor of a Sequence wraps what the ones before it gave.
  const std::string nested = R"({"type": "Sequence", "processors": [)" + bert +
                             R"(, {"type": "ByteLevel"}, {"type": "TemplateProcessing", "special_tokens": {"S": {"id": "S", "ids": [9]}},
      "single": [{"SpecialToken": {"id": "S", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}]}]})";
  // The inner wrap gives 101 1 102, ByteLevel adds nothing, and the template then puts 9 before
  // all of it. In the opposite order the 9 would follow 101.
  EXPECT_EQ(processed(nested, {1}, 0), (std::vector<uint32_t>{9, 101, 1, 102}));
  EXPECT_EQ(processed(R"({"type": "ByteLevel", "add_prefix_space": true})", {1, 2}, 0),
            (std::vector<uint32_t>{1, 2}));
}

TEST(PostProcessors, ReaderRefusesNamingTheProcessor) {
  struct Case {
    std::string json;
    std::string message;
  };
  // The bad ids lie just outside the valid range on either side: -2 is negative, and 4294967296 is
  // 2^32, one more than a 32-bit id can hold.
  const std::vector<Case> cases = {
      {R"({"type": "Mystery"})", "unsupported post_processor type: Mystery"},
      {R"({"type": "RobertaProcessing", "sep": ["</s>", -2], "cls": ["<s>", 0]})",
       "invalid post_processor RobertaProcessing: sep must be [token, id]"},
      {R"({"type": "TemplateProcessing", "single": [{"Sequence": {"id": "C"}}]})",
       "invalid post_processor TemplateProcessing: single uses sequence C"},
      {R"({"type": "TemplateProcessing", "single": [], "special_tokens": {"S": {"ids": [4294967296]}}})",
       "invalid post_processor TemplateProcessing: special token with a bad id: S"},
      {R"({"type": "Sequence", "processors": {}})",
       "invalid post_processor Sequence: processors must be a list"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<PostProcessor> p;
    std::string err;
    detail::JsonScanner s(c.json);
    EXPECT_FALSE(read_post_processor(s, p, err)) << c.json;
    EXPECT_EQ(err, c.message) << c.json;
  }
}

}  // namespace
}  // namespace quillmere::tokenize
