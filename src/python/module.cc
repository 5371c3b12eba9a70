// quillmere_cpp._core, the native part of the quillmere_cpp package (whose
// __init__.py re-exports every name): attributes first, then each binding
// file registers its members.
#include <pybind11/pybind11.h>

#include "common/release_memory.h"
#include "python/bindings.h"
#include "python/run_errors.h"

PYBIND11_MODULE(_core, m) {
  m.doc() = "Quillmere C++ bindings";
  quillmere::keep_freed_memory_returnable();
  m.attr("__version__") = QM_VERSION_TEXT;  // pyproject.toml's version, through CMake
  quillmere::python::register_run_errors(m);
  quillmere::python::register_trainer_types(m);
  quillmere::python::register_tokenize_args(m);
  quillmere::python::register_tokenizer(m);
  quillmere::python::register_train_function(m);
  quillmere::python::register_tokenize_function(m);
  quillmere::python::register_input_functions(m);
}
