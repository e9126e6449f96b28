// One subscriber of a broadcast channel read by asynchronous steps: the receiver, the queue of
// steps waiting for it, and the runtime strand on which they are served. Steps are served one at
// a time in the order they were queued; each ends with the next item, a lag notice, or the end of
// the channel, and a step cancelled before its turn is dropped without reading anything.
//
// The channel's senders never wait for a subscriber: a send only wakes the cell, which then reads
// on its strand. The end of the channel is seen through `source_alive` (the sending side being
// gone) once nothing is left to read; it is checked at every wake and every CLOSED_CHECK while a
// step waits, since the sending side's owner does not announce its end.
//
// Invariants: a step is finished at most once, on the strand; the receiver is touched only on the
// strand; a queued step keeps the cell (and so its receiver) alive until it is finished or dropped.
// Thread safety: `enqueue` and `SubscriptionStep::cancel` from any thread.
#pragma once

#include "base/runtime.hpp"
#include "edge/events.hpp"

#include <asio.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace morva::edge::ffi {

struct ChannelClosed {};

template <class T>
using StepOutcome = std::variant<T, Lagged, ChannelClosed>;

template <class T>
class SubscriptionCell;

// One waiting read of a subscription.
template <class T>
class SubscriptionStep {
 public:
  virtual ~SubscriptionStep() = default;

  // The step's end, on the cell's strand; never called for a step cancelled before its turn.
  virtual void finish(StepOutcome<T> outcome) = 0;

  // From any thread: the step gives up its turn (an item already read for it is not put back).
  void cancel() {
    std::function<void()> wake;
    {
      const std::lock_guard lock(mutex_);
      cancelled_ = true;
      wake = std::move(wake_);
    }
    if (wake) wake();
  }

 private:
  friend class SubscriptionCell<T>;
  std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> wake_;       // set while queued: wakes the cell after a cancel
  std::shared_ptr<void> keep_cell_;  // set while queued
};

template <class T>
class SubscriptionCell : public std::enable_shared_from_this<SubscriptionCell<T>> {
 public:
  static constexpr std::chrono::milliseconds CLOSED_CHECK{200};

  [[nodiscard]] static std::shared_ptr<SubscriptionCell> make(std::shared_ptr<Runtime> runtime,
                                                              BroadcastReceiver<T> receiver,
                                                              std::function<bool()> source_alive) {
    return std::shared_ptr<SubscriptionCell>(
        new SubscriptionCell(std::move(runtime), std::move(receiver), std::move(source_alive)));
  }

  SubscriptionCell(const SubscriptionCell&) = delete;
  SubscriptionCell& operator=(const SubscriptionCell&) = delete;

  // Queues `step` behind the steps already waiting.
  void enqueue(std::shared_ptr<SubscriptionStep<T>> step) {
    {
      const std::lock_guard step_lock(step->mutex_);
      step->keep_cell_ = this->shared_from_this();
      step->wake_ = [weak = this->weak_from_this()] {
        if (auto cell = weak.lock()) cell->schedule();
      };
    }
    {
      const std::lock_guard lock(mutex_);
      steps_.push_back(std::move(step));
    }
    schedule();
  }

  // The number of steps queued and not yet finished or dropped.
  [[nodiscard]] std::size_t waiting() const {
    const std::lock_guard lock(mutex_);
    return steps_.size();
  }

 private:
  SubscriptionCell(std::shared_ptr<Runtime> runtime, BroadcastReceiver<T> receiver,
                   std::function<bool()> source_alive)
      : runtime_(std::move(runtime)),
        strand_(asio::make_strand(runtime_->io_context())),
        closed_check_(strand_),
        receiver_(std::move(receiver)),
        source_alive_(std::move(source_alive)) {}

  void schedule() {
    asio::post(strand_, [self = this->shared_from_this()] { self->pump(); });
  }

  // Takes the front step off the queue and releases what it held of the queue.
  std::shared_ptr<SubscriptionStep<T>> pop_front() {
    std::shared_ptr<SubscriptionStep<T>> step;
    {
      const std::lock_guard lock(mutex_);
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    // Callers run in a strand task that holds its own reference to the cell.
    const std::lock_guard step_lock(step->mutex_);
    step->wake_ = nullptr;
    step->keep_cell_.reset();
    return step;
  }

  // On the strand.
  void pump() {
    for (;;) {
      std::shared_ptr<SubscriptionStep<T>> head;
      {
        const std::lock_guard lock(mutex_);
        if (steps_.empty()) return;
        head = steps_.front();
      }
      std::optional<StepOutcome<T>> outcome;
      bool cancelled = false;
      {
        // A cancel either comes before the read (nothing is read for the step) or after it;
        // never between the check and the read, where it would lose the item for the next step.
        const std::lock_guard step_lock(head->mutex_);
        cancelled = head->cancelled_;
        if (!cancelled) outcome = take_outcome();
      }
      if (cancelled) {
        (void)pop_front();
        continue;
      }
      if (!outcome) {
        wait_for_more();
        return;
      }
      (void)pop_front();
      head->finish(std::move(*outcome));
    }
  }

  // On the strand: the next item, a lag notice, the end of the channel, or nothing yet.
  std::optional<StepOutcome<T>> take_outcome() {
    if (auto got = receiver_.try_recv()) {
      if (auto* item = std::get_if<0>(&*got)) {
        return StepOutcome<T>(std::in_place_index<0>, std::move(*item));
      }
      return StepOutcome<T>(std::get<Lagged>(*got));
    }
    if (!source_alive_()) return StepOutcome<T>(ChannelClosed{});
    return std::nullopt;
  }

  // On the strand: the next send, or the closed check, runs `pump` again.
  void wait_for_more() {
    if (!waker_armed_) {
      const bool armed = receiver_.wake_on_send([weak = this->weak_from_this()] {
        auto cell = weak.lock();
        if (!cell) return;
        asio::post(cell->strand_, [cell] {
          cell->waker_armed_ = false;
          cell->pump();
        });
      });
      if (!armed) {
        schedule();
        return;
      }
      waker_armed_ = true;
    }
    if (!check_armed_) {
      check_armed_ = true;
      closed_check_.expires_after(CLOSED_CHECK);
      closed_check_.async_wait([weak = this->weak_from_this()](const asio::error_code& error) {
        if (error) return;
        if (auto cell = weak.lock()) {
          cell->check_armed_ = false;
          cell->pump();
        }
      });
    }
  }

  std::shared_ptr<Runtime> runtime_;  // first: outlives the strand and the timer
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer closed_check_;
  BroadcastReceiver<T> receiver_;  // strand only
  std::function<bool()> source_alive_;
  bool waker_armed_ = false;  // strand only
  bool check_armed_ = false;  // strand only
  mutable std::mutex mutex_;  // guards steps_
  std::deque<std::shared_ptr<SubscriptionStep<T>>> steps_;
};

}  // namespace morva::edge::ffi
