/*
 * Fills a trainer Config from .env keys and command-line arguments through one table of options,
 * so a field is described in the same place for both sources. apply_env_overrides applies the keys
 * of a map, and parse_train_args goes through the arguments and then checks the finished Config.
 * Those checks see whatever the .env pass left behind, so that pass has to come first.
 * detect_env_path_arg comes before both, since the .env file must be known before its keys can be
 * read.
 */
#include "train/train_args.h"

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string_view>

#include "common/option_table.h"
#include "common/thread_limit.h"

namespace quillmere {
namespace {

// Gives parse_trainer_kind the shape custom_option rows take: a function handed the whole Config
// instead of a pointer to one field.
bool parse_trainer_row(const std::string& value, Config& c) {
  return parse_trainer_kind(value, c.trainer);
}

// Every option of the trainer. Of two .env keys for one field the later row
// wins (DATA_GLOB over DATA_PATH, TRAINER_KIND over TRAINER, ...).
const OptionTable<Config>& train_table() {
  using C = Config;
  // A row names a flag, an .env key and the field they fill; nullptr leaves that source out, so
  // --no-resume has no key and DATA_GLOB no flag. Several rows may share a field: --resume and
  // --no-resume both set C::resume, and the last argument of switch_option is the value the flag
  // stores.
  static const OptionRow<Config> rows[] = {
      text_option<C>("--env", nullptr, &C::env_path),
      text_option<C>("--data", "DATA_PATH", &C::data_glob),
      text_option<C>(nullptr, "DATA_GLOB", &C::data_glob),
      text_option<C>("--data-list", "DATA_LIST", &C::data_list),
      text_option<C>(nullptr, "DATA_URL_LIST", &C::data_list),
      text_option<C>("--text-field", "TEXT_FIELD", &C::text_field),
      text_option<C>("--text-separator", "TEXT_SEPARATOR", &C::text_separator),
      count_option<C>("--vocab-size", "VOCAB_SIZE", &C::vocab_size),
      count_option<C>("--min-freq", "MIN_FREQ", &C::min_freq),
      count_option<C>("--min-pair-freq", "MIN_PAIR_FREQ", &C::min_pair_freq),
      custom_option<C>("--trainer", "TRAINER", &parse_trainer_row),
      custom_option<C>(nullptr, "TRAINER_KIND", &parse_trainer_row),
      text_option<C>("--pre-tokenizer", "PRE_TOKENIZER", &C::pre_tokenizer),
      text_option<C>("--template", "TEMPLATE", &C::template_path),
      count_option<C>("--chunk-files", "CHUNK_FILES", &C::chunk_files),
      count_option<C>("--chunk-docs", "CHUNK_DOCS", &C::chunk_docs),
      count_option<C>("--records-per-chunk", "RECORDS_PER_CHUNK", &C::records_per_chunk),
      count_option<C>("--queue-capacity", "QUEUE_CAPACITY", &C::queue_capacity),
      count_option<C>("--top-k", "TOP_K", &C::top_k),
      count_option<C>("--max-chars", "MAX_CHARS_PER_DOC", &C::max_chars_per_doc),
      count_option<C>("--max-token-length", "MAX_TOKEN_LENGTH", &C::max_token_length),
      count_option<C>("--threads", "THREADS", &C::threads),
      count_option<C>("--max-memory-mb", "MAX_MEMORY_MB", &C::max_memory_mb),
      count_option<C>("--pair-max-entries", "PAIR_MAX_ENTRIES", &C::pair_max_entries),
      text_option<C>("--output", "OUTPUT_JSON", &C::output_json),
      text_option<C>("--vocab", "OUTPUT_VOCAB", &C::output_vocab),
      text_option<C>("--merges", "OUTPUT_MERGES", &C::output_merges),
      text_option<C>("--unk-token", "UNK_TOKEN", &C::unk_token),
      text_option<C>("--chunk-dir", "CHUNK_DIR", &C::chunk_dir),
      switch_option<C>("--resume", "RESUME", &C::resume, true),
      switch_option<C>("--no-resume", nullptr, &C::resume, false),
      count_option<C>("--progress-interval", "PROGRESS_INTERVAL", &C::progress_interval_ms),
      count_option<C>(nullptr, "PROGRESS_INTERVAL_MS", &C::progress_interval_ms),
      text_option<C>("--wordpiece-prefix", "WORDPIECE_CONTINUING_PREFIX",
                     &C::wordpiece_continuing_prefix),
      switch_option<C>("--prescan", "PRESCAN_RECORDS", &C::prescan_records, true),
      switch_option<C>(nullptr, "PRESCAN", &C::prescan_records, true),
      switch_option<C>("--no-prescan", nullptr, &C::prescan_records, false),
      count_option<C>("--unigram-iters", "UNIGRAM_EM_ITERS", &C::unigram_em_iters),
      count_option<C>("--unigram-seed-mult", "UNIGRAM_SEED_MULTIPLIER",
                      &C::unigram_seed_multiplier),
      real_option<C>("--unigram-prune-ratio", "UNIGRAM_PRUNE_RATIO", &C::unigram_prune_ratio),
      list_option<C>("--special-tokens", "SPECIAL_TOKENS", &C::special_tokens),
      count_option<C>("--max-record-mb", "MAX_RECORD_MB", &C::max_record_mb),
      count_option<C>("--max-download-gb", "MAX_DOWNLOAD_GB", &C::max_download_gb),
      switch_option<C>("--no-vocab", nullptr, &C::write_vocab, false),
      switch_option<C>("--no-merges", nullptr, &C::write_merges, false),
  };
  // The three strings open the messages for an unknown option, a missing value and a value that
  // does not parse. Both statics are built on the first call and last until the program ends, so
  // the returned reference stays valid.
  static const OptionTable<Config> table{rows, std::size(rows), "unknown argument: ",
                                         "missing value for ", "invalid "};
  return table;
}

}  // namespace

void apply_env_overrides(Config& c, const EnvMap& env) {
  // With overwrite a present key replaces what the Config already holds, so running this after
  // parse_train_args would undo command-line choices.
  apply_env_options(train_table(), env, EnvFill::overwrite, c);
}

// Looks for --env alone and reports no errors, because the full parse comes later. A final "--env"
// with no path after it is passed over here and leaves the earlier result in place.
std::string detect_env_path_arg(int argc, const char* const* argv,
                                const std::string& default_path) {
  std::string path = default_path;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--env" && i + 1 < argc) {
      // The extra step keeps the path from being tested as an option itself.
      path = argv[++i];
    }
  }
  return path;
}

