// The completion list "cache/completed.list": which input files are wholly
// in the shard stream, under a signature of the settings that shaped it.
//
// Format: "signature=<signature>", the column comment kListHeader, then one
// tab-separated line per completed file: quoted source, size, mtime, docs,
// skipped, tokens, stream end (ids in the shard stream once the file was
// in it), truncated docs, truncated code points and bad records (lines
// that are not JSON objects). Lines are appended in stream order, each only
// after the file's ids were flushed to the shards. Lines of older lists stop
// after `tokens` (they still load, without a stream end) or before the bad
// records (counted as none). A last line without its line feed is a torn append and is
// ignored; the last line for a file wins.
#pragma once

#include <mutex>
#include <string>
#include <vector>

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

// The signature a list at `path` was written under (its first line without
// "signature="); empty when there is no list or no such line.
std::string read_list_signature(const std::string& path);

// Creates the list's directory. With `resume` on and a list whose first line
// is exactly "signature=" + `signature`, loads its records into `map`
// (unparsable lines are skipped). Otherwise rewrites the list with just its
// two header lines and leaves `map` empty.
bool init_completion_records(const std::string& path, const std::string& signature, bool resume,
                             CompletionMap& map, std::string& err);

// The second line of every list.
inline constexpr const char* kListHeader =
    "# path size mtime docs skipped tokens stream_end truncated_docs truncated_code_points "
    "bad_records";

// Appends and flushes one record line under `list_mutex`; `stream_end` is
// the shard stream's length once the file's ids are in it.
bool append_completion_record(const std::string& path, const FileTask& task,
                              const PartResult& result, uint64_t stream_end,
                              std::mutex& list_mutex, std::string& err);

// True when `map` holds a record for the task whose size and mtime match;
// then `result` takes its counts with `reused` set. Otherwise `result` is
// left alone.
bool completion_is_reusable(const FileTask& task, const CompletionMap& map, PartResult& result);

// Decides, before anything is written, whether a run may resume from `map`
// over shards holding `shard_tokens` ids, and where its stream continues.
// Every recorded file must still be among `tasks` with the size and mtime it
// had; otherwise the run must start over ("completed input file changed
// since it was tokenized: " / "completed input file is no longer among the
// inputs: " + the file + ". Rerun with --no-resume (or resume=False) to start
// over."). The recorded token counts must add up to the recorded stream end
// (the largest one), and the shards must hold at least that many ids; ids
// after it belong to a file that was never recorded and are to be cut off.
// Lists without stream ends (older ones) must match the shards exactly, since
// their files may be interleaved. Mismatches give the "resume state mismatch:
// ..." text. On true, `stream_end` is where the stream continues.
bool plan_resume(const std::vector<FileTask>& tasks, const CompletionMap& map,
                 uint64_t shard_tokens, uint64_t& stream_end, std::string& err);

// The record line for a task (without the line feed); exposed for tests.
std::string format_completion_line(const FileTask& task, const PartResult& result,
                                   uint64_t stream_end);

}  // namespace quillmere::tokenize::detail
