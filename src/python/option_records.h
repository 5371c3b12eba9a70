// What TrainConfig and TokenizeArgs share as Python classes: keyword
// construction, a repr of the fields that differ from the defaults, and list
// fields whose changes in place reach the record.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "python/stub_docs.h"

namespace quillmere::python {

namespace detail {
// The names of the class's public properties, in definition order.
std::vector<std::string> property_names(const pybind11::handle& cls);
// "Name(field=value, ...)" for the fields of `self` that differ from those of
// a default instance.
std::string differing_fields_repr(const pybind11::handle& self);
// Sets each keyword as a property of `self`; TypeError for a name that is
// not one ("<Name>() got an unexpected keyword argument 'x'").
void apply_keywords(const pybind11::handle& self, const pybind11::kwargs& kw);
// quillmere_cpp._fields.FieldList over `items`, writing back to self.name.
pybind11::object field_list(const pybind11::handle& self, const char* name,
                            const std::vector<std::string>& items);
}  // namespace detail

// Replaces the default constructor with one that takes every field as a
// keyword, and adds __repr__.
template <typename T>
void add_keyword_init_and_repr(pybind11::class_<T>& cls) {
  const std::string init_name = cls.attr("__name__").template cast<std::string>() + ".__init__";
  cls.def(pybind11::init([](const pybind11::kwargs& kw) {
            pybind11::object obj = pybind11::cast(T());
            detail::apply_keywords(obj, kw);
            return obj.cast<T>();
          }),
          stub_doc(init_name));
  cls.def("__repr__",
          [](const pybind11::object& self) { return detail::differing_fields_repr(self); });
}

// A std::vector<std::string> field as a list that can be changed in place.
template <typename T>
void def_list_field(pybind11::class_<T>& cls, const char* name,
                    std::vector<std::string> T::*member) {
  cls.def_property(
      name,
      [name, member](pybind11::object self) {
        return detail::field_list(self, name, self.cast<const T&>().*member);
      },
      [member](T& self, std::vector<std::string> value) { self.*member = std::move(value); },
      stub_doc(cls.attr("__name__").template cast<std::string>() + "." + name));
}

}  // namespace quillmere::python
