// The inbound channel: a bounded queue with many senders and one receiver. A full queue makes a
// sender wait; the receiver sees the end only once every sender is gone and the queue is empty.
//
// The receiver waits on a timer of its own (in its wait's frame) that the next record, or the
// last sender's end, cancels under the channel's lock: one hand-off a record at most, and none
// while the receiver is busy.
#include "edge/transport.hpp"

namespace morva::edge {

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
  asio::steady_timer* receiver_wait = nullptr;  // while the receiver waits for a record
  Notifier not_full;  // senders wait here, one woken per freed place (each passes it on)

  // Ends the receiver's wait, if it waits. With the lock held.
  void wake_receiver() {
    if (receiver_wait == nullptr) return;
    receiver_wait->cancel();
    receiver_wait = nullptr;
  }
};
}  // namespace detail

struct InboundSender::Token {
  explicit Token(std::shared_ptr<detail::InboundChannelState> s) : state(std::move(s)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() {
    std::scoped_lock lock(state->mutex);
    state->senders_gone = true;
    state->wake_receiver();
  }
  std::shared_ptr<detail::InboundChannelState> state;
};

bool InboundSender::judges() const { return token_->state->judging == InboundJudging::Reported; }

bool InboundSender::try_send(InboundEnvelope& envelope) {
  auto& state = *token_->state;
  bool room_left = false;
  {
    std::scoped_lock lock(state.mutex);
    if (state.receiver_gone || state.queue.size() >= state.capacity) return false;
    state.queue.push_back(std::move(envelope));
    room_left = state.queue.size() < state.capacity;
    state.wake_receiver();
  }
  if (room_left) state.not_full.notify();  // another waiting sender may go on
  return true;
}

Awaitable<bool> InboundSender::send(InboundEnvelope envelope) {
  auto& state = *token_->state;
  for (;;) {
    {
      std::scoped_lock lock(state.mutex);
      if (state.receiver_gone) co_return false;
    }
    if (try_send(envelope)) co_return true;
    (void)co_await state.not_full.wait_until(SteadyClock::time_point::max());
  }
}

InboundReceiver::~InboundReceiver() {
  if (!state_) return;
  {
    std::scoped_lock lock(state_->mutex);
    state_->receiver_gone = true;
    state_->queue.clear();
  }
  state_->not_full.notify();
}

std::optional<InboundEnvelope> InboundReceiver::try_receive() {
  std::optional<InboundEnvelope> item;
  {
    std::scoped_lock lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    item.emplace(std::move(state_->queue.front()));
    state_->queue.pop_front();
  }
  state_->not_full.notify();
  return item;
}

Awaitable<std::optional<InboundEnvelope>> InboundReceiver::receive() {
  for (;;) {
    if (auto item = try_receive()) co_return item;
    {
      std::scoped_lock lock(state_->mutex);
      if (state_->senders_gone && state_->queue.empty()) co_return std::nullopt;
    }
    asio::steady_timer wait(co_await asio::this_coro::executor, SteadyClock::time_point::max());
    // The channel forgets the timer before it goes, even with the wait pending (the frame ended
    // at the runtime's shutdown).
    struct Forget {
      std::shared_ptr<detail::InboundChannelState> state;
      asio::steady_timer& timer;
      ~Forget() {
        std::scoped_lock lock(state->mutex);
        if (state->receiver_wait == &timer) state->receiver_wait = nullptr;
      }
    } const forget{state_, wait};
    // A cancelled timer completes with an error: taken as a value, not thrown.
    const auto token = asio::experimental::as_tuple(asio::use_awaitable);
    (void)co_await asio::async_initiate<decltype(token), void(asio::error_code)>(
        [&state = *state_, &wait](auto handler) {
          // Started under the lock, so a record queued meanwhile either is seen here or ends it.
          std::scoped_lock lock(state.mutex);
          if (!state.queue.empty() || state.senders_gone)
            wait.expires_at(SteadyClock::time_point::min());
          else
            state.receiver_wait = &wait;
          wait.async_wait(std::move(handler));
        },
        token);
  }
}

std::pair<InboundSender, InboundReceiver> make_inbound_channel(asio::any_io_executor executor,
                                                               std::size_t capacity, InboundJudging judging) {
  auto state = std::make_shared<detail::InboundChannelState>(std::move(executor), capacity, judging);
  return {InboundSender(std::make_shared<InboundSender::Token>(state)), InboundReceiver(state)};
}

}  // namespace morva::edge
