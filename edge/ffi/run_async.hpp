// The one bridge from the blocking Python methods of the edge to the engine's runtime: the work is
// handed to the engine's executor as a task, the caller blocks on a one-slot channel until the
// task sends its value, and a stall warning is logged at each interval of waiting.
//
// Invariants: exactly one value is ever sent; a task that ends without sending (it threw, or the
// runtime dropped it unrun) fails the call with an internal fault, never with a value. Nothing is
// retried or cancelled: a stalled operation keeps running while the caller waits. The interpreter
// lock is not touched here; the caller decides whether it is held during the wait.
// Thread safety: any thread that is not one the engine's runtime needs to make progress.
#pragma once

#include "edge/ffi/edge_settings.hpp"
#include "persist/ffi/op_capsule.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace morva::edge::ffi {

using SharedExecutor = std::shared_ptr<const persist::ffi::AsyncExecutor>;

namespace detail {

// The type-erased part: one spawned task, a slot that is filled or closed exactly once.
struct BridgeSlot {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;  // sent or dropped
  bool sent = false;
};

// Spawns `work` on the executor; `work` fills the caller's value and returns; the slot is closed
// as sent when it returns normally and as dropped when it throws or is dropped unrun.
void spawn_bridge_task(const persist::ffi::AsyncExecutor& executor, std::shared_ptr<BridgeSlot> slot,
                       std::function<void()> work);

// Waits for the slot with the stall warnings of `interval_ms` (0: none), none of them within
// an interval of `quiet_ms` (the operation's own time limit: waiting that long is no stall), until
// `deadline` at the latest: false when it passed first. Throws the internal fault when the task
// ended without sending.
bool wait_bridge_slot(
    BridgeSlot& slot, std::uint64_t interval_ms, std::uint64_t quiet_ms = 0,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace detail

// The least time between two stall warnings, whatever the interval: a tiny interval warns once
// when it passes, then at this pace.
inline constexpr std::uint64_t MIN_STALL_WARN_SPACING_MS = 1000;

// When the stall warning after `warned` earlier ones is due, in milliseconds since the wait
// began (saturating): the first at the interval (an interval after `quiet_ms` when there is
// one), then one per interval
// or per MIN_STALL_WARN_SPACING_MS if that is longer. `interval_ms` is not 0.
[[nodiscard]] std::uint64_t stall_warning_due_ms(std::uint64_t interval_ms, std::uint64_t quiet_ms,
                                                 std::uint64_t warned);

namespace detail {}  // namespace detail

// Runs `operation` on the engine's runtime and returns its value, warning every `interval_ms`.
template <class T>
[[nodiscard]] T run_async(const persist::ffi::AsyncExecutor& executor, std::function<T()> operation,
                          std::uint64_t interval_ms);

// The same with the interval read from the environment now (at every call, never cached).
template <class T>
[[nodiscard]] T run_async(const persist::ffi::AsyncExecutor& executor, std::function<T()> operation) {
  return run_async<T>(executor, std::move(operation), stall_warn_interval_ms_from_env());
}

template <class T>
T run_async(const persist::ffi::AsyncExecutor& executor, std::function<T()> operation,
            std::uint64_t interval_ms) {
  auto slot = std::make_shared<detail::BridgeSlot>();
  auto value = std::make_shared<std::optional<T>>();
  detail::spawn_bridge_task(executor, slot, [value, op = std::move(operation)]() { value->emplace(op()); });
  (void)detail::wait_bridge_slot(*slot, interval_ms);
  return std::move(**value);
}

}  // namespace morva::edge::ffi
