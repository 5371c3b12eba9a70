#include "train/count_chunks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "common/progress_tracker.h"
#include "common/os_error.h"
#include "common/run_log.h"
#include "common/utf8.h"
#include "inputs/records/text_records.h"
#include "train/chunk_file.h"
#include "train/chunk_manifest.h"
#include "train/chunk_preloads.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDocsPerProgressReport = 127;

// The parts of one task, counted by several workers at once: each part is a
// run of the task's documents, and the part counts summed are the task's
// counts. The worker that finishes the last part writes the chunk.
//
// Locking: `mutex` guards every field. It is never held with the run's
// queue or error mutex.
struct TaskJoin {
  std::mutex mutex;
  WordCounts counts;      // the finished parts, summed
  uint64_t docs = 0;      // their documents
  size_t enqueued = 0;    // parts handed to the workers so far
  size_t finished = 0;    // parts counted
  bool closed = false;    // the task's last part has been handed over
};

struct CountTask {
  uint64_t chunk_id = 0;
  std::shared_ptr<TaskJoin> join;  // null for a task counted whole
  uint64_t file_index = 0;
  std::vector<std::string> texts;  // already cut to max_chars_per_doc
  uint64_t bytes = 0;
  uint64_t cut_docs = 0;        // documents the reader cut
  uint64_t cut_codepoints = 0;  // and the code points it left out
};

struct FileSlot {
  std::atomic<uint64_t> pending{0};  // tasks queued or being counted
  std::atomic<bool> read{false};     // the reading thread is done with the file
  std::atomic<bool> counted{false};  // reported as finished to the progress line
};

// The largest number of entries the final reduction keeps; 0 = no limit.
uint64_t final_limit(uint64_t top_k, uint64_t local_cap) {
  if (local_cap == 0) return top_k;
  return (top_k == 0 || top_k > local_cap) ? local_cap : top_k;
}

// Shared state of one build_count_chunks call.
//
// Locking: queue_mutex guards queue, reading_finished, counting and
// ready_chunks; error_mutex guards error. Never both at once. stop is atomic
// but only set while holding queue_mutex, so a waiter cannot miss it between
// its test and its sleep.
class CountRun {
 public:
  CountRun(const Config& config, const ProcessTextFn& process_text, uint64_t local_cap,
           bool reuse_chunks, size_t files, size_t queue_capacity, ChunkPreloads* preloads)
      : progress(files, "processing", config.progress_interval_ms, "files"),
        config_(config),
        process_text_(process_text),
        local_cap_(local_cap),
        reuse_chunks_(reuse_chunks),
        queue_capacity_(queue_capacity),
        preloads_(preloads),
        files_(new FileSlot[files]) {}

  bool stopping() const { return stop_.load(); }

