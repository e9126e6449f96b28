// Filling a module object: each attribute is added to `__all__` (created as an empty list on the
// first addition) before it is set, so `__all__` lists the attributes in the order they were added.
#pragma once

#include "base/python/failure.hpp"

#include <expected>
#include <string_view>

namespace morva::python {

// Appends `name` to the module's `__all__`, then sets the attribute. `__all__` that is not a list
// gives the downcast `TypeError`; a failed append is the fault "could not append __name__ to
// __all__"; a failed set is the interpreter's error. Lock held.
[[nodiscard]] std::expected<void, Failure> add_attribute(PyObject* module, std::string_view name, Ref value);

// Checks that `object` is a module (or an instance of a module subtype).
[[nodiscard]] std::expected<void, Failure> require_module(PyObject* object);

}  // namespace morva::python
