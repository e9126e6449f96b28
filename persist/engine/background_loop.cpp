// The stop signal, the two clocks and the periodic loop.
#include "persist/engine/background_loop.hpp"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

namespace morva::persist::engine {

// Runs a repeating job on an io_context until it is told to stop. Each wait arms a one-shot timer
// from a LoopClock and a waiter on the StopSignal, and the two handlers race for one atomic flag.
// If the timer wins, it runs a round and arms the next wait; if the stop wins, it cancels the
// timer and ends the loop. The handlers share the LoopState and keep it alive between rounds.
void StopSignal::notify() {
  std::function<void()> woken;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_) {
      permit_ = true;
      return;
    }
    // Taking the waiter out under the lock means that two notifies at once cannot both call it;
    // the later one leaves a permit instead.
    woken = std::exchange(waiter_, nullptr);
  }
  // Called with the mutex released, so the waiter may use this signal again without deadlock.
  woken();
}

void StopSignal::async_wait(std::function<void()> woken) {
  {
    std::lock_guard lock(mutex_);
    if (!permit_) {
      waiter_ = std::move(woken);
      return;
    }
    permit_ = false;
  }
  woken();
}

bool StopSignal::cancel_wait() {
  std::lock_guard lock(mutex_);
  // False means a notify has already taken the waiter, and its call may still be on the way.
  return std::exchange(waiter_, nullptr) != nullptr;
}

namespace {

class SteadyTimer final : public LoopClock::Timer {
 public:
  explicit SteadyTimer(std::shared_ptr<asio::steady_timer> timer) : timer_(std::move(timer)) {}
  void cancel() override { timer_->cancel(); }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

class SteadyLoopClock final : public LoopClock {
 public:
  std::unique_ptr<Timer> start_timer(asio::io_context& io, std::chrono::nanoseconds interval,
                                     std::function<void()> elapsed) override {
    auto timer = std::make_shared<asio::steady_timer>(io, interval);
    // The handler keeps the timer alive until it has run (or been cancelled).
    timer->async_wait([timer, elapsed = std::move(elapsed)](const std::error_code& error) {
      // A cancelled wait completes with an error, and then the callback is skipped.
      if (!error) elapsed();
    });
    return std::make_unique<SteadyTimer>(std::move(timer));
  }
};

}  // namespace

std::shared_ptr<LoopClock> steady_loop_clock() { return std::make_shared<SteadyLoopClock>(); }

struct ManualLoopClock::Entry {
  asio::io_context* io;
  std::chrono::nanoseconds deadline;
  std::function<void()> elapsed;
};

class ManualLoopClock::ManualTimer final : public LoopClock::Timer {
 public:
  ManualTimer(ManualLoopClock& clock, std::weak_ptr<Entry> entry) : clock_(clock), entry_(std::move(entry)) {}
  void cancel() override {
    std::lock_guard lock(clock_.mutex_);
    // Once the timer has fired and its entry is gone, this is null and matches nothing in the
    // list.
    auto entry = entry_.lock();
    std::erase(clock_.pending_, entry);
  }

 private:
  ManualLoopClock& clock_;
  std::weak_ptr<Entry> entry_;
};

std::unique_ptr<LoopClock::Timer> ManualLoopClock::start_timer(asio::io_context& io,
                                                               std::chrono::nanoseconds interval,
                                                               std::function<void()> elapsed) {
  std::lock_guard lock(mutex_);
  auto entry = std::make_shared<Entry>(Entry{&io, now_ + interval, std::move(elapsed)});
  pending_.push_back(entry);
  started_.push_back(interval);
  return std::make_unique<ManualTimer>(*this, entry);
}

void ManualLoopClock::advance(std::chrono::nanoseconds by) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    // A deadline equal to the new time counts as due: with deadlines 3, 9 and 5 and the clock
    // moved to 5, 9 stays pending while 3 and 5 fire.
    auto split = std::stable_partition(pending_.begin(), pending_.end(),
                                       [&](const std::shared_ptr<Entry>& e) { return e->deadline > now_; });
    due.assign(split, pending_.end());
    pending_.erase(split, pending_.end());
  }
  // Stable, so timers with equal deadlines fire in the order they were started.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
  for (auto& e : due) asio::post(*e->io, std::move(e->elapsed));
}

std::size_t ManualLoopClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::vector<std::chrono::nanoseconds> ManualLoopClock::started_intervals() const {
  std::lock_guard lock(mutex_);
  return started_;
}

namespace {

struct LoopState {
  LoopState(asio::io_context& context, std::shared_ptr<LoopClock> c, std::shared_ptr<StopSignal> s,
            PeriodicLoop l)
      : io(context), clock(std::move(c)), stop(std::move(s)), loop(std::move(l)) {}
  // Held by reference, so the io_context must outlive the loop.
  asio::io_context& io;
  std::shared_ptr<LoopClock> clock;
  std::shared_ptr<StopSignal> stop;
  PeriodicLoop loop;
  std::mutex timer_mutex;  // guards timer
  std::unique_ptr<LoopClock::Timer> timer;
};

void wait_round(const std::shared_ptr<LoopState>& state) {
  // Exactly one of the two handlers of this wait acts; a stop that loses the race is given back,
  // so it ends the next wait instead of being lost. Both are armed under the lock, and the timer
  // handler passes through it first, so it never runs before this wait's stop waiter is in place.
  auto decided = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(state->timer_mutex);
  state->timer = state->clock->start_timer(state->io, state->loop.interval, [state, decided] {
    {
      // Taken and released at once: it only waits until wait_round has finished arming.
      std::lock_guard armed(state->timer_mutex);
    }
    if (decided->exchange(true)) return;
    // With the waiter dropped, a stop given during the round is kept as a permit for the next
    // wait.
    state->stop->cancel_wait();
    state->loop.round();
    // Arming only after the round makes its length add to the period: a 5 s interval and a 2 s
    // round start rounds 7 s apart.
    wait_round(state);
  });
  state->stop->async_wait([state, decided] {
    // The post is needed because a kept permit makes async_wait call this inside wait_round, which
    // still holds timer_mutex; acting directly would lock it twice on one thread.
    asio::post(state->io, [state, decided] {
      if (decided->exchange(true)) {
        state->stop->notify();
        return;
      }
      {
        std::lock_guard armed(state->timer_mutex);
        if (state->timer) state->timer->cancel();
        // The state owns the timer and the timer's callback owns the state, so cancelling and
        // resetting breaks that cycle.
        state->timer.reset();
      }
      state->loop.on_stop();
    });
  });
}

}  // namespace

void start_periodic_loop(asio::io_context& io, std::shared_ptr<LoopClock> clock,
                         std::shared_ptr<StopSignal> stop, PeriodicLoop loop) {
  auto state = std::make_shared<LoopState>(io, std::move(clock), std::move(stop), std::move(loop));
  // Even the first round is posted, so no round runs inside the caller.
  asio::post(io, [state] {
    if (state->loop.round_at_start) state->loop.round();
    wait_round(state);
  });
}

}  // namespace morva::persist::engine
