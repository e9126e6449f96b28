// The edge's local fan-out of opaque events: subscriptions by kind, each with a channel whose
// receiving end the subscriber drains on a thread of its own. Delivery never blocks; a
// subscription whose receiver is gone is dropped by the next delivery of its kind, and every
// channel closes when the registry goes.
//
// Overflow rule: a channel made with a capacity holds at most that many items; an item arriving
// at a full channel pushes out the oldest one held, and the receiver counts what was pushed out
// (a slow subscriber sees the newest events, never an unbounded backlog of remote input). An item
// the store keeps until a subscriber has it (one with a hand-over) is never pushed out: it goes
// only to channels with room, and waits in the store otherwise.
#pragma once

#include "base/bytes.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morva::edge {

// What a delivery the store keeps tells once the last copy of it goes: whether a subscriber had
// it (received it and did not give it back). Shared by every copy of one delivery.
class OpaqueHandOver {
 public:
  OpaqueHandOver() = default;
  OpaqueHandOver(const OpaqueHandOver&) = delete;
  OpaqueHandOver& operator=(const OpaqueHandOver&) = delete;
  virtual ~OpaqueHandOver() = default;
  void received() { receipts_.fetch_add(1); }
  void given_back() { receipts_.fetch_sub(1); }

 protected:
  [[nodiscard]] bool had() const { return receipts_.load() > 0; }

 private:
  std::atomic<int> receipts_{0};
};

struct OpaqueDelivery {
  std::string sender_key_id;
  std::uint32_t kind = 0;
  Bytes payload;
  std::shared_ptr<OpaqueHandOver> hand_over;  // none: nobody waits to hear of it
  // The receiver did not pass it on (its subscriber is gone): it does not count as had.
  void not_handed() {
    if (auto held = std::exchange(hand_over, nullptr)) held->given_back();
  }
  friend bool operator==(const OpaqueDelivery& a, const OpaqueDelivery& b) {
    return a.sender_key_id == b.sender_key_id && a.kind == b.kind && a.payload == b.payload;
  }
};

// The receiving end of one subscription. Dropping it closes the subscription for its sender.
class OpaqueReceiver {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<OpaqueDelivery> items;
    bool closed = false;        // the registry dropped the sending end
    std::size_t capacity = 0;   // 0: unbounded
    std::uint64_t dropped = 0;  // items pushed out by the overflow rule, not yet reported
  };
  explicit OpaqueReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The next item, counted as had by this receiver; none when nothing arrives in time or the
  // sending end is gone and drained.
  [[nodiscard]] std::optional<OpaqueDelivery> recv_for(std::chrono::milliseconds timeout);
  [[nodiscard]] bool closed() const;
  // The number of items pushed out since the last call (then 0).
  [[nodiscard]] std::uint64_t take_dropped();

 private:
  std::shared_ptr<State> state_;
};

class OpaqueSubscriberRegistry {
 public:
  OpaqueSubscriberRegistry() = default;
  OpaqueSubscriberRegistry(const OpaqueSubscriberRegistry&) = delete;
  OpaqueSubscriberRegistry& operator=(const OpaqueSubscriberRegistry&) = delete;
  // Closes every channel, so that their drainers end.
  ~OpaqueSubscriberRegistry();

  // Ids start at 1 and are never reused within one registry. `capacity` 0: unbounded.
  [[nodiscard]] std::pair<std::uint64_t, OpaqueReceiver> subscribe(std::uint32_t kind,
                                                                   std::size_t capacity = 0);
  // true when a subscription was removed (its channel then closes).
  bool unsubscribe(std::uint64_t id);
  // To every live subscription of `kind`; subscriptions whose receiver is gone are removed.
  void deliver(std::string_view sender_key_id, std::uint32_t kind, ByteView payload);
  // The same for an item the store keeps until `hand_over` tells it was had: only to the
  // subscriptions of `kind` with room. How many took it.
  std::size_t deliver_kept(std::string_view sender_key_id, std::uint32_t kind, ByteView payload,
                           const std::shared_ptr<OpaqueHandOver>& hand_over);
  [[nodiscard]] bool has_subscriber(std::uint32_t kind) const;
  [[nodiscard]] std::size_t size() const;

 private:
  struct Subscription {
    std::uint32_t kind;
    std::weak_ptr<OpaqueReceiver::State> receiver;
  };
  void close(Subscription& s);
  // Pushes to every live subscription of `kind` (with room only, for a kept item); what a channel
  // pushed out and the channels this walk held go into `released`, dropped after the lock.
  std::size_t push(std::string_view sender_key_id, std::uint32_t kind, ByteView payload,
                   const std::shared_ptr<OpaqueHandOver>& hand_over,
                   std::vector<std::shared_ptr<void>>& released);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Subscription> subscriptions_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace morva::edge
