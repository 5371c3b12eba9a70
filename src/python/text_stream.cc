/*
 * Feeds texts from a Python iterable to native code that runs without the interpreter lock. The
 * function returned by `reader()` loops over `take_batch`, which copies texts out under the lock,
 * and passes them to the callback after the lock is dropped. A Python error waits in `error_`
 * until `rethrow_if_failed` raises it once the run is over.
 */
#include "python/text_stream.h"

#include <string>
#include <vector>

namespace py = pybind11;

namespace quillmere::python {

TextStream::TextStream(const py::iterable& texts) : it_(py::iter(texts)) {}

TextStream::~TextStream() {
  py::gil_scoped_acquire acquire;
  it_ = py::iterator();
  error_ = nullptr;  // a saved Python error holds references too
}

// The end of the iterable also returns true, with `finished` set and perhaps some last texts in
// `batch`; only an error returns false.
bool TextStream::take_batch(std::vector<std::string>& batch, bool& finished) {
  py::gil_scoped_acquire acquire;
  try {
    size_t bytes = 0;
    // Both limits are tested before a text is taken, so a single text of 5 MiB still goes through
    // whole.
    while (batch.size() < kBatchTexts && bytes < kBatchBytes) {
      if (it_ == py::iterator::sentinel()) {
        finished = true;
        return true;
      }
      const py::handle item = *it_;
      if (!PyUnicode_Check(item.ptr())) {
        throw py::type_error("train_from_iterator takes str items; item " +
                             std::to_string(taken_) + " is " +
                             std::string(py::str(py::type::of(item).attr("__name__"))));
      }
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
      if (data == nullptr) throw py::error_already_set();  // a lone surrogate, say
      batch.emplace_back(data, static_cast<size_t>(size));
      bytes += static_cast<size_t>(size);
      ++taken_;
      ++it_;
    }
    return true;
  } catch (...) {
    error_ = std::current_exception();
    return false;
  }
}

TextReader TextStream::reader() {
  // The lambda captures `this`, so the stream must outlive the reader.
  return [this](const RecordCallback& on_text, std::string& err) {
    std::vector<std::string> batch;
    for (bool finished = false; !finished;) {
      batch.clear();
      if (!take_batch(batch, finished)) {
        err = "the text iterable raised an error after " + std::to_string(taken_) + " texts";
        return false;
      }
      for (const std::string& text : batch) on_text(text);
    }
    return true;
  };
}

void TextStream::rethrow_if_failed() {
  if (error_) {
    std::exception_ptr error = error_;
    error_ = nullptr;
    std::rethrow_exception(error);
  }
}

}  // namespace quillmere::python
