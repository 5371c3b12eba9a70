/*
 * Reads and sets the properties of Python-visible objects by name. Both the repr and the keyword
 * setter take their names from property_names, so a property added to a class reaches both without
 * a change here. field_list separately wraps strings in a Python FieldList tied to its object and
 * field name.
 */
#include "python/option_records.h"

namespace py = pybind11;

namespace quillmere::python::detail {

// Only the class's own __dict__ is read, so inherited properties are not listed.
std::vector<std::string> property_names(const py::handle& cls) {
  std::vector<std::string> names;
  const py::handle property_type = reinterpret_cast<PyObject*>(&PyProperty_Type);
  // The class __dict__ is a mapping proxy, read through its items().
  for (const py::handle item : cls.attr("__dict__").attr("items")()) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    const std::string name = py::str(pair[0]);
    if (name.empty() || name[0] == '_') continue;
    if (py::isinstance(pair[1], property_type)) names.push_back(name);
  }
  return names;
}

std::string differing_fields_repr(const py::handle& self) {
  const py::handle cls = py::type::handle_of(self);
  // The class must be constructible without arguments. An object equal to this one in every
  // property prints as "Name()".
  const py::object defaults = cls();
  std::string out = py::str(cls.attr("__name__"));
  out += "(";
  bool first = true;
  for (const std::string& name : property_names(cls)) {
    const py::object value = self.attr(name.c_str());
    if (value.equal(defaults.attr(name.c_str()))) continue;
    if (!first) out += ", ";
    first = false;
    out += name + "=" + std::string(py::repr(value));
  }
  return out + ")";
}

void apply_keywords(const py::handle& self, const py::kwargs& kw) {
  const py::handle cls = py::type::handle_of(self);
  const std::vector<std::string> names = property_names(cls);
  for (const auto& item : kw) {
    const std::string key = py::str(item.first);
    bool known = false;
    for (const std::string& name : names) known = known || name == key;
    if (!known) {
      throw py::type_error(std::string(py::str(cls.attr("__name__"))) +
                           "() got an unexpected keyword argument '" + key + "'");
    }
    // Assignment runs the property's setter, so a value it rejects raises from here.
    self.attr(key.c_str()) = item.second;
  }
}

py::object field_list(const py::handle& self, const char* name,
                      const std::vector<std::string>& items) {
  // Imported on the first call and never deleted, so no reference is dropped after the interpreter
  // has shut down.
  static const py::object* field_list_type = new py::object(
      py::module_::import("quillmere_cpp._fields").attr("FieldList"));  // lives with the module
  return (*field_list_type)(self, name, py::cast(items));
}

}  // namespace quillmere::python::detail
