// Options of a tokenize run and the command-line parser of the tokenize
// program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/env_file.h"
#include "inputs/input_limits.h"
#include "tokenize/run_types.h"

namespace quillmere::tokenize {

// Every option of a tokenize run. A plain value: the field initialisers are
// the defaults, and nothing is validated here (run_tokenize checks what it
// must). `run_tokenize` fills `data_glob` / `data_list` from the .env file
// only when they are still empty, on its own copy.
struct Args {
  std::string env_file = ".env";
  std::string data_glob;
  std::string data_list;
  std::vector<std::string> input_entries;  // from Python; wins over glob and list
  std::string text_field = "text";
  std::string text_separator;  // cuts .txt inputs into documents; empty: one per file
  std::string tokenizer_path = "tokenizer.json";
  std::string out_dir = "data/tokens";
  size_t max_tokens_per_shard = 50000000;
  size_t encode_batch_size = 256;  // 0 acts as 1
  size_t min_chars = 1;
  size_t max_chars = 0;  // 0 = no limit
  size_t max_docs = 0;       // accepted, unused
  bool add_eos = true;
  std::string eos_token = "<|endoftext|>";  // empty = none
  std::string bos_token;                    // empty = none
  bool add_special_tokens = false;          // frame each doc with the file's post-processor
  size_t progress_every = 10000;            // accepted, unused
  size_t threads = 0;                       // 0 = hardware concurrency
  size_t cache_max_entries = 50000;         // 0 = no cache
  size_t max_memory_mb = 0;                 // 0 = unlimited
  bool prescan_records = false;
  bool resume = true;
  size_t max_record_mb = 64;    // longest record (line, document, value) read; 0 = no limit
  size_t max_download_gb = 64;  // largest remote input downloaded; 0 = no limit
  // "shards" or "megatron" (output_format_from_text); empty = OUTPUT_FORMAT
  // from the .env file, else "shards".
  std::string output_format;
};

// Fills `data_glob` from DATA_PATH, `data_list` from DATA_LIST, else
// DATA_URL_LIST, and `output_format` from OUTPUT_FORMAT, each only while it
// is still empty. Nothing else of a tokenize run comes from the .env file.
void fill_inputs_from_env(const EnvMap& env, Args& args);

// "shards" -> kShards, "megatron" -> kMegatron, empty -> kShards; false for
// anything else, with err = "output_format must be \"shards\" or
// \"megatron\", not \"<text>\"".
bool output_format_from_text(const std::string& text, OutputFormat& format, std::string& err);

// The format of a run: `output_format`, else OUTPUT_FORMAT from the .env
// file `env_file`, else kShards. Fails as output_format_from_text.
bool run_output_format(const Args& args, OutputFormat& format, std::string& err);

// The name of a format as output_format_from_text reads it.
const char* output_format_name(OutputFormat format);

// The reader limits of a run: `max_record_mb` and `max_download_gb`.
InputLimits tokenize_input_limits(const Args& args);

// Whole-text unsigned decimal with strtoull's rules (leading white space and
// a plus sign accepted), refusing a minus sign instead of wrapping. False
// when no digit converts, the number is negative or out of range, or anything
// follows it; `value` is written only on success.
bool parse_u64_arg(const std::string& text, uint64_t& value);
bool parse_size_arg(const std::string& text, size_t& value);

// Applies argv[1..] to `args`. Stops at the first problem and reports it on
// standard error ("Missing value for ...", "Invalid --x: ..." with " (must
// not be negative)" after a negative value, "Invalid --threads: <n> (at most
// ...)" above max_worker_threads(), "Unknown argument: ..." followed by the
// usage); help prints the usage. Both return
// false; fields set before the problem keep their new values. Reads no file.
bool parse_args(int argc, const char* const* argv, Args& args);
// Same; `help_requested` tells a false result after help apart from an error.
bool parse_args(int argc, const char* const* argv, Args& args, bool& help_requested);

// The usage text, every line ending with a line feed.
const std::string& usage_text();

// Writes usage_text() to standard error.
void print_usage();

// Exactly expand_data_glob of the input resolution.
std::vector<std::string> expand_data_files(const std::string& pattern);

}  // namespace quillmere::tokenize
