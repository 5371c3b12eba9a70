// Filling a trainer Config from a .env map and from a command line.
//
// Front-end calling order: default Config; detect_env_path_arg;
// read_env_file; apply_env_overrides; parse_train_args. Command-line options
// thus win over .env keys, which win over the defaults.
#pragma once

#include <string>

#include "common/env_file.h"
#include "train/config.h"

namespace quillmere {

// Applies the known keys present in `env` (an empty value counts as present).
// Never fails: a count (a negative one included), kind, flag or real that
// does not parse leaves its field unchanged. Of two keys for one field the later in the table wins
// (DATA_GLOB over DATA_PATH, TRAINER_KIND over TRAINER, ...). Normalizes nothing.
void apply_env_overrides(Config& config, const EnvMap& env);

// The value of the last "--env <path>" pair, else `default_path`.
std::string detect_env_path_arg(int argc, const char* const* argv,
                                const std::string& default_path);

// Applies argv[1..] to `config`, then normalizes zero cadences and an empty
// WordPiece prefix and validates the Unigram prune ratio and the thread count
// (at most max_worker_threads(), also when it came from .env). A negative
// count fails with "invalid --<option>: <value> (must not be negative)". On
// "-h"/"--help" returns false at once with `help_requested` set and `err`
// untouched; on any other problem returns false with `err` set, fields
// before it applied.
bool parse_train_args(int argc, const char* const* argv, Config& config, std::string& err,
                      bool& help_requested);

// The usage text of the trainer program, every line ending with a line feed.
const std::string& train_usage_text();

// Writes train_usage_text() to standard error.
void print_train_usage();

}  // namespace quillmere
