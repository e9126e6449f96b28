// The `Engine` class: the Python handle onto the process-singleton engine, with its method table.
// Each row of the table points at the trampoline of one binding (python::fastcall_method /
// noargs_method / getter); rows are added here as the operations behind them come to exist.
//
// The constructor arrives with the engine construction (backend opening); until then the type
// cannot be instantiated from Python, rather than offering a handle that does nothing.
#pragma once

#include <expected>

#include "base/python/class_type.hpp"

namespace morva::persist::ffi {

// The value inside each Python `Engine` object: one handle onto the process-wide engine. Its
// members (backend, runtime, signers, registries, closed flag) come with the engine construction.
struct PyEngine {};

// The class's type object (made on first use). Lock held.
[[nodiscard]] std::expected<PyTypeObject*, python::Failure> engine_type();

}  // namespace morva::persist::ffi
