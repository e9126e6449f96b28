// The waiting primitives of the edge's tasks: a wake-up notice any thread may give, a change
// count whose advances wake their waiters, and the one-shot channel that carries an answer from
// the inbound pipeline to the request that waits for it. All are Asio coroutine waits on the
// edge's runtime; none holds a lock across a suspension.
//
// Invariants: a notice given before the wait starts is not lost (it is kept until taken); a
// one-shot carries at most one value, and dropping its sending half unsent closes it, which ends
// the wait at once; a one-shot's wait that runtime's teardown ends goes with it, and a sender kept
// past that end is harmless.
#pragma once

// The standard library's configuration must be seen before Asio's (the frame allocator).
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace morva::edge {

template <typename T>
using Awaitable = asio::awaitable<T>;
using SteadyClock = std::chrono::steady_clock;

// A sticky wake-up: `notify` from any thread; any number may wait, and each notice is taken by
// one of them (the others wait on), the longest waiting first.
//
// A wait is a one-shot wait of its context (OneShotWaits, below): `notify` raises the flag and
// takes the resumption of the oldest wait out, which then runs on the waiter's executor, and a
// wait looks at the flag and joins the waiters in one step under the lock, so no notice falls
// between the two. A woken waiter that finds the notice taken (by a wait just starting) waits
// again; one notice never wakes more than one, so many waiters cost nothing per notice. A notice
// while one is still untaken, or while nobody waits, only raises the flag. No timer is set or
// cancelled for a wait answered in time, so a notice costs one hand-off; at the runtime's
// shutdown the waits are dropped with their context's, so a notice given during teardown is
// harmless.
class Notifier {
 public:
  explicit Notifier(asio::any_io_executor executor);
  void notify();
  // true when notified, false when `deadline` passed first.
  Awaitable<bool> wait_until(SteadyClock::time_point deadline);

 private:
  struct State;
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

// A count of changes any thread may advance, and the waits for a change after a count seen.
// Each advance notifies every waiter registered before it; registration and the look at the
// count are one step under the lock, so no change falls between them.
class ChangeSignal {
 public:
  void advance() {
    std::vector<std::shared_ptr<Notifier>> wake;
    {
      std::scoped_lock lock(mutex_);
      ++generation_;
      for (auto& weak : waiters_) {
        if (auto waiter = weak.lock()) wake.push_back(std::move(waiter));
      }
      waiters_.clear();
    }
    for (auto& waiter : wake) waiter->notify();
  }
  [[nodiscard]] std::uint64_t generation() const {
    std::scoped_lock lock(mutex_);
    return generation_;
  }
  // true when the count moved past `seen` already; otherwise `waiter` is notified at the next
  // advance (it is held weakly: a waiter that is gone is forgotten).
  bool watch(std::uint64_t seen, const std::shared_ptr<Notifier>& waiter) {
    std::scoped_lock lock(mutex_);
    if (generation_ != seen) return true;
    std::erase_if(waiters_, [](const std::weak_ptr<Notifier>& w) { return w.expired(); });
    waiters_.push_back(waiter);
    return false;
  }
  // true as soon as the count moved past `seen`, false once `deadline` passed.
  Awaitable<bool> changed_since(std::uint64_t seen, SteadyClock::time_point deadline) {
    auto waiter = std::make_shared<Notifier>(co_await asio::this_coro::executor);
    if (watch(seen, waiter)) co_return true;
    co_return co_await waiter->wait_until(deadline);
  }

 private:
  mutable std::mutex mutex_;  // guards generation_ and waiters_
  std::uint64_t generation_ = 0;
  std::vector<std::weak_ptr<Notifier>> waiters_;
};

enum class OneShotWait : std::uint8_t { Value, Closed, TimedOut };

// Now plus `timeout`; a deadline past the clock's range is no deadline (the clock's end).
inline SteadyClock::time_point deadline_after(std::chrono::milliseconds timeout) {
  const auto now = SteadyClock::now();
  if (timeout.count() <= 0) return now;
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point::max() - now);
  return timeout >= room ? SteadyClock::time_point::max() : now + timeout;
}

// What is left of the time until `deadline`: none once it passed, no limit for the clock's end.
inline std::chrono::milliseconds time_left(SteadyClock::time_point deadline) {
  if (deadline == SteadyClock::time_point::max()) return std::chrono::milliseconds::max();
  const auto now = SteadyClock::now();
  return deadline <= now ? std::chrono::milliseconds(0)
                         : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

namespace detail {

// What a one-shot's receiver waits on, whatever the value's type.
struct OneShotWaitBase {
  std::mutex mutex;      // guards settled, resume and the derived state's value and closed
  bool settled = false;  // sent or closed: a value or the end is there to take
  // The waiting receiver's resumption, while it waits; whoever takes it out ends the wait.
  std::move_only_function<void()> resume;
  // Its place in its context's OneShotWaits while it waits there; guarded by that one's lock.
  std::optional<std::multimap<SteadyClock::time_point, std::shared_ptr<OneShotWaitBase>>::iterator> listed;
};

// The one-shot waits of one execution context and the one timer that ends those whose deadline
// passes. A wait is a resumption left with its state: the sender that settles the state takes it
// and defers it to the waiter's executor (from a thread of that context it runs there once the
// sender's step is done, no other thread woken), so an answer costs one hand-off, and no timer is
// set or cancelled for a wait answered in time. The timer is set for the earliest deadline only;
// waits of one timeout come in the order they end, so it is set again about once a timeout.
// At the context's shutdown the waiting resumptions are dropped, which ends their frames
// unresumed, as a timer's pending wait would end. The list's nodes of ended waits are kept for
// the next ones (a few dozen at most), so a wait makes no allocation of its own for its place.
//
// Lock order: this one's, then a wait's.
class OneShotWaits : public asio::execution_context::service {
 public:
  using key_type = OneShotWaits;
  static inline asio::execution_context::id id;
  explicit OneShotWaits(asio::execution_context& context) : asio::execution_context::service(context) {
    spare_.reserve(SPARE_NODES);
  }
  OneShotWaits(const OneShotWaits&) = delete;
  OneShotWaits& operator=(const OneShotWaits&) = delete;
  ~OneShotWaits() override { *self_ = nullptr; }

  // What a waiting frame reaches this through as it ends: the context destroys its services one by
  // one, and a frame dropped by a later one (queued on a strand) ends after this is gone.
  using Handle = std::shared_ptr<OneShotWaits*>;
  [[nodiscard]] Handle handle() const { return self_; }
  static void finish(const Handle& waits, OneShotWaitBase& wait) {
    if (*waits != nullptr) (*waits)->finish(wait);
  }

  // Leaves `resume` with `wait` until its sender settles it or `deadline` passes; defers it at
  // once when already settled. `executor` is of this context (the timer's, when there is none yet).
  template <typename Resume>
  void start(const std::shared_ptr<OneShotWaitBase>& wait, SteadyClock::time_point deadline, Resume resume,
             const asio::any_io_executor& executor) {
    auto deferred = [resume = std::move(resume)]() mutable {
      const auto executor = asio::get_associated_executor(resume);
      asio::defer(executor, std::move(resume));
    };
    {
      std::scoped_lock lock(mutex_);
      std::unique_lock wait_lock(wait->mutex);
      if (!wait->settled && !shut_) {
        wait->resume = std::move(deferred);
        wait->listed = list(deadline, wait);
        if (!timer_) timer_.emplace(executor);
        if (deadline < armed_at_) arm(deadline);
        return;
      }
    }
    deferred();
  }
  // The wait ended (resumed or dropped): it leaves the list.
  void finish(OneShotWaitBase& wait) {
    std::scoped_lock lock(mutex_);
    if (!wait.listed) return;
    spare(waits_.extract(*wait.listed));
    wait.listed.reset();
  }

 private:
  using Waits = std::multimap<SteadyClock::time_point, std::shared_ptr<OneShotWaitBase>>;
  static constexpr std::size_t SPARE_NODES = 64;
  // With the lock held. Waits of one timeout end in the order they start, so a wait's place is
  // nearly always the end: found there at once rather than by a walk down the tree.
  Waits::iterator list(SteadyClock::time_point deadline, const std::shared_ptr<OneShotWaitBase>& wait) {
    if (spare_.empty()) return waits_.emplace_hint(waits_.end(), deadline, wait);
    Waits::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = deadline;
    node.mapped() = wait;
    return waits_.insert(waits_.end(), std::move(node));
  }
  // With the lock held: the node of a wait that left the list, its wait already taken out or
  // dropped here.
  void spare(Waits::node_type node) {
    node.mapped().reset();
    if (spare_.size() < SPARE_NODES) spare_.push_back(std::move(node));
  }

  // With the lock held.
  void arm(SteadyClock::time_point at) {
    armed_at_ = at;
    timer_->expires_at(at);
    timer_->async_wait([this](const asio::error_code& error) {
      if (!error) expire();
    });
  }
  void expire() {
    std::vector<std::shared_ptr<OneShotWaitBase>> ended;
    {
      std::scoped_lock lock(mutex_);
      armed_at_ = SteadyClock::time_point::max();
      const auto now = SteadyClock::now();
      while (!waits_.empty() && waits_.begin()->first <= now) {
        auto node = waits_.extract(waits_.begin());
        node.mapped()->listed.reset();
        ended.push_back(std::move(node.mapped()));
        spare(std::move(node));
      }
      if (!waits_.empty() && waits_.begin()->first != SteadyClock::time_point::max())
        arm(waits_.begin()->first);
    }
    for (const auto& wait : ended) {
      auto resume = take_resume(*wait);
      resume();
    }
  }
  void shutdown() override {
    std::multimap<SteadyClock::time_point, std::shared_ptr<OneShotWaitBase>> waits;
    {
      std::scoped_lock lock(mutex_);
      shut_ = true;
      waits.swap(waits_);
      spare_.clear();
      for (auto& [at, wait] : waits) wait->listed.reset();
      // Made after this service, the timer's own services are destroyed before it: it goes now.
      timer_.reset();
    }
    for (auto& [at, wait] : waits) (void)take_resume(*wait);  // dropped here, unresumed
  }
  static std::move_only_function<void()> take_resume(OneShotWaitBase& wait) {
    std::scoped_lock lock(wait.mutex);
    auto resume = std::exchange(wait.resume, nullptr);
    if (!resume) return [] {};
    return resume;
  }

  const Handle self_ = std::make_shared<OneShotWaits*>(this);
  std::mutex mutex_;  // guards waits_, spare_, timer_, armed_at_, shut_ and the waits' `listed`
  Waits waits_;
  std::vector<Waits::node_type> spare_;      // nodes for the next waits, their waits reset
  std::optional<asio::steady_timer> timer_;  // made by the first wait
  SteadyClock::time_point armed_at_ = SteadyClock::time_point::max();  // max: not set
  bool shut_ = false;
};

template <typename T>
struct OneShotState : OneShotWaitBase {
  std::optional<T> value;  // guarded by the base's mutex
  bool closed = false;

  // The value taken, or the close; none while neither is there.
  // The value is moved once, into the answer made in place.
  std::optional<std::pair<OneShotWait, std::optional<T>>> take_settled() {
    std::optional<std::pair<OneShotWait, std::optional<T>>> settled;
    std::scoped_lock lock(mutex);
    if (value) {
      settled.emplace(OneShotWait::Value, std::move(value));
      value.reset();
    } else if (closed) {
      settled.emplace(OneShotWait::Closed, std::nullopt);
    }
    return settled;
  }
};
}  // namespace detail

// The sending half; movable only. Dropping it unsent closes the channel. Its send (or end) resumes
// a waiting receiver on the receiver's own executor; it needs no runtime of its own, so one kept
// past the runtime's end is harmless.
template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // false when the channel already carries a value or was closed. The value is made in place.
  template <typename U = T>
  bool send(U&& value) {
    if (!state_) return false;
    std::move_only_function<void()> resume;
    {
      std::scoped_lock lock(state_->mutex);
      if (state_->settled) return false;
      state_->value.emplace(std::forward<U>(value));
      state_->settled = true;
      resume = std::exchange(state_->resume, nullptr);
    }
    state_.reset();
    if (resume) resume();
    return true;
  }

 private:
  void close() {
    if (!state_) return;
    std::move_only_function<void()> resume;
    {
      std::scoped_lock lock(state_->mutex);
      if (!state_->settled) {
        state_->closed = true;
        state_->settled = true;
      }
      resume = std::exchange(state_->resume, nullptr);
    }
    state_.reset();
    if (resume) resume();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving half; movable only, one wait at a time.
template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;

  // The value or the end when either is there already; none while neither is. No coroutine is
  // made for it, where `receive_for` makes one even when it need not wait.
  [[nodiscard]] std::optional<std::pair<OneShotWait, std::optional<T>>> try_receive() {
    return state_->take_settled();
  }

  // Calls `wake` once the value arrives or the sender is dropped: on the thread that settles it,
  // or here at once when either happened already. For a waiter with no executor of its own, which
  // then takes the value with `try_receive`; `wake` must be quick and must not throw.
  void when_settled(std::move_only_function<void()> wake) {
    {
      std::scoped_lock lock(state_->mutex);
      if (!state_->settled) {
        state_->resume = std::move(wake);
        return;
      }
    }
    wake();
  }

  // Waits until the value arrives, the sender is dropped, or `timeout` passes.
  Awaitable<std::pair<OneShotWait, std::optional<T>>> receive_for(std::chrono::milliseconds timeout) {
    const auto deadline = deadline_after(timeout);
    for (bool waited = false;; waited = true) {
      if (auto settled = state_->take_settled()) co_return std::move(*settled);
      if (waited || SteadyClock::now() >= deadline)
        co_return std::pair{OneShotWait::TimedOut, std::optional<T>{}};
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      auto& waits = asio::use_service<detail::OneShotWaits>(asio::query(executor, asio::execution::context));
      struct Listed {
        Listed(detail::OneShotWaits::Handle w, detail::OneShotWaitBase& s) : waits(std::move(w)), wait(s) {}
        detail::OneShotWaits::Handle waits;
        detail::OneShotWaitBase& wait;
        Listed(const Listed&) = delete;
        Listed& operator=(const Listed&) = delete;
        ~Listed() { detail::OneShotWaits::finish(waits, wait); }
      } const listed{waits.handle(), *state_};
      const std::shared_ptr<detail::OneShotWaitBase> wait = state_;
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
          [&](auto resume) { waits.start(wait, deadline, std::move(resume), executor); },
          asio::use_awaitable);
    }
  }

  // The same wait with no task of its own: `done(how, value)` runs on `executor` once the value
  // arrives, the sender is dropped or `timeout` passes. For a caller on a thread of no runtime,
  // where spawning a task only to start the wait would wake a worker; dropped unrun with the
  // runtime, as that task would be. Takes the receiver.
  template <typename Done>
  void when_settled_for(std::chrono::milliseconds timeout, const asio::any_io_executor& executor,
                        Done done) && {
    auto& waits = asio::use_service<detail::OneShotWaits>(asio::query(executor, asio::execution::context));
    std::shared_ptr<detail::OneShotState<T>> state = std::move(state_);
    const std::shared_ptr<detail::OneShotWaitBase> wait = state;
    auto settled = [&waits, state, done = std::move(done)]() mutable {
      waits.finish(*state);
      auto [how, value] =
          state->take_settled().value_or(std::pair{OneShotWait::TimedOut, std::optional<T>{}});
      done(how, std::move(value));
    };
    waits.start(wait, deadline_after(timeout), asio::bind_executor(executor, std::move(settled)), executor);
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

// A channel of its own: the receiver waits on its own executor, the sender needs none.
template <typename T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// Runs `task` as a task of its own on the current executor and waits for it until `deadline`:
// its value, or none when the deadline came first. The task is not cancelled then; it runs to its
// end and its value is dropped, so whatever it holds must be owned by it (shared pointers, copies).
template <typename T>
Awaitable<std::optional<T>> finish_by(Awaitable<T> task, SteadyClock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = make_one_shot<T>();
  asio::co_spawn(
      executor,
      [](OneShotSender<T> out, Awaitable<T> work) -> Awaitable<void> { out.send(co_await std::move(work)); }(
                                                      std::move(sender), std::move(task)),
      asio::detached);
  auto [how, value] = co_await receiver.receive_for(time_left(deadline));
  if (how != OneShotWait::Value) co_return std::nullopt;
  co_return std::move(value);
}

struct Notifier::State {
  std::mutex mutex;                                            // guards notified and waits
  bool notified = false;                                       // a notice not yet taken
  std::deque<std::shared_ptr<detail::OneShotWaitBase>> waits;  // oldest first
};

inline Notifier::Notifier(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

inline void Notifier::notify() {
  std::shared_ptr<detail::OneShotWaitBase> woken;
  {
    std::scoped_lock lock(state_->mutex);
    if (state_->notified) return;  // the untaken notice still wakes them
    state_->notified = true;
    if (state_->waits.empty()) return;
    woken = std::move(state_->waits.front());
    state_->waits.pop_front();
  }
  std::move_only_function<void()> resume;
  {
    std::scoped_lock lock(woken->mutex);
    woken->settled = true;
    resume = std::exchange(woken->resume, nullptr);
  }
  if (resume) resume();
}

inline Awaitable<bool> Notifier::wait_until(SteadyClock::time_point deadline) {
  const std::shared_ptr<State> state = state_;
  auto& waits = asio::use_service<detail::OneShotWaits>(asio::query(executor_, asio::execution::context));
  for (;;) {
    auto wait = std::make_shared<detail::OneShotWaitBase>();
    bool taken = false;
    bool passed = false;
    {
      std::scoped_lock lock(state->mutex);
      taken = std::exchange(state->notified, false);
      passed = !taken && SteadyClock::now() >= deadline;
      if (!taken && !passed) state->waits.push_back(wait);
    }
    if (taken) co_return true;
    if (passed) co_return false;
    // Leaves the context's list and the waiters, however the wait ends (its frame may go unresumed
    // with the runtime).
    struct Listed {
      Listed(detail::OneShotWaits::Handle w, State& s, std::shared_ptr<detail::OneShotWaitBase> o)
          : waits(std::move(w)), state(s), wait(std::move(o)) {}
      detail::OneShotWaits::Handle waits;
      State& state;
      std::shared_ptr<detail::OneShotWaitBase> wait;
      Listed(const Listed&) = delete;
      Listed& operator=(const Listed&) = delete;
      ~Listed() {
        detail::OneShotWaits::finish(waits, *wait);
        std::scoped_lock lock(state.mutex);
        std::erase(state.waits, wait);
      }
    } const listed{waits.handle(), *state, wait};
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&](auto resume) { waits.start(wait, deadline, std::move(resume), executor_); }, asio::use_awaitable);
  }
}

}  // namespace morva::edge
