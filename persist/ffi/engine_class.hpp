// The `Engine` class: the Python handle onto the process-singleton engine, with its method table.
// The table is the concatenation of the method groups of engine_methods.hpp; each group lives
// beside its bindings.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "base/python/class_type.hpp"
#include "persist/engine/engine_handles.hpp"

namespace morva::persist::ffi {

// The value inside each Python `Engine` object: one handle onto the process-wide engine. Several
// handles share one engine; a handle does not keep the engine's background tasks alive.
struct PyEngine {
  engine::EngineHandles handles;
  std::shared_ptr<std::atomic<bool>> closed;  // shared with the engine and every other handle
  std::uint32_t pid = 0;                      // the process that constructed the engine
};

// The class's type object (made on first use). Lock held.
[[nodiscard]] std::expected<PyTypeObject*, python::Failure> engine_type();

// The alive check every method runs after reading its arguments: the handle of `self`, or
// EngineClosed / EngineUsedAcrossFork raised. Lock held.
[[nodiscard]] std::expected<const PyEngine*, python::Failure> alive_engine(PyObject* self);

}  // namespace morva::persist::ffi