  // Records the message (when `overwrite`, or when none is stored yet) and
  // wakes every waiting thread.
  void stop_with(const std::string& message, bool overwrite) {
    {
      std::lock_guard<std::mutex> lock(error_mutex_);
      if (overwrite || error_.empty()) error_ = message;
    }
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      stop_.store(true);
    }
    queue_cv_.notify_all();
  }

  std::string error() {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return error_;
  }

  // Blocks while the queue is full: it holds queue_capacity tasks, or the
  // task would take its bytes past `byte_bound`. An empty queue always takes
  // the task. A stopped run drops the task.
  void enqueue(CountTask task, uint64_t byte_bound) {
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_cv_.wait(lock, [&] {
        return stop_.load() || queue_.empty() ||
               (queue_.size() < queue_capacity_ && queue_bytes_ + task.bytes <= byte_bound);
      });
      if (stop_.load()) return;
      files_[task.file_index].pending.fetch_add(1);
      queue_bytes_ += task.bytes;
      peak_queue_bytes_ = std::max(peak_queue_bytes_, queue_bytes_);
      queue_.push_back(std::move(task));
    }
    queue_cv_.notify_all();
  }

  uint64_t peak_queue_bytes() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return peak_queue_bytes_;
  }

  void finish_reading() {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      reading_finished_ = true;
    }
    queue_cv_.notify_all();
  }

  void mark_file_read(uint64_t file_index) {
    files_[file_index].read.store(true);
    maybe_count_file(file_index);
  }

  void worker_loop() {
    try {
      CountTask task;
      uint64_t chunk_id = 0;
      for (;;) {
        const Job job = next_job(task, chunk_id);
        if (job == Job::stop) break;
        if (job == Job::count) {
          process(task);
          finished_task();
        } else {
          preload(chunk_id);
        }
      }
    } catch (const std::exception& e) {
      stop_with(std::string("counting failed: ") + e.what(), false);
    } catch (...) {
      stop_with("counting failed", false);
    }
  }

  uint64_t docs_total() const { return docs_total_.load(); }
  uint64_t reused_chunks() const { return reused_chunks_.load(); }
  uint64_t cut_docs() const { return cut_docs_.load(); }
  uint64_t cut_codepoints() const { return cut_codepoints_.load(); }

  ProgressTracker progress;

  // Whether a task may be counted in parts: only when nothing is cut from
  // its counts before it ends (no memory cap, and fewer documents in a task
  // than the in-task reduction cadence), so the parts summed are exactly
  // the whole task's counts.
  bool counts_in_parts() const {
    return local_cap_ == 0 &&
           (config_.chunk_docs == 0 ||
            std::max<uint64_t>(config_.records_per_chunk, 1) < config_.chunk_docs);
  }

  // A chunk that the task will reuse instead of counting.
  bool will_reuse(uint64_t chunk_id) const {
    std::error_code ec;
    return reuse_chunks_ && fs::exists(chunk_path_for_id(config_, chunk_id), ec);
  }

 private:
  enum class Job { count, preload, stop };

  // The next task to count; once reading is done and no task is left, a
  // written chunk to read ahead for the merge (with preloads) while other
  // workers still count. Job::stop when nothing is left or the run stops.
  Job next_job(CountTask& task, uint64_t& chunk_id) {
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_cv_.wait(lock, [&] {
        return stop_.load() || !queue_.empty() ||
               (reading_finished_ &&
                (preloads_ == nullptr || counting_ == 0 || !ready_chunks_.empty()));
      });
      if (stop_.load()) return Job::stop;
      if (queue_.empty()) {
        if (preloads_ == nullptr || ready_chunks_.empty()) return Job::stop;
        chunk_id = ready_chunks_.front();
        ready_chunks_.pop_front();
        return Job::preload;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      queue_bytes_ -= task.bytes;
      ++counting_;
    }
    queue_cv_.notify_all();  // the reader may be waiting for room
    return Job::count;
  }

  void finished_task() {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      --counting_;
    }
    queue_cv_.notify_all();  // idle workers may be waiting for the last task
  }

  // A chunk file of `entries` records is complete: it may be read ahead
  // for the merge.
  void chunk_ready(uint64_t chunk_id, uint64_t entries) {
    if (preloads_ == nullptr) return;
    preloads_->announce(entries);
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      ready_chunks_.push_back(chunk_id);
    }
    queue_cv_.notify_all();
  }

  // Reading ahead only saves the merge some work: a chunk it fails on is
  // read (and its fault reported) by the merge itself.
  void preload(uint64_t chunk_id) {
    try {
      preloads_->load(chunk_path_for_id(config_, chunk_id));
    } catch (const std::exception&) {
    }
  }

  void process(CountTask& task) {
    if (task.join) {
      process_part(task);
      return;
    }
    const std::string path = chunk_path_for_id(config_, task.chunk_id);
    std::error_code ec;
    if (reuse_chunks_ && fs::exists(path, ec) && try_reuse(path, task)) return;
    if (stopping()) return;

    WordCounts counts = presized_counts(task.bytes);
    uint64_t docs = 0;
    uint64_t since_reduce = 0;
    uint64_t reported = 0;
    for (const std::string& text : task.texts) {
      process_text_(text, counts, docs, since_reduce, local_cap_);
      if (docs - reported > kDocsPerProgressReport) {
        progress.add(0, docs - reported);
        reported = docs;
      }
    }
    progress.add(0, docs - reported);
    task.texts = {};
    if (finish_chunk(path, counts, docs)) {
      chunk_ready(task.chunk_id, counts.size());
      task_counted(task, docs);
    }
  }

  // Adds a counted task's (or part's) documents and cuts to the run's.
  void task_counted(const CountTask& task, uint64_t docs) {
    docs_total_.fetch_add(docs);
    cut_docs_.fetch_add(task.cut_docs);
    cut_codepoints_.fetch_add(task.cut_codepoints);
    task_done(task.file_index);
  }

  // A count map for `bytes` of text, sized for the words it will keep.
  WordCounts presized_counts(uint64_t bytes) const {
    const uint64_t limit = final_limit(config_.top_k, local_cap_);
    // No task can hold more distinct words than it has bytes, which keeps
    // a large top_k from reserving memory a small task never uses.
    const uint64_t expected = limit == 0 ? 1024 : std::min(limit, bytes + 1);
    WordCounts counts;
    counts.max_load_factor(kCountMapLoadFactor);
    // Room for the cap and the new words of the document that passes it.
    counts.reserve(static_cast<size_t>(expected + expected / 8 + 16));
    return counts;
  }

  // Cuts the task's counts to their final size and writes the chunk.
  bool finish_chunk(const std::string& path, WordCounts& counts, uint64_t docs) {
    const uint64_t limit = final_limit(config_.top_k, local_cap_);
    // In place: a reduced copy would hold a second map at the task's peak.
    if (limit != 0 && counts.size() > limit) counts.trimmer.trim(counts, limit);
    if (!write_chunk_file(path, counts, docs)) {
      stop_with("failed to write chunk: " + path + os_reason(errno), false);
      return false;
    }
    return true;
  }

  // Counts one part of a task and adds it to the task's sum; the last part
  // counted writes the chunk.
  void process_part(CountTask& task) {
    if (stopping()) return;
    WordCounts counts = presized_counts(task.bytes);
    uint64_t docs = 0;
    uint64_t since_reduce = 0;
    for (const std::string& text : task.texts) process_text_(text, counts, docs, since_reduce, 0);
    progress.add(0, docs);
    task.texts = {};
    TaskJoin& join = *task.join;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(join.mutex);
      // The smaller map is added into the larger.
      if (counts.size() > join.counts.size()) std::swap(counts, join.counts);
      for (auto it = counts.begin(); it != counts.end(); ++it) join.counts[it->first] += it->second;
      join.docs += docs;
      ++join.finished;
      last = join.closed && join.finished == join.enqueued;
    }
    counts = WordCounts();
    if (last) {
      const bool written =
          finish_chunk(chunk_path_for_id(config_, task.chunk_id), join.counts, join.docs);
      const uint64_t entries = join.counts.size();
      join.counts = WordCounts();
      if (!written) return;
      chunk_ready(task.chunk_id, entries);
    }
    task_counted(task, docs);
  }

  // True when the chunk at `path` stands for the task. A file whose payload
  // is not all there is counted again and overwritten.
  bool try_reuse(const std::string& path, const CountTask& task) {
    ChunkHeader header;
    if (!read_chunk_header(path, header)) {
      stop_with("failed to read chunk header: " + path, false);
      return true;
    }
    if (header.version != 1) {
      std::error_code ec;
      const uint64_t size = fs::file_size(path, ec);
      if (ec || size < kChunkV2HeaderBytes ||
          size - kChunkV2HeaderBytes != header.compressed_bytes) {
        return false;
      }
    }
    docs_total_.fetch_add(header.docs);
    reused_chunks_.fetch_add(1);
    progress.add(0, header.docs);
    task_done(task.file_index);
    chunk_ready(task.chunk_id, header.entries);
    return true;
  }

  void task_done(uint64_t file_index) {
    files_[file_index].pending.fetch_sub(1);
    maybe_count_file(file_index);
  }

  void maybe_count_file(uint64_t file_index) {
    FileSlot& slot = files_[file_index];
    if (!slot.read.load() || slot.pending.load() != 0) return;
    bool expected = false;
    if (slot.counted.compare_exchange_strong(expected, true)) progress.add(1, 0);
  }

  const Config& config_;
  const ProcessTextFn& process_text_;
  const uint64_t local_cap_;
  const bool reuse_chunks_;
  const size_t queue_capacity_;
  ChunkPreloads* const preloads_;  // null: chunks are not read ahead
  std::unique_ptr<FileSlot[]> files_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<CountTask> queue_;   // guarded by queue_mutex_
  uint64_t queue_bytes_ = 0;       // text bytes in queue_; guarded by queue_mutex_
  uint64_t peak_queue_bytes_ = 0;  // guarded by queue_mutex_
  bool reading_finished_ = false;  // guarded by queue_mutex_
  size_t counting_ = 0;            // tasks taken and not yet counted; guarded by queue_mutex_
  std::deque<uint64_t> ready_chunks_;  // written, not yet read ahead; guarded by queue_mutex_
  std::atomic<bool> stop_{false};

  std::mutex error_mutex_;
  std::string error_;  // guarded by error_mutex_

  std::atomic<uint64_t> docs_total_{0};
  std::atomic<uint64_t> reused_chunks_{0};
  std::atomic<uint64_t> cut_docs_{0};
  std::atomic<uint64_t> cut_codepoints_{0};
};

