#include "tokenize/in_file_encoding.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "inputs/records/text_records.h"
#include "tokenize/document_encoding.h"

namespace quillmere::tokenize::detail {

uint64_t derive_stream_target_bytes(uint64_t file_size, uint64_t threads) {
  constexpr uint64_t kMin = 4194304;
  constexpr uint64_t kMax = 67108864;
  if (file_size == 0) return kMin;
  // Clamp before multiplying so an absurd thread count cannot wrap to 0.
  const uint64_t divisor = 4 * std::clamp<uint64_t>(threads, 1, 32);
  const uint64_t target = file_size / divisor + (file_size % divisor != 0 ? 1 : 0);
  return std::clamp(target, kMin, kMax);
}

namespace {

constexpr size_t kFrameIdsPerDocument = 4;

// Locking: each mutex guards the members listed under it; no thread holds
// two of them at once, and none is held while encoding or writing.
struct InFileState {
  InFileState(size_t capacity, size_t encoders)
      : queue_capacity(capacity), spare_limit(capacity + encoders + 1) {}

  const size_t queue_capacity;
  // Emptied buffers kept for reuse, of each kind, up to as many as can be
  // in flight at once (queued or waiting, one per encoder, one being
  // filled): the run never holds more than at its fullest, and a buffer
  // dropped when the queue drains for a while would be mapped and faulted
  // in afresh when it fills again (with 2 kept, half the pages the run
  // touched were such fresh ones).
  const size_t spare_limit;
  std::atomic<bool> error{false};

  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<EncodeBatch> queue;
  uint64_t next_seq = 0;
  bool reader_done = false;
  // Encoded batches, emptied, for the reader to fill again: their buffers
  // have reached the size of a batch, so refilling them neither allocates
  // nor touches fresh pages.
  std::vector<EncodeBatch> spare_batches;

  std::mutex result_mutex;
  std::condition_variable result_cv;  // the writer waits for the next result
  std::condition_variable space_cv;   // encoders wait for room among the results
  std::map<uint64_t, BatchResult> results;
  size_t encoders_finished = 0;
  // Written results' id buffers, emptied, for the encoders to fill again.
  std::vector<std::vector<uint32_t>> spare_ids;

  std::mutex error_mutex;
  std::string first_error;  // only an empty text is ever replaced

  std::mutex skipped_mutex;  // also guards the cut counts
  uint64_t skipped = 0;
  uint64_t truncated_docs = 0;
  uint64_t truncated_code_points = 0;
  RecordStats records;

  void offer_error(const std::string& text) {
    std::lock_guard<std::mutex> lock(error_mutex);
    if (first_error.empty()) first_error = text;
  }

  // Sets the flag, then wakes every waiter; taking each mutex briefly first
  // means no waiter can miss the flag between its check and its wait.
  void fail(const std::string& text) {
    if (!text.empty()) offer_error(text);
    error.store(true);
    { std::lock_guard<std::mutex> lock(queue_mutex); }
    queue_cv.notify_all();
    { std::lock_guard<std::mutex> lock(result_mutex); }
    result_cv.notify_all();
    space_cv.notify_all();
  }

  // Queues `batch` and leaves an empty one in its place, a spare when there
  // is one. False when the run failed while waiting for room.
  bool push(EncodeBatch& batch) {
    if (batch.size() == 0) return true;
    std::unique_lock<std::mutex> lock(queue_mutex);
    queue_cv.wait(lock, [&] { return error.load() || queue.size() < queue_capacity; });
    if (error.load()) return false;
    batch.seq = next_seq++;
    queue.push_back(std::move(batch));
    batch = take_spare(spare_batches);
    lock.unlock();
    queue_cv.notify_all();
    return true;
  }

