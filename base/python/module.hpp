// Filling a module object: each attribute is added to `__all__` (created as an empty list on the
// first addition) before it is set, so `__all__` lists the attributes in the order they were added.
// And the one form of an extension module's definition: its exec step checks the module object,
// watches for the interpreter's exit, routes logging to Python's `logging`, then runs the
// module's own registration.
#pragma once

#include "base/python/failure.hpp"

#include <expected>
#include <span>
#include <string_view>

namespace morva::python {

// Appends `name` to the module's `__all__`, then sets the attribute. `__all__` that is not a list
// gives the downcast `TypeError`; a failed append is the fault "could not append __name__ to
// __all__"; a failed set is the interpreter's error. Lock held.
[[nodiscard]] std::expected<void, Failure> add_attribute(PyObject* module, std::string_view name, Ref value);

// Checks that `object` is a module (or an instance of a module subtype).
[[nodiscard]] std::expected<void, Failure> require_module(PyObject* object);

// Adds a function object made from the table row `def` (which must outlive the module) under its
// name, with the module as its `__module__`. Lock held.
[[nodiscard]] std::expected<void, Failure> add_function(PyObject* module, PyMethodDef* def);

// Adds `value` as a list of texts.
[[nodiscard]] std::expected<void, Failure> add_text_list(PyObject* module, std::string_view name,
                                                         std::span<const std::string_view> texts);

using RegisterModule = std::expected<void, Failure> (*)(PyObject* module);

namespace detail {
int exec_module(PyObject* module, RegisterModule register_module) noexcept;
}  // namespace detail

// The value of an extension module's init function (`PyInit_<name>`): a definition with one exec
// slot that runs `Register` on the module. `name` and `doc` are literals.
template <RegisterModule Register>
[[nodiscard]] PyObject* init_module(const char* name, const char* doc) {
  static PyModuleDef_Slot slots[] = {
      {Py_mod_exec, reinterpret_cast<void*>(+[](PyObject* module) noexcept -> int {
         return detail::exec_module(module, Register);
       })},
      {0, nullptr},
  };
  static PyModuleDef definition = {
      PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, slots, nullptr, nullptr, nullptr,
  };
  return PyModuleDef_Init(&definition);
}

}  // namespace morva::python
