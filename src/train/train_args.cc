#include "train/train_args.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "common/thread_limit.h"
#include "common/unsigned_text.h"

namespace quillmere {
namespace {

// parse_unsigned_decimal into a size_t field: a negative value, an overflow
// or a value without digits is always rejected.
bool parse_count(const std::string& text, bool whole, size_t& out) {
  uint64_t v = 0;
  if (!parse_unsigned_decimal(text, whole, v)) return false;
  out = static_cast<size_t>(v);
  return true;
}

bool parse_real(const std::string& text, bool whole, double& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE) return false;
  if (whole && (end != begin + text.size() || !std::isfinite(v))) return false;
  out = v;
  return true;
}

bool parse_flag(const std::string& text, bool& out) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "y" || lower == "on") {
    out = true;
    return true;
  }
  if (lower == "0" || lower == "false" || lower == "no" || lower == "n" || lower == "off") {
    out = false;
    return true;
  }
  return false;
}

// Cuts at every comma, optionally trimming, dropping empty pieces; replaces
// `tokens` only when at least one piece remains.
void apply_token_list(const std::string& value, bool trim, std::vector<std::string>& tokens) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string_view piece(value.data() + start, comma - start);
    if (trim) {
      while (!piece.empty() && is_ascii_space(piece.front())) piece.remove_prefix(1);
      while (!piece.empty() && is_ascii_space(piece.back())) piece.remove_suffix(1);
    }
    if (!piece.empty()) pieces.emplace_back(piece);
    start = comma + 1;
  }
  if (!pieces.empty()) tokens = std::move(pieces);
}

enum class ValueKind { text, count, kind, flag, real, list };

struct EnvKey {
  const char* key;
  ValueKind kind;
  void* field;
};

}  // namespace

void apply_env_overrides(Config& c, const EnvMap& env) {
  // Table order decides which of two keys for one field wins.
  const EnvKey keys[] = {
      {"DATA_PATH", ValueKind::text, &c.data_glob},
      {"DATA_GLOB", ValueKind::text, &c.data_glob},
      {"DATA_LIST", ValueKind::text, &c.data_list},
      {"DATA_URL_LIST", ValueKind::text, &c.data_list},
      {"TEXT_FIELD", ValueKind::text, &c.text_field},
      {"VOCAB_SIZE", ValueKind::count, &c.vocab_size},
      {"MIN_FREQ", ValueKind::count, &c.min_freq},
      {"MIN_PAIR_FREQ", ValueKind::count, &c.min_pair_freq},
      {"TRAINER", ValueKind::kind, &c.trainer},
      {"TRAINER_KIND", ValueKind::kind, &c.trainer},
      {"CHUNK_FILES", ValueKind::count, &c.chunk_files},
      {"CHUNK_DOCS", ValueKind::count, &c.chunk_docs},
      {"RECORDS_PER_CHUNK", ValueKind::count, &c.records_per_chunk},
      {"QUEUE_CAPACITY", ValueKind::count, &c.queue_capacity},
      {"TOP_K", ValueKind::count, &c.top_k},
      {"MAX_CHARS_PER_DOC", ValueKind::count, &c.max_chars_per_doc},
      {"MAX_TOKEN_LENGTH", ValueKind::count, &c.max_token_length},
      {"THREADS", ValueKind::count, &c.threads},
      {"MAX_MEMORY_MB", ValueKind::count, &c.max_memory_mb},
      {"PAIR_MAX_ENTRIES", ValueKind::count, &c.pair_max_entries},
      {"OUTPUT_JSON", ValueKind::text, &c.output_json},
      {"OUTPUT_VOCAB", ValueKind::text, &c.output_vocab},
      {"OUTPUT_MERGES", ValueKind::text, &c.output_merges},
      {"UNK_TOKEN", ValueKind::text, &c.unk_token},
      {"CHUNK_DIR", ValueKind::text, &c.chunk_dir},
      {"RESUME", ValueKind::flag, &c.resume},
      {"PROGRESS_INTERVAL", ValueKind::count, &c.progress_interval_ms},
      {"PROGRESS_INTERVAL_MS", ValueKind::count, &c.progress_interval_ms},
      {"WORDPIECE_CONTINUING_PREFIX", ValueKind::text, &c.wordpiece_continuing_prefix},
      {"PRESCAN_RECORDS", ValueKind::flag, &c.prescan_records},
      {"PRESCAN", ValueKind::flag, &c.prescan_records},
      {"UNIGRAM_EM_ITERS", ValueKind::count, &c.unigram_em_iters},
      {"UNIGRAM_SEED_MULTIPLIER", ValueKind::count, &c.unigram_seed_multiplier},
      {"UNIGRAM_PRUNE_RATIO", ValueKind::real, &c.unigram_prune_ratio},
      {"SPECIAL_TOKENS", ValueKind::list, &c.special_tokens},
      {"MAX_RECORD_MB", ValueKind::count, &c.max_record_mb},
      {"MAX_DOWNLOAD_GB", ValueKind::count, &c.max_download_gb},
  };
  for (const EnvKey& k : keys) {
    const auto it = env.find(k.key);
    if (it == env.end()) continue;
    const std::string& value = it->second;
    switch (k.kind) {
      case ValueKind::text:
        *static_cast<std::string*>(k.field) = value;
        break;
      case ValueKind::count:
        parse_count(value, /*whole=*/false, *static_cast<size_t*>(k.field));
        break;
      case ValueKind::kind:
        parse_trainer_kind(value, *static_cast<TrainerKind*>(k.field));
        break;
      case ValueKind::flag:
        parse_flag(value, *static_cast<bool*>(k.field));
        break;
      case ValueKind::real:
        parse_real(value, /*whole=*/false, *static_cast<double*>(k.field));
        break;
      case ValueKind::list:
        apply_token_list(value, /*trim=*/true, *static_cast<std::vector<std::string>*>(k.field));
        break;
    }
  }
}

