// Registration entry points of the quillmere_cpp module, one per binding
// file, and the Python Tokenizer class that tokenizer_binding.cc declares and
// torch_binding.cc adds its tensor methods to.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/shared_tokenizer.h"

namespace quillmere::python {

// TrainerKind and TrainConfig.
void register_trainer_types(pybind11::module_& m);
// The Tokenizer class with every method, the tensor ones included.
void register_tokenizer(pybind11::module_& m);

// Large vocabularies take a while to free: a Tokenizer is deleted without
// the interpreter lock.
struct ReleaseGilDeleter {
  void operator()(tokenize::SharedTokenizer* p) const {
    pybind11::gil_scoped_release release;
    delete p;
  }
};
using TokenizerHolder = std::unique_ptr<tokenize::SharedTokenizer, ReleaseGilDeleter>;
using TokenizerClass = pybind11::class_<tokenize::SharedTokenizer, TokenizerHolder>;

// The UTF-8 bytes of a str (kept inside the str object, so a second call
// costs nothing) or of a bytes object, as a view valid while the object
// lives; TypeError for anything else, UnicodeEncodeError for a lone
// surrogate.
std::string_view utf8_view(pybind11::handle text, const char* what);

// The texts of a Python sequence of str (or bytes) as UTF-8 views into the
// objects themselves, which it keeps alive: a batch is handed to the core
// without copying its texts.
class TextViews {
 public:
  explicit TextViews(pybind11::handle texts);
  const std::vector<std::string_view>& views() const { return views_; }

 private:
  std::vector<pybind11::object> owners_;
  std::vector<std::string_view> views_;
};

// Ids as a Python list of int, built with the C API directly (one object
// per id, the small ones shared): the cost a caller pays for lists.
pybind11::list id_list(const uint32_t* ids, size_t count);

// SharedTokenizer::encode and encode_batch without the interpreter lock,
// framed by the method's bos_token, eos_token, reset_cache and
// add_special_tokens arguments; the batch on num_threads threads (0 = all
// hardware threads); an unknown token raises RuntimeError with the core's
// message.
std::vector<uint32_t> encode_released(tokenize::SharedTokenizer& t, std::string_view text,
                                      const std::string& bos_token, const std::string& eos_token,
                                      bool reset_cache, bool add_special_tokens);
std::vector<std::vector<uint32_t>> encode_batch_released(
    tokenize::SharedTokenizer& t, const TextViews& texts, const std::string& bos_token,
    const std::string& eos_token, bool reset_cache, bool add_special_tokens, size_t num_threads);
// The same into one flat list of ids with the end of each text's ids.
void encode_batch_flat_released(tokenize::SharedTokenizer& t, const TextViews& texts,
                                const tokenize::EncodeRequest& request, std::vector<uint32_t>& ids,
                                std::vector<uint64_t>& offsets);

// encode_to_numpy and encode_batch_to_numpy, defined on the class while
// register_tokenizer declares it.
void define_numpy_methods(TokenizerClass& cls);

// The methods that return torch tensors (encode_to_torch, ...), defined on
// the class while register_tokenizer declares it.
void define_torch_methods(TokenizerClass& cls);

void register_tokenize_args(pybind11::module_& m);
void register_tokenize_function(pybind11::module_& m);
// train, count_chunks and train_from_chunks.
void register_train_function(pybind11::module_& m);
// resolve_inputs: the input resolution of both runs.
void register_input_functions(pybind11::module_& m);

}  // namespace quillmere::python
