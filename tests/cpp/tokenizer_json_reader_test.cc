/*
 * Exercises parse_tokenizer_json_content, which turns the text of a tokenizer.json into a
 * TokenizerData, without building an encoder. The tests paste small documents together from raw
 * strings, parse them and look at the fields. Three outcomes are kept apart: the fields are
 * filled, the parse returns false, or the parse succeeds but leaves a message in merge_error for
 * the later load to report. Other groups cover malformed text, values that are skipped unread, and
 * nesting deep enough to exhaust the stack.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/pretokenize.h"
#include "tokenizer/tokenizer_json_reader.h"

namespace quillmere::tokenize::detail {
namespace {

// Starts from a fresh TokenizerData, because several tests parse one document after another into
// the same object and values from the earlier one must not show through. It uses the overload
// without error text; tests of messages call the three-argument one.
bool parse(const std::string& text, TokenizerData& data) {
  data = TokenizerData();
  return parse_tokenizer_json_content(text, data);
}

// The members are pasted in as they are, so callers can pass text that isn't valid JSON and have
// it reach the parser unchanged.
std::string with_model(const std::string& model_members) {
  return R"({"version": "1.0", "model": {)" + model_members + "}}";
}

TEST(TokenizerJsonReader, ReadsBpeDocumentWithStringAndArrayMerges) {
  TokenizerData data;
  // This document is loose on purpose: it has commas before closing brackets, list entries of the
  // wrong kind and text after the last brace. The parser accepts them all here.
  ASSERT_TRUE(parse(R"({
    "version": "1.0", "truncation": null, "padding": {"x": [1, 2.5e3, -0.1, true, false, null]},
    "added_tokens": [{"id": 3, "content": "<|endoftext|>", "special": true, "lstrip": false}, 7],
    "normalizer": null,
    "model": {"type": "BPE", "dropout": null, "unk_token": "<unk>",
              "vocab": {"a": 0, "b": 1, "ab": 2,},
              "merges": ["a b", ["b", "c"], ["x", "", 5], 42, "c",]}
  } trailing text ignored)", data));
  EXPECT_EQ(data.model_type, ModelType::BPE);
  // The document has no pre_tokenizer member, and byte-level is what its absence means. An
  // explicit null means something else, as later tests show.
  EXPECT_EQ(data.pre_tokenizer, PreTokenizerKind::ByteLevel);
  EXPECT_EQ(data.unk_token, "<unk>");
  EXPECT_EQ(data.continuing_subword_prefix, "");  // BPE marks no continuations unless told
  // Three model entries plus the added token. The bare 7 in added_tokens is not an object and is
  // passed over.
  EXPECT_EQ(data.vocab.size(), 4u);
  EXPECT_EQ(data.vocab.at("<|endoftext|>"), 3u);
  using Merge = std::pair<std::string, std::string>;
  // Both spellings of a merge give the same kind of pair. The entries that are not two non-empty
  // strings are left out of the list without failing the parse.
  EXPECT_EQ(data.merges, (std::vector<Merge>{{"a", "b"}, {"b", "c"}}));
}

TEST(TokenizerJsonReader, MergesAreTwoSymbolsOrTheFirstOtherEntryIsKept) {
  using Merge = std::pair<std::string, std::string>;
  struct Case {
    std::string merges;
    std::string error;  // the load then fails with it
  };
  // Entries are numbered from 1 in the messages, so "c" in second place is merge 2. A space at
  // either end, as in " x", leaves one side empty and so doesn't make two symbols.
  const std::vector<Case> cases = {
      {R"(["a b", ["a", "b"]])", ""},
      {R"(["a b", "c"])", "invalid BPE merge 2: expected two symbols, got \"c\""},
      {R"(["a b c"])", "invalid BPE merge 1: expected two symbols, got \"a b c\""},
      {R"([" x"])", "invalid BPE merge 1: expected two symbols, got \" x\""},
      {R"(["y "])", "invalid BPE merge 1: expected two symbols, got \"y \""},
      {R"([["a"]])", "invalid BPE merge 1: expected two symbols, got a list of 1 values"},
      {R"([["a", "b", "c"]])", "invalid BPE merge 1: expected two symbols, got a list of 3 values"},
      {R"([[1, "b"]])", "invalid BPE merge 1: expected two symbols, got a list of 2 values"},
      {R"([["", "b"]])", "invalid BPE merge 1: expected two symbols, got a list of 2 values"},
      {R"([5])", "invalid BPE merge 1: expected two symbols, got a value that is neither a string nor a pair"},
  };
  for (const Case& c : cases) {
    TokenizerData data;
    // The parse succeeds even when a merge is bad; the fault is only recorded in merge_error.
    ASSERT_TRUE(parse(with_model(R"("vocab": {"a": 0}, "merges": )" + c.merges), data)) << c.merges;
    EXPECT_EQ(data.merge_error, c.error) << c.merges;
    if (c.error.empty()) {
      // The repeated pair is kept here. Dropping repeats is left to the BPE tables, so the
      // reader's list still matches the file's order.
      EXPECT_EQ(data.merges, (std::vector<Merge>{{"a", "b"}, {"a", "b"}}));
    }
  }
}

TEST(TokenizerJsonReader, UnigramListVocab) {
  TokenizerData data;
  // The list mixes good pairs with an empty piece, a pair with a surplus third value and a bare
  // string, to show which ones are kept.
  ASSERT_TRUE(parse(with_model(
      R"("type": "Unigram", "unk_id": 0, "vocab": [["", -1.0], ["a", -2.0], ["b", -3.5e-1, "x"], "skip", ["a", -4]])"),
      data));
  EXPECT_EQ(data.model_type, ModelType::Unigram);
  EXPECT_TRUE(data.unk_token.empty());
  EXPECT_EQ(data.unk_id, 0);  // the encoder turns it into the unknown piece
  // The empty piece and the bare string are dropped, while the surplus "x" is ignored and its pair
  // kept. Ids count the kept entries and not the places in the JSON list: a, b, a get 0, 1, 2,
  // although "b" is at index 2 in the file.
  ASSERT_EQ(data.unigram_entries.size(), 3u);
  EXPECT_EQ(data.unigram_entries[0].piece, "a");
  EXPECT_DOUBLE_EQ(data.unigram_entries[0].score, -2.0);
  EXPECT_DOUBLE_EQ(data.unigram_entries[1].score, -0.35);
  EXPECT_EQ(data.vocab.at("b"), 1u);
  EXPECT_EQ(data.vocab.at("a"), 2u);  // a repeated piece takes the later number
}

std::string split_json(std::string_view pattern, std::string_view behavior) {
  std::string escaped;
  for (char c : pattern) {
    // The pattern goes into a JSON string, so \s+ has to be written as \\s+ for the parser to give
    // \s+ back. Just backslashes and quotes are escaped; other characters go in as they are.
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return R"({"type": "Split", "pattern": {"Regex": ")" + escaped + R"("}, "behavior": ")" +
         std::string(behavior) + R"(", "invert": false})";
}

// Has Split do the cutting and ByteLevel the byte mapping alone: with use_regex false, ByteLevel
// doesn't cut again by its own pattern.
std::string byte_level_sequence(std::string_view pattern) {
  return R"({"type": "Sequence", "pretokenizers": [)" + split_json(pattern, "Isolated") +
         R"(, {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": false}]})";
}

// The pre-tokenizers that equal a built-in cut are recognized as such; a file
// without one keeps the byte-level cut; null declares no cutting at all.
TEST(TokenizerJsonReader, WordPieceAndBuiltInCuts) {
  struct Case {
    std::string pre_tokenizer;
    PreTokenizerKind expected;
    // Keeps apart two spellings of the same kind of cut: WhitespaceSplit and patterns written with
    // \s set it, while the two named pattern constants leave it false.
    bool unicode_white_space;
  };
  const std::vector<Case> cases = {
      {R"("pre_tokenizer": {"type": "WhitespaceSplit"},)", PreTokenizerKind::Whitespace, true},
      {R"("pre_tokenizer": )" + split_json(kWhitespaceRunPattern, "Removed") + ",",
       PreTokenizerKind::Whitespace, false},
      {R"("pre_tokenizer": )" + split_json(R"(\s+)", "Removed") + ",", PreTokenizerKind::Whitespace,
       true},
      {R"("pre_tokenizer": )" + byte_level_sequence(kWhitespacePiecePattern) + ",",
       PreTokenizerKind::ByteLevel, false},
      {R"("pre_tokenizer": )" + byte_level_sequence(R"(\s*\S+|\s+)") + ",",
       PreTokenizerKind::ByteLevel, true},
      {R"("pre_tokenizer": null,)", PreTokenizerKind::Declared, false},
      {"", PreTokenizerKind::ByteLevel, false},
  };
  for (const auto& c : cases) {
    TokenizerData data;
    ASSERT_TRUE(parse("{" + c.pre_tokenizer +
                          R"("model": {"type": "WordPiece", "continuing_subword_prefix": "", "vocab": {"un": 0}}})",
                      data))
        << c.pre_tokenizer;
    EXPECT_EQ(data.pre_tokenizer, c.expected) << c.pre_tokenizer;
    EXPECT_EQ(data.unicode_white_space, c.unicode_white_space) << c.pre_tokenizer;
    // Stays null in these cases, also for an explicit null, where the kind is Declared. Code that
    // sees Declared must therefore expect a null pointer, which means no cutting.
    EXPECT_EQ(data.declared_pre_tokenizer, nullptr) << c.pre_tokenizer;
    EXPECT_EQ(data.model_type, ModelType::WordPiece);
    EXPECT_EQ(data.continuing_subword_prefix, "");
  }
}

TEST(TokenizerJsonReader, NullsLoadWhereTheFormatAllowsThem) {
  TokenizerData data;
  ASSERT_TRUE(parse(R"({"version": "1.0", "truncation": null, "padding": null,
    "added_tokens": [{"id": 1, "content": "<s>", "single_word": null, "lstrip": null,
                      "rstrip": null, "normalized": null, "special": null}],
    "normalizer": null, "pre_tokenizer": null, "post_processor": null, "decoder": null,
    "model": {"type": "BPE", "dropout": null, "unk_token": null,
              "continuing_subword_prefix": null, "end_of_word_suffix": null,
              "fuse_unk": null, "byte_fallback": null, "vocab": {"a": 0}, "merges": []}})",
                    data));
  EXPECT_TRUE(data.unk_token.empty());
  EXPECT_FALSE(data.fuse_unk);
  // A null pre_tokenizer isn't treated like a missing one, which would give ByteLevel.
  EXPECT_EQ(data.pre_tokenizer, PreTokenizerKind::Declared);
  EXPECT_EQ(data.normalizer, nullptr);
  ASSERT_TRUE(parse(with_model(R"("type": "Unigram", "unk_id": null, "byte_fallback": false,
                                  "vocab": [["a", -1.0]])"),
                    data));
  // -1 stands for no unknown piece, since 0 is a valid unk_id.
  EXPECT_EQ(data.unk_id, -1);
  ASSERT_TRUE(parse(with_model(R"("type": "WordPiece", "unk_token": "[UNK]",
                                  "continuing_subword_prefix": null,
                                  "max_input_chars_per_word": null, "vocab": {"a": 0}})"),
                    data));
  // A null limit is stored as 0, so a reader of this field must not take 0 as a limit of no
  // characters without checking what it means there.
  EXPECT_EQ(data.max_input_chars_per_word, 0u);
}

TEST(TokenizerJsonReader, ReadsModelOptions) {
  TokenizerData data;
  // A dropout of 0.0 is accepted because it skips no merges; the next test has 0.1 refused.
  ASSERT_TRUE(parse(with_model(R"("type": "BPE", "byte_fallback": true, "fuse_unk": true,
      "continuing_subword_prefix": "@@", "end_of_word_suffix": "</w>", "dropout": 0.0, "vocab": {"a": 0})"),
                    data));
  EXPECT_TRUE(data.byte_fallback);
  EXPECT_TRUE(data.fuse_unk);
  EXPECT_EQ(data.continuing_subword_prefix, "@@");
  EXPECT_EQ(data.end_of_word_suffix, "</w>");
  ASSERT_TRUE(parse(with_model(R"("type": "BPE", "continuing_subword_prefix": null, "vocab": {"a": 0})"), data));
  EXPECT_EQ(data.continuing_subword_prefix, "");
  ASSERT_TRUE(parse(with_model(R"("type": "Unigram", "byte_fallback": true, "vocab": [["a", -1.0]])"), data));
  EXPECT_TRUE(data.byte_fallback);
  // WordLevel: the format's default unknown token when the file names none.
  ASSERT_TRUE(parse(with_model(R"("type": "WordLevel", "vocab": {"a": 0})"), data));
  EXPECT_EQ(data.model_type, ModelType::WordLevel);
  EXPECT_EQ(data.unk_token, "<unk>");
  ASSERT_TRUE(parse(with_model(R"("type": "WordLevel", "unk_token": "[UNK]", "vocab": {"a": 0})"), data));
  EXPECT_EQ(data.unk_token, "[UNK]");
  // An explicit null differs from a missing member here: it leaves the unknown token empty, where
  // absence gives "<unk>".
  ASSERT_TRUE(parse(with_model(R"("type": "WordLevel", "unk_token": null, "vocab": {"a": 0})"), data));
  EXPECT_EQ(data.unk_token, "");
}

TEST(TokenizerJsonReader, RefusesWhatItDoesNotImplementNamingIt) {
  struct Case {
    std::string doc;
    std::string message;
  };
  // The documents need a vocabulary with an entry, since an empty one fails the parse by itself
  // and would hide the reason under test.
  const std::string vocab = R"("vocab": {"a": 0})";
  // Types inside a Sequence are checked one by one, so the message names "Odd", the inner decoder,
  // and not the Sequence or the valid Fuse before it.
  const std::vector<Case> cases = {
      {with_model(R"("type": "Bogus", )" + vocab), "unsupported model type: Bogus"},
      {with_model(R"("type": "BPE", "dropout": 0.1, )" + vocab), "unsupported BPE option: dropout"},
      {R"({"decoder": {"type": "Mystery"}, "model": {)" + vocab + "}}",
       "unsupported decoder type: Mystery"},
      {R"({"decoder": {"type": "Sequence", "decoders": [{"type": "Fuse"}, {"type": "Odd"}]}, "model": {)" +
           vocab + "}}",
       "unsupported decoder type: Odd"},
      {R"({"post_processor": {"type": "Mystery"}, "model": {)" + vocab + "}}",
       "unsupported post_processor type: Mystery"},
  };
  for (const auto& c : cases) {
    TokenizerData data;
    std::string err;
    EXPECT_FALSE(parse_tokenizer_json_content(c.doc, data, err)) << c.doc;
    EXPECT_EQ(err, c.message) << c.doc;
  }
  // Every decoder and post-processor type of the format is read and accepted,
  // given the options the format requires of it.
  for (const char* decoder :
       {R"({"type": "BPEDecoder", "suffix": "</w>"})", R"({"type": "ByteFallback"})",
        R"({"type": "ByteLevel"})", R"({"type": "CTC"})", R"({"type": "Fuse"})",
        R"({"type": "Metaspace"})", R"({"type": "Replace", "pattern": {"String": "a"}, "content": ""})",
        R"({"type": "Strip", "content": " ", "start": 1, "stop": 0})", R"({"type": "WordPiece"})"}) {
    // Each decoder is wrapped in a Sequence, so its options have to be read correctly one level
    // down as well.
    TokenizerData data;
    EXPECT_TRUE(parse(R"({"decoder": {"type": "Sequence", "decoders": [)" + std::string(decoder) +
                          R"(]}, "model": {)" + vocab + "}}",
                      data))
        << decoder;
  }
  for (const char* processor :
       {R"({"type": "BertProcessing", "sep": ["a", 0], "cls": ["a", 0]})",
        R"({"type": "ByteLevel"})",
        R"({"type": "RobertaProcessing", "sep": ["a", 0], "cls": ["a", 0]})",
        R"({"type": "TemplateProcessing", "single": [], "special_tokens": {}})"}) {
    TokenizerData data;
    EXPECT_TRUE(parse(R"({"post_processor": {"type": "Sequence", "processors": [)" +
                          std::string(processor) + R"(]}, "model": {)" + vocab + "}}",
                      data))
        << processor;
  }
}

TEST(TokenizerJsonReader, AddedTokenOptions) {
  TokenizerData data;
  // The second token sets normalized and special both to false, which shows that a given value
  // wins over the default derived from special. The first and third leave normalized out to show
  // that default for either kind.
  ASSERT_TRUE(parse(R"({"model": {"vocab": {"a": 0}}, "added_tokens": [
      {"id": 1, "content": "<s>", "special": true},
      {"id": 2, "content": "xy", "single_word": true, "lstrip": true, "rstrip": true,
       "normalized": false, "special": false},
      {"id": 3, "content": "zz"}]})",
                    data));
  // The specs keep the order of the document, which the indexes below depend on.
  ASSERT_EQ(data.added_token_specs.size(), 3u);
  const AddedTokenSpec& s = data.added_token_specs[0];
  EXPECT_TRUE(s.special && !s.normalized);  // special tokens default to the raw text
  const AddedTokenSpec& x = data.added_token_specs[1];
  EXPECT_TRUE(x.single_word && x.lstrip && x.rstrip && !x.normalized && !x.special);
  EXPECT_EQ(x.id, 2u);
  EXPECT_TRUE(data.added_token_specs[2].normalized);  // others to the normalized text
}

TEST(TokenizerJsonReader, StringEscapes) {
  TokenizerData data;
  // The raw string leaves the backslashes alone, so it is the parser that decodes the escapes and
  // not the C++ compiler.
  ASSERT_TRUE(parse(with_model(
      R"("vocab": {"\u0120x": 0, "\"\\\/\b\f\n\r\t": 1, "\ud83d\ude00": 2, "\ud800z": 3, "\q": 4, "\u00E9": 5})"),
      data));
  EXPECT_TRUE(data.vocab.contains("\xC4\xA0x"));
  EXPECT_TRUE(data.vocab.contains("\"\\/\b\f\n\r\t"));
  // The halves combine as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in
  // UTF-8.
  EXPECT_TRUE(data.vocab.contains("\xF0\x9F\x98\x80"));   // surrogate pair combined
  // ED A0 80 is the three-byte form of U+D800, which strict UTF-8 forbids. Code that uses
  // vocabulary strings therefore can't assume that they are valid UTF-8.
  EXPECT_TRUE(data.vocab.contains("\xED\xA0\x80z"));      // unpaired surrogate kept as is
  EXPECT_TRUE(data.vocab.contains("q"));                  // unknown escape drops the backslash
  EXPECT_TRUE(data.vocab.contains("\xC3\xA9"));
}

TEST(TokenizerJsonReader, AddedTokensOverrideVocabulary) {
  TokenizerData data;
  ASSERT_TRUE(parse(R"({"model": {"vocab": {"a": 0, "<s>": 1}},
                        "added_tokens": [{"content": "<s>", "id": 9}]})", data));
  // The added token replaces the id 1 from the model, so the added tokens have the last word
  // whatever the vocabulary said.
  EXPECT_EQ(data.vocab.at("<s>"), 9u);
  // An empty vocabulary is only acceptable when an added token fills it.
  EXPECT_FALSE(parse(with_model(R"("vocab": {})"), data));
  // The check for an empty vocabulary has to wait until the added tokens are in, or this document
  // would be refused.
  EXPECT_TRUE(parse(R"({"model": {"vocab": {}}, "added_tokens": [{"id": 0, "content": "x"}]})", data));
}

TEST(TokenizerJsonReader, RejectsMalformedDocuments) {
  // Ids must be whole numbers from 0 to 4294967295, so 1.0, -1, 4294967296 and a longer run of
  // digits are refused and not rounded or wrapped. Known members must have the right type. The
  // member "x" means nothing to the reader, yet its value still has to be well-formed, so skipping
  // a value includes checking it.
  const std::vector<std::string> bad = {
      "",
      "[]",
      R"({"model": {"vocab": {"a": 0}})",                       // unterminated
      R"({"model": {"vocab": {"a": 0}}, )",                     // cut after a comma
      R"({"model": {"vocab": {"a": 0, "b)",                     // cut inside a string
      R"({"model": {"vocab": {"a": 1.0}}})",
      R"({"model": {"vocab": {"a": -1}}})",
      R"({"model": {"vocab": {"a": 4294967296}}})",
      R"({"model": {"vocab": {"a": 99999999999999999999999}}})",
      R"({"model": {"vocab": {"a": "0"}}})",
      R"({"model": {"vocab": 5}})",
      R"({"model": {"vocab": {"a": 0}, "unk_token": 5}})",
      R"({"model": {"vocab": {"a": 0}, "fuse_unk": 1}})",
      R"({"model": {"vocab": {"a": 0}}, "decoder": [1]})",
      R"({"model": {"vocab": {"a": 0}, "type": 3}})",
      R"({"model": {"vocab": [["a"]]}})",
      R"({"model": {"vocab": [["a", "x"]]}})",
      R"({"model": {"vocab": [[5, -1.0]]}})",
      R"({"model": [], "x": 1})",
      R"({"model": {"vocab": {"a": 0}}, "added_tokens": {}})",
      R"({"model": {"vocab": {"a": 0}}, "added_tokens": [{"id": "1", "content": "x"}]})",
      R"({"model": {"vocab": {"a": 0}}, "added_tokens": [{"id": 1, "content": 2}]})",
      R"({"model": {"vocab": {"a": 0}}, "pre_tokenizer": {"type": 1}})",
      R"({"model": {"vocab": {"a": 0}}, "x": tru})",
      R"({"model": {"vocab": {"a": 0}}, "x": [1 2]})",
      R"({"model": {"vocab": {"a": 0}}, "x": {"k" 1}})",
      R"({"model": {"vocab": {"a": 0}}, "x": "\u12"})",
      R"({"model": {"vocab": {"a": 0}}, "x": -})",
      R"({"model": {"vocab": {"\u00zz": 0}}})",
  };
  for (const auto& text : bad) {
    TokenizerData data;
    EXPECT_FALSE(parse(text, data)) << text;
  }
}

TEST(TokenizerJsonReader, DeepNestingInSkippedValuesNeitherCrashesNorFails) {
  // Deep enough that skipping with one nested call per level could run out of stack, so the reader
  // has to track the open brackets without recursing.
  const size_t depth = 200000;
  std::string nested(depth, '[');
  nested += std::string(depth, ']');
  TokenizerData data;
  EXPECT_TRUE(parse(R"({"extra": )" + nested + R"(, "model": {"vocab": {"a": 0}}})", data));
  std::string objects;
  // Objects are tried apart from arrays because each level also has a key and a colon to get past.
  // The innermost value is 1.
  for (size_t i = 0; i < depth; ++i) objects += R"({"k":)";
  objects += "1" + std::string(depth, '}');
  EXPECT_TRUE(parse(R"({"extra": )" + objects + R"(, "model": {"vocab": {"a": 0}}})", data));
  // Unbalanced: opens without closes must fail, not recurse forever.
  EXPECT_FALSE(parse(R"({"extra": )" + std::string(depth, '['), data));
  // Components that are read as a whole refuse such nesting instead of
  // recursing into it.
  EXPECT_FALSE(parse(R"({"decoder": )" + objects + R"(, "model": {"vocab": {"a": 0}}})", data));
  EXPECT_FALSE(parse(R"({"pre_tokenizer": )" + objects + R"(, "model": {"vocab": {"a": 0}}})", data));
}

TEST(TokenizerJsonReader, EveryTruncationOfAValidDocumentIsRejected) {
  const std::string doc = R"({"added_tokens": [{"id": 2, "content": "<s>"}],
    "pre_tokenizer": {"type": "WhitespaceSplit"}, "decoder": {"type": "Fuse"},
    "model": {"type": "BPE", "vocab": {"a": 0, "b\u00e9": 1}, "merges": ["a b"]}})";
  TokenizerData data;
  // The whole document must parse first; otherwise the loop below would pass for a reason that has
  // nothing to do with the cut.
  ASSERT_TRUE(parse(doc, data));
  for (size_t n = 0; n + 1 < doc.size(); ++n) {
    // The reader is lenient about text after the closing brace but not about a missing end: a cut
    // just after a complete member must fail too, although what was read so far is well-formed.
    EXPECT_FALSE(parse(doc.substr(0, n), data)) << n;
  }
}

}  // namespace
}  // namespace quillmere::tokenize::detail
