// Waiting from Python for edge work that runs on the edge's own transport runtime. Work that may
// reach the directory proxy (sends, the inbound pipeline) must not run on a worker of the engine's
// runtime: the proxy itself waits for a task there. Such work runs on the transport runtime
// instead, while the calling thread waits with the interpreter lock released and the same stall
// warnings as the engine bridge (MORVA_EDGE_RUN_ASYNC_STALL_WARN_MS).
#pragma once

#include "base/python/guard.hpp"
#include "base/runtime.hpp"
#include "edge/async_support.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/run_async.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace morva::edge::ffi {

// How long past a call's own time-out its caller still waits for the task's answer, which says
// more than a time-out told from outside the task.
inline constexpr std::chrono::milliseconds TASK_ANSWER_GRACE{250};

namespace detail {

// `task` spawned on `runtime`, waited for until `deadline`: its value, or none when the deadline
// came first (the runtime too busy to run the task or to fire its timers in time); the task then
// runs on to its end and its value is dropped. A task that ends by an exception throws the
// bridge's internal fault. No stall is reported within `quiet`.
template <class T>
[[nodiscard]] std::optional<T> run_on_until(Runtime& runtime, Awaitable<T> task,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::chrono::milliseconds quiet = {}) {
  auto slot = std::make_shared<BridgeSlot>();
  auto value = std::make_shared<std::optional<T>>();
  asio::co_spawn(runtime.io_context(), std::move(task), [slot, value](std::exception_ptr failure, T result) {
    {
      const std::lock_guard lock(slot->mutex);
      if (!failure) value->emplace(std::move(result));
      slot->done = true;
      slot->sent = !failure;
    }
    slot->ready.notify_all();
  });
  if (!wait_bridge_slot(*slot, stall_warn_interval_ms_from_env(),
                        static_cast<std::uint64_t>(std::max<std::int64_t>(quiet.count(), 0)), deadline))
    return std::nullopt;
  const std::lock_guard lock(slot->mutex);
  return std::move(*value);
}

}  // namespace detail

// Runs `task` to its end on the edge's transport runtime; none when the edge has no transport
// runtime. A task that ends by an exception throws the bridge's internal fault. Lock held on entry
// and on return.
template <class T>
[[nodiscard]] std::optional<T> wait_on_transport(const PyEdgeValue& edge, Awaitable<T> task) {
  if (!edge.transport_runtime) return std::nullopt;
  const python::GilRelease released;
  return detail::run_on_until(*edge.transport_runtime, std::move(task),
                              std::chrono::steady_clock::time_point::max());
}

// The same for a task bounded by the call's own time-out, `deadline` (taken as the call began):
// the call returns by it (and TASK_ANSWER_GRACE) whatever the load, as `late()` when the task has
// not ended by then.
template <class T, class Late>
[[nodiscard]] std::optional<T> wait_on_transport(const PyEdgeValue& edge, Awaitable<T> task,
                                                 std::chrono::steady_clock::time_point deadline, Late late) {
  if (!edge.transport_runtime) return std::nullopt;
  std::optional<T> done;
  {
    const python::GilRelease released;
    const auto now = std::chrono::steady_clock::now();
    done = detail::run_on_until(
        *edge.transport_runtime, std::move(task), deadline + TASK_ANSWER_GRACE,
        std::chrono::ceil<std::chrono::milliseconds>(deadline > now ? deadline - now : now - now));
  }
  if (!done) return std::optional<T>(late());
  return done;
}

}  // namespace morva::edge::ffi
