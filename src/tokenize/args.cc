/*
 * Turns the command line, and the few input settings that may come from a .env file, into an Args
 * value. One static option table drives both sources: parse_args walks argv through it and lets
 * later options overwrite earlier ones, while fill_inputs_from_env uses it to complete fields that
 * are still empty. Parsing does not read the .env file, so a run has to apply it afterwards, and
 * options given on the command line then win. The output format stays text in Args until
 * run_output_format resolves it to an enum value.
 */
#include "tokenize/args.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "common/option_table.h"
#include "common/thread_limit.h"
#include "common/unsigned_text.h"
#include "inputs/sources/glob.h"

namespace quillmere::tokenize {

// The separator is added by hand because input_limits_from_options takes only the two sizes;
// without this line the readers would not learn of --text-separator.
InputLimits tokenize_input_limits(const Args& args) {
  InputLimits limits = input_limits_from_options(args.max_record_mb, args.max_download_gb);
  limits.text_separator = args.text_separator;
  return limits;
}

// The match is exact and case-sensitive, so "Megatron" is refused. On failure format keeps its
// previous value, and the caller must not use it unless it set one beforehand.
bool output_format_from_text(const std::string& text, OutputFormat& format, std::string& err) {
  if (text.empty() || text == "shards") {
    format = OutputFormat::kShards;
    return true;
  }
  if (text == "megatron") {
    format = OutputFormat::kMegatron;
    return true;
  }
  err = "output_format must be \"shards\" or \"megatron\", not \"" + text + "\"";
  return false;
}

bool run_output_format(const Args& args, OutputFormat& format, std::string& err) {
  // Works on a scratch Args because args is const and only the format is wanted. The .env fill may
  // also set the scratch copy's input fields, which are simply thrown away.
  Args resolved;
  resolved.output_format = args.output_format;
  // The file is read only when no format was given, so an explicit format does not depend on the
  // .env file at all. If the field is still empty afterwards, the conversion below turns it into
  // shards.
  if (resolved.output_format.empty()) fill_inputs_from_env(read_env_file(args.env_file), resolved);
  return output_format_from_text(resolved.output_format, format, err);
}

const char* output_format_name(OutputFormat format) {
  return format == OutputFormat::kMegatron ? "megatron" : "shards";
}

// Asking for the whole text makes "12x" fail instead of being read as 12.
bool parse_u64_arg(const std::string& text, uint64_t& value) {
  return parse_unsigned_decimal(text, /*whole=*/true, value);
}

bool parse_size_arg(const std::string& text, size_t& value) {
  return read_count_value(text, /*whole=*/true, value);
}

namespace {

// Writes by length and without a format string, so a percent sign in an argument echoed back to
// the user is printed as it stands.
void write_stderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The command line refuses an unknown format at once; a .env value is
// checked by the run, which names it.
bool parse_output_format_option(const std::string& value, Args& args) {
  OutputFormat format;
  std::string err;
  // Empty text is refused here although output_format_from_text accepts it: an empty output_format
  // means not given, so storing it would let OUTPUT_FORMAT from the .env file decide despite the
  // option. The parsed enum is discarded, since only the validity of the text matters at this
  // point.
  if (value.empty() || !output_format_from_text(value, format, err)) return false;
  args.output_format = value;
  return true;
}

// Every option of the program and the .env keys that complete its inputs.
// The counts name their value when refused; a shard capacity of 0 could
// never make room for a token.
const OptionTable<Args>& args_table() {
  // The first text of a row is the command-line option and the second the .env key, and a null
  // pointer leaves that side out. DATA_LIST has to stand before DATA_URL_LIST: both fill
  // data_list, and only while it is empty, so the earlier row wins. Switch pairs such as --add-eos
  // and --no-eos write the same field, so the last one on the command line counts.
  static const OptionRow<Args> rows[] = {
      text_option<Args>("--env-file", nullptr, &Args::env_file),
      text_option<Args>("--data-glob", "DATA_PATH", &Args::data_glob),
      text_option<Args>("--data-list", "DATA_LIST", &Args::data_list),
      text_option<Args>(nullptr, "DATA_URL_LIST", &Args::data_list),
      text_option<Args>("--text-field", nullptr, &Args::text_field),
      text_option<Args>("--text-separator", nullptr, &Args::text_separator),
      text_option<Args>("--tokenizer", nullptr, &Args::tokenizer_path),
      text_option<Args>("--out-dir", nullptr, &Args::out_dir),
      text_option<Args>("--eos-token", nullptr, &Args::eos_token),
      text_option<Args>("--bos-token", nullptr, &Args::bos_token),
      custom_option<Args>("--output-format", nullptr, &parse_output_format_option),
      text_option<Args>(nullptr, "OUTPUT_FORMAT", &Args::output_format),
      count_option<Args>("--max-tokens-per-shard", nullptr, &Args::max_tokens_per_shard, true,
                         /*nonzero=*/true),
      count_option<Args>("--encode-batch-size", nullptr, &Args::encode_batch_size, true),
      count_option<Args>("--min-chars", nullptr, &Args::min_chars, true),
      count_option<Args>("--max-chars", nullptr, &Args::max_chars, true),
      count_option<Args>("--max-docs", nullptr, &Args::max_docs, true),
      count_option<Args>("--threads", nullptr, &Args::threads, true),
      count_option<Args>("--cache-max-entries", nullptr, &Args::cache_max_entries, true),
      count_option<Args>("--max-memory-mb", nullptr, &Args::max_memory_mb, true),
      count_option<Args>("--progress-every", nullptr, &Args::progress_every, true),
      count_option<Args>("--max-record-mb", nullptr, &Args::max_record_mb, true),
      count_option<Args>("--max-download-gb", nullptr, &Args::max_download_gb, true),
      switch_option<Args>("--add-eos", nullptr, &Args::add_eos, true),
      switch_option<Args>("--no-eos", nullptr, &Args::add_eos, false),
      switch_option<Args>("--add-special-tokens", nullptr, &Args::add_special_tokens, true),
      switch_option<Args>("--prescan", nullptr, &Args::prescan_records, true),
      switch_option<Args>("--no-prescan", nullptr, &Args::prescan_records, false),
      switch_option<Args>("--resume", nullptr, &Args::resume, true),
      switch_option<Args>("--no-resume", nullptr, &Args::resume, false),
  };
  // The rows are static as well because the table is built from the array and its length; both are
  // set up on the first call and shared by later ones.
  static const OptionTable<Args> table{rows, std::size(rows), "Unknown argument: ",
                                       "Missing value for ", "Invalid "};
  return table;
}

}  // namespace

void fill_inputs_from_env(const EnvMap& env, Args& args) {
  // The empty_text mode is what gives the command line priority: a field that already holds text
  // is not overwritten.
  apply_env_options(args_table(), env, EnvFill::empty_text, args);
}

bool parse_args(int argc, const char* const* argv, Args& args) {
  bool help_requested = false;
  return parse_args(argc, argv, args, help_requested);
}

bool parse_args(int argc, const char* const* argv, Args& args, bool& help_requested) {
  // Reset first, so a true value left over from an earlier call cannot make an error look like a
  // request for help.
  help_requested = false;
  // A bare program name is a valid command line that keeps the values already in args.
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i) {
    // This copy keeps the option's name while i moves on to its value. For "--threads 8" at i = 1,
    // i is 2 after the option is applied, so argv[i] below is "8" while arg is still "--threads",
    // and the loop's increment continues at 3.
    const std::string arg = argv[i];
    // Help is acted on in its turn, so an error in an earlier option is reported instead, and
    // options before it have already been applied.
    if (arg == "-h" || arg == "--help") {
      help_requested = true;
      print_usage();
      return false;
    }
    // A bare "--" is skipped and does not end the options; what follows is still parsed as
    // options.
    if (arg == "--") continue;
    std::string err;
    const OptionStatus status = apply_option_argument(args_table(), argc, argv, i, args, err);
    if (status != OptionStatus::applied) {
      write_stderr(err + "\n");
      // Only an unknown name brings up the full usage. A missing or invalid value gets its message
      // alone, which the long text would otherwise push out of sight.
      if (status == OptionStatus::unknown) print_usage();
      return false;
    }
    // The upper limit is checked after the value has been stored, so a refused count remains in
    // args.threads. A value of 0, meaning automatic, passes.
    if (arg == "--threads" && args.threads > max_worker_threads()) {
      write_stderr("Invalid --threads: " + std::string(argv[i]) + " (" + thread_limit_text() +
                   ")\n");
      return false;
    }
    // A named .env file that is not there would silently leave the inputs
    // unset; the default one may be absent.
    if (arg == "--env-file" && !std::filesystem::exists(args.env_file)) {
      write_stderr("env file not found: " + args.env_file + "\n");
      return false;
    }
  }
  // Each option has been checked by itself only; no relation between fields, such as min_chars
  // against max_chars, is tested here.
  return true;
}

// The text is written by hand and not generated from args_table or Args. A new option or a changed
// default, such as 256 for the encode batch size, must be updated here as well, or the help will
// contradict the program.
const std::string& usage_text() {
  static const std::string text =
      "QuillmereTokenize: tokenize json/jsonl/json.gz/jsonl.gz/json.xz/jsonl.xz/parquet to "
      "train shards\n"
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
      "  --prescan / --no-prescan     Optional pre-scan docs for stable ETA/docs total "
      "(default: off)\n"
      "  --resume / --no-resume       Reuse completed-file list for resume (default: on)\n"
      "  --progress-every <n>         CLI compatibility only (unused)\n"
      "  --max-record-mb <n>          Longest record (line, document, value) read, in MiB "
      "(default: 64, 0=unlimited)\n"
      "  --max-download-gb <n>        Largest remote input downloaded, in GiB (default: 64, "
      "0=unlimited)\n"
      "  --help                       Show this help\n";
  return text;
}

// Help goes to standard error too, even when it was asked for, so it never mixes with anything on
// standard output.
void print_usage() { write_stderr(usage_text()); }

std::vector<std::string> expand_data_files(const std::string& pattern) {
  return expand_data_glob(pattern);
}

}  // namespace quillmere::tokenize
