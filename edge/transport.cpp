// The inbound channel: a bounded queue with many senders and one receiver. A full queue makes a
// sender wait; the receiver sees the end only once every sender is gone and the queue is empty.
//
// The receiver's wait leaves its resumption with the channel; the next record, or the last
// sender's end, takes it under the channel's lock and defers it. From a thread of the receiver's
// context it runs there once the sender's step is done, with no other thread woken (a timer
// cancelled from there would post it with a wake of another thread): one hand-off a record at
// most, none while the receiver is busy.
//
// A consumer that takes in place (`take_in_place`) is never woken: the sender that queues a
// record drains the queue itself when no other thread drains it, so the records still leave in
// the order they came and one at a time, and none crosses to another thread to be taken.
#include "edge/transport.hpp"

#include <fmt/format.h>

#include <atomic>
#include <set>
#include <utility>

namespace morva::edge {

std::string TransportSendOutcome::rejection_text() const {
  if (!refusal.empty() && refusal != GENERIC_REFUSAL_TOKEN)
    return fmt::format("reject {}: {}", refusal, reason);
  return fmt::format("reject {}: {}", code, reason);
}

namespace detail {
struct InboundChannelState {
  InboundChannelState(asio::any_io_executor executor, std::size_t cap, InboundJudging how)
      : capacity(cap == 0 ? 1 : cap), judging(how), not_full(std::move(executor)) {}
  const std::size_t capacity;
  const InboundJudging judging;
  std::mutex mutex;  // guards queue, senders_gone, receiver_gone and receiver_wait (and its timer)
  std::deque<InboundEnvelope> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
  std::move_only_function<void()> receiver_wake;        // while the receiver waits for a record
  asio::execution_context* receiver_context = nullptr;  // whose HeldWaits knows this channel; the receiver's
  Notifier not_full;  // senders wait here, one woken per freed place (each passes it on)
  // Senders that found the queue full and wait, or are about to: a freed place is told only
  // while one does. Raised before the sender looks at the queue again under the lock, and read
  // after the place was freed under it, so a sender about to wait is never missed.
  std::atomic<std::size_t> blocked{0};
  std::optional<InboundTaking> taking;  // set once by take_in_place
  // A thread is handing records to `taking`: set under the lock, let go without it only by a
  // take at once that found nothing queued meanwhile (`take_at_once` says why that holds).
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> queued{0};  // the queue's size, written under the lock
  bool closed_told = false;

  // A place is free: a waiting sender may go on. Without the lock.
  void tell_room() {
    if (blocked.load() != 0) not_full.notify();
  }

  // Ends the receiver's wait, if it waits. With the lock held.
  void wake_receiver() {
    if (!receiver_wake) return;
    std::exchange(receiver_wake, nullptr)();
  }

  // Hands the queued records to `taking` on this thread while it has room, unless another
  // thread drains; with the lock held, which is let go around each take. Whether any left: the
  // caller tells a waiting sender, who passes it on.
  bool drain(std::unique_lock<std::mutex>& lock) {
    if (!taking || draining || receiver_gone) return false;
    draining = true;
    return drain_on(lock, false);
  }

  // The sender's record, when it may go to `taking` now (nothing queued before it, no other
  // thread draining, room): taken as it is, then whatever came meanwhile. False: it is left for
  // the queue. With the lock held.
  bool take_at_once(std::unique_lock<std::mutex>& lock, InboundEnvelope& envelope) {
    if (!taking || draining || receiver_gone || !queue.empty() || !taking->has_room()) return false;
    draining = true;
    {
      // What the consumer leaves of a record is gone before the lock is taken again.
      InboundEnvelope taken = std::move(envelope);
      lock.unlock();
      taking->take(std::move(taken));
    }
    // With nothing queued meanwhile the drain ends without the lock, which every record would
    // take again otherwise. A sender that queues counts its record before it looks whether a
    // thread drains, and this looks at the count after it stopped draining (both sequentially
    // consistent): either that sender drains, or this sees its record and drains under the lock.
    // The last sender cannot go meanwhile (the one taking is one), so no end is missed.
    draining.store(false);
    if (queued.load() == 0) return true;
    lock.lock();
    (void)drain(lock);
    return true;
  }

  // The drain's loop, `draining` set by the caller; `took` whether it took a record already.
  bool drain_on(std::unique_lock<std::mutex>& lock, bool took) {
    while (!queue.empty() && taking->has_room()) {
      {
        InboundEnvelope next = std::move(queue.front());
        queue.pop_front();
        queued.fetch_sub(1);
        took = true;
        lock.unlock();
        taking->take(std::move(next));
      }
      lock.lock();
    }
    draining = false;
    if (senders_gone && queue.empty() && !closed_told) {
      closed_told = true;
      lock.unlock();
      taking->closed();
      lock.lock();
    }
    return took;
  }
};
}  // namespace detail

namespace {

// The channels whose receivers wait on one execution context. A waiting receiver's frame is held
// by its resumption, which its channel holds: at the context's shutdown the resumptions are
// dropped, which ends the frames unresumed, as a timer's pending wait would end.
class HeldWaits : public asio::execution_context::service {
 public:
  using key_type = HeldWaits;
  static inline asio::execution_context::id id;
  explicit HeldWaits(asio::execution_context& context) : asio::execution_context::service(context) {}

