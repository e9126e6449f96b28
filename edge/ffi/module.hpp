// Registration of the `morva_edge` surface onto a module object.
#pragma once

#include "base/python/failure.hpp"

#include <expected>

namespace morva::edge::ffi {

// Adds the constants and functions to `module` in their fixed order; the first failure ends it
// (attributes added before it stay). Lock held.
[[nodiscard]] std::expected<void, python::Failure> register_module(PyObject* module);

}  // namespace morva::edge::ffi
