/*
 * Appends batches of token ids to one logical stream stored as numbered shard files, rotating to
 * the next file when the open one is full. Initialization either clears the directory or adopts
 * the shards found there, an optional cut shortens that stream, writes then extend it, and
 * finalizing closes the last shard. `current_tokens` and `total_tokens` track the position within
 * the open shard and the whole stream, while `at_doc_start_` carries the document state from one
 * write or shard to the next. The `_locked` methods rely on the caller holding `mutex`. Document
 * indexes of a resumed stream are brought up to date only before the first write or at finalizing.
 */
#include "tokenize/shard_writer.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/os_error.h"
#include "common/strings.h"
#include "tokenize/args.h"
#include "tokenize/megatron_index.h"

namespace quillmere::tokenize {

static_assert(std::endian::native == std::endian::little,
              "shards are little-endian and written straight from memory");

namespace fs = std::filesystem;

// Six digits is a minimum width: index 12 gives "train_000012.bin" and index 1000000 gives seven
// digits. The longest 64-bit index has 20 digits, so a name takes at most 31 bytes with its
// terminator and fits the buffer.
std::string shard_file_name(uint64_t index) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "train_%06llu.bin", static_cast<unsigned long long>(index));
  return buf;
}

namespace {

// Visits the regular files of `dir` (path and file name) until `visit`
// returns false; returns the listing's error, if any.
template <typename Visit>
std::error_code for_each_regular_file(const fs::path& dir, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code keeps one entry with an unreadable type from ending the listing; that
    // entry is skipped, and only errors of the iteration itself reach the caller.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    if (!visit(it->path(), it->path().filename().string())) break;
  }
  return ec;
}

bool is_shard_name(const std::string& name) {
  return starts_with(name, "train_") && ends_with(name, ".bin");
}

// Index files of shards: finished (".idx"), pending (".idx.tmp") and the
// temporary files of a rebuild that was cut short.
bool is_index_name(const std::string& name) {
  // Searches for ".idx" anywhere in the name instead of at its end, since pending and temporary
  // names carry a further suffix.
  return starts_with(name, "train_") && name.find(".idx") != std::string::npos;
}

// For files whose absence is fine: a missing file is no error to `fs::remove`, and a real failure
// is dropped.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The index of a name "train_<decimal>.bin".
bool parse_shard_index(const std::string& name, uint64_t& index) {
  if (!is_shard_name(name)) return false;
  // The 10 is the 6 characters of "train_" plus the 4 of ".bin": "train_000012.bin" has 16
  // characters, leaving the 6 digits "000012". The prefix and suffix cannot overlap, so the
  // subtraction does not wrap; "train_.bin" leaves no digits and is refused.
  const std::string digits = name.substr(6, name.size() - 10);
  return !digits.empty() && parse_u64_arg(digits, index);
}

}  // namespace

ShardWriter::ShardWriter(fs::path dir, uint64_t max_tokens, uint32_t width, DocBoundaryRule rule,
                         OutputFormat output_format)
    : shard_dir(std::move(dir)), dtype_bytes(width), max_tokens_per_shard(max_tokens),
      doc_rule(rule), format(output_format) {}

// The caller sets `shard_index` first. Only the per-shard count is reset; `total_tokens` and
// `at_doc_start_` carry on, because a flat shard may begin in the middle of a document.
bool ShardWriter::open_new_shard_locked(std::string& err) {
  current_path = shard_dir / shard_file_name(shard_index);
  // Cleared so that the reason appended to the message cannot come from some earlier, unrelated
  // failure; the same is done before the other stream operations here.
  errno = 0;
  out.open(current_path, std::ios::binary | std::ios::out | std::ios::trunc);
  current_tokens = 0;
  if (!out.is_open()) {
    err = "failed to open shard for write: " + current_path.string() + os_reason(errno);
    return false;
  }
  return open_index_locked(false, err);
}

