// Where a run started from Python writes its settings, progress and summary.
#pragma once

#include <pybind11/pybind11.h>

#include "common/run_log.h"

namespace quillmere::python {

// With `verbose` false, nothing. Else each piece of text goes to `progress`
// (a callable taking a str) when it is not None, or to sys.stderr as it is
// at the time of the write (so contextlib.redirect_stderr and notebooks see
// it). The first error the target raises is reported as unraisable and
// the rest of the output dropped; it never ends the run. Call with the interpreter lock held; the sink takes the lock
// itself when it writes, from whichever thread.
RunLogHandle python_run_log(bool verbose, const pybind11::object& progress);

}  // namespace quillmere::python