std::string detect_env_path_arg(int argc, const char* const* argv,
                                const std::string& default_path) {
  std::string path = default_path;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--env" && i + 1 < argc) {
      path = argv[++i];
    }
  }
  return path;
}

bool parse_train_args(int argc, const char* const* argv, Config& c, std::string& err,
                      bool& help_requested) {
  help_requested = false;
  struct CountOption {
    const char* name;
    size_t Config::*field;
  };
  static const CountOption kCountOptions[] = {
      {"--vocab-size", &Config::vocab_size},
      {"--min-freq", &Config::min_freq},
      {"--min-pair-freq", &Config::min_pair_freq},
      {"--chunk-files", &Config::chunk_files},
      {"--chunk-docs", &Config::chunk_docs},
      {"--records-per-chunk", &Config::records_per_chunk},
      {"--top-k", &Config::top_k},
      {"--progress-interval", &Config::progress_interval_ms},
      {"--max-chars", &Config::max_chars_per_doc},
      {"--threads", &Config::threads},
      {"--queue-capacity", &Config::queue_capacity},
      {"--max-memory-mb", &Config::max_memory_mb},
      {"--pair-max-entries", &Config::pair_max_entries},
      {"--max-token-length", &Config::max_token_length},
      {"--unigram-iters", &Config::unigram_em_iters},
      {"--unigram-seed-mult", &Config::unigram_seed_multiplier},
      {"--max-record-mb", &Config::max_record_mb},
      {"--max-download-gb", &Config::max_download_gb},
  };
  struct TextOption {
    const char* name;
    std::string Config::*field;
  };
  static const TextOption kTextOptions[] = {
      {"--env", &Config::env_path},
      {"--data", &Config::data_glob},
      {"--data-list", &Config::data_list},
      {"--text-field", &Config::text_field},
      {"--chunk-dir", &Config::chunk_dir},
      {"--wordpiece-prefix", &Config::wordpiece_continuing_prefix},
      {"--output", &Config::output_json},
      {"--vocab", &Config::output_vocab},
      {"--merges", &Config::output_merges},
  };
  struct SwitchOption {
    const char* name;
    bool Config::*field;
    bool value;
  };
  static const SwitchOption kSwitches[] = {
      {"--resume", &Config::resume, true},
      {"--no-resume", &Config::resume, false},
      {"--prescan", &Config::prescan_records, true},
      {"--no-prescan", &Config::prescan_records, false},
      {"--no-vocab", &Config::write_vocab, false},
      {"--no-merges", &Config::write_merges, false},
  };

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      help_requested = true;
      return false;
    }
    bool matched = false;
    for (const SwitchOption& s : kSwitches) {
      if (arg == s.name) {
        c.*(s.field) = s.value;
        matched = true;
        break;
      }
    }
    if (matched) continue;

    // Every remaining option takes the next argument, whatever it looks like.
    auto take_value = [&](std::string& value) {
      if (i + 1 >= argc) {
        err = "missing value for " + arg;
        return false;
      }
      value = argv[++i];
      return true;
    };
    std::string value;
    for (const TextOption& t : kTextOptions) {
      if (arg == t.name) {
        if (!take_value(value)) return false;
        c.*(t.field) = value;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (const CountOption& n : kCountOptions) {
      if (arg == n.name) {
        if (!take_value(value)) return false;
        if (!parse_count(value, /*whole=*/true, c.*(n.field))) {
          err = is_negative_number_text(value)
                    ? "invalid " + arg + ": " + value + " (must not be negative)"
                    : "invalid " + arg;
          return false;
        }
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (arg == "--trainer") {
      if (!take_value(value)) return false;
      if (!parse_trainer_kind(value, c.trainer)) {
        err = "invalid --trainer: " + value;
        return false;
      }
    } else if (arg == "--unigram-prune-ratio") {
      if (!take_value(value)) return false;
      if (!parse_real(value, /*whole=*/true, c.unigram_prune_ratio)) {
        err = "invalid --unigram-prune-ratio";
        return false;
      }
    } else if (arg == "--special-tokens") {
      if (!take_value(value)) return false;
      apply_token_list(value, /*trim=*/false, c.special_tokens);
    } else {
      err = "unknown argument: " + arg;
      return false;
    }
  }

  if (c.records_per_chunk == 0) c.records_per_chunk = 1;
  if (c.chunk_docs == 0) c.chunk_docs = 1;
  if (c.wordpiece_continuing_prefix.empty()) c.wordpiece_continuing_prefix = "##";
  if (c.unigram_em_iters == 0) c.unigram_em_iters = 1;
  if (c.unigram_seed_multiplier == 0) c.unigram_seed_multiplier = 1;
  if (!(c.unigram_prune_ratio > 0.0 && c.unigram_prune_ratio <= 1.0)) {
    err = "--unigram-prune-ratio must be in (0, 1]";
    return false;
  }
  // Also catches THREADS from the .env file.
  if (c.threads > max_worker_threads()) {
    err = "invalid --threads: " + std::to_string(c.threads) + " (" + thread_limit_text() + ")";
    return false;
  }
  return true;
}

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
      "  --trainer <name>            byte_bpe | bpe | wordpiece | unigram\n"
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
      "  --max-record-mb <n>         Longest record (line, document, value) read, in MiB "
      "(default: 64, 0=unlimited)\n"
      "  --max-download-gb <n>       Largest remote input downloaded, in GiB (default: 64, "
      "0=unlimited)\n"
      "  --help                      Show this help\n";
  return text;
}

void print_train_usage() {
  const std::string& text = train_usage_text();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quillmere
