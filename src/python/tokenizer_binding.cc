// The Python Tokenizer: argument and result conversion around one
// SharedTokenizer, which owns the encoder, the piece caches and the locking.
// Every call that can wait for a lock or do real work releases the
// interpreter lock first.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <xxhash.h>

#include "common/read_file.h"
#include "common/parallel_for.h"
#include "python/batch_lists.h"
#include "python/bindings.h"
#include "python/stub_docs.h"
#include "tokenizer/shared_tokenizer.h"

namespace py = pybind11;

namespace quillmere::python {

namespace {

using tokenize::EncodeRequest;
using tokenize::SharedTokenizer;

using Ids = std::vector<uint32_t>;

// Serves both the constructor with a path and `from_file`. The object is handed to Python only
// after a successful load, so a failed one leaves no half-made Tokenizer behind.
TokenizerHolder load_new(const std::string& path) {
  TokenizerHolder t(new SharedTokenizer());
  std::string err;
  bool ok;
  {
    // The inner block ends the release before the error is thrown; the other methods here that
    // report through `ok` and `err` have the same shape.
    py::gil_scoped_release release;
    ok = t->load(path, err);
  }
  if (!ok) throw std::runtime_error(err);
  return t;
}

// Python ints to ids. Anything outside 0..2^32-1 cannot name a token and
// gets the decoder's own message; a non-integer is a TypeError.
Ids ids_from_python(py::handle seq) {
  Ids ids;
  // str and bytes are sequences to Python, so they need their own test. Without it, b"\x05\x06"
  // would pass as the ids 5 and 6, because iterating bytes yields ints.
  if (py::isinstance<py::str>(seq) || py::isinstance<py::bytes>(seq) ||
      !py::isinstance<py::sequence>(seq)) {
    throw py::type_error("token ids must be a list of int");
  }
  ids.reserve(py::len(seq));
  for (py::handle item : seq) {
    // bool is a subclass of int and would otherwise be read as id 0 or 1. The index test lets in
    // integer types other than int, such as NumPy's scalars, and keeps out floats.
    if (!PyIndex_Check(item.ptr()) || PyBool_Check(item.ptr())) {
      throw py::type_error("token ids must be a list of int");
    }
    const py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
    if (!value) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // An int too large for long long, such as 2**70, sets `overflow` instead of raising, so it
    // gets the same message as the rest. 4294967295 is accepted, while 4294967296 and -1 are
    // refused.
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

// `threads` is not set here; the batch callers assign it on the returned request.
EncodeRequest encode_request(const std::string& bos_token, const std::string& eos_token,
                             bool reset_cache, bool add_special_tokens) {
  return EncodeRequest{.bos_token = bos_token,
                       .eos_token = eos_token,
                       .add_special_tokens = add_special_tokens,
                       .reset_cache = reset_cache};
}

}  // namespace

// `text` may point into a Python object's memory and is read while the lock is released, so the
// caller must hold a reference to that object until this returns. A failure is thrown as
// RuntimeError once the lock is back.
Ids encode_released(SharedTokenizer& t, std::string_view text, const std::string& bos_token,
                    const std::string& eos_token, bool reset_cache, bool add_special_tokens) {
  const EncodeRequest request =
      encode_request(bos_token, eos_token, reset_cache, add_special_tokens);
  Ids ids;
  std::string err;
  bool ok;
  {
    py::gil_scoped_release release;
    ok = t.encode(text, request, ids, err);
  }
  if (!ok) throw std::runtime_error(err);
  return ids;
}

// Returns a view, not a copy: it stays valid only as long as the Python object lives. For a str,
// Python caches the UTF-8 form inside the object, so repeated calls do not encode again. Bytes are
// passed on without a check that they are UTF-8. `what` is the message of the TypeError for other
// types.
std::string_view utf8_view(py::handle text, const char* what) {
  Py_ssize_t size = 0;
  if (PyUnicode_Check(text.ptr())) {
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    // A str with a lone surrogate has no UTF-8 form; Python has already set the error that is
    // passed on here.
    if (data == nullptr) throw py::error_already_set();
    return std::string_view(data, static_cast<size_t>(size));
  }
  if (PyBytes_Check(text.ptr())) {
    return std::string_view(PyBytes_AS_STRING(text.ptr()),
                            static_cast<size_t>(PyBytes_GET_SIZE(text.ptr())));
  }
  throw py::type_error(what);
}

// Takes a reference to each item besides its view. The caller's list alone would not do: another
// Python thread could remove items from it while the encoder reads the views without the lock.
TextViews::TextViews(py::handle texts) {
  if (py::isinstance<py::str>(texts) || py::isinstance<py::bytes>(texts) ||
      !py::isinstance<py::sequence>(texts)) {
    throw py::type_error("texts must be a list of str");
  }
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(texts);
  const size_t n = py::len(seq);
  owners_.reserve(n);
  views_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    py::object item = seq[i];
    views_.push_back(utf8_view(item, "texts must be a list of str"));
    // Moving `item` hands over the reference and leaves the Python object where it is, so the view
    // taken just before still points to its text.
    owners_.push_back(std::move(item));
  }
}

namespace {

// The int objects of the ids below 2^17 (every id of vocabularies up to
// Llama 3's 128,256 entries), made once under the interpreter lock and
// kept for the life of the process (about 5 MiB): a list of ids then costs
// a reference count per id instead of an allocation.
constexpr uint32_t kSharedIntIds = uint32_t{1} << 17;

// Must be called with the interpreter lock held, because the first call creates the int objects.
// The table owns one reference to each of its 131,072 entries and never gives it up, so callers
// must add their own before handing one out.
PyObject* const* shared_ints() {
  static PyObject** table = [] {
    auto** t = new PyObject*[kSharedIntIds];
    for (uint32_t i = 0; i < kSharedIntIds; ++i) {
      t[i] = PyLong_FromUnsignedLong(i);
      // Throwing out of the initializer leaves the static unset, so the next call tries again.
      if (t[i] == nullptr) throw py::error_already_set();
    }
    return t;
  }();
  return table;
}

}  // namespace

// Needs the interpreter lock. With a `count` of 0, `ids` is not read and may be null, as the data
// pointer of an empty vector can be.
py::list id_list(const uint32_t* ids, size_t count) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr) throw py::error_already_set();
  // Ownership is taken before the list is filled, so a throw in the loop frees it. Slots not yet
  // set are null, which the list's destructor accepts.
  py::list owned = py::reinterpret_steal<py::list>(list);
  PyObject* const* ints = shared_ints();
  for (size_t i = 0; i < count; ++i) {
    PyObject* value;
    // Id 131071 is the last one served from the table; 131072 gets an int object of its own.
    if (ids[i] < kSharedIntIds) {
      value = ints[ids[i]];
      // `PyList_SET_ITEM` takes over a reference. Without this increment, freeing the list would
      // eat into the table's own reference. The new int in the other branch already comes with one
      // to give away.
      Py_INCREF(value);
    } else {
      value = PyLong_FromUnsignedLong(ids[i]);
      if (value == nullptr) throw py::error_already_set();
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), value);
  }
  return owned;
}

