// One tokenize run: from options to a finished output directory with shards,
// a completion list and meta.json.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tokenize/args.h"
#include "tokenize/run_types.h"
#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::tokenize {

// What a finished run did; meta.json holds the same figures.
struct TokenizeReport {
  uint64_t docs = 0;
  uint64_t skipped = 0;
  uint64_t tokens = 0;
  uint64_t truncated_docs = 0;
  uint64_t truncated_code_points = 0;
  uint64_t bad_records = 0;  // input lines that are not JSON objects
  uint64_t shards = 0;
  std::string dtype;  // "uint16" or "uint32"
  uint64_t input_files = 0;
  uint64_t reused_files = 0;  // taken from the completion list of an earlier run
  double seconds = 0;         // from the first file to meta.json
  std::string meta_path;
};

// Completes empty input settings from the .env file (on a copy), loads the
// tokenizer, resolves the inputs, resumes or restarts the shard stream,
// tokenizes every file on worker threads and writes meta.json. Prints the
// settings block, progress and a summary on standard error. True with
// `report` filled on success; false with the one-line reason in `err`,
// which it does not print. `args` is never changed.
bool run_tokenize(const Args& args, TokenizeReport& report, std::string& err);

namespace detail {

// Whether `threads` workers should each take whole files (true), or the
// files be taken one after another, each encoded by all of them: whole
// files only when there are several and none holds more than one thread's
// share of the bytes, so that one large file never leaves the other threads
// without work. The output is the same either way.
bool files_share_the_threads(const std::vector<FileTask>& tasks, size_t threads);

}  // namespace detail

// The settings that shape a run's token stream, with the tokenizer already
// loaded: the framing ids and the id width it implies, the tokenizer file's
// fingerprint, the text settings. Fails as run_tokenize does ("eos token not
// found in tokenizer: ...", "failed to fingerprint tokenizer file: ...").
bool build_stream_signature(const Args& args, const TokenizerEncoder& encoder,
                            PartSignature& signature, std::string& err);

// The signature a run with `args` records in its completion list (loads the
// tokenizer), and the tokenizer fingerprint inside it; a run resumes an
// output only under the signature it recorded.
bool tokenize_run_signature(const Args& args, std::string& signature, std::string& fingerprint,
                            std::string& err);

// The signature the completion list under `out_dir` was written under;
// empty when there is none.
std::string recorded_run_signature(const std::string& out_dir);

}  // namespace quillmere::tokenize
