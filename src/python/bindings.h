// Registration entry points of the quillmere_cpp module, one per binding file,
// and the access that Tokenizer methods defined outside tokenizer_binding.cc
// have to the object behind `self`.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tokenizer/tokenizer_encoder.h"

namespace quillmere::python {

// TrainerKind and TrainConfig.
void register_trainer_types(pybind11::module_& m);
void register_tokenizer(pybind11::module_& m);
// Adds the tensor methods to the module's Tokenizer class: call after
// register_tokenizer.
void register_torch_outputs(pybind11::module_& m);

// The begin and end ids of a Tokenizer call.
struct SpecialTokenIds {
  std::optional<uint32_t> bos;
  std::optional<uint32_t> eos;
};

// Resolves `bos_token` then `eos_token` on the Tokenizer `self` (an empty
// token is none); an unknown token raises RuntimeError with "bos token not
// found in tokenizer: " (or "eos ...") and the token. Holds the GIL. Raises
// TypeError when `self` is not a Tokenizer.
SpecialTokenIds resolve_special_tokens(pybind11::handle self, const std::string& bos_token,
                                       const std::string& eos_token);

// Runs `work` on the encoder and piece cache of the Tokenizer `self`. Call
// with the GIL held: it is released, then the object's lock is taken, the
// cache emptied first when `reset_cache`, and the GIL taken back after
// `work`. `work` must therefore not touch Python objects.
using EncoderWork =
    std::function<void(const tokenize::TokenizerEncoder& encoder, tokenize::PieceCache& cache)>;
void run_with_encoder(pybind11::handle self, bool reset_cache, const EncoderWork& work);
void register_tokenize_args(pybind11::module_& m);
void register_tokenize_function(pybind11::module_& m);
// train, count_chunks and train_from_chunks.
void register_train_function(pybind11::module_& m);
// resolve_inputs: the input resolution of both runs.
void register_input_functions(pybind11::module_& m);

}  // namespace quillmere::python
