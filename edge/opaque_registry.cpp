// Subscription, delivery and the receiver's side. A delivery holds the registry's lock and each
// channel's own in turn, never the other way round; receivers found gone are dropped after the walk.
#include "edge/opaque_registry.hpp"

#include <utility>
#include <vector>

namespace morva::edge {

std::optional<OpaqueDelivery> OpaqueReceiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->closed; });
  if (state_->items.empty()) return std::nullopt;
  OpaqueDelivery item = std::move(state_->items.front());
  state_->items.pop_front();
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
  for (auto& [id, subscription] : subscriptions_) close(subscription);
}

std::pair<std::uint64_t, OpaqueReceiver> OpaqueSubscriberRegistry::subscribe(std::uint32_t kind,
                                                                             std::size_t capacity) {
  auto state = std::make_shared<OpaqueReceiver::State>();
  state->capacity = capacity;
  const std::uint64_t id = next_id_.fetch_add(1);
  {
    const std::lock_guard lock(mutex_);
    subscriptions_.emplace(id, Subscription{kind, state});
  }
  return {id, OpaqueReceiver(std::move(state))};
}

void OpaqueSubscriberRegistry::close(Subscription& s) {
  if (auto state = s.receiver.lock()) {
    {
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

void OpaqueSubscriberRegistry::deliver(std::string_view sender_key_id, std::uint32_t kind, ByteView payload) {
  const std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> gone;
  for (auto& [id, subscription] : subscriptions_) {
    if (subscription.kind != kind) continue;
    auto state = subscription.receiver.lock();
    if (!state) {
      gone.push_back(id);
      continue;
    }
    {
      const std::lock_guard item_lock(state->mutex);
      if (state->capacity != 0 && state->items.size() >= state->capacity) {
        state->items.pop_front();
        ++state->dropped;
      }
      state->items.push_back(
          OpaqueDelivery{std::string(sender_key_id), kind, Bytes(payload.begin(), payload.end())});
    }
    state->ready.notify_one();
  }
  for (std::uint64_t id : gone) subscriptions_.erase(id);
}

std::size_t OpaqueSubscriberRegistry::size() const {
  const std::lock_guard lock(mutex_);
  return subscriptions_.size();
}

}  // namespace morva::edge
