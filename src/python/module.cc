// The quillmere_cpp extension module: attributes first, then each binding
// file registers its members.
#include <pybind11/pybind11.h>

#include "python/bindings.h"

PYBIND11_MODULE(quillmere_cpp, m) {
  m.doc() = "Quillmere C++ bindings";
  m.attr("__version__") = "0.3.3";
  // TrainerKind and TrainConfig are registered here, before TokenizeArgs.
  quillmere::python::register_tokenize_args(m);
  quillmere::python::register_tokenizer(m);
  quillmere::python::register_torch_outputs(m);
  // train is registered here, before tokenize.
  quillmere::python::register_tokenize_function(m);
}
