#include "python/batch_lists.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace quillmere::python {

namespace {

struct EncodedChunk {
  size_t first = 0;
  std::vector<uint32_t> ids;
  std::vector<uint64_t> ends;
};

// Chunks as the workers finish them, taken by the caller in order.
// Locking: `mutex_` guards every member.
class ChunkHandover {
 public:
  explicit ChunkHandover(size_t chunks) : slots_(chunks) {}

  void put(size_t chunk, EncodedChunk&& done) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_[chunk] = std::move(done);
    }
    ready_.notify_all();
  }
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    ready_.notify_all();
  }
  // Chunk `chunk` once it is done, or nothing when the run ended without it.
  std::optional<EncodedChunk> take(size_t chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return slots_[chunk].has_value() || finished_; });
    std::optional<EncodedChunk> out = std::move(slots_[chunk]);
    slots_[chunk].reset();
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::optional<EncodedChunk>> slots_;
  bool finished_ = false;
};

}  // namespace

py::list encode_batch_lists(tokenize::SharedTokenizer& t, const TextViews& texts,
                            const tokenize::EncodeRequest& request) {
  const std::vector<std::string_view>& views = texts.views();
  const size_t chunks = tokenize::SharedTokenizer::batch_chunk_count(views.size());
  ChunkHandover handover(chunks);
  bool ok = true;
  std::string err;
  std::exception_ptr failure;  // what the encoding thread threw, raised here
  std::thread encoding([&] {
    try {
      ok = t.encode_batch_chunks(
          views, request,
          [&](size_t chunk, size_t first, std::vector<uint32_t>&& ids,
              std::vector<uint64_t>&& ends) {
            handover.put(chunk, EncodedChunk{first, std::move(ids), std::move(ends)});
          },
          err);
    } catch (...) {
      failure = std::current_exception();
    }
    handover.finish();
  });
  // Joined on every path, without the interpreter lock: the encoding
  // thread never takes it, but a waiting caller must not hold it.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (!thread.joinable()) return;
      py::gil_scoped_release release;
      thread.join();
    }
  } joiner{encoding};

  py::list out(views.size());
  for (size_t c = 0; c < chunks; ++c) {
    std::optional<EncodedChunk> chunk;
    {
      py::gil_scoped_release release;
      chunk = handover.take(c);
    }
    if (!chunk) break;  // the run failed: `err` or `failure` says why
    uint64_t begin = 0;
    for (size_t k = 0; k < chunk->ends.size(); ++k) {
      const uint64_t end = chunk->ends[k];
      out[chunk->first + k] = id_list(chunk->ids.data() + begin, end - begin);
      begin = end;
    }
  }
  {
    py::gil_scoped_release release;
    if (encoding.joinable()) encoding.join();
  }
  if (failure) std::rethrow_exception(failure);
  if (!ok) throw std::runtime_error(err);
  return out;
}

}  // namespace quillmere::python
