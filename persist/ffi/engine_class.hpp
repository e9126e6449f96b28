// The `Engine` class: the Python handle onto the process-singleton engine, with its method table.
// The table is the concatenation of the method groups of engine_methods.hpp; each group lives
// beside its bindings.
#pragma once

#include "base/python/class_type.hpp"
#include "base/python/ref.hpp"
#include "persist/engine/engine_handles.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

namespace morva::persist::ffi {

struct ConsumerRegistry;
struct SubscriptionRegistry;
struct EngineCell;
struct HandleLease;

// The capsules a handle exports once and then hands out again (the table-based four).
struct CapsuleCells {
  python::Ref executor;
  python::Ref directory_ops;
  python::Ref outbound_queue_ops;
  python::Ref signer_ops;
};

// The value inside each Python `Engine` object: one handle onto the process-wide engine. Several
// handles share one engine; a handle does not keep the engine's background tasks alive.
struct PyEngine {
  engine::EngineHandles handles;
  std::shared_ptr<std::atomic<bool>> closed;  // shared with the engine and every other handle
  std::uint32_t pid = 0;                      // the process that constructed the engine
  std::shared_ptr<ConsumerRegistry> consumers;
  std::shared_ptr<SubscriptionRegistry> subscriptions;
  std::unique_ptr<CapsuleCells> capsules = std::make_unique<CapsuleCells>();  // this handle's own
  // Shared by all handles of the cell; when the last one goes the slot is free (HandleLease).
  std::shared_ptr<HandleLease> lease;

  // A new handle onto `cell` (empty capsule cells). The slot's lock must be held.
  [[nodiscard]] static PyEngine of(EngineCell& cell);
  // Another handle onto the same engine (empty capsule cells).
  [[nodiscard]] PyEngine share() const;
};

// The class's type object (made on first use). Lock held.
[[nodiscard]] std::expected<PyTypeObject*, python::Failure> engine_type();

// A new `Engine` object of `type` (the class or a subclass) holding `engine`. Lock held.
[[nodiscard]] python::Outcome new_engine_object(PyTypeObject* type, PyEngine engine);

// The alive check every method runs after reading its arguments: the handle of `self`, or
// EngineClosed / EngineUsedAcrossFork raised. Lock held.
[[nodiscard]] std::expected<const PyEngine*, python::Failure> alive_engine(PyObject* self);

}  // namespace morva::persist::ffi

// An `Engine` method's body takes `const PyEngine&`: the handle of `self`, checked alive.
template <>
struct morva::python::SelfOf<morva::persist::ffi::PyEngine> {
  static std::expected<const morva::persist::ffi::PyEngine*, Failure> get(PyObject* self) {
    return morva::persist::ffi::alive_engine(self);
  }
};

namespace morva::persist::ffi {

// The same check on a borrowed handle.
[[nodiscard]] std::expected<void, python::Failure> ensure_usable(const PyEngine& engine);

// The fixed texts of the two refusals.
inline constexpr std::string_view ENGINE_CLOSED_MESSAGE =
    "engine has been closed — construct a new Engine(...)";
[[nodiscard]] std::string used_across_fork_message(std::uint32_t constructed, std::uint32_t current);
// The engine-state exceptions with their tokens ("engine_closed", "engine_used_across_fork"):
// `message` is args[0] and the detail, as it always read.
[[nodiscard]] python::PyErrorValue engine_closed_error(std::string message);
[[nodiscard]] python::PyErrorValue engine_used_across_fork_error(std::string message);
// What a forked child must do before it constructs an engine of its own.
inline constexpr std::string_view FORKED_CHILD_NOTE =
    "this process is a fork and holds its parent's engine, which it cannot use: call "
    "morva_persist.reset_engine() (or close() on the inherited Engine) first, then construct its own Engine";

}  // namespace morva::persist::ffi
