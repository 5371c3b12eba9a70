// The exceptions a failed run raises: QuillmereError (a RuntimeError) and a
// subclass per kind of failure (common/run_error.h).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace quillmere::python {

// QuillmereError, InputError, TokenizerFileError and LimitError.
void register_run_errors(pybind11::module_& m);

// Raises the class of `reason`'s kind with `reason` as its message.
[[noreturn]] void raise_run_error(const std::string& reason);

}  // namespace quillmere::python
