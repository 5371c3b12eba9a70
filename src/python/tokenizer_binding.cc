// The Python Tokenizer: a thin owner of one TokenizerEncoder and its cache.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "python/bindings.h"
#include "tokenize/input_documents.h"
#include "tokenizer/tokenizer_encoder.h"

namespace py = pybind11;

namespace quillmere::python {

namespace {

using tokenize::PieceCache;
using tokenize::TokenizerEncoder;

using Ids = std::vector<uint32_t>;

// Locking: `mutex` guards `encoder` and `cache` against concurrent native
// work. Native work takes it only after the GIL has been released, so a
// thread waiting for it never holds up the interpreter; members that keep
// the GIL throughout (the properties, token_to_id) need no lock because
// `load` replaces the tables only while it holds both the GIL and the mutex.
struct PythonTokenizer {
  TokenizerEncoder encoder;
  PieceCache cache;
  std::string tokenizer_path;
  std::mutex mutex;

  void load(const std::string& path) {
    TokenizerEncoder fresh;
    std::string err;
    bool ok;
    {
      py::gil_scoped_release release;
      ok = fresh.load(path, err);
    }
    if (!ok) throw std::runtime_error(err);
    PieceCache old_cache;
    {
      std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
      {
        py::gil_scoped_release release;
        lock.lock();
      }
      std::swap(encoder, fresh);
      cache.swap(old_cache);
      tokenizer_path = path;
    }
    py::gil_scoped_release release;  // the old tables are freed without the GIL
    fresh = TokenizerEncoder();
    old_cache = PieceCache();
  }

  // Empty token: none. Otherwise it must be in the vocabulary.
  std::optional<uint32_t> resolve_special(const std::string& token, const char* name) const {
    if (token.empty()) return std::nullopt;
    uint32_t id = 0;
    if (!encoder.token_to_id(token, id)) {
      throw std::runtime_error(std::string(name) + " token not found in tokenizer: " + token);
    }
    return id;
  }

  // Runs `work` with the GIL released and `mutex` held, the cache emptied
  // first when asked. `work` must not touch Python objects. The lock is let
  // go before the GIL is taken back.
  template <typename Work>
  void with_lock(bool reset_cache, Work&& work) {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex);
    if (reset_cache) cache = PieceCache();
    work();
  }

