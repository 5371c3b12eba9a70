// Where a run started from Python writes its settings, progress and summary.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>

#include "common/run_log.h"

namespace quillmere::python {

// With `verbose` false, nothing. Else each piece of text goes to `progress`
// (a callable taking a str) when it is not None, or to sys.stderr as it is
// at the time of the write (so contextlib.redirect_stderr and notebooks see
// it). The first error the target raises is reported as unraisable and the
// rest of the output dropped; it never ends the run. Call with the
// interpreter lock held; the sink takes the lock itself when it writes,
// from whichever thread.
RunLogHandle python_run_log(bool verbose, const pybind11::object& progress);

// Runs `body` (true on success) with the interpreter lock released and `log`
// as the thread's run log. Every native exception surfaces as RuntimeError
// with its own text (pybind11 would map some, such as bad_alloc, to other
// types).
template <typename Body>
bool run_released(const RunLogHandle& log, Body&& body) {
  pybind11::gil_scoped_release release;
  const ScopedRunLog scoped_log(log);
  try {
    return body();
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace quillmere::python
