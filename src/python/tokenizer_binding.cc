// The Python Tokenizer: a thin owner of one TokenizerEncoder and its cache.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "python/bindings.h"
#include "tokenizer/tokenizer_encoder.h"

namespace py = pybind11;

namespace quillmere::python {

namespace {

using tokenize::PieceCache;
using tokenize::TokenizerEncoder;

struct PythonTokenizer {
  TokenizerEncoder encoder;
  PieceCache cache;
  std::string tokenizer_path;

  void load(const std::string& path) {
    std::string err;
    if (!encoder.load(path, err)) throw std::runtime_error(err);
    tokenizer_path = path;
    cache = PieceCache();
  }
};

// Large vocabularies take a while to free: do it without the GIL.
struct ReleaseGilDeleter {
  void operator()(PythonTokenizer* p) const {
    py::gil_scoped_release release;
    delete p;
  }
};

using TokenizerHolder = std::unique_ptr<PythonTokenizer, ReleaseGilDeleter>;

}  // namespace

void register_tokenizer(py::module_& m) {
  py::class_<PythonTokenizer, TokenizerHolder>(m, "Tokenizer",
                                               "A tokenizer loaded from a tokenizer.json file.")
      .def(py::init([]() { return TokenizerHolder(new PythonTokenizer()); }),
           "Create an empty tokenizer with no model.")
      .def(py::init([](const std::string& path) {
             TokenizerHolder t(new PythonTokenizer());
             t->load(path);
             return t;
           }),
           py::arg("tokenizer_path"), "Load a tokenizer from a tokenizer.json file.")
      .def("load", &PythonTokenizer::load, py::arg("tokenizer_path"),
           "Replace the model with the one in tokenizer_path; on failure the old one stays.")
      .def_property_readonly(
          "tokenizer_path", [](const PythonTokenizer& t) { return t.tokenizer_path; },
          "Path of the last successful load, or an empty string.")
      .def_property_readonly(
          "vocab_size", [](const PythonTokenizer& t) { return t.encoder.vocab_size(); },
          "Number of vocabulary entries, added tokens included.")
      .def_property_readonly(
          "model_name", [](const PythonTokenizer& t) { return std::string(t.encoder.model_name()); },
          "'BPE', 'WordPiece' or 'Unigram'.")
      .def(
          "token_to_id",
          [](const PythonTokenizer& t, const std::string& token) -> std::optional<uint32_t> {
            uint32_t id = 0;
            if (!t.encoder.token_to_id(token, id)) return std::nullopt;
            return id;
          },
          py::arg("token"), "The id of token, or None when it is not in the vocabulary.")
      .def(
          "id_to_token",
          [](const PythonTokenizer& t, uint32_t id) {
            std::string token;
            {
              py::gil_scoped_release release;
              token = t.encoder.id_to_token(id);
            }
            return token;
          },
          py::arg("id"), "The token text of id, or an empty string when no token has it.");
}

}  // namespace quillmere::python
