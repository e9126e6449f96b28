// Bounded multi-producer channels for the mesh host: send without waiting (reserve a place or
// report full or closed), receive without waiting or blocking with a deadline, and hooks that
// wake a consumer (or a producer waiting for room) from any thread.
//
// Invariants: at most `capacity` values are queued, beyond what `send_now` adds (the consumer's own
// thread, which cannot wait on itself); a channel is closed when its receiver is
// dropped or its last sender is dropped; values queued before the last sender went away can
// still be received. Hooks run outside the channel's lock.
// Not here: selection over several channels (the driver loop polls them in turn).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace morva::mesh {

enum class SendResult : std::uint8_t { Sent, Full, Closed };

template <typename T>
struct Received {
  std::optional<T> value;
  bool closed = false;  // no value now and none will come
};

namespace channel_detail {

template <typename T>
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> queue;
  std::size_t capacity = 1;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::function<void()> on_push;  // wakes the consumer
  std::function<void()> on_pop;   // wakes a producer waiting for room (a pop from full, a close)

  [[nodiscard]] bool closed_locked() const { return !receiver_alive || senders == 0; }

  void fire(const std::function<void()>& hook) {
    if (hook) hook();
  }
};

}  // namespace channel_detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {
    if (!state_) return;  // a copy of an empty sender stays empty
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  void reset() {
    if (!state_) return;
    std::function<void()> hook;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) hook = state_->on_push;
    }
    state_->changed.notify_all();
    state_->fire(hook);
    state_.reset();
  }

  // Queues `value` when a place is free; never waits.
  SendResult try_send(T value) {
    if (!state_) return SendResult::Closed;
    std::function<void()> hook;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return SendResult::Closed;
      if (state_->queue.size() >= state_->capacity) return SendResult::Full;
      state_->queue.push_back(std::move(value));
      hook = state_->on_push;
    }
    state_->changed.notify_all();
    state_->fire(hook);
    return SendResult::Sent;
  }

  // Queues `value` even past the capacity; never waits. Only for the consumer's own thread: a
  // wait for room there would never end.
  SendResult send_now(T value) { return push_past_capacity<false>(std::move(value)); }

  // Queues `value` unless an equal one waits already; never waits, never full: for notices that
  // one value names (an interface's), whose senders may not lose one and that are few.
  SendResult send_distinct(T value) { return push_past_capacity<true>(std::move(value)); }

  // Waits for a place until `deadline`: Full when none was freed by then, Closed when the
  // receiver went away first.
  SendResult send_until(T value, std::chrono::steady_clock::time_point deadline) {
    if (!state_) return SendResult::Closed;
    std::function<void()> hook;
    {
      std::unique_lock lock(state_->mutex);
      const bool ready = state_->changed.wait_until(
          lock, deadline, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
      if (!state_->receiver_alive) return SendResult::Closed;
      if (!ready) return SendResult::Full;
      state_->queue.push_back(std::move(value));
      hook = state_->on_push;
    }
    state_->changed.notify_all();
    state_->fire(hook);
    return SendResult::Sent;
  }

  // Waits for a place; false when the channel closed first.
  bool send_blocking(T value) {
    if (!state_) return false;
    std::function<void()> hook;
    {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(
          lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      hook = state_->on_push;
    }
    state_->changed.notify_all();
    state_->fire(hook);
    return true;
  }

  [[nodiscard]] std::size_t capacity() const { return state_ ? state_->capacity : 0; }
  [[nodiscard]] std::size_t free_places() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->capacity - std::min(state_->capacity, state_->queue.size());
  }
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }
  // Called (from the popping thread) whenever a value is taken.
  void set_on_pop(std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->on_pop = std::move(hook);
  }

 private:
  template <bool Distinct>
  SendResult push_past_capacity(T value) {
    if (!state_) return SendResult::Closed;
    std::function<void()> hook;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return SendResult::Closed;
      if constexpr (Distinct) {
        if (std::find(state_->queue.begin(), state_->queue.end(), value) != state_->queue.end())
          return SendResult::Sent;
      }
      state_->queue.push_back(std::move(value));
      hook = state_->on_push;
    }
    state_->changed.notify_all();
    state_->fire(hook);
    return SendResult::Sent;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // Closes the channel for the senders; queued values are dropped.
  void close() {
    if (!state_) return;
    std::function<void()> hook;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
      hook = state_->on_pop;
    }
    state_->changed.notify_all();
    state_->fire(hook);
    state_.reset();
  }

  // Every sender is gone (values may still be queued).
  [[nodiscard]] bool senders_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

  [[nodiscard]] Received<T> try_recv() {
    if (!state_) return {std::nullopt, true};
    std::function<void()> hook;
    Received<T> out;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) return {std::nullopt, state_->senders == 0};
      // Only a full channel can hold a producer back: a pop that leaves room where there was
      // some already wakes nobody.
      if (state_->queue.size() >= state_->capacity) hook = state_->on_pop;
      out.value = std::move(state_->queue.front());
      state_->queue.pop_front();
    }
    state_->changed.notify_all();
    state_->fire(hook);
    return out;
  }

  // Waits until a value arrives, the channel closes or the deadline passes.
  [[nodiscard]] Received<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return {std::nullopt, true};
    {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait_until(lock, deadline,
                                 [&] { return !state_->queue.empty() || state_->senders == 0; });
    }
    return try_recv();
  }

  [[nodiscard]] std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  // Called (from the pushing thread) after every push and when the last sender goes away.
  void set_on_push(std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->on_push = std::move(hook);
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel of `capacity` places (at least 1).
template <typename T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>();
  state->capacity = capacity == 0 ? 1 : capacity;
  Sender<T> sender(state);
  return {std::move(sender), Receiver<T>(state)};
}

}  // namespace morva::mesh