// The ids of all texts land in one vector, with `offsets` marking where each text starts and ends.
// `texts` must stay alive for the whole call, since its views are read with the lock released.
void encode_batch_flat_released(SharedTokenizer& t, const TextViews& texts,
                                const EncodeRequest& request, Ids& ids,
                                std::vector<uint64_t>& offsets) {
  std::string err;
  bool ok;
  {
    py::gil_scoped_release release;
    ok = t.encode_batch_flat(texts.views(), request, ids, offsets, err);
  }
  if (!ok) throw std::runtime_error(err);
}

// Gives one vector per text, unlike `encode_batch_flat_released`, which makes a single allocation
// serve them all. `num_threads` goes into the request unchanged.
std::vector<Ids> encode_batch_released(SharedTokenizer& t, const TextViews& texts,
                                       const std::string& bos_token,
                                       const std::string& eos_token, bool reset_cache,
                                       bool add_special_tokens, size_t num_threads) {
  EncodeRequest request = encode_request(bos_token, eos_token, reset_cache, add_special_tokens);
  request.threads = num_threads;
  std::vector<Ids> out;
  std::string err;
  bool ok;
  {
    py::gil_scoped_release release;
    ok = t.encode_batch(texts.views(), request, out, err);
  }
  if (!ok) throw std::runtime_error(err);
  return out;
}

