// Parallel chunked word counting: the calling thread reads the corpus and
// cuts it into tasks of consecutive records; worker threads count each task
// and write it as one count chunk file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "inputs/records/record_callback.h"
#include "inputs/sources/input_source.h"
#include "train/config.h"
#include "train/word_counting.h"

namespace quillmere {

class ChunkPreloads;

struct ChunkBuildStats {
  uint64_t chunks = 0;  // chunk ids handed out: the merge reads ids 0 .. chunks-1
  uint64_t docs = 0;    // documents counted, reused chunks included
  uint64_t reused_chunks = 0;  // chunk files of an earlier run taken as they were
  uint64_t peak_queue_bytes = 0;  // most text bytes the task queue held at once
  // Documents cut to max_chars_per_doc, and the code points left out, in the
  // tasks counted by this run (reused chunks are not read again).
  uint64_t cut_docs = 0;
  uint64_t cut_codepoints = 0;
};

// One input's texts in order: calls `on_text` for each, and returns true when
// the input was read to its end (false with `err` set otherwise).
using TextReader = std::function<bool(const RecordCallback& on_text, std::string& err)>;

// The reader limits of a training run: config.max_record_mb and
// config.max_download_gb (0 = no limit).
InputLimits train_input_limits(const Config& config);

// Text bytes of one counting task, the same whatever the file or the thread
// count: each task is one chunk trimmed to its own top-k, so a cut that
// followed the threads would make the trained file follow them too. 16 MiB
// keeps two to four workers busy on files of a few tens of MB while few
// enough chunks reach the merge.
inline constexpr uint64_t kTaskBytes = uint64_t(16) << 20;

// Byte budget of one task: kTaskBytes, lowered to `cap` when that is
// non-zero (a memory budget's MemoryShares::max_task_bytes). A task is cut
// when it reaches records_per_chunk texts or this many bytes.
uint64_t task_byte_budget(uint64_t cap = 0);

// Most text bytes the task queue holds while it is given tasks of at most
// `task_bytes`: `share` (MemoryShares::queue_bytes) when non-zero, else two
// tasks per worker. The queue also never holds more than its capacity in
// tasks. A task always enters an empty queue, so a single record larger
// than the bound is still counted (it is then the only task queued).
uint64_t queue_byte_bound(uint64_t task_bytes, uint64_t threads, uint64_t share);

// Reads `inputs` in order on the calling thread and has max(1,
// config.threads) workers count every task with `process_text` into chunk
// file chunk_path_for_id(id), each chunk cut to its top-k words (top_k, or
// the local cap when smaller). Tasks and the queue follow the memory shares
// of config.max_memory_mb (config.h). Chunk ids follow the order tasks are cut, so
// the same inputs and settings always give the same chunks, whatever the
// scheduling.
//
// With config.resume, chunk files are reused only when the chunk directory's
// manifest (chunk_manifest.h) matches these inputs and settings; otherwise
// the directory's chunk files are removed and every task is counted afresh.
// With `preloads`, workers left without a task once reading is done read
// the chunks already written into it, for the merge (chunk_preloads.h).
// All threads are joined before returning, on every path. True when every
// task was counted and written (or reused) and at least one chunk exists.
bool build_count_chunks(const Config& config, const std::vector<InputSource>& inputs,
                        uint64_t local_cap, const ProcessTextFn& process_text,
                        ChunkBuildStats& stats, std::string& err,
                        ChunkPreloads* preloads = nullptr);

// build_count_chunks over one stream of texts (a Python iterable, say)
// instead of files: the stream is cut into tasks and chunks exactly as a file
// holding the same texts in order would be. Its chunks are never reused: the
// chunk directory is started afresh, with a manifest no file run matches.
bool build_count_chunks_from_stream(const Config& config, const TextReader& read,
                                    uint64_t local_cap, const ProcessTextFn& process_text,
                                    ChunkBuildStats& stats, std::string& err,
                                    ChunkPreloads* preloads = nullptr);

}  // namespace quillmere
