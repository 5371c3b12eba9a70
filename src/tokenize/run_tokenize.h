// One tokenize run: from options to a finished output directory with shards,
// a completion list and meta.json.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tokenize/args.h"
#include "tokenize/run_types.h"

namespace quillmere::tokenize {

// Completes empty input settings from the .env file (on a copy), loads the
// tokenizer, resolves the inputs, resumes or restarts the shard stream,
// tokenizes every file on worker threads and writes meta.json. Prints the
// settings block, progress and a summary on standard error. Returns 0 on
// success, 1 after printing the one-line reason of a failure. `args` is
// never changed.
int run_tokenize(const Args& args);

}  // namespace quillmere::tokenize