// Prepares the index side of the shard at `current_path`: nothing without a rule, a list in memory
// for Megatron, a pending file otherwise. With `rebuild`, the starts come from the ids already in
// the shard, so `at_doc_start_` must hold the state at that shard's first id on entry.
bool ShardWriter::open_index_locked(bool rebuild, std::string& err) {
  if (!doc_rule.active()) return true;
  if (megatron()) {
    shard_starts_.clear();
    if (!rebuild) return true;
    // The shard is open again: its index is written anew when it is finished.
    remove_quietly(shard_dir / doc_index_file_name(current_path.filename().string()));
    return read_document_starts(current_path, dtype_bytes, doc_rule, at_doc_start_, shard_starts_,
                                err);
  }
  if (index_out_.is_open()) index_out_.close();
  index_out_.clear();
  const std::string shard_name = current_path.filename().string();
  index_path_ = shard_dir / pending_doc_index_file_name(shard_name);
  if (rebuild) {
    // The shard is open again: its finished index, if any, no longer holds.
    remove_quietly(shard_dir / doc_index_file_name(shard_name));
    if (!rebuild_doc_index(current_path, dtype_bytes, doc_rule, at_doc_start_, index_path_, err)) {
      return false;
    }
    errno = 0;
    // Append mode keeps the starts just rebuilt and puts those of later writes behind them; a new
    // shard truncates instead, dropping any leftover pending file of that name.
    index_out_.open(index_path_, std::ios::binary | std::ios::out | std::ios::app);
  } else {
    errno = 0;
    index_out_.open(index_path_, std::ios::binary | std::ios::out | std::ios::trunc);
  }
  if (!index_out_.is_open()) {
    err = "failed to open document index: " + index_path_.string() + os_reason(errno);
    return false;
  }
  return true;
}

bool ShardWriter::note_starts_locked(const uint32_t* ids, size_t n, std::string& err) {
  starts_.clear();
  // Passes `current_tokens` as the shard position of `ids[0]`, so this has to run before the
  // counter is advanced for these ids. `at_doc_start_` links consecutive calls, so a document
  // boundary falling between two writes is still seen.
  scan_document_starts(ids, n, current_tokens, doc_rule, at_doc_start_, starts_);
  if (starts_.empty()) return true;
  if (megatron()) {
    shard_starts_.insert(shard_starts_.end(), starts_.begin(), starts_.end());
    return true;
  }
  errno = 0;
  index_out_.write(reinterpret_cast<const char*>(starts_.data()),
                   static_cast<std::streamsize>(starts_.size() * sizeof(uint64_t)));
  if (!index_out_) {
    err = "failed to write document index: " + index_path_.string() + os_reason(errno);
    return false;
  }
  return true;
}

// Runs after the shard's ids are flushed and closed, but while `current_path` and `current_tokens`
// still describe it: the index name comes from the first, and Megatron's index takes the second as
// the shard's length.
bool ShardWriter::finish_index_locked(std::string& err) {
  if (megatron()) {
    const fs::path path = shard_dir / doc_index_file_name(current_path.filename().string());
    if (!write_megatron_index(path, shard_starts_, current_tokens, dtype_bytes, err)) return false;
    shard_starts_.clear();
    return true;
  }
  if (!doc_rule.active() || !index_out_.is_open()) return true;
  errno = 0;
  // Closing writes out what is still buffered, so failure is tested after it. The rename comes
  // last, which means a pending index that could not be completed does not get the finished name.
  index_out_.close();
  const fs::path final_path = shard_dir / doc_index_file_name(current_path.filename().string());
  std::error_code ec;
  if (index_out_.fail()) {
    err = "failed to write document index: " + index_path_.string() + os_reason(errno);
    return false;
  }
  fs::rename(index_path_, final_path, ec);
  if (ec) {
    err = "failed to write document index: " + final_path.string() + os_reason(ec);
    return false;
  }
  return true;
}

bool ShardWriter::refresh_indexes_locked(std::string& err) {
  if (!indexes_stale_) return true;
  // The order matters: the pass over the finished shards leaves `at_doc_start_` as it stands at
  // the open shard's first id, and rebuilding the open shard's index starts from that. The flag is
  // cleared only when both succeed, so after a failure the next write or finalize tries again.
  if (!rebuild_missing_indexes_locked(err) || !open_index_locked(true, err)) return false;
  indexes_stale_ = false;
  return true;
}

// Finished shards whose index is missing (an output written before indexes
// existed, or a run killed between a rotation's two renames) get one; then
// at_doc_start_ holds the state at the start of the open shard.
bool ShardWriter::rebuild_missing_indexes_locked(std::string& err) {
  at_doc_start_ = true;
  if (!doc_rule.active()) return true;
  // Goes in stream order because each shard's starting state depends on how the one before it
  // ended.
  for (const ShardInfo& info : shards) {
    const fs::path path = shard_dir / info.file;
    const fs::path index = shard_dir / doc_index_file_name(info.file);
    std::error_code ec;
    if (!fs::exists(index, ec)) {
      if (megatron()) {
        std::vector<uint64_t> starts;
        if (!read_document_starts(path, dtype_bytes, doc_rule, at_doc_start_, starts, err) ||
            !write_megatron_index(index, starts, info.num_tokens, dtype_bytes, err)) {
          return false;
        }
        continue;
      }
      if (!rebuild_doc_index(path, dtype_bytes, doc_rule, at_doc_start_, index, err)) return false;
      continue;
    }
    // With the index present, the last id is enough to know the state after this shard: under
    // `kAfterEnd` the next id starts a document exactly when the last one is the end id. An empty
    // shard leaves the state as it was.
    uint32_t last = 0;
    if (info.num_tokens != 0 && read_last_id(path, dtype_bytes, last)) {
      at_doc_start_ = doc_rule.kind == DocBoundaryRule::Kind::kAfterEnd && last == doc_rule.id;
    }
  }
  return true;
}

