// Calling into Python objects from native code.
#pragma once

#include "base/python/failure.hpp"

namespace morva::python {

// Looks up the attribute `name` of `object` and calls it with `args` (a tuple) and no keywords.
// Takes over `args`; the caller keeps `name`. Lock held.
[[nodiscard]] Outcome invoke_method_with_tuple(PyObject* object, PyObject* name, Ref args);

}  // namespace morva::python
