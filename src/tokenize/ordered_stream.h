// Input-ordered shard stream: files tokenized by several workers at once
// reach the stream in input order, so its bytes do not depend on scheduling.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tokenize/shard_writer.h"

namespace quillmere::tokenize {

// The head is the first file not yet committed. The head's worker writes
// straight to the ShardWriter. Any other file's ids wait: in memory while all
// waiting files together stay within the budget, then (for the rest of that
// file) in its own spill file "pending_<index>.ids" of raw 32-bit ids in the
// spill directory. A finished file is committed strictly in input order by
// whichever worker moves the head onto it: its waiting ids are appended, the
// stream is flushed, and `on_commit` gets the stream length after the file.
//
// Locking: `mutex_` guards every slot's `state` and serializes commits; it is
// held while committing (the ShardWriter's lock is taken inside it, never the
// other way round). Until a file is finished, its waiting ids belong to its
// own worker, which touches them without the lock.
//
// Performance notes: with one file-level worker every file is the head while
// it is written, so nothing waits or is copied; ids pass straight through as
// before. With several workers the files behind the head cost one copy into
// memory (or one write and one read of a spill file) each. Writing every file
// to its own shard range instead was rejected: it would change the shard
// format and leave gaps when files are small.
class FileOrderedStream {
 public:
  // Called once per committed file, in input order, under the order lock and
  // after the file's ids were flushed; `stream_end` counts every id in the
  // stream up to and including the file's. A false return stops the stream.
  using CommitCallback = std::function<bool(size_t file, uint64_t stream_end, std::string& err)>;

  // `memory_budget_ids` bounds the ids waiting in memory for all files
  // together. Every file, also one reused from an earlier run, must be
  // finished (or abandoned) for the head to pass it.
  FileOrderedStream(ShardWriter& writer, size_t num_files, std::filesystem::path spill_dir,
                    uint64_t memory_budget_ids, CommitCallback on_commit);
  // Removes the spill files still present (a failed or stopped run).
  ~FileOrderedStream();

  FileOrderedStream(const FileOrderedStream&) = delete;
  FileOrderedStream& operator=(const FileOrderedStream&) = delete;

  // Removes spill files a killed run left in `spill_dir` (errors ignored).
  static void remove_stale_spill_files(const std::filesystem::path& spill_dir);
  static std::string spill_file_name(size_t file);

  // Appends ids of `file`, a whole number of documents per call. Only the
  // file's own worker calls it, before `finish` or `abandon`.
  bool write(size_t file, const std::vector<uint32_t>& ids, std::string& err);

  // All ids of `file` are written (none for a file reused from an earlier
  // run). Commits it, and the finished files behind it, when it is the head.
  // False when a commit failed; the head then stays where it is.
  bool finish(size_t file, std::string& err);

  // `file` failed: its waiting ids are dropped and the head never passes it.
  void abandon(size_t file);

  // The first file not committed (num_files when all are).
  size_t head() const { return head_.load(std::memory_order_acquire); }

  // Ids waiting in memory now, for all files together.
  uint64_t memory_ids() const { return memory_ids_.load(); }

 private:
  enum class State : uint8_t { kOpen, kFinished, kCommitted, kAbandoned };
  struct Slot {
    // The first ids of the file, in order, one exact-sized chunk per write
    // (one growing vector would hold up to twice its ids while it doubles).
    std::vector<std::vector<uint32_t>> waiting;
    uint64_t waiting_ids = 0;
    std::FILE* spill = nullptr;     // the rest, once memory ran out
    uint64_t spilled = 0;
    State state = State::kOpen;  // guarded by mutex_
  };

  bool hold(size_t file, const std::vector<uint32_t>& ids, std::string& err);
  // Appends the file's waiting ids to the writer and releases them.
  bool drain(size_t file, std::string& err);
  void release(size_t file);
  bool advance_locked(std::string& err);
  std::filesystem::path spill_path(size_t file) const;

  ShardWriter& writer_;
  const std::filesystem::path spill_dir_;
  const uint64_t memory_budget_ids_;
  const CommitCallback on_commit_;
  std::vector<Slot> slots_;
  std::atomic<size_t> head_{0};
  std::atomic<uint64_t> memory_ids_{0};
  std::mutex mutex_;
};

}  // namespace quillmere::tokenize
