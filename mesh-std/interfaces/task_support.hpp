// What every interface task of this directory shares: the runtime the tasks run on (their node's
// one worker thread, "mesh-node"), a wake-up signal that other threads may fire, the async waits
// on the driver's channels built on it, and the log target of the interfaces.
//
// Invariants: a task waits on exactly one `TaskSignal`; every hook that can change what the task
// waits for (a frame offered, a place freed, a channel closed, a socket readable) fires it, and
// the task re-checks all of its sources after each wake-up, so a wake-up is never lost and a
// spurious one costs one round. No lock is held across a suspension.
// Not here: sockets and framing (each interface kind), the driver's own loop.
// Internal to the interfaces: include only from their .cpp files (it pulls in Asio).
#pragma once

// The standard library's configuration must be seen before Asio's: Asio picks its frame
// allocator from it, and every translation unit must pick the same one.
#include "mesh-std/driver/interface.hpp"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace spdlog {
class logger;
}

namespace morva::mesh::iface {

using Clock = std::chrono::steady_clock;
template <typename T>
using Awaitable = asio::awaitable<T>;

// The runtime of the interface tasks, sockets and timers made on the calling thread: its node's
// runtime (`current_node_runtime`), else a spare one of the process for interfaces used without
// a node (one worker thread, "mesh-interfaces", started on first use, stopped at exit).
[[nodiscard]] asio::io_context& runtime();

// Starts `task` on `runtime()`, detached.
void spawn(Awaitable<void> task);

// The logger of the interfaces ("mesh_std::interfaces" unless a target is given).
[[nodiscard]] spdlog::logger& log(std::string_view target = "mesh_std::interfaces");

// How often an accept loop looks whether the driver has closed its registrations, and how long
// it pauses after a failed accept: a lasting error (no descriptors left) must not keep it spinning.
// The node loop's end wakes every task of its runtime (`wake_interface_tasks`): the poll is left
// for channels closed otherwise, and an idle node sleeps through it.
inline constexpr auto REGISTRATION_POLL = std::chrono::seconds(5);
inline constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(100);

// A task's wake-up, on `runtime()`. Other threads reach it only through what holds no object of
// the runtime (its hook, `notify`), and a runtime being destroyed takes no more notifications:
// a host's thread may fire a hook while the node that ran the task is dropped.
class TaskSignal {
 public:
  [[nodiscard]] static std::shared_ptr<TaskSignal> create();
  TaskSignal(const TaskSignal&) = delete;
  TaskSignal& operator=(const TaskSignal&) = delete;

  // Wakes the waiting task; safe from any thread and from inside channel hooks.
  void notify();
  // Waits for a notification or until `deadline`; true when notified (possibly spuriously).
  Awaitable<bool> wait_until(Clock::time_point deadline);
  Awaitable<void> wait() { (void)co_await wait_until(Clock::time_point::max()); }
  // A hook for channels that fires this signal while it exists.
  [[nodiscard]] std::function<void()> hook();

 private:
  struct Wake;
  explicit TaskSignal(asio::io_context& io);

  asio::steady_timer timer_;
  std::shared_ptr<Wake> wake_;  // shared with the hooks
};

// The outcome of waiting for the next outgoing frame.
struct NextFrame {
  std::optional<OutboundFrame> frame;  // none: the channel is closed
};

// Waits for the next outgoing frame or the channel's close.
Awaitable<NextFrame> next_frame(Receiver<OutboundFrame>& tx, TaskSignal& signal);

// Sends `packet`, waiting for room; false when the driver closed the channel.
Awaitable<bool> deliver(Sender<Bytes>& rx, Bytes packet, TaskSignal& signal);

// Fires `signal` whenever a frame is offered on `tx`, a place is freed on `rx` or either closes.
void watch_channels(Receiver<OutboundFrame>& tx, Sender<Bytes>& rx,
                    const std::shared_ptr<TaskSignal>& signal);

// A slot with fresh channels of `capacity` (at least 1) and the task's other ends.
struct SlotChannels {
  InterfaceSlot slot;
  Sender<Bytes> rx;
  Receiver<OutboundFrame> tx;
};
[[nodiscard]] SlotChannels make_slot_channels(InterfaceId id, std::string name, std::size_t capacity);

// A start index drawn uniformly from 0 to `count` - 1 (a fast per-thread generator): where a
// fair wait begins visiting its sources.
[[nodiscard]] unsigned random_start(unsigned count);

// One fair pass over `count` sources: visits them from a random start, wrapping round, and
// returns the first for which `poll(index)` reports an outcome; later sources are not polled.
template <typename Outcome, typename Poll>
[[nodiscard]] std::optional<Outcome> poll_fairly(unsigned count, Poll&& poll) {
  const unsigned start = random_start(count);
  for (unsigned i = 0; i < count; ++i) {
    if (std::optional<Outcome> outcome = poll((start + i) % count)) return outcome;
  }
  return std::nullopt;
}

// "192.0.2.7:40312", "[2001:db8::7]:40312", "[fe80::1%3]:40312" (numeric scope id, when not 0).
[[nodiscard]] std::string endpoint_text(const asio::ip::address& address, std::uint16_t port);

// Whether the terminal `fd` has sent all it was given (its output queue is empty), or the errno
// of the failed look. Lets a task wait for a drain without blocking its thread.
[[nodiscard]] std::expected<bool, int> output_drained(int fd);

// Text of an asio error inside messages.
[[nodiscard]] std::string error_text(const asio::error_code& error);

}  // namespace morva::mesh::iface