  // Call with the GIL released and `mutex` held.
  void encode_locked(std::string_view text, std::optional<uint32_t> bos,
                     std::optional<uint32_t> eos, bool add_special_tokens, Ids& ids) {
    tokenize::encode_document_append(encoder, cache, text, bos, eos, ids, add_special_tokens);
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

// Python ints to ids. Anything outside 0..2^32-1 cannot name a token and
// gets the decoder's own message; a non-integer is a TypeError.
Ids ids_from_python(py::handle seq) {
  Ids ids;
  if (py::isinstance<py::str>(seq) || py::isinstance<py::bytes>(seq) ||
      !py::isinstance<py::sequence>(seq)) {
    throw py::type_error("token ids must be a list of int");
  }
  ids.reserve(py::len(seq));
  for (py::handle item : seq) {
    if (!PyIndex_Check(item.ptr()) || PyBool_Check(item.ptr())) {
      throw py::type_error("token ids must be a list of int");
    }
    const py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
    if (!value) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) {
      throw py::value_error("token id out of range: " + py::str(value).cast<std::string>());
    }
    ids.push_back(static_cast<uint32_t>(v));
  }
  return ids;
}

// One of a file's added tokens as Python sees it: read-only.
struct AddedTokenInfo {
  std::string content;
  uint32_t id = 0;
  bool special = false;
};

// "Tokenizer(model=BPE, vocab_size=..., normalizer=..., pre_tokenizer=...,
// post_processor=..., decoder=...)", a stage the file does not declare
// shown as None.
std::string describe(const PythonTokenizer& t) {
  if (t.encoder.vocab_size() == 0) return "Tokenizer(model=None, vocab_size=0)";
  const tokenize::ComponentNames& names = t.encoder.component_names;
  const auto stage = [](const std::string& name) { return name.empty() ? "None" : name; };
  return std::string("Tokenizer(model=") + t.encoder.model_name() +
         ", vocab_size=" + std::to_string(t.encoder.vocab_size()) +
         ", normalizer=" + stage(names.normalizer) + ", pre_tokenizer=" +
         stage(names.pre_tokenizer) + ", post_processor=" + stage(names.post_processor) +
         ", decoder=" + stage(names.decoder) + ")";
}

PythonTokenizer& tokenizer_of(py::handle self) {
  if (!py::isinstance<PythonTokenizer>(self)) throw py::type_error("expected a Tokenizer");
  return py::cast<PythonTokenizer&>(self);
}

}  // namespace

SpecialTokenIds resolve_special_tokens(py::handle self, const std::string& bos_token,
                                       const std::string& eos_token) {
  const PythonTokenizer& t = tokenizer_of(self);
  SpecialTokenIds ids;
  ids.bos = t.resolve_special(bos_token, "bos");
  ids.eos = t.resolve_special(eos_token, "eos");
  return ids;
}

void run_with_encoder(py::handle self, bool reset_cache, const EncoderWork& work) {
  PythonTokenizer& t = tokenizer_of(self);
  t.with_lock(reset_cache, [&] { work(t.encoder, t.cache); });
}

void register_tokenizer(py::module_& m) {
  py::class_<PythonTokenizer, TokenizerHolder> cls(m, "Tokenizer",
                                                   "A tokenizer loaded from a tokenizer.json file.");
  py::class_<AddedTokenInfo>(m, "AddedToken", "One added token of a tokenizer.json (read-only).")
      .def_readonly("content", &AddedTokenInfo::content, "The token's text.")
      .def_readonly("id", &AddedTokenInfo::id, "The token's id.")
      .def_readonly("special", &AddedTokenInfo::special,
                    "Whether the file marks it special (decode can skip it).")
      .def("__eq__",
           [](const AddedTokenInfo& a, const AddedTokenInfo& b) {
             return a.content == b.content && a.id == b.id && a.special == b.special;
           })
      .def("__hash__",
           [](const AddedTokenInfo& a) {
             return py::hash(py::make_tuple(a.content, a.id, a.special));
           })
      .def("__repr__", [](const AddedTokenInfo& a) {
        return "AddedToken(content=" + py::repr(py::str(a.content)).cast<std::string>() +
               ", id=" + std::to_string(a.id) + ", special=" + (a.special ? "True" : "False") +
               ")";
      });
  cls
      .def(py::init([]() { return TokenizerHolder(new PythonTokenizer()); }),
           "Create an empty tokenizer with no model.")
      .def(py::init([](const std::string& path) {
             TokenizerHolder t(new PythonTokenizer());
             t->load(path);
             return t;
           }),
           py::arg("tokenizer_path"), "Load a tokenizer from a tokenizer.json file.")
      .def_static(
          "from_file",
          [](const std::string& path) {
            TokenizerHolder t(new PythonTokenizer());
            t->load(path);
            return t;
          },
          py::arg("path"), "Load a tokenizer from a tokenizer.json file (as Tokenizer(path)).")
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
          "'BPE', 'WordPiece', 'Unigram' or 'WordLevel'.")
      .def(
          "get_vocab",
          [](const PythonTokenizer& t) {
            py::dict vocab;
            for (const auto& [token, id] : t.encoder.vocab) {
              // A token that is not UTF-8 (from an unpaired surrogate escape)
              // keeps its bytes as surrogate escapes instead of failing the call.
              py::object key = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                  token.data(), static_cast<py::ssize_t>(token.size()), "surrogateescape"));
              if (!key) throw py::error_already_set();
              vocab[key] = py::int_(id);
            }
            return vocab;
          },
          "The vocabulary as a dict from token to id, added tokens included.")
      .def_property_readonly(
          "added_tokens",
          [](const PythonTokenizer& t) {
            std::vector<AddedTokenInfo> out;
            out.reserve(t.encoder.added_tokens.size());
            for (const auto& spec : t.encoder.added_tokens) {
              out.push_back(AddedTokenInfo{spec.content, spec.id, spec.special});
            }
            return out;
          },
          "The file's added tokens, in file order.")
      .def("__repr__", &describe)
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
          [](PythonTokenizer& t, uint32_t id) {
            std::string token;
            t.with_lock(false, [&] { token = t.encoder.id_to_token(id); });
            return token;
          },
          py::arg("id"), "The token text of id, or an empty string when no token has it.")
      .def(
          "encode",
          [](PythonTokenizer& t, const std::string& text, const std::string& bos_token,
             const std::string& eos_token, bool reset_cache, bool add_special_tokens) {
            const auto bos = t.resolve_special(bos_token, "bos");
            const auto eos = t.resolve_special(eos_token, "eos");
            Ids ids;
            t.with_lock(reset_cache,
                        [&] { t.encode_locked(text, bos, eos, add_special_tokens, ids); });
            return ids;
          },
          py::arg("text"), py::arg("bos_token") = "", py::arg("eos_token") = "",
          py::arg("reset_cache") = false, py::arg("add_special_tokens") = false,
          "Token ids of text, with the bos/eos token ids around it when given; with "
          "add_special_tokens, the special tokens of the file's post-processor go around the "
          "text's ids (inside bos/eos).")
      .def(
          "encode_batch",
          [](PythonTokenizer& t, const std::vector<std::string>& texts, const std::string& bos_token,
             const std::string& eos_token, bool reset_cache, bool add_special_tokens) {
            const auto bos = t.resolve_special(bos_token, "bos");
            const auto eos = t.resolve_special(eos_token, "eos");
            std::vector<Ids> out(texts.size());
            t.with_lock(reset_cache, [&] {
              for (size_t i = 0; i < texts.size(); ++i) {
                t.encode_locked(texts[i], bos, eos, add_special_tokens, out[i]);
              }
            });
            return out;
          },
          py::arg("texts"), py::arg("bos_token") = "", py::arg("eos_token") = "",
          py::arg("reset_cache") = false, py::arg("add_special_tokens") = false,
          "encode for each text, in order, sharing the cache.")
      .def(
          "normalize",
          [](PythonTokenizer& t, const std::string& text) {
            std::string out;
            t.with_lock(false, [&] { t.encoder.normalize_text(text, out); });
            return out;
          },
          py::arg("text"), "text as the file's normalizer rewrites it.")
      .def(
          "pre_tokenize",
          [](PythonTokenizer& t, const std::string& text) {
            std::vector<std::string> pieces;
            t.with_lock(false, [&] { t.encoder.pre_tokenize_text(text, pieces); });
            return pieces;
          },
          py::arg("text"), "The pieces the file's pre-tokenizer cuts text into.")
      .def(
          "decode",
          [](PythonTokenizer& t, py::handle token_ids, bool skip_special_tokens,
             bool clean_up_tokenization_spaces) {
            const Ids ids = ids_from_python(token_ids);
            std::string text;
            std::string err;
            bool ok = false;
            t.with_lock(false, [&] {
              ok = t.encoder.decode(ids, skip_special_tokens, clean_up_tokenization_spaces, text,
                                    err);
            });
            if (!ok) throw py::value_error(err);
            return text;
          },
          py::arg("token_ids"), py::arg("skip_special_tokens") = false,
          py::arg("clean_up_tokenization_spaces") = true,
          "Text of token_ids; raises ValueError naming an id that is not in the vocabulary and "
          "UnicodeDecodeError when the bytes are not valid UTF-8.")
      .def(
          "decode_batch",
          [](PythonTokenizer& t, py::handle token_ids_batch, bool skip_special_tokens,
             bool clean_up_tokenization_spaces) {
            if (py::isinstance<py::str>(token_ids_batch) ||
                !py::isinstance<py::sequence>(token_ids_batch)) {
              throw py::type_error("token_ids_batch must be a list of lists of int");
            }
            std::vector<Ids> batch;
            batch.reserve(py::len(token_ids_batch));
            for (py::handle row : token_ids_batch) batch.push_back(ids_from_python(row));
            std::vector<std::string> texts;
            std::string err;
            bool ok = false;
            t.with_lock(false, [&] {
              ok = t.encoder.decode_batch(batch, skip_special_tokens,
                                          clean_up_tokenization_spaces, texts, err);
            });
            if (!ok) throw py::value_error(err);
            return texts;
          },
          py::arg("token_ids_batch"), py::arg("skip_special_tokens") = false,
          py::arg("clean_up_tokenization_spaces") = true, "decode for each id list, in order.");
}

}  // namespace quillmere::python
