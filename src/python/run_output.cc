#include "python/run_output.h"

#include <memory>

namespace py = pybind11;

namespace quillmere::python {

RunLogHandle python_run_log(bool verbose, const py::object& progress) {
  if (!verbose) return std::make_shared<const RunLogSink>([](std::string_view) {});
  // The sink may be dropped by a thread without the interpreter lock: the
  // Python reference it holds is released under the lock.
  std::shared_ptr<py::object> target(new py::object(progress), [](py::object* p) {
    py::gil_scoped_acquire acquire;
    delete p;
  });
  // A target that raised once is reported once and then left alone.
  auto failed = std::make_shared<bool>(false);  // read and written under the lock
  return std::make_shared<const RunLogSink>([target, failed](std::string_view text) {
    py::gil_scoped_acquire acquire;
    if (*failed) return;
    try {
      const py::object piece = py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
      if (!piece) throw py::error_already_set();
      if (!target->is_none()) {
        (*target)(piece);
        return;
      }
      const py::object out = py::module_::import("sys").attr("stderr");
      if (out.is_none()) return;
      out.attr("write")(piece);
      out.attr("flush")();
    } catch (py::error_already_set& e) {
      *failed = true;
      e.discard_as_unraisable("quillmere_cpp run output");
    }
  });
}

}  // namespace quillmere::python