  void hold(const std::shared_ptr<detail::InboundChannelState>& channel) {
    std::scoped_lock lock(mutex_);
    std::erase_if(channels_, [](const auto& held) { return held.expired(); });
    channels_.insert(channel);
  }

 private:
  void shutdown() override {
    std::set<std::weak_ptr<detail::InboundChannelState>, std::owner_less<>> channels;
    {
      std::scoped_lock lock(mutex_);
      channels.swap(channels_);
    }
    for (const auto& weak : channels) {
      const auto channel = weak.lock();
      if (!channel) continue;
      std::move_only_function<void()> dropped;
      {
        std::scoped_lock lock(channel->mutex);
        dropped = std::exchange(channel->receiver_wake, nullptr);
      }
    }
  }

  std::mutex mutex_;  // guards channels_
  std::set<std::weak_ptr<detail::InboundChannelState>, std::owner_less<>> channels_;
};

}  // namespace

struct InboundSender::Token {
  explicit Token(std::shared_ptr<detail::InboundChannelState> s) : state(std::move(s)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() {
    std::unique_lock lock(state->mutex);
    state->senders_gone = true;
    state->wake_receiver();
    (void)state->drain(lock);  // no sender is left to tell
  }
  std::shared_ptr<detail::InboundChannelState> state;
};

bool InboundSender::judges() const { return token_->state->judging == InboundJudging::Reported; }

InboundSender::Offered InboundSender::try_send(InboundEnvelope& envelope) const {
  auto& state = *token_->state;
  bool room_left = false;
  {
    std::unique_lock lock(state.mutex);
    if (state.receiver_gone) {
      envelope = InboundEnvelope{};  // dropped here, as the send that failed drops it
      return Offered::Closed;
    }
    if (state.queue.size() >= state.capacity) return Offered::Full;
    if (!state.take_at_once(lock, envelope)) {
      state.queue.push_back(std::move(envelope));
      state.queued.fetch_add(1);  // before `drain` looks whether a thread drains
      if (state.taking) {
        state.drain(lock);
      } else {
        state.wake_receiver();
      }
    }
    // A take at once that found nothing queued meanwhile leaves the lock let go and the queue
    // empty as far as it saw.
    room_left = !lock.owns_lock() || state.queue.size() < state.capacity;
  }
  if (room_left) state.tell_room();  // another waiting sender may go on
  return Offered::Queued;
}

Awaitable<bool> InboundSender::send(InboundEnvelope envelope) {
  auto& state = *token_->state;
  Offered offered = try_send(envelope);
  while (offered == Offered::Full) {
    state.blocked.fetch_add(1);
    // Counted first, then looked at again: a place freed before the count was raised is seen here.
    offered = try_send(envelope);
    if (offered == Offered::Full) (void)co_await state.not_full.wait_until(SteadyClock::time_point::max());
    state.blocked.fetch_sub(1);
  }
  co_return offered == Offered::Queued;
}

InboundReceiver::~InboundReceiver() {
  if (!state_) return;
  {
    std::scoped_lock lock(state_->mutex);
    state_->receiver_gone = true;
    state_->queue.clear();
    state_->queued.store(0);
  }
  state_->tell_room();
}

std::optional<InboundEnvelope> InboundReceiver::try_receive() {
  std::optional<InboundEnvelope> item;
  {
    std::scoped_lock lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    item.emplace(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->queued.fetch_sub(1);
  }
  state_->tell_room();
  return item;
}

Awaitable<std::optional<InboundEnvelope>> InboundReceiver::receive() {
  for (;;) {
    if (auto item = try_receive()) co_return item;
    {
      std::scoped_lock lock(state_->mutex);
      if (state_->senders_gone && state_->queue.empty()) co_return std::nullopt;
    }
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    if (state_->receiver_context != &context) {
      asio::use_service<HeldWaits>(context).hold(state_);
      state_->receiver_context = &context;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&state = *state_](auto resume) {
          // Left under the lock, so a record queued meanwhile either is seen here or ends it.
          auto deferred = [resume = std::move(resume)]() mutable {
            const auto executor = asio::get_associated_executor(resume);
            asio::defer(executor, std::move(resume));
          };
          std::unique_lock lock(state.mutex);
          if (!state.queue.empty() || state.senders_gone) {
            lock.unlock();
            deferred();
          } else {
            state.receiver_wake = std::move(deferred);
          }
        },
        asio::use_awaitable);
  }
}

void InboundReceiver::take_in_place(InboundTaking taking) {
  std::unique_lock lock(state_->mutex);
  state_->taking.emplace(std::move(taking));
  if (!state_->drain(lock)) return;
  lock.unlock();
  state_->tell_room();
}

std::function<void()> InboundReceiver::resumer() const {
  return [weak = std::weak_ptr<detail::InboundChannelState>(state_)] {
    const auto state = weak.lock();
    if (!state) return;
    std::unique_lock lock(state->mutex);
    if (!state->drain(lock)) return;
    lock.unlock();
    state->tell_room();
  };
}

std::pair<InboundSender, InboundReceiver> make_inbound_channel(asio::any_io_executor executor,
                                                               std::size_t capacity, InboundJudging judging) {
  auto state = std::make_shared<detail::InboundChannelState>(std::move(executor), capacity, judging);
  return {InboundSender(std::make_shared<InboundSender::Token>(state)), InboundReceiver(state)};
}

}  // namespace morva::edge
