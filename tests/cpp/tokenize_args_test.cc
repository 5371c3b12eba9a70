/*
 * Checks how command-line words become an Args record, which error or usage text is printed, and
 * how the output format is chosen. Most tests call parse, which adds a program name, runs
 * parse_args and returns its result with the captured standard error. Options are written into the
 * caller's Args from left to right, so a later one overrides an earlier one, and values stored
 * before a failure stay. The number parsers and run_output_format are also tested directly, the
 * latter with scratch env files.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/thread_limit.h"
#include "test_util.h"
#include "tokenize/args.h"

namespace quillmere::tokenize {
namespace {

// Runs parse_args on `words` (program name added) and captures standard error.
struct ParseOutcome {
  // The return value of parse_args. It is false for a help request as well as for an error, so
  // help is needed to tell the two apart.
  bool ok = false;
  bool help = false;
  std::string err;
};

// Writes into args without resetting it first, so a test can pass a record that is already filled
// and check what a second command line changes.
ParseOutcome parse(const std::vector<std::string>& words, Args& args) {
  std::vector<const char*> argv{"QuillmereTokenize"};
  // The pointers borrow from the strings in words, which outlive the call. Looping by value would
  // leave them pointing into destroyed copies.
  for (const std::string& w : words) argv.push_back(w.c_str());
  ParseOutcome out;
  ::testing::internal::CaptureStderr();
  out.ok = parse_args(static_cast<int>(argv.size()), argv.data(), args, out.help);
  // Ends the capture. GoogleTest allows one capture of standard error at a time, so this must
  // happen before parse is called again.
  out.err = ::testing::internal::GetCapturedStderr();
  return out;
}

// The other defaults are checked through the Python TokenizeArgs, which
// reads this record.
TEST(TokenizeArgsTest, DefaultsOfTheFieldsPythonTestsLeaveOut) {
  const Args a;
  EXPECT_FALSE(a.add_special_tokens);
  EXPECT_EQ(a.max_record_mb, 64u);
  EXPECT_EQ(a.max_download_gb, 64u);
}

TEST(TokenizeArgsTest, NumberParsingFollowsStrtoullOverTheWholeText) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  // Leading blanks and a plus sign are accepted, as strtoull does. A minus sign is refused even
  // before zero, and so are empty text and anything left after the digits, a blank included. The
  // two long numbers are 2^64 - 1, the largest that fits, and 2^64, the first that overflows.
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"  7", true, 7},
      {"+9", true, 9},
      {"-1", false, 0},  // strtoull would wrap it to 2^64 - 1
      {" -0", false, 0},
      {"18446744073709551615", true, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"12k", false, 0},
      {"12 ", false, 0},
  };
  for (const Case& c : cases) {
    // No case parses to 12345, so finding it afterwards shows that a failed parse leaves the
    // output untouched.
    uint64_t v = 12345;
    EXPECT_EQ(parse_u64_arg(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 12345u) << c.text;
    // The same verdicts are expected for size_t, including success for 2^64 - 1, which needs a
    // 64-bit size_t.
    size_t s = 12345;
    EXPECT_EQ(parse_size_arg(c.text, s), c.ok) << c.text;
  }
  uint64_t v = 0;
  // The text is three characters long with a zero byte in the middle. A parser that stopped at the
  // zero would accept 5; the whole length has to be digits. The literal is split because "\01"
  // would be read as a single octal escape.
  EXPECT_FALSE(parse_u64_arg(std::string("5\0" "1", 3), v));
}

TEST(TokenizeArgsTest, EveryOptionSetsItsField) {
  testing_support::ScratchDir dir;
  const std::string env = dir.file("run.env");
  // An empty file is enough, since --env-file is refused only when the file is absent.
  testing_support::write_bytes(env, "");
  Args a;
  // A batch size of 0 is accepted here, whereas --max-tokens-per-shard refuses 0 in the test of
  // bad command lines. The closing "--" is accepted too and prints nothing.
  const ParseOutcome o = parse(
      {"--env-file", env, "--data-glob", "g", "--data-list", "l", "--text-field", "body",
       "--tokenizer", "t.json", "--out-dir", "o", "--eos-token", "</s>", "--bos-token", "<s>",
       "--max-tokens-per-shard", "1", "--encode-batch-size", "0", "--min-chars", "3",
       "--max-chars", "0", "--max-docs", "5", "--threads", "0", "--cache-max-entries", "9",
       "--max-memory-mb", "8", "--progress-every", "2", "--no-eos", "--prescan", "--no-resume",
       "--add-special-tokens", "--max-record-mb", "3", "--max-download-gb", "0",
       "--output-format", "megatron", "--"},
      a);
  ASSERT_TRUE(o.ok) << o.err;
  EXPECT_TRUE(o.err.empty());
  EXPECT_EQ(a.env_file, env);
  // A named env file must be there; the default one may be absent.
  Args missing;
  // Parses into a separate record, so that the values in a are still there for the checks below.
  const ParseOutcome refused = parse({"--env-file", dir.file("absent.env")}, missing);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.err, "env file not found: " + dir.file("absent.env") + "\n");
  EXPECT_EQ(a.data_glob, "g");
  EXPECT_EQ(a.data_list, "l");
  EXPECT_EQ(a.text_field, "body");
  EXPECT_EQ(a.tokenizer_path, "t.json");
  EXPECT_EQ(a.out_dir, "o");
  EXPECT_EQ(a.eos_token, "</s>");
  EXPECT_EQ(a.bos_token, "<s>");
  EXPECT_EQ(a.max_tokens_per_shard, 1u);
  EXPECT_EQ(a.encode_batch_size, 0u);
  EXPECT_EQ(a.min_chars, 3u);
  EXPECT_EQ(a.max_chars, 0u);
  EXPECT_EQ(a.max_docs, 5u);
  EXPECT_EQ(a.threads, 0u);
  EXPECT_EQ(a.cache_max_entries, 9u);
  EXPECT_EQ(a.max_memory_mb, 8u);
  EXPECT_EQ(a.progress_every, 2u);
  EXPECT_EQ(a.max_record_mb, 3u);
  EXPECT_EQ(a.max_download_gb, 0u);
  EXPECT_EQ(a.output_format, "megatron");
  EXPECT_FALSE(a.add_eos);
  EXPECT_TRUE(a.add_special_tokens);
  EXPECT_TRUE(a.prescan_records);
  EXPECT_FALSE(a.resume);

  // Reuses a, where these three flags now hold the opposite values, so each switch has to change
  // its field to pass.
  const ParseOutcome back = parse({"--add-eos", "--no-prescan", "--resume"}, a);
  ASSERT_TRUE(back.ok);
  EXPECT_TRUE(a.add_eos);
  EXPECT_FALSE(a.prescan_records);
  EXPECT_TRUE(a.resume);
}

TEST(TokenizeArgsTest, NoArgumentsLeaveTheRecordUnchanged) {
  Args a;
  // A value other than the default would be lost if parse_args reset the record before reading the
  // words.
  a.data_glob = "kept";
  const char* argv[] = {"QuillmereTokenize"};
  EXPECT_TRUE(parse_args(1, argv, a));
  EXPECT_EQ(a.data_glob, "kept");
}

TEST(TokenizeArgsTest, BadCommandLinesReportTheirMessage) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // Messages repeat the value exactly as given, so " -1" leaves two blanks after the colon.
  // Negative numbers get their own note, but a lone "-" counts as plain bad text. The thread limit
  // is tested one above max_worker_threads(), and the note then comes from thread_limit_text().
  // The usage text follows only the unknown argument, not the bad or missing values.
  const Case cases[] = {
      {{"--max-tokens-per-shard", "0"}, "Invalid --max-tokens-per-shard: 0\n"},
      {{"--threads"}, "Missing value for --threads\n"},
      {{"--min-chars", "12k"}, "Invalid --min-chars: 12k\n"},
      {{"--encode-batch-size", ""}, "Invalid --encode-batch-size: \n"},
      {{"--max-chars", "x"}, "Invalid --max-chars: x\n"},
      {{"--max-docs", "1.5"}, "Invalid --max-docs: 1.5\n"},
      {{"--cache-max-entries", "-"}, "Invalid --cache-max-entries: -\n"},
      {{"--max-memory-mb", "99999999999999999999"},
       "Invalid --max-memory-mb: 99999999999999999999\n"},
      {{"--progress-every", "7 "}, "Invalid --progress-every: 7 \n"},
      {{"--threads", "two"}, "Invalid --threads: two\n"},
      {{"--min-chars", "-1"}, "Invalid --min-chars: -1 (must not be negative)\n"},
      {{"--threads", " -1"}, "Invalid --threads:  -1 (must not be negative)\n"},
      {{"--max-tokens-per-shard", "-5"},
       "Invalid --max-tokens-per-shard: -5 (must not be negative)\n"},
      {{"--max-record-mb", "-64"}, "Invalid --max-record-mb: -64 (must not be negative)\n"},
      {{"--max-download-gb", "x"}, "Invalid --max-download-gb: x\n"},
      {{"--output-format", "parquet"}, "Invalid --output-format: parquet\n"},
      {{"--output-format", "Megatron"}, "Invalid --output-format: Megatron\n"},
      {{"--output-format", ""}, "Invalid --output-format: \n"},
      {{"--output-format"}, "Missing value for --output-format\n"},
      {{"--threads", "18446744073709551615"},
       "Invalid --threads: 18446744073709551615 (" + thread_limit_text() + ")\n"},
      {{"--threads", std::to_string(max_worker_threads() + 1)},
       "Invalid --threads: " + std::to_string(max_worker_threads() + 1) + " (" +
           thread_limit_text() + ")\n"},
      {{"corpus.jsonl"}, "Unknown argument: corpus.jsonl\n" + usage_text()},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps values stored before one failure out of the next.
    Args a;
    const ParseOutcome o = parse(c.words, a);
    EXPECT_FALSE(o.ok) << c.message;
    EXPECT_FALSE(o.help);
    EXPECT_EQ(o.err, c.message);
  }
}

// The field wins over OUTPUT_FORMAT in the .env file, which wins over the
// default; a value that names no format fails the run with its text.
TEST(TokenizeArgsTest, OutputFormatComesFromTheFieldThenTheEnvFile) {
  struct Case {
    const char* field;
    const char* env;  // nullptr: no .env file
    bool ok;
    OutputFormat format;
    const char* message;
  };
  // An empty field means that no format was given, so the env file is asked next. The fifth case
  // sets both to different formats to show that the field wins, and the sixth has an env file
  // without the key, which falls through to shards. A bad name is reported in the same words
  // whichever source it came from.
  const Case cases[] = {
      {"", nullptr, true, OutputFormat::kShards, ""},
      {"shards", nullptr, true, OutputFormat::kShards, ""},
      {"megatron", nullptr, true, OutputFormat::kMegatron, ""},
      {"", "OUTPUT_FORMAT=megatron\n", true, OutputFormat::kMegatron, ""},
      {"shards", "OUTPUT_FORMAT=megatron\n", true, OutputFormat::kShards, ""},
      {"", "DATA_PATH=x\n", true, OutputFormat::kShards, ""},
      {"npy", nullptr, false, OutputFormat::kShards,
       "output_format must be \"shards\" or \"megatron\", not \"npy\""},
      {"", "OUTPUT_FORMAT=mmap\n", false, OutputFormat::kShards,
       "output_format must be \"shards\" or \"megatron\", not \"mmap\""},
  };
  for (const Case& c : cases) {
    testing_support::ScratchDir dir;
    Args a;
    a.output_format = c.field;
    // The path is set even when no file is written. run_output_format treats an absent file as one
    // that sets nothing, unlike parse_args, which refuses a missing file named by --env-file.
    a.env_file = dir.file("run.env");
    if (c.env != nullptr) testing_support::write_bytes(a.env_file, c.env);
    OutputFormat format = OutputFormat::kShards;
    std::string err;
    EXPECT_EQ(run_output_format(a, format, err), c.ok) << c.field << " / " << (c.env ? c.env : "");
    if (c.ok) {
      EXPECT_EQ(format, c.format) << c.field;
    } else {
      EXPECT_EQ(err, c.message);
    }
  }
  EXPECT_STREQ(output_format_name(OutputFormat::kShards), "shards");
  EXPECT_STREQ(output_format_name(OutputFormat::kMegatron), "megatron");
}

TEST(TokenizeArgsTest, EdgeValuesAreStoredAsGiven) {
  Args a;
  // An option that takes a value uses the next word whatever it looks like. Both times "--resume"
  // follows "--out-dir" it becomes the directory name, so only "--no-resume" touches the flag and
  // resume ends up false. The thread count is exactly the maximum, which is still allowed, and an
  // empty EOS token replaces the default one.
  ASSERT_TRUE(parse({"--threads", std::to_string(max_worker_threads()), "--eos-token", "",
                     "--data-glob", "a", "--data-glob",
                     "b", "--max-tokens-per-shard", "1", "--out-dir", "--resume", "--no-resume",
                     "--out-dir", "--resume"},
                    a)
                  .ok);
  EXPECT_EQ(a.threads, max_worker_threads());
  EXPECT_TRUE(a.eos_token.empty());
  // Of two --data-glob options, the last one wins.
  EXPECT_EQ(a.data_glob, "b");
  EXPECT_EQ(a.max_tokens_per_shard, 1u);
  EXPECT_EQ(a.out_dir, "--resume");
  EXPECT_FALSE(a.resume);
}

TEST(TokenizeArgsTest, EarlierOptionsStayAfterALaterFailure) {
  Args a;
  // Parsing stops at "bad" and nothing is rolled back, so after a false result a caller can't
  // assume that the record still holds its defaults.
  EXPECT_FALSE(parse({"--threads", "3", "--min-chars", "bad", "--max-chars", "9"}, a).ok);
  EXPECT_EQ(a.threads, 3u);
  EXPECT_EQ(a.max_chars, 0u);  // the default: "9" was never reached
}

TEST(TokenizeArgsTest, HelpPrintsTheUsageAndReturnsFalse) {
  for (const char* word : {"-h", "--help"}) {
    Args a;
    // Help ends parsing at once: had "--bogus" been read, the output would hold an unknown
    // argument message as well as the usage text.
    const ParseOutcome o = parse({"--threads", "2", word, "--bogus"}, a);
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.help);
    EXPECT_EQ(o.err, usage_text());
  }
}

TEST(TokenizeArgsTest, UsageTextIsExact) {
  // Adjacent literals are joined, so a line of output ends only at "\n", not where the source line
  // breaks. The defaults are written out as plain text here, so a change to an option or its
  // default in the usage text has to be repeated in this string.
  const std::string expected =
      "QuillmereTokenize: tokenize json/jsonl/json.gz/jsonl.gz/json.xz/jsonl.xz/parquet to train "
      "shards\n"
      "Supports tokenizer.json model types: BPE / WordPiece / Unigram\n"
      "Usage:\n"
      "  QuillmereTokenize [options]\n"
      "\n"
      "Options:\n"
      "  --env-file <path>            Path to .env (default: .env)\n"
      "  --data-glob <glob>           Override DATA_PATH from .env\n"
      "  --data-list <path|url>       Read input files from a local/remote list\n"
      "  --text-field <name>          JSON field name (default: text)\n"
      "  --text-separator <text>      Cut .txt inputs into documents at this text (default: one per file)\n"
      "  --tokenizer <path>           tokenizer.json path (default: tokenizer.json)\n"
      "  --out-dir <path>             Output directory (default: data/tokens)\n"
      "  --output-format <name>       shards, or megatron: each shard a Megatron .bin/.idx pair "
      "cut at document ends (default: OUTPUT_FORMAT from .env, else shards)\n"
      "  --max-tokens-per-shard <n>   Tokens per train shard (default: 50000000)\n"
      "  --encode-batch-size <n>      Docs per in-file encode batch (default: 256)\n"
      "  --min-chars <n>              Min chars per doc (default: 1)\n"
      "  --max-chars <n>              Max chars per doc (default: 0=no limit)\n"
      "  --max-docs <n>               CLI compatibility only (must be 0)\n"
      "  --add-eos / --no-eos         Append EOS at end of each doc (default: --add-eos)\n"
      "  --eos-token <tok>            EOS token (default: <|endoftext|>)\n"
      "  --bos-token <tok>            BOS token (default: none)\n"
      "  --add-special-tokens         Put the tokenizer's post-processor tokens around each doc, "
      "inside BOS/EOS (default: off)\n"
      "  --threads <n>                Worker threads (0=auto)\n"
      "  --cache-max-entries <n>      Max in-memory token-piece cache entries per worker "
      "(default: 50000, 0=disable)\n"
      "  --max-memory-mb <n>          Soft memory cap for per-file processing (default: "
      "0=unlimited)\n"
      "  --prescan / --no-prescan     Optional pre-scan docs for stable ETA/docs total (default: "
      "off)\n"
      "  --resume / --no-resume       Reuse completed-file list for resume (default: on)\n"
      "  --progress-every <n>         CLI compatibility only (unused)\n"
      "  --max-record-mb <n>          Longest record (line, document, value) read, in MiB "
      "(default: 64, 0=unlimited)\n"
      "  --max-download-gb <n>        Largest remote input downloaded, in GiB (default: 64, "
      "0=unlimited)\n"
      "  --help                       Show this help\n";
  EXPECT_EQ(usage_text(), expected);
}

}  // namespace
}  // namespace quillmere::tokenize
