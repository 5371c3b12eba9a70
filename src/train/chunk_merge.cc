#include "train/chunk_merge.h"

#include <algorithm>

#include "common/progress_tracker.h"
#include "train/chunk_file.h"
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

}  // namespace quillmere
