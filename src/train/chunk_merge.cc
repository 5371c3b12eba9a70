#include "train/chunk_merge.h"

#include <algorithm>
#include <limits>

#include "common/parallel_for.h"
#include "common/progress_tracker.h"
#include "train/chunk_file.h"
#include "train/chunk_preloads.h"
#include "train/sorted_chunk_merge.h"
#include "train/top_k_trimmer.h"

namespace quillmere {

bool merge_count_chunks(const Config& config, uint64_t chunks, uint64_t cap,
                        GlobalCounts& global, uint64_t& docs_total, std::string& err) {
  return merge_count_chunk_spans(config, {ChunkSpan{config.chunk_dir, chunks}}, cap, global,
                                 docs_total, err);
}

bool merge_count_chunk_spans(const Config& config, const std::vector<ChunkSpan>& spans,
                             uint64_t cap, GlobalCounts& global, uint64_t& docs_total,
                             std::string& err) {
  uint64_t chunks = 0;
  for (const ChunkSpan& span : spans) chunks += span.chunks;
  global.clear();
  docs_total = 0;
  if (chunks == 0) {
    err = "no chunks to merge";
    return false;
  }
  // Sized for about 1024 new words per chunk, but never beyond what the cap
  // lets the map hold, nor so far ahead that a run of many chunks reserves
  // gigabytes before reading any: past the bound the map grows as it fills.
  constexpr uint64_t kMaxPresize = uint64_t(1) << 21;
  uint64_t expected = std::min<uint64_t>(chunks, kMaxPresize / 1024) * 1024;
  if (cap != 0) expected = std::min<uint64_t>(expected, cap + cap / 3 + 8);
  global.max_load_factor(kCountMapLoadFactor);
  global.reserve(static_cast<size_t>(expected));

  // Pruning erases only what exceeds the cap (TopKTrimmer), keeping what a
  // full top-k reduction after every chunk would keep, at a cost that follows
  // the chunk rather than the cap.
  TopKTrimmer<uint64_t> trimmer;
  ProgressTracker progress(chunks, "merging", config.progress_interval_ms, "chunks");
  Config span_config = config;
  for (const ChunkSpan& span : spans) {
    span_config.chunk_dir = span.dir;
    for (uint64_t id = 0; id < span.chunks; ++id) {
      const std::string path = chunk_path_for_id(span_config, id);
      if (!merge_chunk_file(path, global, &docs_total, &trimmer)) {
        progress.finish();
        err = "failed to read chunk: " + path;
        return false;
      }
      if (cap != 0 && global.size() > cap) trimmer.trim(global, cap);
      progress.add(1, 0);
    }
  }
  progress.finish();
  return true;
}

namespace {

// The chunk files of the spans, in merge order, and their entries in all;
// false when a header cannot be read.
bool list_chunks(const Config& config, const std::vector<ChunkSpan>& spans,
                 std::vector<std::string>& paths, uint64_t& entries) {
  Config span_config = config;
  entries = 0;
  for (const ChunkSpan& span : spans) {
    span_config.chunk_dir = span.dir;
    for (uint64_t id = 0; id < span.chunks; ++id) {
      paths.push_back(chunk_path_for_id(span_config, id));
      ChunkHeader header;
      if (!read_chunk_header(paths.back(), header)) return false;
      entries += header.entries;
    }
  }
  return true;
}

}  // namespace

bool merge_chunks_for_training(const Config& config, const std::vector<ChunkSpan>& spans,
                               uint64_t cap, MergedCounts& out, uint64_t& docs_total,
                               std::string& err, ChunkPreloads* preloads) {
  out = MergedCounts();
  docs_total = 0;
  std::vector<std::string> paths;
  uint64_t entries = 0;
  // A pruning cap makes the result depend on the order of the chunks, and
  // the map path is the one that keeps it; a header it cannot read, it
  // reports.
  if (cap == 0 && list_chunks(config, spans, paths, entries) && !paths.empty() &&
      entries <= kSortedMergeMaxEntries) {
    ProgressTracker progress(paths.size(), "merging", config.progress_interval_ms, "chunks");
    const size_t threads =
        resolve_thread_count(config.threads, std::numeric_limits<size_t>::max());
    const bool ok = merge_chunks_sorted(paths, threads, out, docs_total, err,
                                        [&progress] { progress.add(1, 0); }, preloads);
    progress.finish();
    return ok;
  }
  if (preloads != nullptr) preloads->clear();
  GlobalCounts counts;
  if (!merge_count_chunk_spans(config, spans, cap, counts, docs_total, err)) return false;
  out = MergedCounts::from_map(std::move(counts));
  return true;
}

}  // namespace quillmere