// Joins the workers when it goes out of scope, whatever the path.
class WorkerGroup {
 public:
  explicit WorkerGroup(CountRun& run) : run_(run) {}
  ~WorkerGroup() { join(); }

  void start(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this] { run_.worker_loop(); });
    }
  }

  void join() {
    run_.finish_reading();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  CountRun& run_;
  std::vector<std::thread> threads_;
};

// Reads one input and cuts its records into tasks. False when reading
// failed; the run is then stopped with the reader's message (or "failed to
// read input file: <source>").
bool read_input_into_tasks(const Config& config, const TextReader& read, const std::string& source,
                           uint64_t file_index, uint64_t threads, uint64_t records_per_chunk,
                           uint64_t& next_chunk_id, CountRun& run) {
  const MemoryShares shares = memory_shares(config);
  const uint64_t budget = task_byte_budget(shares.max_task_bytes);
  const uint64_t byte_bound = queue_byte_bound(budget, threads, shares.queue_bytes);
  // With several workers a task is handed over in parts as it fills, so
  // that the workers start sooner and share the last task of a run.
  const bool in_parts = threads > 1 && run.counts_in_parts();
  const uint64_t part_bytes = std::max<uint64_t>(budget / threads, 1);
  const uint64_t part_docs = std::max<uint64_t>(records_per_chunk / threads, 1);
  CountTask part;          // documents read and not yet handed over
  uint64_t task_docs = 0;  // documents and bytes of the task being filled
  uint64_t task_bytes = 0;
  uint64_t chunk_id = 0;
  std::shared_ptr<TaskJoin> join;  // of the task being filled, when in parts
  auto hand_over = [&](bool last) {
    part.chunk_id = chunk_id;
    part.file_index = file_index;
    part.join = join;
    if (join) {
      std::lock_guard<std::mutex> lock(join->mutex);
      ++join->enqueued;
      join->closed = last;
    }
    run.enqueue(std::move(part), byte_bound);
    part = CountTask{};
    if (last) {
      task_docs = 0;
      task_bytes = 0;
      join.reset();
    }
  };
  std::string read_err;
  bool ok = false;
  try {
    ok = read(
        [&](const std::string& text) {
          if (text.empty() || run.stopping()) return;
          if (task_docs == 0) {
            chunk_id = next_chunk_id++;
            // A chunk kept from an earlier run is checked whole.
            if (in_parts && !run.will_reuse(chunk_id)) join = std::make_shared<TaskJoin>();
          }
          // Only the kept prefix waits in the queue: text in flight follows
          // what is counted, not the length of the documents.
          const size_t kept = prefix_length(text, config.max_chars_per_doc);
          if (kept < text.size()) {
            ++part.cut_docs;
            part.cut_codepoints += utf8_char_count(std::string_view(text).substr(kept));
          }
          part.texts.emplace_back(text, 0, kept);
          part.bytes += kept;
          ++task_docs;
          task_bytes += kept;
          if (task_docs >= records_per_chunk || task_bytes >= budget) {
            hand_over(true);
          } else if (join && (part.bytes >= part_bytes || part.texts.size() >= part_docs)) {
            hand_over(false);
          }
        },
        read_err);
  } catch (const std::exception& e) {
    ok = false;
    read_err = e.what();
  }
  if (!ok) {
    run.stop_with(read_err.empty() ? "failed to read input file: " + source : read_err, true);
    return false;
  }
  if (task_docs != 0) hand_over(true);
  run.mark_file_read(file_index);
  return true;
}

}  // namespace

