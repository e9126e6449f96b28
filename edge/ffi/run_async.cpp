// The bridge task's send and drop paths, and the caller's wait: in steps of at most a week, with
// a stall warning first after the interval (or the quiet time) and then spaced out.
#include "edge/ffi/run_async.hpp"

#include "base/log.hpp"
#include "edge/ffi/edge_settings.hpp"

#include <limits>
#include <new>

namespace morva::edge::ffi::detail {

namespace {

using log::LogField;
using log::LogLevel;

struct BridgeTask {
  std::shared_ptr<BridgeSlot> slot;
  std::function<void()> work;
};

void close_slot(BridgeSlot& slot, bool sent) {
  {
    const std::lock_guard lock(slot.mutex);
    slot.done = true;
    slot.sent = sent;
  }
  slot.ready.notify_all();
}

void run_task(void* data) {
  auto* task = static_cast<BridgeTask*>(data);
  bool sent = false;
  try {
    task->work();
    sent = true;
  } catch (...) {
    // Ends without sending: the caller reports the internal fault.
  }
  auto slot = std::move(task->slot);
  delete task;
  close_slot(*slot, sent);
}

void drop_task(void* data) {
  auto* task = static_cast<BridgeTask*>(data);
  auto slot = std::move(task->slot);
  delete task;
  close_slot(*slot, false);
}

constexpr persist::ffi::TaskVtable BRIDGE_VTABLE{&run_task, &drop_task};

}  // namespace

void spawn_bridge_task(const persist::ffi::AsyncExecutor& executor, std::shared_ptr<BridgeSlot> slot,
                       std::function<void()> work) {
  auto* task = new BridgeTask{std::move(slot), std::move(work)};
  auto* cell = new persist::ffi::TaskOpaque{task, &BRIDGE_VTABLE};
  executor.vtable->spawn(executor.data, cell);
}

bool wait_bridge_slot(BridgeSlot& slot, std::uint64_t interval_ms, std::uint64_t quiet_ms,
                      std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(slot.mutex);
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0));
  };
  std::uint64_t warned = 0;
  while (!slot.done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const std::uint64_t due = interval_ms == 0 ? std::numeric_limits<std::uint64_t>::max()
                                               : stall_warning_due_ms(interval_ms, quiet_ms, warned);
    const std::uint64_t elapsed = elapsed_ms();
    if (elapsed < due) {
      // In steps of at most a week: a deadline far past that is not representable.
      auto step = std::chrono::milliseconds(std::min(due - elapsed, MAX_STALL_WAIT_STEP_MS));
      if (deadline - now < step) step = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      slot.ready.wait_for(lock, step, [&] { return slot.done; });
      continue;
    }
    ++warned;
    lock.unlock();
    log::log_event(
        PY_LOG_TARGET, LogLevel::Warn,
        "a call into the edge has not returned past its time-out: the edge's runtime or the store it "
        "waits on is stuck (a thread dump shows where); MORVA_EDGE_RUN_ASYNC_STALL_WARN_MS=0 silences "
        "this",
        {LogField("elapsed_ms", elapsed), LogField("threshold_ms", interval_ms)});
    lock.lock();
  }
  if (!slot.sent)
    throw std::runtime_error(
        "an edge call's task ended without a result (it failed inside, or the runtime is shutting "
        "down; the log says which)");
  return true;
}

}  // namespace morva::edge::ffi::detail

namespace morva::edge::ffi {

std::uint64_t stall_warning_due_ms(std::uint64_t interval_ms, std::uint64_t quiet_ms, std::uint64_t warned) {
  // A call within its own time-out is waiting, not stalled; so is one just past it, whose end
  // is on its way: the first warning is a whole interval after the time-out.
  constexpr std::uint64_t MAX_MS = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t first =
      quiet_ms == 0 ? interval_ms : (quiet_ms > MAX_MS - interval_ms ? MAX_MS : quiet_ms + interval_ms);
  if (warned == 0) return first;
  const std::uint64_t spacing = std::max(interval_ms, MIN_STALL_WARN_SPACING_MS);
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  if (warned > MAX / spacing) return MAX;
  const std::uint64_t later = warned * spacing;
  return later > MAX - first ? MAX : first + later;
}

}  // namespace morva::edge::ffi
