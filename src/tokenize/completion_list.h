// The completion list "cache/completed.list": which input files are wholly
// in the shard stream, under a signature of the settings that shaped it.
//
// Format: "signature=<signature>", "# path size mtime docs skipped tokens",
// then one tab-separated line per completed file (quoted source, size,
// mtime, docs, skipped, tokens) in completion order; the last line for a
// file wins.
#pragma once

#include <mutex>
#include <string>

#include "common/hash_map.h"
#include "tokenize/run_types.h"

namespace quillmere::tokenize::detail {

// Keyed by normalize_path_for_compare of the recorded source (a task's `id`).
using CompletionMap = StringMap<CompletionRecord>;

// "<normalized absolute path>|<size>|<last-write ticks>"; empty when the
// size or the time of `tokenizer_path` cannot be read. Content is not read.
std::string make_tokenizer_fingerprint(const std::string& tokenizer_path);

// "tokenizer_fingerprint=...;text_field=...;min_chars=...;max_chars=...;
// bos_id=...;eos_id=...;dtype_bytes=..." (no escaping).
std::string make_run_signature(const PartSignature& signature);

// Creates the list's directory. With `resume` on and a list whose first line
// is exactly "signature=" + `signature`, loads its records into `map`
// (unparsable lines are skipped). Otherwise rewrites the list with just its
// two header lines and leaves `map` empty.
bool init_completion_records(const std::string& path, const std::string& signature, bool resume,
                             CompletionMap& map, std::string& err);

// Appends and flushes one record line under `list_mutex`.
bool append_completion_record(const std::string& path, const FileTask& task,
                              const PartResult& result, std::mutex& list_mutex, std::string& err);

// True when `map` holds a record for the task whose size and mtime match;
// then `result` takes its counts with `reused` set. Otherwise `result` is
// left alone.
bool completion_is_reusable(const FileTask& task, const CompletionMap& map, PartResult& result);

// The record line for a task (without the line feed); exposed for tests.
std::string format_completion_line(const FileTask& task, const PartResult& result);

}  // namespace quillmere::tokenize::detail
