/*
 * Pins down the text of meta.json, whose readers depend on its key names, order and null values.
 * One test compares the entire output of format_meta_json for a fixed time string, and the next
 * three search it for the fragments that change with the end id, the begin id and the output
 * format. The last goes through write_meta_json to a real file, where the time is not passed in,
 * and also covers a path that cannot be opened.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test_util.h"
#include "tokenize/meta_json.h"

namespace quillmere::tokenize {
namespace {

using quillmere::testing_support::read_bytes;
using quillmere::testing_support::ScratchDir;

// The arguments are positional and nearly all of one type, so a swapped pair would compile.
// bad_records sits in the nested records member, unlike the other counts.
PartResult totals_of(uint64_t docs, uint64_t skipped, uint64_t truncated_docs,
                     uint64_t truncated_code_points, uint64_t bad_records, uint64_t tokens) {
  PartResult r;
  r.docs = docs;
  r.skipped = skipped;
  r.truncated_docs = truncated_docs;
  r.truncated_code_points = truncated_code_points;
  r.records.bad_records = bad_records;
  r.tokens = tokens;
  return r;
}

TEST(TokenizeMetaJsonTest, TextIsExact) {
  Args args;
  args.tokenizer_path = "tok/tokenizer.json";
  args.bos_token = "<s>";
  args.max_tokens_per_shard = 4;
  // The six totals differ from one another, so a swapped field shows up in the text. The file
  // names hold a backslash, a quote and a tab to exercise the escaping. The empty data list is
  // written as null, and values not set above, such as text_field and eos_token, show the defaults
  // of Args.
  const std::string text = detail::format_meta_json(
      "2026-01-02 03:04:05", args, "data/*.jsonl", "", {"a\\b.jsonl", "q\"\t.jsonl"}, 300,
      "uint16", 0, 7, totals_of(5, 1, 2, 30, 3, 10),
      {{"train_000000.bin", 4}, {"train_000001.bin", 6}}, 1);
  EXPECT_EQ(text,
            "{\n"
            "  \"created_at\": \"2026-01-02 03:04:05\",\n"
            "  \"tokenizer_path\": \"tok/tokenizer.json\",\n"
            "  \"text_field\": \"text\",\n"
            "  \"data_glob\": \"data/*.jsonl\",\n"
            "  \"data_list\": null,\n"
            "  \"num_input_files\": 2,\n"
            "  \"input_files\": [\n"
            "    \"a\\\\b.jsonl\",\n"
            "    \"q\\\"\\t.jsonl\"\n"
            "  ],\n"
            "  \"vocab_size\": 300,\n"
            "  \"dtype\": \"uint16\",\n"
            "  \"add_eos\": true,\n"
            "  \"eos_token\": \"<|endoftext|>\",\n"
            "  \"eos_id\": 0,\n"
            "  \"bos_token\": \"<s>\",\n"
            "  \"bos_id\": 7,\n"
            "  \"max_tokens_per_shard\": 4,\n"
            "  \"max_memory_mb\": 0,\n"
            "  \"num_docs\": 5,\n"
            "  \"num_skipped\": 1,\n"
            "  \"num_truncated_docs\": 2,\n"
            "  \"num_truncated_code_points\": 30,\n"
            "  \"num_bad_records\": 3,\n"
            "  \"total_tokens\": 10,\n"
            "  \"shards\": [\n"
            "    {\"file\": \"train_000000.bin\", \"num_tokens\": 4},\n"
            "    {\"file\": \"train_000001.bin\", \"num_tokens\": 6}\n"
            "  ],\n"
            "  \"num_reused_files\": 1,\n"
            "  \"layout\": {\"shards\": \"shards\", \"completed\": \"cache/completed.list\", "
            "\"document_stream\": \"concatenated\", \"doc_boundary\": \"eos_token\", "
            "\"doc_index\": \"shards/train_NNNNNN.idx\"}\n"
            "}\n");
}

TEST(TokenizeMetaJsonTest, EndAndBeginFieldsAreNullInPairs) {
  struct Case {
    bool add_eos;
    std::string eos_token;
    int64_t eos_id;
  };
  // Two ways to have no end id: add_eos is on but the token text is empty, or the text is there
  // but add_eos is off. Both must print null for token and id alike, never a token beside a null
  // id.
  const Case cases[] = {{true, "", -1}, {false, "<|endoftext|>", -1}};
  for (const Case& c : cases) {
    Args args;
    args.add_eos = c.add_eos;
    args.eos_token = c.eos_token;
    const std::string text = detail::format_meta_json("t", args, "", "list.txt", {"x"}, 10,
                                                      "uint16", c.eos_id, -1, PartResult(),
                                                      {{"train_000000.bin", 0}}, 0);
    // The flag itself is reported as given, so add_eos can be true while eos_token is null.
    EXPECT_NE(text.find(std::string("  \"add_eos\": ") + (c.add_eos ? "true" : "false") + ",\n"),
              std::string::npos);
    // An empty glob stays an empty string.
    EXPECT_NE(text.find("  \"data_glob\": \"\",\n  \"data_list\": \"list.txt\",\n"),
              std::string::npos);
    EXPECT_NE(text.find("  \"eos_token\": null,\n  \"eos_id\": null,\n  \"bos_token\": null,\n"
                        "  \"bos_id\": null,\n"),
              std::string::npos);
    EXPECT_NE(text.find("  \"input_files\": [\n    \"x\"\n  ],\n"), std::string::npos);
    EXPECT_NE(text.find("    {\"file\": \"train_000000.bin\", \"num_tokens\": 0}\n  ],\n"),
              std::string::npos);
    // With neither an end id nor a begin id nothing marks the documents, so no index is named.
    EXPECT_NE(text.find("\"doc_boundary\": \"none\", \"doc_index\": null}\n}\n"),
              std::string::npos);
  }
}

// A begin id alone still marks where documents start, so the index is named.
TEST(TokenizeMetaJsonTest, BeginIdAloneNamesTheDocumentIndex) {
  Args args;
  args.add_eos = false;
  args.bos_token = "<s>";
  // eos_id is -1 and bos_id is 3. doc_boundary speaks of the end token alone and so stays "none",
  // while doc_index is still named.
  const std::string text = detail::format_meta_json("t", args, "", "", {"x"}, 10, "uint16", -1, 3,
                                                    PartResult(), {{"train_000000.bin", 0}}, 0);
  EXPECT_NE(text.find("\"doc_boundary\": \"none\", \"doc_index\": \"shards/train_NNNNNN.idx\"}"),
            std::string::npos);
}

// Megatron output names its format twice and its index in place of ours.
TEST(TokenizeMetaJsonTest, MegatronOutputNamesItsFormatAndIndex) {
  Args args;
  args.output_format = "megatron";
  const std::string text = detail::format_meta_json("t", args, "", "", {"x"}, 10, "int32", 0, -1,
                                                    PartResult(), {{"train_000000.bin", 5}}, 0);
  // The default format in the exact-text test has no output_format key at all, so a reader must
  // treat the key as optional.
  EXPECT_NE(text.find("  \"dtype\": \"int32\",\n  \"output_format\": \"megatron\",\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"doc_boundary\": \"eos_token\", \"doc_index\": null, \"output_format\": "
                      "\"megatron\", \"megatron_index\": \"shards/train_NNNNNN.idx\"}\n}\n"),
            std::string::npos);
}

TEST(TokenizeMetaJsonTest, WritesTheFileWithTheCurrentTime) {
  ScratchDir dir;
  std::string err;
  Args args;
  ASSERT_TRUE(write_meta_json(dir.file("meta.json"), args, "g", "", {"x"}, 10, "uint16", 3, -1,
                              totals_of(1, 0, 0, 0, 0, 2), {{"train_000000.bin", 2}}, 0, err))
      << err;
  const std::string text = read_bytes(dir.file("meta.json"));
  // The time varies between runs, so just its shape is matched. The leading ^ and the literal
  // newline also fix created_at as the first key.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("^\\{\n  \"created_at\": \"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\",\n")));
  EXPECT_NE(text.find("\"eos_id\": 3,"), std::string::npos);
  // The parent directory no/such does not exist, so opening the file fails. The message must carry
  // the full path and the system's error text.
  EXPECT_FALSE(write_meta_json(dir.file("no/such/meta.json"), args, "g", "", {"x"}, 10, "uint16",
                               3, -1, totals_of(1, 0, 0, 0, 0, 2), {{"train_000000.bin", 2}}, 0,
                               err));
  EXPECT_EQ(err, "failed to write meta.json: " + dir.file("no/such/meta.json") +
                     ": No such file or directory");
}

}  // namespace
}  // namespace quillmere::tokenize