bool ShardWriter::initialize_locked(bool use_existing, std::string& err) {
  // Megatron shards close only at document ends and hold one sequence per document, so without a
  // boundary rule there would be neither a place to cut nor anything to index. Refused before any
  // file is touched.
  if (megatron() && !doc_rule.active()) {
    err = "Megatron output needs document boundaries: an end id (add_eos) or a begin id";
    return false;
  }
  shards.clear();
  shard_starts_.clear();
  shard_index = 0;
  current_tokens = 0;
  total_tokens = 0;
  indexes_stale_ = false;
  current_path.clear();
  if (out.is_open()) out.close();
  out.clear();
  if (index_out_.is_open()) index_out_.close();
  index_out_.clear();

  if (!use_existing) {
    // Clearing stops quietly at the first error; opening shard 0 then decides.
    for_each_regular_file(shard_dir, [](const fs::path& path, const std::string& name) {
      if (!is_shard_name(name) && !is_index_name(name)) return true;
      std::error_code ec;
      return fs::remove(path, ec) && !ec;
    });
    at_doc_start_ = true;
    return open_new_shard_locked(err);
  }

  std::vector<std::pair<uint64_t, fs::path>> found;
  const std::error_code list_ec =
      for_each_regular_file(shard_dir, [&](const fs::path& path, const std::string& name) {
        uint64_t index = 0;
        if (parse_shard_index(name, index)) found.emplace_back(index, path);
        return true;
      });
  if (list_ec) {
    err = "failed to list shard dir: " + shard_dir.string() + os_reason(list_ec);
    return false;
  }
  if (found.empty()) {
    at_doc_start_ = true;
    return open_new_shard_locked(err);
  }
  // Pairs sort by the parsed number first. Sorting by name would put "train_1000000.bin" before
  // "train_999999.bin" and scramble the stream.
  std::sort(found.begin(), found.end());
  for (size_t i = 0; i < found.size(); ++i) {
    const fs::path& path = found[i].second;
    std::error_code size_ec;
    const uintmax_t bytes = fs::file_size(path, size_ec);
    if (size_ec) {
      err = "failed to stat shard: " + path.string() + os_reason(size_ec);
      return false;
    }
    // A remainder means the file ends in part of an id; with 4-byte ids, 10 bytes are two ids and
    // 2 stray bytes. Appending there would shift every later id in the shard.
    if (bytes % dtype_bytes != 0) {
      err = "corrupt shard file (size not aligned to dtype): " + path.string();
      return false;
    }
    const uint64_t tokens = bytes / dtype_bytes;
    total_tokens += tokens;
    if (i + 1 < found.size()) {
      shards.push_back(ShardInfo{path.filename().string(), tokens});
      continue;
    }
    // Taken from the file name, not from the position in the list, so with gaps in the numbering
    // the next rotation still moves past the highest existing shard.
    shard_index = found[i].first;
    current_path = path;
    current_tokens = tokens;
    errno = 0;
    out.open(path, std::ios::binary | std::ios::out | std::ios::app);
    if (!out.is_open()) {
      err = "failed to open shard for append: " + path.string() + os_reason(errno);
      return false;
    }
  }
  indexes_stale_ = doc_rule.active();
  return true;
}

bool ShardWriter::flush_locked(std::string& err) {
  errno = 0;
  out.flush();
  if (!out) {
    err = "failed to flush shard: " + current_path.string() + os_reason(errno);
    return false;
  }
  return true;
}

bool ShardWriter::flush(std::string& err) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!out.is_open()) return true;
  return flush_locked(err);
}

bool ShardWriter::flush(uint64_t& stream_tokens, std::string& err) {
  std::lock_guard<std::mutex> lock(mutex);
  // Read under the same lock as the flush, so the count covers exactly the ids being flushed and
  // no other thread's write can slip in between.
  stream_tokens = total_tokens;
  if (!out.is_open()) return true;
  return flush_locked(err);
}