void register_tokenizer(py::module_& m) {
  TokenizerClass cls(m, "Tokenizer", stub_doc("Tokenizer"));
  py::class_<AddedTokenInfo>(m, "AddedToken", stub_doc("AddedToken"))
      .def_readonly("content", &AddedTokenInfo::content, stub_doc("AddedToken.content"))
      .def_readonly("id", &AddedTokenInfo::id, stub_doc("AddedToken.id"))
      .def_readonly("special", &AddedTokenInfo::special,
                    stub_doc("AddedToken.special"))
      .def("__eq__",
           [](const AddedTokenInfo& a, const AddedTokenInfo& b) {
             // Compares the same three fields that `__hash__` uses, so equal tokens hash alike in
             // sets and dicts. A field added to one must be added to the other.
             return a.content == b.content && a.id == b.id && a.special == b.special;
           })
      .def("__hash__",
           [](const AddedTokenInfo& a) {
             return py::hash(py::make_tuple(a.content, a.id, a.special));
           })
      .def("__repr__", [](const AddedTokenInfo& a) {
        // The content goes through Python's own repr for its quotes and escapes, giving for
        // example AddedToken(content='<s>', id=1, special=True).
        return "AddedToken(content=" + py::repr(py::str(a.content)).cast<std::string>() +
               ", id=" + std::to_string(a.id) + ", special=" + (a.special ? "True" : "False") +
               ")";
      });
  cls
      .def(py::init([]() { return TokenizerHolder(new SharedTokenizer()); }))
      .def(py::init(&load_new), py::arg("tokenizer_path"),
           stub_doc("Tokenizer.__init__"))
      .def_static("from_file", &load_new, py::arg("path"),
                  stub_doc("Tokenizer.from_file"))
      .def(
          "load",
          [](SharedTokenizer& t, const std::string& path) {
            std::string err;
            bool ok;
            {
              py::gil_scoped_release release;
              ok = t.load(path, err);
            }
            if (!ok) throw std::runtime_error(err);
          },
          py::arg("tokenizer_path"),
          stub_doc("Tokenizer.load"))
      .def(py::pickle(
          // The file's content travels, so the copy loads on a machine that
          // does not have the file. It is read again here and must be what
          // was loaded: a file changed since then is an error, never a
          // silently different tokenizer.
          [](const SharedTokenizer& t) -> py::tuple {
            const auto encoder = t.snapshot();
            // A Tokenizer without a model has no content to send, so None stands in its place; the
            // restoring side tests for exactly that.
            if (encoder->model() == nullptr) return py::make_tuple(py::none(), py::str(""));
            const std::string path = t.path();
            // Content still held in memory is sent as it is; the file is read again only when
            // there is none.
            if (const auto kept = t.loaded_content()) return py::make_tuple(py::bytes(*kept), path);
            std::string content;
            {
              py::gil_scoped_release release;
              content = tokenize::read_file_all(path);
            }
            // An empty result counts as a failure before any hashing. Otherwise the hash of the
            // bytes just read must equal the one the encoder holds.
            if (content.empty() ||
                XXH3_64bits(content.data(), content.size()) != encoder->content_hash()) {
              throw std::runtime_error(
                  "cannot pickle the Tokenizer: its file changed or vanished since it was "
                  "loaded: " + path);
            }
            return py::make_tuple(py::bytes(content), py::str(path));
          },
          [](const py::tuple& state) {
            if (state.size() != 2) throw std::runtime_error("invalid Tokenizer pickle state");
            TokenizerHolder t(new SharedTokenizer());
            // Mirrors the None written above: the copy is a Tokenizer with nothing loaded, and no
            // load is attempted.
            if (state[0].is_none()) return t;
            const std::string content = state[0].cast<std::string>();
            const std::string path = state[1].cast<std::string>();
            std::string err;
            bool ok;
            {
              py::gil_scoped_release release;
              // The tokenizer is built from the bytes in the pickle. `path` goes along with them,
              // but this function does not open it.
              ok = t->load_content(content, path, err);
            }
            if (!ok) throw std::runtime_error(err);
            return t;
          }))
      .def_property_readonly(
          "tokenizer_path", [](const SharedTokenizer& t) { return t.path(); },
          stub_doc("Tokenizer.tokenizer_path"))
      .def_property_readonly(
          "vocab_size", [](const SharedTokenizer& t) { return t.snapshot()->vocab_size(); },
          stub_doc("Tokenizer.vocab_size"))
      .def_property_readonly(
          "model_name",
          [](const SharedTokenizer& t) { return std::string(t.snapshot()->model_name()); },
          stub_doc("Tokenizer.model_name"))
      .def(
          "get_vocab",
          [](const SharedTokenizer& t) {
            // One snapshot serves the whole loop, so the dict describes a single encoder even if
            // another thread calls `load` meanwhile. The interpreter lock stays held, as each step
            // creates Python objects.
            const auto encoder = t.snapshot();
            py::dict vocab;
            for (const auto& [token, id] : encoder->vocab()) {
              // A token that is not UTF-8 (from an unpaired surrogate escape)
              // keeps its bytes as surrogate escapes instead of failing the call.
              py::object key = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                  token.data(), static_cast<py::ssize_t>(token.size()), "surrogateescape"));
              if (!key) throw py::error_already_set();
              vocab[key] = py::int_(id);
            }
            return vocab;
          },
          stub_doc("Tokenizer.get_vocab"))
      .def_property_readonly(
          "added_tokens",
          [](const SharedTokenizer& t) {
            // The reserved size and the entries both come from this one snapshot.
            const auto encoder = t.snapshot();
            std::vector<AddedTokenInfo> out;
            out.reserve(encoder->added_tokens().size());
            for (const auto& spec : encoder->added_tokens()) {
              out.push_back(AddedTokenInfo{spec.content, spec.id, spec.special});
            }
            return out;
          },
          stub_doc("Tokenizer.added_tokens"))
      .def("__repr__", &SharedTokenizer::describe)
      .def("token_to_id", &SharedTokenizer::token_to_id, py::arg("token"),
           stub_doc("Tokenizer.token_to_id"))
      .def("id_to_token", &SharedTokenizer::id_to_token, py::arg("id"),
           py::call_guard<py::gil_scoped_release>(),
           stub_doc("Tokenizer.id_to_token"))
      .def(
          "encode",
          [](SharedTokenizer& t, py::handle text, const std::string& bos_token,
             const std::string& eos_token, bool reset_cache, bool add_special_tokens) {
            // `utf8_view` takes bytes as well as str. The view is read without the lock, and the
            // call's own arguments keep the text object alive until then.
            const Ids ids = encode_released(t, utf8_view(text, "text must be str"), bos_token,
                                            eos_token, reset_cache, add_special_tokens);
            return id_list(ids.data(), ids.size());
          },
          py::arg("text"), py::arg("bos_token") = "",
           py::arg("eos_token") = "", py::arg("reset_cache") = false,
           py::arg("add_special_tokens") = false,
           stub_doc("Tokenizer.encode"))
      .def(
          "encode_batch",
          [](SharedTokenizer& t, py::handle texts, const std::string& bos_token,
             const std::string& eos_token, bool reset_cache, bool add_special_tokens,
             size_t num_threads) {
            EncodeRequest request =
                encode_request(bos_token, eos_token, reset_cache, add_special_tokens);
            request.threads = num_threads;
            // Built before any release of the lock, and a local of this call, so the texts outlive
            // the encoding on both paths below.
            const TextViews views(texts);
            // With more than one encoding thread, lists are made while the
            // rest still encodes; on one, after it, so one core is all
            // the call uses.
            const size_t chunks = SharedTokenizer::batch_chunk_count(views.views().size());
            // The thread count is resolved against the number of chunks, not of texts, so the
            // choice follows the threads that can really be put to use. `num_threads` is 0 unless
            // the caller sets it.
            if (resolve_thread_count(num_threads, chunks) > 1) {
              return encode_batch_lists(t, views, request);
            }
            // One flat result, then a list per text: no vector per text.
            Ids ids;
            std::vector<uint64_t> offsets;
            encode_batch_flat_released(t, views, request, ids, offsets);
            // There is one more offset than there are texts. Offsets 0, 3, 3, 5 mean three texts:
            // the first has ids 0 to 2, the second none, the third ids 3 and 4.
            const size_t n = offsets.size() - 1;
            py::list out(n);
            for (size_t i = 0; i < n; ++i) {
              // Each list copies its range out of `ids`, so the flat vector can go when the call
              // returns.
              out[i] = id_list(ids.data() + offsets[i], offsets[i + 1] - offsets[i]);
            }
            return out;
          },
          py::arg("texts"), py::arg("bos_token") = "", py::arg("eos_token") = "",
          py::arg("reset_cache") = false, py::arg("add_special_tokens") = false,
          py::arg("num_threads") = 0,
          stub_doc("Tokenizer.encode_batch"))
      .def(
          "normalize",
          [](const SharedTokenizer& t, const std::string& text) {
            std::string out;
            {
              // `text` was copied into a C++ string on the way in, so no Python memory is read
              // here, and `out` is converted to str only after the block.
              py::gil_scoped_release release;
              t.normalize(text, out);
            }
            return out;
          },
          py::arg("text"), stub_doc("Tokenizer.normalize"))
      .def(
          "pre_tokenize",
          [](const SharedTokenizer& t, const std::string& text) {
            std::vector<std::string> pieces;
            {
              py::gil_scoped_release release;
              t.pre_tokenize(text, pieces);
            }
            return pieces;
          },
          py::arg("text"), stub_doc("Tokenizer.pre_tokenize"))
      .def(
          "decode",
          [](const SharedTokenizer& t, py::handle token_ids, bool skip_special_tokens,
             bool clean_up_tokenization_spaces) {
            // The ids are converted first because that needs the lock; after this the decoder
            // works on C++ data alone.
            const Ids ids = ids_from_python(token_ids);
            std::string text;
            std::string err;
            bool ok;
            {
              py::gil_scoped_release release;
              ok = t.decode(ids, skip_special_tokens, clean_up_tokenization_spaces, text, err);
            }
            // Decoding fails with ValueError, where encoding and loading use RuntimeError. Callers
            // that catch by type depend on the difference.
            if (!ok) throw py::value_error(err);
            return text;
          },
          py::arg("token_ids"), py::arg("skip_special_tokens") = false,
          py::arg("clean_up_tokenization_spaces") = false,
          stub_doc("Tokenizer.decode"))
      .def(
          "decode_batch",
          [](const SharedTokenizer& t, py::handle token_ids_batch, bool skip_special_tokens,
             bool clean_up_tokenization_spaces, size_t num_threads) {
            // bytes is not refused here, but its items are ints, which `ids_from_python` turns
            // down as rows.
            if (py::isinstance<py::str>(token_ids_batch) ||
                !py::isinstance<py::sequence>(token_ids_batch)) {
              throw py::type_error("token_ids_batch must be a list of lists of int");
            }
            std::vector<Ids> batch;
            batch.reserve(py::len(token_ids_batch));
            // Every row is converted before the first is decoded, so one bad id fails the whole
            // call with no partial result. An empty row is accepted.
            for (py::handle row : token_ids_batch) batch.push_back(ids_from_python(row));
            std::vector<std::string> texts;
            std::string err;
            bool ok;
            {
              py::gil_scoped_release release;
              ok = t.decode_batch(batch, skip_special_tokens, clean_up_tokenization_spaces,
                                  num_threads, texts, err);
            }
            if (!ok) throw py::value_error(err);
            return texts;
          },
          py::arg("token_ids_batch"), py::arg("skip_special_tokens") = false,
          py::arg("clean_up_tokenization_spaces") = false, py::arg("num_threads") = 0,
          stub_doc("Tokenizer.decode_batch"));
  // The array methods are added to the same class object, which is why `cls` is a named variable
  // that outlives the chain above.
  define_numpy_methods(cls);
  define_torch_methods(cls);
}

}  // namespace quillmere::python
