// Texts from a Python iterable, read in batches by a native reader that runs
// without the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#include "train/count_chunks.h"

namespace quillmere::python {

// Holds the iterator; `reader()` is called by the native run (lock
// released). Each batch of up to kBatchTexts texts or kBatchBytes bytes is
// taken under the lock and delivered without it. A Python error raised by
// the iterable (or a non-str item, as TypeError) ends the stream; the run
// then fails and `rethrow_if_failed` raises that error again (lock held).
class TextStream {
 public:
  static constexpr size_t kBatchTexts = 256;
  static constexpr size_t kBatchBytes = size_t(1) << 20;

  explicit TextStream(const pybind11::iterable& texts);
  // The iterator's references are dropped under the interpreter lock.
  ~TextStream();

  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  TextReader reader();
  void rethrow_if_failed();

 private:
  // Fills `batch` under the lock; false at the end of the iterable or on an
  // error (then saved in error_).
  bool take_batch(std::vector<std::string>& batch, bool& finished);

  pybind11::iterator it_;
  size_t taken_ = 0;
  std::exception_ptr error_;
};

}  // namespace quillmere::python