bool parse_train_args(int argc, const char* const* argv, Config& c, std::string& err,
                      bool& help_requested) {
  help_requested = false;
  for (int i = 1; i < argc; ++i) {
    // Taken before apply_option_argument can move i, so the --env test further down still compares
    // the option and not its value.
    const std::string_view arg = argv[i];
    // Tested ahead of the table, which has no row for these two. Arguments after -h are not looked
    // at, but a bad one before it ends the parse first: "--bogus -h" reports the unknown argument,
    // not a request for help.
    if (arg == "-h" || arg == "--help") {
      help_requested = true;
      return false;
    }
    // i is handed over so that an option's value can be consumed with it; the loop's own ++i then
    // reaches the next option.
    if (apply_option_argument(train_table(), argc, argv, i, c, err) != OptionStatus::applied) {
      return false;
    }
    // A named .env file that is not there would silently leave settings
    // unset; the default one may be absent.
    if (arg == "--env" && !std::filesystem::exists(c.env_path)) {
      err = "env file not found: " + c.env_path;
      return false;
    }
  }

  // Zero parses as a valid count, so it is settled here, whichever source it came from. Other
  // zeros are left alone because they carry a meaning: threads and queue_capacity use 0 for auto,
  // max_memory_mb and max_chars_per_doc for no limit.
  if (c.records_per_chunk == 0) c.records_per_chunk = 1;
  if (c.chunk_docs == 0) c.chunk_docs = 1;
  // Tested whatever the trainer, so an empty prefix in .env stops a byte_bpe run too.
  if (c.wordpiece_continuing_prefix.empty()) {
    // Replaced silently before; a WordPiece model needs a continuation mark.
    err = "--wordpiece-prefix must not be empty";
    return false;
  }
  if (c.unigram_em_iters == 0) c.unigram_em_iters = 1;
  if (c.unigram_seed_multiplier == 0) c.unigram_seed_multiplier = 1;
  // Written as a negated range so that NaN is refused: comparisons with NaN are false, and testing
  // for <= 0 or > 1 would let it pass. 1.0 is accepted, 0.0 is not.
  if (!(c.unigram_prune_ratio > 0.0 && c.unigram_prune_ratio <= 1.0)) {
    err = "--unigram-prune-ratio must be in (0, 1]";
    return false;
  }
  // Also catches THREADS from the .env file.
  if (c.threads > max_worker_threads()) {
    // The message names --threads even when the number came from the .env key.
    err = "invalid --threads: " + std::to_string(c.threads) + " (" + thread_limit_text() + ")";
    return false;
  }
  return true;
}

