// The blocking bridge: runs one engine operation to completion on the calling thread with the
// interpreter lock released and the engine's runtime as the thread's current runtime, then takes
// the lock back. The operation is a plain function over native values; it must not touch Python
// objects (one that must call into Python takes the lock itself with `python::GilAcquire`).
//
// Order, on every path including a throw from the operation: release the lock, enter the runtime,
// run, restore the runtime context, give up the bridge's runtime reference, retake the lock.
// A thread that is a runtime worker or already drives an operation is refused with a fault, never
// left waiting. No task is spawned for the call and nothing of it outlives the call.
#pragma once

#include "base/fork_pause.hpp"
#include "base/python/failure.hpp"
#include "base/python/guard.hpp"
#include "base/runtime.hpp"

#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

namespace morva::persist::ffi {

template <class Operation>
using BridgeOutcome = std::expected<std::invoke_result_t<Operation&>, python::Fault>;

// Call with the interpreter lock held; returns with it held.
template <class Operation>
[[nodiscard]] BridgeOutcome<Operation> run_blocking(std::shared_ptr<Runtime> runtime, Operation&& operation) {
  using Result = std::invoke_result_t<Operation&>;
  const python::GilRelease released;
  const std::shared_ptr<Runtime> held = std::move(runtime);
  // A fork waits (a bounded time) for the call to end, and a call waits for a fork under way: no
  // child starts with the allocator's lock held by a call half done (a sanitizer build's runtime
  // takes none of its own around fork). Let go of before the runtime reference, whose last drop
  // joins the runtime's threads.
  const fork_pause::Active in_library;
  auto scope = DriveScope::enter(*held);
  if (!scope) return std::unexpected(python::Fault{scope.error().message()});
  if constexpr (std::is_void_v<Result>) {
    operation();
    return {};
  } else {
    return BridgeOutcome<Operation>(std::in_place, operation());
  }
}

}  // namespace morva::persist::ffi
