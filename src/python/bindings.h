// Registration entry points of the quillmere_cpp module, one per binding file.
#pragma once

#include <pybind11/pybind11.h>

namespace quillmere::python {

void register_tokenizer(pybind11::module_& m);
void register_tokenize_args(pybind11::module_& m);
void register_tokenize_function(pybind11::module_& m);

}  // namespace quillmere::python