InputLimits train_input_limits(const Config& config) {
  InputLimits limits = input_limits_from_options(config.max_record_mb, config.max_download_gb);
  limits.text_separator = config.text_separator;
  return limits;
}

uint64_t task_byte_budget(uint64_t cap) {
  return cap != 0 ? std::min(kTaskBytes, cap) : kTaskBytes;
}

uint64_t queue_byte_bound(uint64_t task_bytes, uint64_t threads, uint64_t share) {
  if (share != 0) return share;
  // Two tasks per worker keep every worker fed while the reader cuts the
  // next one; before this bound the queue held up to 16 tasks of up to
  // 128 MiB each (2 GiB of text) whatever the thread count.
  return 2 * std::max<uint64_t>(threads, 1) * task_bytes;
}

namespace {

// The manifest of a run: the inputs and every setting that decides what a
// chunk holds.
std::string run_manifest(const Config& config, const std::vector<InputSource>& inputs,
                         uint64_t local_cap) {
  Config cut_config = config;
  cut_config.records_per_chunk = std::max<uint64_t>(config.records_per_chunk, 1);
  std::string manifest = build_chunk_manifest(cut_config, inputs, local_cap);
  // A budget can shrink the tasks, which changes what each chunk holds.
  const uint64_t task_cap = memory_shares(config).max_task_bytes;
  if (task_cap != 0) manifest += "max_task_bytes " + std::to_string(task_cap) + "\n";
  return manifest;
}

// Counts `readers` in order into chunk files, each chunk reused when
// `reuse_chunks` and its file is whole. `sources` name the inputs in errors.
bool count_readers(const Config& config, const std::vector<TextReader>& readers,
                   const std::vector<std::string>& sources, bool reuse_chunks,
                   uint64_t prescan_total, uint64_t local_cap, const ProcessTextFn& process_text,
                   ChunkPreloads* preloads, ChunkBuildStats& stats, std::string& err) {
  const uint64_t threads = counting_workers(config);
  const uint64_t records_per_chunk = std::max<uint64_t>(config.records_per_chunk, 1);
  const size_t queue_capacity = config.queue_capacity != 0
                                    ? config.queue_capacity
                                    : std::max<size_t>(16, 4 * threads);
  CountRun run(config, process_text, local_cap, reuse_chunks, readers.size(), queue_capacity,
               preloads);
  if (prescan_total != 0) run.progress.set_total_docs(prescan_total);

  uint64_t next_chunk_id = 0;
  {
    WorkerGroup workers(run);
    try {
      workers.start(threads);
    } catch (const std::exception& e) {
      run.stop_with(std::string("failed to start worker threads: ") + e.what(), false);
    }
    for (uint64_t i = 0; i < readers.size() && !run.stopping(); ++i) {
      if (!read_input_into_tasks(config, readers[i], sources[i], i, threads, records_per_chunk,
                                 next_chunk_id, run)) {
        break;
      }
    }
    workers.join();
  }
  run.progress.finish();

  if (run.stopping()) {
    err = run.error();
    if (err.empty()) err = "processing failed";
    return false;
  }
  stats.chunks = next_chunk_id;
  stats.docs = run.docs_total();
  stats.reused_chunks = run.reused_chunks();
  stats.cut_docs = run.cut_docs();
  stats.cut_codepoints = run.cut_codepoints();
  stats.peak_queue_bytes = run.peak_queue_bytes();
  if (stats.chunks == 0) {
    err = "no text records found from inputs";
    return false;
  }
  return true;
}

}  // namespace