bool ShardWriter::cut_back_locked(uint64_t stream_tokens, std::string& err) {
  if (stream_tokens > total_tokens) {
    err = "cannot cut shard stream of " + std::to_string(total_tokens) + " ids back to " +
          std::to_string(stream_tokens);
    return false;
  }
  // Nothing to cut: the open shard stays open for appending, and the pending index check from
  // initialization remains in force.
  if (stream_tokens == total_tokens) return true;
  // The stream is closed before its file is removed or resized, so no buffered ids can land in it
  // afterwards.
  if (out.is_open()) out.close();
  out.clear();
  if (index_out_.is_open()) index_out_.close();
  index_out_.clear();
  // Every shard in stream order: the finished ones, then the open one.
  std::vector<ShardInfo> all = shards;
  all.push_back(ShardInfo{current_path.filename().string(), current_tokens});
  // The stream continues in the last shard that starts before the cut; a cut
  // at 0 starts over at shard 0.
  size_t keep = 0;  // shards kept
  uint64_t start = 0;
  uint64_t kept_start = 0;
  // With shards of 100, 100 and 50 ids and a cut at 150, the loop stops with `keep` 2 and
  // `kept_start` 100: the third shard goes and the second keeps 50 ids. A cut at 200 also gives
  // `keep` 2, now with all 100 ids, since the third shard starts at the cut.
  for (size_t i = 0; i < all.size() && start < stream_tokens; ++i) {
    keep = i + 1;
    kept_start = start;
    start += all[i].num_tokens;
  }
  for (size_t i = keep; i < all.size(); ++i) {
    const fs::path path = shard_dir / all[i].file;
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
      err = "failed to remove shard: " + path.string() + os_reason(ec);
      return false;
    }
    remove_quietly(shard_dir / doc_index_file_name(all[i].file));
    remove_quietly(shard_dir / pending_doc_index_file_name(all[i].file));
  }
  // The last kept shard is left out because it becomes the open one again and joins the list only
  // when it is finished.
  shards.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep == 0 ? 0 : keep - 1));
  total_tokens = stream_tokens;
  if (keep == 0) {
    shard_index = 0;
    at_doc_start_ = true;
    indexes_stale_ = false;
    return open_new_shard_locked(err);
  }
  const ShardInfo& last = all[keep - 1];
  current_path = shard_dir / last.file;
  current_tokens = stream_tokens - kept_start;
  if (!parse_shard_index(last.file, shard_index)) {
    err = "failed to cut shard back: " + current_path.string();
    return false;
  }
  std::error_code ec;
  fs::resize_file(current_path, current_tokens * dtype_bytes, ec);
  if (ec) {
    err = "failed to cut shard back: " + current_path.string() + os_reason(ec);
    return false;
  }
  errno = 0;
  out.open(current_path, std::ios::binary | std::ios::out | std::ios::app);
  if (!out.is_open()) {
    err = "failed to open shard for append: " + current_path.string() + os_reason(errno);
    return false;
  }
  // The shortened shard may still have an index covering ids now gone; marking the indexes stale
  // has it replaced before the next write.
  indexes_stale_ = doc_rule.active();
  return true;
}

bool ShardWriter::at_boundary_locked(const std::vector<uint32_t>& ids, size_t pos) const {
  // Under a begin-id rule the upcoming id itself shows the boundary; otherwise it depends on the
  // ids before it, which `at_doc_start_` sums up even across calls.
  if (doc_rule.kind == DocBoundaryRule::Kind::kAtBegin) return ids[pos] == doc_rule.id;
  return at_doc_start_;
}

// Performance notes: the search below runs only while a full shard waits
// for its last document's end, so it touches at most one document per
// shard; the per-id cost of Megatron output is scan_document_starts', as for
// flat shards with an index. The open shard's starts stay in memory (8 bytes
// per document) instead of a pending file: the index is written once, whole,
// and a killed run has nothing half written to clean up.
size_t ShardWriter::ids_to_boundary(const std::vector<uint32_t>& ids, size_t pos) const {
  const auto begin = ids.begin() + static_cast<std::ptrdiff_t>(pos);
  if (doc_rule.kind == DocBoundaryRule::Kind::kAtBegin) {
    // ids[pos] is inside a document; the next one starts at the next begin id.
    return static_cast<size_t>(std::find(begin + 1, ids.end(), doc_rule.id) - begin);
  }
  // The end id belongs to the document it closes, hence the +1: with end id 2 and ids 5, 6, 2, 7
  // from `pos`, the result is 3. Without an end id the rest of the batch is taken and the shard
  // stays over its limit until a later call brings the boundary.
  const auto end_id = std::find(begin, ids.end(), doc_rule.id);
  return end_id == ids.end() ? ids.size() - pos : static_cast<size_t>(end_id - begin) + 1;
}