// The defaults quoted here are plain text, not read from Config, so changing a default there means
// editing this text as well.
const std::string& train_usage_text() {
  static const std::string text =
      "Tokenizer trainer (byte_bpe / bpe / wordpiece / unigram)\n"
      "Usage:\n"
      "  QuillmereTrain [options]\n"
      "\n"
      "Options:\n"
      "  --env <path>                Path to .env (default: .env)\n"
      "  --data <glob>               Data path glob (overrides DATA_PATH)\n"
      "  --data-list <path|url>      Read input files from a local/remote list\n"
      "  --text-field <name>         JSON field name (default: text)\n"
      "  --text-separator <text>     Cut .txt inputs into documents at this text (default: one per "
      "file)\n"
      "  --trainer <name>            byte_bpe | bpe | wordpiece | unigram\n"
      "  --pre-tokenizer <name>      whitespace | gpt2 | cl100k | o200k | metaspace (default: "
      "whitespace)\n"
      "  --template <path>           Keep this tokenizer.json's pipeline, train its model anew\n"
      "  --vocab-size <n>            Total vocab size incl. specials (default: 50000)\n"
      "  --min-freq <n>              Min word frequency (default: 2)\n"
      "  --min-pair-freq <n>         Min pair frequency for pair-based trainers (default: 2)\n"
      "  --records-per-chunk <n>     Documents per chunk task (default: 5000)\n"
      "  --chunk-docs <n>            In-task reduce cadence (default: 20000)\n"
      "  --top-k <n>                 Keep top-k words per chunk (default: 200000)\n"
      "  --chunk-dir <path>          Chunk output directory (default: artifacts/bpe/chunks)\n"
      "  --resume / --no-resume      Resume from existing chunk files (default: on)\n"
      "  --progress-interval <ms>    Progress update interval (default: 1000)\n"
      "  --max-chars <n>             Truncate docs to N chars (default: 0=no limit)\n"
      "  --threads <n>               Worker threads (0=auto)\n"
      "  --queue-capacity <n>        Task queue capacity (0=auto)\n"
      "  --prescan / --no-prescan    Optional pre-scan total records for stable ETA (default: off)\n"
      "  --max-memory-mb <n>         Soft memory cap for counting/pairs (default: 0=unlimited)\n"
      "  --pair-max-entries <n>      Max tracked pair keys (default: auto from --max-memory-mb)\n"
      "  --max-token-length <n>      Max token length for unigram seed (default: 16)\n"
      "  --unigram-iters <n>         EM iterations for unigram (default: 4)\n"
      "  --unigram-seed-mult <n>     Seed vocab multiplier for unigram (default: 4)\n"
      "  --unigram-prune-ratio <x>   Prune ratio for unigram in (0,1], default: 0.75\n"
      "  --wordpiece-prefix <s>      WordPiece continuing prefix (default: ##)\n"
      "  --output <path>             tokenizer.json output (default: tokenizer.json)\n"
      "  --vocab <path>              vocab.json output (default: vocab.json)\n"
      "  --merges <path>             merges.txt output (default: merges.txt)\n"
      "  --no-vocab                  Do not write vocab.json\n"
      "  --no-merges                 Do not write merges.txt\n"
      "  --special-tokens <csv>      Comma-separated specials\n"
      "  --unk-token <s>             Unknown token (default: <unk>; [UNK] for wordpiece; none for "
      "byte_bpe)\n"
      "  --max-record-mb <n>         Longest record (line, document, value) read, in MiB "
      "(default: 64, 0=unlimited)\n"
      "  --max-download-gb <n>       Largest remote input downloaded, in GiB (default: 64, "
      "0=unlimited)\n"
      "  --help                      Show this help\n";
  return text;
}

void print_train_usage() {
  const std::string& text = train_usage_text();
  // Writing by length keeps the text from being read as a format string, so a percent sign could
  // be added to it without escaping.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quillmere
