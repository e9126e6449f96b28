// Subscription, delivery and the receiver's side. A delivery holds the registry's lock and each
// channel's own in turn, never the other way round; receivers found gone are dropped after the walk.
// Nothing a channel held is destroyed under either lock: a kept item's hand-over reports when its
// last copy goes, and that report may deliver again.
#include "edge/opaque_registry.hpp"

#include <utility>
#include <vector>

namespace morva::edge {

std::optional<OpaqueDelivery> OpaqueReceiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before any waiting, so a zero timeout simply polls, and spurious
  // wake-ups do not end the wait.
  state_->ready.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->closed; });
  // Tests the items rather than the wait's result: a closed channel may still hold some, and they
  // are handed out before the caller sees none.
  if (state_->items.empty()) return std::nullopt;
  OpaqueDelivery item = std::move(state_->items.front());
  state_->items.pop_front();
  // The receipt is counted while this copy still holds the hand-over, so its last copy cannot go
  // before the receipt is in.
  if (item.hand_over) item.hand_over->received();
  return item;
}

bool OpaqueReceiver::closed() const {
  const std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::uint64_t OpaqueReceiver::take_dropped() {
  const std::lock_guard lock(state_->mutex);
  return std::exchange(state_->dropped, 0);
}

OpaqueSubscriberRegistry::~OpaqueSubscriberRegistry() {
  const std::lock_guard lock(mutex_);
  // Receivers share ownership of their channel state, so they can go on draining it after the
  // registry is gone.
  for (auto& [id, subscription] : subscriptions_) close(subscription);
}

std::pair<std::uint64_t, OpaqueReceiver> OpaqueSubscriberRegistry::subscribe(std::uint32_t kind,
                                                                             std::size_t capacity) {
  auto state = std::make_shared<OpaqueReceiver::State>();
  state->capacity = capacity;
  // The atomic counter makes ids unique without the lock, which is needed only for the map.
  const std::uint64_t id = next_id_.fetch_add(1);
  {
    const std::lock_guard lock(mutex_);
    subscriptions_.emplace(id, Subscription{kind, state});
  }
  // The map keeps just a weak pointer; the only strong one moves into the receiver. A caller that
  // discards the receiver has thereby ended the subscription.
  return {id, OpaqueReceiver(std::move(state))};
}

void OpaqueSubscriberRegistry::close(Subscription& s) {
  if (auto state = s.receiver.lock()) {
    {
      // The flag is set under the channel's lock so that a receiver between testing its condition
      // and going to sleep cannot miss the notification.
      const std::lock_guard lock(state->mutex);
      state->closed = true;
    }
    state->ready.notify_all();
  }
}

bool OpaqueSubscriberRegistry::unsubscribe(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end()) return false;
  close(it->second);
  subscriptions_.erase(it);
  return true;
}

std::size_t OpaqueSubscriberRegistry::push(std::string_view sender_key_id, std::uint32_t kind,
                                           ByteView payload, const std::shared_ptr<OpaqueHandOver>& hand_over,
                                           std::vector<std::shared_ptr<void>>& released) {
  const std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> gone;
  std::size_t pushed = 0;
  for (auto& [id, subscription] : subscriptions_) {
    if (subscription.kind != kind) continue;
    auto state = subscription.receiver.lock();
    if (!state) {
      // Erasing here would invalidate the iterator of the running loop, so the id is noted and
      // erased after the walk.
      gone.push_back(id);
      continue;
    }
    {
      const std::lock_guard item_lock(state->mutex);
      // Capacity 0 is never full; with capacity 2 a channel is full once it holds two items.
      const bool full = state->capacity != 0 && state->items.size() >= state->capacity;
      if (full && hand_over) {
        // The state moves into `released` while item_lock still refers to its mutex. That keeps
        // the mutex alive until the lock is let go on `continue`. The channel is not counted as
        // having taken the item.
        released.push_back(std::move(state));
        continue;
      }
      if (full) {
        // Stored as shared_ptr<void>, so one list can carry both items and channel states, each
        // still destroyed as its own type.
        released.push_back(std::make_shared<OpaqueDelivery>(std::move(state->items.front())));
        state->items.pop_front();
        ++state->dropped;
      }
      state->items.push_back(
          OpaqueDelivery{std::string(sender_key_id), kind, Bytes(payload.begin(), payload.end()), hand_over});
    }
    state->ready.notify_one();
    ++pushed;
    // The receiver may have been dropped during the walk, which makes this the last owner; letting
    // go here would destroy the channel's items under the registry's lock.
    released.push_back(std::move(state));
  }
  for (std::uint64_t id : gone) subscriptions_.erase(id);
  return pushed;
}

void OpaqueSubscriberRegistry::deliver(std::string_view sender_key_id, std::uint32_t kind, ByteView payload) {
  // Declared outside push so that it outlives the lock push takes: the lock is released on return,
  // and only then are these objects destroyed.
  std::vector<std::shared_ptr<void>> released;
  (void)push(sender_key_id, kind, payload, nullptr, released);
}

std::size_t OpaqueSubscriberRegistry::deliver_kept(std::string_view sender_key_id, std::uint32_t kind,
                                                   ByteView payload,
                                                   const std::shared_ptr<OpaqueHandOver>& hand_over) {
  std::vector<std::shared_ptr<void>> released;
  return push(sender_key_id, kind, payload, hand_over, released);
}

bool OpaqueSubscriberRegistry::has_subscriber(std::uint32_t kind) const {
  const std::lock_guard lock(mutex_);
  for (const auto& [id, subscription] : subscriptions_) {
    // An expired receiver does not count, though its entry stays until a delivery of its kind or
    // an unsubscribe removes it.
    if (subscription.kind == kind && !subscription.receiver.expired()) return true;
  }
  return false;
}

std::size_t OpaqueSubscriberRegistry::size() const {
  const std::lock_guard lock(mutex_);
  // Includes subscriptions whose receiver is gone but not yet cleared away.
  return subscriptions_.size();
}

}  // namespace morva::edge