bool build_count_chunks(const Config& config, const std::vector<InputSource>& inputs,
                        uint64_t local_cap, const ProcessTextFn& process_text,
                        ChunkBuildStats& stats, std::string& err, ChunkPreloads* preloads) {
  stats = ChunkBuildStats{};
  if (inputs.empty()) {
    err = "no files to process";
    return false;
  }
  if (!process_text) {
    err = "internal: process_text callback is empty";
    return false;
  }

  uint64_t prescan_total = 0;
  if (config.prescan_records) {
    if (!count_input_records(inputs, config.text_field, train_input_limits(config),
                             config.progress_interval_ms, nullptr, prescan_total, err)) {
      return false;
    }
    if (prescan_total == 0) {
      err = "no text records found from inputs";
      return false;
    }
  }

  const std::string manifest = run_manifest(config, inputs, local_cap);
  const bool reuse_chunks = config.resume && chunk_manifest_matches(config, manifest);
  if (!reuse_chunks && !start_fresh_chunk_dir(config, manifest, err)) return false;

  std::vector<TextReader> readers;
  std::vector<std::string> sources;
  const InputLimits limits = train_input_limits(config);
  // Damaged lines are named once the progress line is done; readers may
  // run on other threads.
  std::mutex warnings_mutex;
  std::vector<std::string> warnings;
  for (const InputSource& input : inputs) {
    readers.push_back([&, limits](const RecordCallback& on_text, std::string& e) {
      RecordStats records;
      const bool ok =
          for_each_text_record(input.local_path, config.text_field, limits, on_text, records, e);
      if (records.bad_records != 0) {
        std::lock_guard<std::mutex> lock(warnings_mutex);
        warnings.push_back("warning: skipped " + describe_bad_records(records, input.source));
      }
      return ok;
    });
    sources.push_back(input.source);
  }
  const bool ok = count_readers(config, readers, sources, reuse_chunks, prescan_total, local_cap,
                                process_text, preloads, stats, err);
  for (const std::string& warning : warnings) log_line(warning);
  return ok;
}

bool build_count_chunks_from_stream(const Config& config, const TextReader& read,
                                    uint64_t local_cap, const ProcessTextFn& process_text,
                                    ChunkBuildStats& stats, std::string& err,
                                    ChunkPreloads* preloads) {
  stats = ChunkBuildStats{};
  if (!read || !process_text) {
    err = "internal: reader or process_text callback is empty";
    return false;
  }
  // A stream cannot be compared with the one an earlier run read: its
  // chunks are always counted afresh, and the manifest says so, so no run
  // over files ever takes them for its own.
  std::string manifest = run_manifest(config, {}, local_cap);
  manifest += "stream (never reused)\n";
  if (!start_fresh_chunk_dir(config, manifest, err)) return false;
  return count_readers(config, {read}, {"text stream"}, false, 0, local_cap, process_text,
                       preloads, stats, err);
}

}  // namespace quillmere
