// The engine's background loops: a one-permit stop signal, the clock whose one-shot timers pace a
// loop (the steady clock in the engine, a manual clock in tests), and the periodic loop the
// services share: optionally one round at once, then, over and over, a wait for the first of the
// stop signal and a timer of the full interval started afresh; the timer runs one round, the stop
// ends the loop.
//
// Invariants: a round runs to completion without looking at the stop signal; a stop given while
// nobody waits is kept and ends the next wait at once; a missed period is never made up (the
// timer starts when the wait starts). No lock is held while a round or a handler runs. When both
// are ready at once, whichever handler runs first wins; neither has priority.
// Not here: what a round does (the services), the runtime's threads (persist/ffi).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace asio {
class io_context;
}  // namespace asio

namespace morva::persist::engine {

// A one-permit notification. Thread-safe.
class StopSignal {
 public:
  // Wakes the registered waiter, or keeps one permit for the next wait when none is registered.
  // Any number of signals before a wait keep a single permit.
  void notify();

  // Registers `woken` as the one waiter; with a kept permit it is called at once (on this thread)
  // and the permit is used up. A second registration replaces the first.
  void async_wait(std::function<void()> woken);

  // Drops the registered waiter without calling it; whether one was registered.
  bool cancel_wait();

 private:
  std::mutex mutex_;  // guards both members
  bool permit_ = false;
  std::function<void()> waiter_;
};

// The source of a loop's one-shot timers.
class LoopClock {
 public:
  class Timer {
   public:
    virtual ~Timer() = default;
    // The elapsed handler will not run (unless it is already running or posted).
    virtual void cancel() = 0;
  };
  virtual ~LoopClock() = default;
  // Posts `elapsed` onto `io` once `interval` has passed. Thread-safe.
  [[nodiscard]] virtual std::unique_ptr<Timer> start_timer(asio::io_context& io,
                                                           std::chrono::nanoseconds interval,
                                                           std::function<void()> elapsed) = 0;
};

// Timers on the steady clock of the io_context.
[[nodiscard]] std::shared_ptr<LoopClock> steady_loop_clock();

// A clock that moves only when told: `advance` posts every timer that has come due. For tests and
// benchmarks that drive a loop step by step. Thread-safe.
class ManualLoopClock final : public LoopClock {
 public:
  std::unique_ptr<Timer> start_timer(asio::io_context& io, std::chrono::nanoseconds interval,
                                     std::function<void()> elapsed) override;
  // Moves the clock forward by `by` and posts the timers now due, earliest first.
  void advance(std::chrono::nanoseconds by);
  // Timers started and neither fired nor cancelled.
  [[nodiscard]] std::size_t pending_timers() const;
  // The interval of every timer started so far, in order.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> started_intervals() const;

 private:
  struct Entry;
  class ManualTimer;
  mutable std::mutex mutex_;  // guards everything below
  std::chrono::nanoseconds now_{0};
  std::vector<std::shared_ptr<Entry>> pending_;
  std::vector<std::chrono::nanoseconds> started_;
};

struct PeriodicLoop {
  std::chrono::nanoseconds interval{0};
  bool round_at_start = false;    // one round before the first wait
  std::function<void()> round;    // one unit of work; must not throw
  std::function<void()> on_stop;  // once, when the stop ends a wait
};

// Starts `loop` as a task on `io`; returns at once. The loop keeps `clock` and `stop` alive until
// it ends; it ends only through `stop`, or when `io` drops its handlers.
void start_periodic_loop(asio::io_context& io, std::shared_ptr<LoopClock> clock,
                         std::shared_ptr<StopSignal> stop, PeriodicLoop loop);

}  // namespace morva::persist::engine
