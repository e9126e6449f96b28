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

// Runs `task` to its end on the edge's transport runtime; none when the edge has no transport
// runtime. A task that ends by an exception throws the bridge's internal fault. A task bounded by
// a time-out of its own names it as `own_timeout`: no stall is reported before it has passed.
// Lock held on entry and on return.
template <class T>
[[nodiscard]] std::optional<T> wait_on_transport(const PyEdgeValue& edge, Awaitable<T> task,
                                                 std::chrono::milliseconds own_timeout = {}) {
  if (!edge.transport_runtime) return std::nullopt;
  auto slot = std::make_shared<detail::BridgeSlot>();
  auto value = std::make_shared<std::optional<T>>();
  asio::co_spawn(edge.transport_runtime->io_context(), std::move(task),
                 [slot, value](std::exception_ptr failure, T result) {
                   if (!failure) value->emplace(std::move(result));
                   {
                     const std::lock_guard lock(slot->mutex);
                     slot->done = true;
                     slot->sent = !failure;
                   }
                   slot->ready.notify_all();
                 });
  {
    const python::GilRelease released;
    detail::wait_bridge_slot(*slot, stall_warn_interval_ms_from_env(),
                             static_cast<std::uint64_t>(std::max<std::int64_t>(own_timeout.count(), 0)));
  }
  return std::move(*value);
}

}  // namespace morva::edge::ffi