bool ShardWriter::write_tokens(const std::vector<uint32_t>& ids, std::string& err) {
  if (ids.empty()) return true;
  // Held for the whole call, so ids of concurrent callers do not interleave even when a batch
  // spans several shards.
  std::lock_guard<std::mutex> lock(mutex);
  if (indexes_stale_ && !refresh_indexes_locked(err)) return false;
  const size_t n = ids.size();
  // Megatron has no uint32: 4-byte ids are int32 there (2-byte ids are
  // checked as they are narrowed below).
  if (megatron() && dtype_bytes == 4) {
    const uint32_t max_id = megatron_max_id(dtype_bytes);
    // The whole batch is checked before anything is written, so a refusal here leaves the stream
    // and its counters untouched.
    const auto over =
        std::find_if(ids.begin(), ids.end(), [max_id](uint32_t id) { return id > max_id; });
    if (over != ids.end()) {
      err = "token id " + std::to_string(*over) + " does not fit Megatron's int32 ids";
      return false;
    }
  }
  size_t pos = 0;
  while (pos < n) {
    if (!out.is_open() && !open_new_shard_locked(err)) return false;
    // Megatron shards close only where a document ends; until then a full
    // shard takes the rest of its last document.
    const bool full = current_tokens >= max_tokens_per_shard;
    if (full && (!megatron() || at_boundary_locked(ids, pos))) {
      // The ids are flushed and checked before the index gets its final name, and the shard is
      // listed as finished only after both. The number advances last, since opening the next shard
      // derives its path from it.
      if (!flush_locked(err)) return false;
      out.close();
      if (!finish_index_locked(err)) return false;
      shards.push_back(ShardInfo{current_path.filename().string(), current_tokens});
      shard_index += 1;
      if (!open_new_shard_locked(err)) return false;
    }
    // With a limit of 100, 90 ids in the shard and 25 to write, the first pass takes 10 and, for
    // flat shards, the next pass rotates and takes 15. The first branch is reached only by a
    // Megatron shard that is full in the middle of a document, because a rotation has just reset
    // the count to 0. Either way `k` is at least 1, so the loop advances.
    const size_t k = current_tokens >= max_tokens_per_shard
                         ? ids_to_boundary(ids, pos)
                         : static_cast<size_t>(std::min<uint64_t>(
                               n - pos, max_tokens_per_shard - current_tokens));
    errno = 0;
    if (dtype_bytes == 2) {
      staging.clear();
      for (size_t i = pos; i < pos + k; ++i) {
        // Checked while narrowing, before this chunk is written, so none of it reaches the file.
        // Chunks written earlier in the same call stay in the stream and are counted.
        if (ids[i] > 65535) {
          err = "token id overflow for uint16 shards";
          return false;
        }
        staging.push_back(static_cast<uint16_t>(ids[i]));
      }
      out.write(reinterpret_cast<const char*>(staging.data()),
                static_cast<std::streamsize>(k * 2));
    } else if (dtype_bytes == 4) {
      out.write(reinterpret_cast<const char*>(ids.data() + pos),
                static_cast<std::streamsize>(k * 4));
    } else {
      err = "unsupported dtype bytes";
      return false;
    }
    if (!out) {
      err = "failed to write shard: " + current_path.string() + os_reason(errno);
      return false;
    }
    if (doc_rule.active() && !note_starts_locked(ids.data() + pos, k, err)) return false;
    // Advanced only after both the ids and their document starts were accepted, so a failing step
    // leaves its chunk out of the counts.
    current_tokens += k;
    total_tokens += k;
    pos += k;
  }
  return true;
}

bool ShardWriter::finalize(std::vector<ShardInfo>& shards_out, uint64_t& total_out,
                           std::string& err) {
  std::lock_guard<std::mutex> lock(mutex);
  // Needed here too: a resumed run that writes no new ids would otherwise finish with its indexes
  // still unchecked.
  if (indexes_stale_ && !refresh_indexes_locked(err)) return false;
  if (out.is_open()) {
    if (!flush_locked(err)) return false;
    out.close();
    if (!finish_index_locked(err)) return false;
    shards.push_back(ShardInfo{current_path.filename().string(), current_tokens});
    current_tokens = 0;
  }
  if (shards.empty()) {
    err = "no shards written";
    return false;
  }
  shards_out = shards;
  total_out = total_tokens;
  return true;
}

}  // namespace quillmere::tokenize
