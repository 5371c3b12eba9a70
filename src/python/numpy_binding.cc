// Ids as NumPy arrays: one flat uint32 array for a text or a whole batch
// (with the offset of each text), built without a Python int per id. The
// arrays own the core's buffers, so nothing is copied after encoding.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "python/bindings.h"
#include "python/stub_docs.h"

namespace py = pybind11;

namespace quillmere::python {

namespace {

using tokenize::EncodeRequest;
using tokenize::SharedTokenizer;

// A one-dimensional array over `values`, which it takes ownership of.
template <typename T>
py::array_t<T> array_owning(std::vector<T>&& values) {
  auto* held = new std::vector<T>(std::move(values));
  py::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(held->size())}, {sizeof(T)}, held->data(),
                        owner);
}

py::array_t<uint32_t> encode_to_numpy(SharedTokenizer& t, py::handle text,
                                      const std::string& bos_token, const std::string& eos_token,
                                      bool reset_cache, bool add_special_tokens) {
  return array_owning(encode_released(t, utf8_view(text, "text must be str"), bos_token,
                                      eos_token, reset_cache, add_special_tokens));
}

py::tuple encode_batch_to_numpy(SharedTokenizer& t, py::handle texts, const std::string& bos_token,
                                const std::string& eos_token, bool reset_cache,
                                bool add_special_tokens, size_t num_threads) {
  const EncodeRequest request{.bos_token = bos_token,
                              .eos_token = eos_token,
                              .add_special_tokens = add_special_tokens,
                              .reset_cache = reset_cache,
                              .threads = num_threads};
  std::vector<uint32_t> ids;
  std::vector<uint64_t> offsets;
  encode_batch_flat_released(t, TextViews(texts), request, ids, offsets);
  std::vector<int64_t> starts(offsets.begin(), offsets.end());
  return py::make_tuple(array_owning(std::move(ids)), array_owning(std::move(starts)));
}

}  // namespace

void define_numpy_methods(TokenizerClass& cls) {
  cls.def("encode_to_numpy", &encode_to_numpy, py::arg("text"), py::arg("bos_token") = "",
          py::arg("eos_token") = "", py::arg("reset_cache") = false,
          py::arg("add_special_tokens") = false,
          stub_doc("Tokenizer.encode_to_numpy"));
  cls.def("encode_batch_to_numpy", &encode_batch_to_numpy, py::arg("texts"),
          py::arg("bos_token") = "", py::arg("eos_token") = "", py::arg("reset_cache") = false,
          py::arg("add_special_tokens") = false, py::arg("num_threads") = 0,
          stub_doc("Tokenizer.encode_batch_to_numpy"));
}

}  // namespace quillmere::python