  // A spare from `spares` (its list's mutex held), or a new one.
  template <typename T>
  static T take_spare(std::vector<T>& spares) {
    if (spares.empty()) return T();
    T spare = std::move(spares.back());
    spares.pop_back();
    return spare;
  }
  template <typename T>
  void give_back(T&& spent, std::vector<T>& spares, std::mutex& mutex) {
    spent.clear();
    std::lock_guard<std::mutex> lock(mutex);
    if (spares.size() < spare_limit) spares.push_back(std::move(spent));
  }
  void give_back(EncodeBatch&& batch) { give_back(std::move(batch), spare_batches, queue_mutex); }
  void give_back(std::vector<uint32_t>&& ids) { give_back(std::move(ids), spare_ids, result_mutex); }
};

void run_reader(const FileTask& task, const Args& args, size_t batch_size, uint64_t target_bytes,
                InFileState& state) {
  EncodeBatch batch;
  PartResult counts;  // skipped and cut documents
  bool stopped = false;
  std::string truncated;
  std::string err;
  const bool read_ok = for_each_text_record(
      task.local_path, args.text_field, tokenize_input_limits(args),
      [&](const std::string& text) {
        if (stopped || state.error.load()) return;
        std::string_view doc;
        if (!admit_document(text, args, truncated, doc, counts)) return;
        // Room for a whole batch at once: grown step by step, a buffer is
        // mapped afresh at each step and its pages are faulted in again,
        // which cost more than the reading.
        if (batch.text.capacity() < target_bytes) batch.text.reserve(target_bytes);
        batch.add(doc);
        if (batch.size() >= batch_size || batch.text.size() >= target_bytes) {
          if (!state.push(batch)) stopped = true;
        }
      },
      counts.records, err);
  if (read_ok) {
    if (!stopped && !state.error.load()) state.push(batch);
  }
  {
    std::lock_guard<std::mutex> lock(state.skipped_mutex);
    state.skipped = counts.skipped;
    state.truncated_docs = counts.truncated_docs;
    state.truncated_code_points = counts.truncated_code_points;
    state.records = counts.records;
  }
  if (!read_ok) state.fail(err.empty() ? "failed to read input file: " + task.source : err);
  {
    std::lock_guard<std::mutex> lock(state.queue_mutex);
    state.reader_done = true;
  }
  state.queue_cv.notify_all();
}

void run_encoder(const TokenizerEncoder& encoder, const PartSignature& signature,
                 uint64_t cache_limit, InFileState& state) {
  PieceCache cache = make_piece_cache(cache_limit);
  const DocumentFrame frame = signature.frame();
  for (;;) {
    BatchResult result;
    {
      // Results wait for the writer in order; holding at most a queue's worth
      // of them keeps memory bounded even when writing is the slow side.
      std::unique_lock<std::mutex> lock(state.result_mutex);
      state.space_cv.wait(lock, [&] {
        return state.error.load() || state.results.size() < state.queue_capacity;
      });
      result.ids = InFileState::take_spare(state.spare_ids);
    }
    EncodeBatch batch;
    {
      std::unique_lock<std::mutex> lock(state.queue_mutex);
      state.queue_cv.wait(lock, [&] {
        return state.error.load() || !state.queue.empty() || state.reader_done;
      });
      if (state.queue.empty() || state.error.load()) break;
      batch = std::move(state.queue.front());
      state.queue.pop_front();
    }
    state.queue_cv.notify_all();
    // Documents rarely give more ids than bytes, beside their frame (a
    // begin and end id and the post-processor's few): reserved once, the
    // buffer hardly ever grows while encoding, and pages never written are
    // never touched.
    result.ids.reserve(batch.text.size() + kFrameIdsPerDocument * batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      encode_framed_append(encoder, cache, batch.doc(i), frame, result.ids);
    }
    result.doc_count = batch.size();
    result.token_count = result.ids.size();
    const uint64_t seq = batch.seq;
    state.give_back(std::move(batch));
    {
      std::lock_guard<std::mutex> lock(state.result_mutex);
      state.results.emplace(seq, std::move(result));
    }
    state.result_cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(state.result_mutex);
    state.encoders_finished += 1;
  }
  state.result_cv.notify_all();
}

}  // namespace

bool process_in_file_mode(const FileTask& task, const Args& args, const TokenizerEncoder& encoder,
                          const PartSignature& signature, const WriteCallback& write,
                          size_t threads, PartResult& result, const ProgressCallback& progress,
                          std::string& err) {
  const ProcessingLimits limits = derive_processing_limits(args);
  const size_t batch_size = std::max<size_t>(args.encode_batch_size, 1);
  const uint64_t target_bytes = derive_stream_target_bytes(task.size, threads);
  InFileState state(4 * std::clamp<size_t>(threads, 2, size_t(1) << 40), threads);

  // An exception escaping a thread would end the process: each thread turns
  // its own into the file's error.
  auto guarded = [&state](auto&& body) {
    return [&state, body]() {
      try {
        body();
      } catch (const std::exception& e) {
        state.fail(std::string("in-file encoding failed: ") + e.what());
      }
    };
  };
  std::thread reader;
  std::vector<std::thread> encoders;
  size_t started = 0;
  try {
    reader = std::thread(guarded([&] { run_reader(task, args, batch_size, target_bytes, state); }));
    encoders.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
      encoders.emplace_back(guarded([&] {
        run_encoder(encoder, signature, limits.cache_limit, state);
      }));
      started += 1;
    }
  } catch (const std::exception& e) {
    state.fail(std::string("failed to start encoder threads: ") + e.what());
  }
  // Encoders that never started count as finished so the writer loop ends.
  if (started < threads) {
    std::lock_guard<std::mutex> lock(state.result_mutex);
    state.encoders_finished += threads - started;
  }

  uint64_t unreported = 0;
  // The threads must be joined on every path, so nothing may escape here.
  try {
    for (uint64_t j = 0;; ++j) {
      BatchResult next;
      {
        std::unique_lock<std::mutex> lock(state.result_mutex);
        state.result_cv.wait(lock, [&] {
          return state.error.load() || state.results.count(j) != 0 ||
                 state.encoders_finished >= threads;
        });
        auto it = state.results.find(j);
        if (it == state.results.end()) break;  // all encoders done, or a failure
        next = std::move(it->second);
        state.results.erase(it);
      }
      state.space_cv.notify_all();
      std::string write_err;
      if (!write(next.ids, write_err)) {
        state.fail(write_err);
        break;
      }
      state.give_back(std::move(next.ids));
      result.docs += next.doc_count;
      result.tokens += next.token_count;
      unreported += next.doc_count;
      if (unreported > 127) {
        progress(unreported);
        unreported = 0;
      }
    }
  } catch (const std::exception& e) {
    state.fail(std::string("in-file writing failed: ") + e.what());
  }

  if (reader.joinable()) reader.join();
  for (std::thread& t : encoders) t.join();
  if (unreported != 0) progress(unreported);
  {
    std::lock_guard<std::mutex> lock(state.skipped_mutex);
    result.skipped = state.skipped;
    result.truncated_docs = state.truncated_docs;
    result.truncated_code_points = state.truncated_code_points;
    result.records = state.records;
  }
  if (state.error.load()) {
    std::lock_guard<std::mutex> lock(state.error_mutex);
    if (!state.first_error.empty()) {
      err = state.first_error;
    } else if (err.empty()) {
      err = "failed to process file: " + task.source;
    }
    return false;
  }
  result.reused = false;
  return true;
}

}  // namespace quillmere::tokenize::detail
