// Registration of the `morva_persist` surface, shared by the module's own execution step and by
// any host that re-exports the engine under another module object.
#pragma once

#include "base/python/failure.hpp"

#include <expected>

namespace morva::persist::ffi {

// Adds, in order, `Engine`, `ScoringFactorStream`, `ReconsiderDosGuard`, `__version__`,
// `SUPPORTED_SCHEMA_VERSIONS`, the nine exception classes and `reset_engine` to `module`, each
// name appended to `__all__` first. Stops at the first failing step; what was added stays.
// Lock held.
[[nodiscard]] std::expected<void, python::Failure> register_module(PyObject* module);

}  // namespace morva::persist::ffi
