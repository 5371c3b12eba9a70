// Tokenizer methods that return torch tensors. torch is imported by name on
// every call, so the module itself never needs it.
//
// Performance notes: torch.tensor on a Python list costs a Python int per id
// and dominated tokenize_inputs_to_torch on large corpora. The ids are
// therefore packed natively into the dtype's layout, viewed by
// torch.frombuffer and cloned once into torch-owned memory; the values and
// shape equal those of torch.tensor(list, dtype=...). When some value lies
// outside the dtype (where torch may wrap or reject) or there is nothing to
// pack, the list goes to torch.tensor itself so torch keeps the last word.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "python/bindings.h"
#include "python/stub_docs.h"
#include "tokenize/input_documents.h"
#include "tokenize/tensor_ints.h"
#include "tokenizer/shared_tokenizer.h"

namespace py = pybind11;

namespace quillmere::python {

namespace {

using tokenize::EncodeRequest;
using tokenize::SharedTokenizer;
using tokenize::TensorIntType;

using Ids = std::vector<uint32_t>;

// An unknown name surfaces in Python as RuntimeError, since pybind11 translates std::runtime_error
// that way; the message is whatever the tokenize library put in err.
TensorIntType parse_dtype(const std::string& name) {
  TensorIntType type;
  std::string err;
  if (!tokenize::tensor_int_type_for_dtype(name, type, err)) throw std::runtime_error(err);
  return type;
}

// The library's name for the type doubles as the attribute looked up on the torch module, so every
// name it returns has to be spelled exactly as torch spells that dtype.
py::object torch_dtype(const py::module_& torch, TensorIntType type) {
  return torch.attr(tokenize::tensor_int_type_name(type));
}

template <class T>
py::list int_list(std::span<const T> values) {
  // A list created with a size starts with empty slots that are not valid Python objects, so the
  // loop has to assign every index before the list is handed to anyone.
  py::list list(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    list[i] = py::int_(values[i]);
  }
  return list;
}

py::object tensor_from_list(const py::module_& torch, py::handle list, TensorIntType type) {
  // torch infers the shape from the nesting: a flat list gives one dimension, a list of equally
  // long lists gives two. If torch refuses a value, its own Python exception passes through to the
  // caller.
  return torch.attr("tensor")(list, py::arg("dtype") = torch_dtype(torch, type));
}

// `packed` holds rows * cols elements of `type` (cols unused when rows is
// empty). The frombuffer view dies before this returns, so only the clone
// outlives `packed`.
py::object tensor_from_packed(const py::module_& torch, std::vector<unsigned char>& packed,
                              TensorIntType type, std::optional<std::pair<size_t, size_t>> shape) {
  // The memoryview borrows the vector's bytes without owning them, so packed must not be resized
  // or destroyed while view or flat is in use. It is made writable because torch.frombuffer warns
  // about read-only buffers.
  py::object view = py::memoryview::from_memory(packed.data(), static_cast<py::ssize_t>(packed.size()),
                                                /*readonly=*/false);
  // No count is passed, so torch divides the byte length by the element size: 24 bytes of an
  // 8-byte dtype become 3 elements.
  py::object flat = torch.attr("frombuffer")(view, py::arg("dtype") = torch_dtype(torch, type));
  // The reshape copies nothing and needs rows * cols to equal the element count, so 6 packed
  // elements fit a shape of (2, 3) and torch raises on a mismatch.
  if (shape) flat = flat.attr("view")(shape->first, shape->second);
  return flat.attr("clone")();
}

// A one-dimensional tensor equal to torch.tensor(list(values), dtype=type).
template <class T>
py::object tensor_1d(const py::module_& torch, std::span<const T> values, TensorIntType type) {
  std::vector<unsigned char> packed;
  bool packed_ok;
  {
    // Packing reads only C++ memory, so other Python threads may run meanwhile. The inner braces
    // end the release before the code below creates Python objects, which needs the GIL again.
    py::gil_scoped_release release;
    packed_ok = tokenize::pack_tensor_view(values, type, packed);
  }
  // The fallback keeps the original values rather than narrowed ones: with a dtype whose maximum
  // is 32767, an id of 40000 reaches torch.tensor as 40000, and torch decides what becomes of it.
  if (!packed_ok) return tensor_from_list(torch, int_list(values), type);
  return tensor_from_packed(torch, packed, type, std::nullopt);
}

// Rows padded on the right with `pad` to the longest row.
py::object padded_tensor(const py::module_& torch, const std::vector<Ids>& rows, int64_t pad,
                         TensorIntType type) {
  std::vector<unsigned char> packed;
  bool packed_ok;
  {
    py::gil_scoped_release release;
    packed_ok = tokenize::pack_padded_view(rows, pad, type, packed);
  }
  // The width is needed on both paths: as the column count of the packed buffer, and as the length
  // to which the fallback extends each row.
  const size_t width = tokenize::padded_width(rows);
  if (packed_ok) return tensor_from_packed(torch, packed, type, std::make_pair(rows.size(), width));
  py::list list(rows.size());
  // Builds the nested list that the packed buffer stands for. Rows {5, 6, 7} and {8} with pad 0
  // have width 3 and become [[5, 6, 7], [8, 0, 0]]. Two empty rows have width 0 and become [[],
  // []], which torch turns into shape (2, 0), while no rows at all give shape (0).
  for (size_t r = 0; r < rows.size(); ++r) {
    py::list row = int_list(std::span<const uint32_t>(rows[r]));
    for (size_t i = rows[r].size(); i < width; ++i) row.append(py::int_(pad));
    list[r] = std::move(row);
  }
  return tensor_from_list(torch, list, type);
}

py::object encode_to_torch(SharedTokenizer& t, py::handle text, const std::string& bos_token,
                           const std::string& eos_token, const std::string& dtype,
                           bool reset_cache, bool add_special_tokens) {
  // The ids stay in a named local because tensor_1d receives only a span over them. Encoding comes
  // before the torch import and the dtype check, so an error from either of those is raised after
  // the encoding has run.
  const Ids ids = encode_released(t, utf8_view(text, "text must be str"), bos_token, eos_token,
                                  reset_cache, add_special_tokens);
  const py::module_ torch = py::module_::import("torch");
  const TensorIntType type = parse_dtype(dtype);
  return tensor_1d(torch, std::span<const uint32_t>(ids), type);
}

py::dict encode_batch_to_torch(SharedTokenizer& t, py::handle texts, const std::string& bos_token,
                               const std::string& eos_token, int64_t pad_id,
                               const std::string& dtype, bool reset_cache,
                               bool add_special_tokens, size_t num_threads) {
  // The TextViews temporary lives until the end of this statement, which covers the whole encode
  // call. The rows own their ids, so nothing later depends on it.
  const std::vector<Ids> rows = encode_batch_released(t, TextViews(texts), bos_token, eos_token,
                                                      reset_cache, add_special_tokens, num_threads);
  std::vector<int64_t> lengths(rows.size());
  // These are the lengths before padding. A caller needs them to find the end of a row, because
  // pad_id may also be a real token id: rows of 3 and 1 ids give {3, 1} although both rows of
  // input_ids are 3 wide.
  for (size_t i = 0; i < rows.size(); ++i) lengths[i] = static_cast<int64_t>(rows[i].size());
  const py::module_ torch = py::module_::import("torch");
  const TensorIntType type = parse_dtype(dtype);
  py::dict result;
  result["input_ids"] = padded_tensor(torch, rows, pad_id, type);
  // Always int64, whatever dtype was asked for the ids, so a narrow id type cannot limit the
  // lengths.
  result["lengths"] = tensor_1d(torch, std::span<const int64_t>(lengths), TensorIntType::int64);
  return result;
}

py::dict tokenize_inputs_to_torch(SharedTokenizer& t, const std::vector<std::string>& inputs,
                                  const std::string& text_field, uint64_t min_chars,
                                  uint64_t max_chars, const std::string& bos_token,
                                  const std::string& eos_token, const std::string& dtype,
                                  bool reset_cache, bool add_special_tokens,
                                  size_t num_threads) {
  const EncodeRequest request{.bos_token = bos_token,
                              .eos_token = eos_token,
                              .add_special_tokens = add_special_tokens,
                              .reset_cache = reset_cache,
                              .threads = num_threads};
  tokenize::InputDocumentOptions options;
  options.text_field = text_field;
  options.min_chars = min_chars;
  options.max_chars = max_chars;
  tokenize::InputDocuments docs;
  std::string err;
  bool ok;
  {
    // The inputs were converted to std::string at the call boundary, so the whole run can proceed
    // without the GIL. Its results and err are read only after the scope has taken the GIL back.
    py::gil_scoped_release release;
    ok = tokenize::tokenize_input_documents(t, request, inputs, "", options, docs, err);
  }
  if (!ok) throw std::runtime_error(err);

  const py::module_ torch = py::module_::import("torch");
  const TensorIntType type = parse_dtype(dtype);
  py::dict result;
  result["token_ids"] = tensor_1d(torch, std::span<const uint32_t>(docs.token_ids), type);
  // The tensor owns its own copy by now, so the ids are dropped early to lower peak memory;
  // clear() would keep the capacity. Nothing below may read token_ids, and that includes
  // num_docs().
  docs.token_ids = Ids();
  result["doc_offsets"] =
      tensor_1d(torch, std::span<const int64_t>(docs.doc_offsets), TensorIntType::int64);
  result["doc_lengths"] =
      tensor_1d(torch, std::span<const int64_t>(docs.doc_lengths), TensorIntType::int64);
  result["num_docs"] = py::int_(docs.num_docs());
  result["num_skipped"] = py::int_(docs.num_skipped);
  // One str object per input, shared by all of its documents.
  std::vector<py::str> names;
  names.reserve(docs.input_sources.size());
  // Entries stay in the order of input_sources, because the loop below uses each doc_inputs value
  // as an index into names without a range check. With doc_inputs {0, 0, 1} the sources list holds
  // the first name twice, as the same object, and then the second.
  for (const std::string& source : docs.input_sources) names.emplace_back(source);
  py::list sources(docs.doc_inputs.size());
  for (size_t i = 0; i < docs.doc_inputs.size(); ++i) sources[i] = names[docs.doc_inputs[i]];
  result["sources"] = std::move(sources);
  return result;
}

}  // namespace

void define_torch_methods(TokenizerClass& cls) {
  // The default is passed as a string and goes through parse_dtype like a caller's own, so the
  // library must accept the name it gives for its default type.
  const char* const dtype = tokenize::tensor_int_type_name(tokenize::kDefaultTensorIntType);
  // A default-constructed options value supplies the defaults below, so Python and the library
  // cannot drift apart. pybind11 converts defaults to Python objects while def runs, so this local
  // may end with the function.
  const tokenize::InputDocumentOptions documents;
  cls.def("encode_to_torch", &encode_to_torch, py::arg("text"), py::arg("bos_token") = "",
          py::arg("eos_token") = "", py::arg("dtype") = dtype, py::arg("reset_cache") = false,
          py::arg("add_special_tokens") = false,
          stub_doc("Tokenizer.encode_to_torch"));
  // The py::arg entries name the parameters by position, starting after the tokenizer itself, so
  // reordering the function's parameters means reordering these as well.
  cls.def("encode_batch_to_torch", &encode_batch_to_torch, py::arg("texts"),
          py::arg("bos_token") = "", py::arg("eos_token") = "", py::arg("pad_id") = 0,
          py::arg("dtype") = dtype, py::arg("reset_cache") = false,
          py::arg("add_special_tokens") = false, py::arg("num_threads") = 0,
          stub_doc("Tokenizer.encode_batch_to_torch"));
  cls.def("tokenize_inputs_to_torch", &tokenize_inputs_to_torch, py::arg("inputs"),
          py::arg("text_field") = documents.text_field, py::arg("min_chars") = documents.min_chars,
          py::arg("max_chars") = documents.max_chars,
          py::arg("bos_token") = "", py::arg("eos_token") = "", py::arg("dtype") = dtype,
          py::arg("reset_cache") = false, py::arg("add_special_tokens") = false,
          py::arg("num_threads") = 0,
          stub_doc("Tokenizer.tokenize_inputs_to_torch"));
}

}  // namespace quillmere::python
