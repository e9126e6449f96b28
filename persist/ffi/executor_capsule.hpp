// The executor behind the capsule "morva_persist::executor_capsule_v1": the table through which
// another module starts op tasks on the engine's runtime. `data` is one strong reference to the
// runtime; the runtime stays alive while the engine or any executor holds it.
//
// `spawn` may be called from any thread, also one outside every runtime: it goes through the
// reference in `data`. The task runs detached on a runtime worker; a task the runtime drops unrun
// answers as dropped (op_capsule.hpp). `drop` gives the reference back; the last one shuts the
// runtime down (its workers are joined, so the caller must not hold a lock a task waits for).
// Not here: the Python capsule object (capsule_objects.hpp).
#pragma once

#include "base/runtime.hpp"
#include "persist/ffi/op_capsule.hpp"

#include <memory>

namespace morva::persist::ffi {

// An executor over one more strong reference to `runtime`; freed by release_capsule_handle.
[[nodiscard]] AsyncExecutor* new_async_executor(std::shared_ptr<Runtime> runtime) noexcept;

// The static table {ASYNC_EXECUTOR_ABI_VERSION, spawn, drop}.
[[nodiscard]] const AsyncExecutorTable& async_executor_table();

// The runtime behind an executor made by new_async_executor; null for one of another table.
[[nodiscard]] Runtime* runtime_behind(const AsyncExecutor& executor);

}  // namespace morva::persist::ffi
