#include "tokenize/args.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "common/thread_limit.h"
#include "common/unsigned_text.h"
#include "inputs/glob.h"

namespace quillmere::tokenize {

InputLimits tokenize_input_limits(const Args& args) {
  return input_limits_from_options(args.max_record_mb, args.max_download_gb);
}

bool parse_u64_arg(const std::string& text, uint64_t& value) {
  return parse_unsigned_decimal(text, /*whole=*/true, value);
}

bool parse_size_arg(const std::string& text, size_t& value) {
  uint64_t v = 0;
  if (!parse_u64_arg(text, v)) return false;
  if (v > std::numeric_limits<size_t>::max()) return false;
  value = static_cast<size_t>(v);
  return true;
}

namespace {

void write_stderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

std::string* text_option(const std::string& name, Args& args) {
  if (name == "--env-file") return &args.env_file;
  if (name == "--data-glob") return &args.data_glob;
  if (name == "--data-list") return &args.data_list;
  if (name == "--text-field") return &args.text_field;
  if (name == "--tokenizer") return &args.tokenizer_path;
  if (name == "--out-dir") return &args.out_dir;
  if (name == "--eos-token") return &args.eos_token;
  if (name == "--bos-token") return &args.bos_token;
  return nullptr;
}

size_t* count_option(const std::string& name, Args& args) {
  if (name == "--max-tokens-per-shard") return &args.max_tokens_per_shard;
  if (name == "--encode-batch-size") return &args.encode_batch_size;
  if (name == "--min-chars") return &args.min_chars;
  if (name == "--max-chars") return &args.max_chars;
  if (name == "--max-docs") return &args.max_docs;
  if (name == "--threads") return &args.threads;
  if (name == "--cache-max-entries") return &args.cache_max_entries;
  if (name == "--max-memory-mb") return &args.max_memory_mb;
  if (name == "--progress-every") return &args.progress_every;
  if (name == "--max-record-mb") return &args.max_record_mb;
  if (name == "--max-download-gb") return &args.max_download_gb;
  return nullptr;
}

// The options whose values go through the 64-bit parser; size_t is 64 bits
// on every supported platform, so both parsers accept the same texts.
bool is_u64_option(const std::string& name) {
  return name == "--max-tokens-per-shard" || name == "--max-docs" || name == "--progress-every";
}

bool apply_switch(const std::string& name, Args& args) {
  if (name == "--add-eos") args.add_eos = true;
  else if (name == "--no-eos") args.add_eos = false;
  else if (name == "--add-special-tokens") args.add_special_tokens = true;
  else if (name == "--prescan") args.prescan_records = true;
  else if (name == "--no-prescan") args.prescan_records = false;
  else if (name == "--resume") args.resume = true;
  else if (name == "--no-resume") args.resume = false;
  else return false;
  return true;
}

}  // namespace

bool parse_args(int argc, const char* const* argv, Args& args) {
  bool help_requested = false;
  return parse_args(argc, argv, args, help_requested);
}

bool parse_args(int argc, const char* const* argv, Args& args, bool& help_requested) {
  help_requested = false;
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      help_requested = true;
      print_usage();
      return false;
    }
    if (arg == "--") continue;
    if (apply_switch(arg, args)) continue;
    std::string* text = text_option(arg, args);
    size_t* count = text ? nullptr : count_option(arg, args);
    if (!text && !count) {
      write_stderr("Unknown argument: " + arg + "\n");
      print_usage();
      return false;
    }
    if (i + 1 >= argc) {
      write_stderr("Missing value for " + arg + "\n");
      return false;
    }
    const std::string value = argv[++i];
    if (text) {
      *text = value;
      continue;
    }
    bool ok;
    if (is_u64_option(arg)) {
      uint64_t v = 0;
      ok = parse_u64_arg(value, v);
      if (ok) *count = static_cast<size_t>(v);
    } else {
      ok = parse_size_arg(value, *count);
    }
    // A shard capacity of 0 could never make room for a token.
    if (ok && arg == "--max-tokens-per-shard" && *count == 0) ok = false;
    if (!ok) {
      const char* why = is_negative_number_text(value) ? " (must not be negative)" : "";
      write_stderr("Invalid " + arg + ": " + value + why + "\n");
      return false;
    }
    if (arg == "--threads" && *count > max_worker_threads()) {
      write_stderr("Invalid --threads: " + value + " (" + thread_limit_text() + ")\n");
      return false;
    }
  }
  return true;
}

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
      "  --tokenizer <path>           tokenizer.json path (default: tokenizer.json)\n"
      "  --out-dir <path>             Output directory (default: data/tokens)\n"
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

void print_usage() { write_stderr(usage_text()); }

std::vector<std::string> expand_data_files(const std::string& pattern) {
  return expand_data_glob(pattern);
}

}  // namespace quillmere::tokenize
