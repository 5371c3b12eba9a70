// resolve_inputs: the input resolution of training and tokenize runs, for
// callers that plan work over the resolved files (quillmere_cpp.distributed).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "inputs/sources/input_source.h"
#include "python/bindings.h"
#include "python/stub_docs.h"

namespace py = pybind11;

namespace quillmere::python {

// Adds resolve_inputs to the module. All arguments have defaults, and the result is a list with
// one dict per resolved source, in the order resolve_input_sources left them.
void register_input_functions(py::module_& m) {
  m.def(
      "resolve_inputs",
      [](const std::vector<std::string>& inputs, const std::string& data_glob,
         const std::string& data_list, const std::string& cache_dir) {
        std::vector<InputSource> sources;
        std::string err;
        bool ok;
        {
          // The call works on C++ strings already converted from the arguments, so other Python
          // threads can run meanwhile. The scope must end before the list and dicts below are
          // built, since creating Python objects needs the interpreter lock.
          py::gil_scoped_release release;
          ok = resolve_input_sources(inputs, data_glob, data_list, cache_dir, sources, err);
        }
        // On failure no partial list is returned, only the message in `err`.
        if (!ok) throw std::runtime_error(err);
        py::list out;
        for (const InputSource& s : sources) {
          py::dict entry;
          entry["source"] = s.source;
          entry["local_path"] = s.local_path;
          entry["size"] = s.size;
          entry["mtime"] = s.mtime;
          entry["is_remote"] = s.is_remote;
          out.append(entry);
        }
        return out;
      },
      py::arg("inputs") = std::vector<std::string>(), py::arg("data_glob") = std::string(),
      py::arg("data_list") = std::string(), py::arg("cache_dir") = std::string("remote_inputs"),
      stub_doc("resolve_inputs"));
}

}  // namespace quillmere::python
