#include "python/run_errors.h"

#include "common/run_error.h"
#include "python/stub_docs.h"
#include "tokenizer/pre_tokenizers/regex.h"

namespace py = pybind11;

namespace quillmere::python {
namespace {

// Owned by the module once registered; created with the interpreter lock.
PyObject* g_base = nullptr;
PyObject* g_input = nullptr;
PyObject* g_tokenizer_file = nullptr;
PyObject* g_limit = nullptr;

PyObject* add_class(py::module_& m, const char* name, PyObject* base, const char* doc) {
  const std::string qualified = std::string("quillmere_cpp.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
  if (cls == nullptr) throw py::error_already_set();
  m.add_object(name, py::handle(cls));  // the module keeps a reference of its own
  return cls;
}

}  // namespace

void register_run_errors(py::module_& m) {
  // A Split or Replace pattern that reaches PCRE2's limits on some text: the
  // text, not the call, is at fault.
  py::register_exception<tokenize::RegexLimitError>(m, "RegexLimitError", PyExc_ValueError)
      .attr("__doc__") = stub_doc("RegexLimitError");
  g_base = add_class(m, "QuillmereError", PyExc_RuntimeError, stub_doc("QuillmereError"));
  g_input = add_class(m, "InputError", g_base, stub_doc("InputError"));
  g_tokenizer_file = add_class(m, "TokenizerFileError", g_base, stub_doc("TokenizerFileError"));
  g_limit = add_class(m, "LimitError", g_base, stub_doc("LimitError"));
}

void raise_run_error(const std::string& reason) {
  PyObject* cls = g_base;
  switch (classify_run_error(reason)) {
    case RunErrorKind::input: cls = g_input; break;
    case RunErrorKind::tokenizer_file: cls = g_tokenizer_file; break;
    case RunErrorKind::limit: cls = g_limit; break;
    case RunErrorKind::other: break;
  }
  PyErr_SetString(cls, reason.c_str());
  throw py::error_already_set();
}

}  // namespace quillmere::python
