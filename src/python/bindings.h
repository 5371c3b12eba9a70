// Registration entry points of the quillmere_cpp module, one per binding file.
#pragma once

#include <pybind11/pybind11.h>

namespace quillmere::python {

// TrainerKind and TrainConfig.
void register_trainer_types(pybind11::module_& m);
void register_tokenizer(pybind11::module_& m);
void register_train_function(pybind11::module_& m);

}  // namespace quillmere::python
