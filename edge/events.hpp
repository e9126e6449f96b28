// The edge's in-process event bus: six broadcast channels (announce, link, interface, path,
// resource, all), and the broadcast channel they are made of. Publishing never waits and never fails; a
// subscriber that falls more than the capacity behind is told how many events it missed and continues with
// the oldest still held. Each subscriber reads at its own pace; one subscriber's lag never slows another.
#pragma once

#include "base/time.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morva::edge {

struct EdgeEvent {
  Timestamp at;
  std::uint8_t kind = 0;
  std::uint8_t flag = 0;
  std::string message;
  std::optional<std::string> peer_key_id;
  std::optional<std::string> detail;
  std::optional<std::string> extra;
  std::optional<std::string> text_a, text_b, text_c, text_d;
  std::optional<std::string> resource_kind;
  std::optional<std::string> unit;
  std::optional<std::uint32_t> code;
  std::optional<double> measurement;
  std::optional<double> number_a, number_b, number_c;

  static constexpr std::uint8_t KIND_TRUST_SHORT_CIRCUIT = 12;

  [[nodiscard]] static EdgeEvent make(std::uint8_t kind, std::string message,
                                      std::optional<std::string> peer_key_id,
                                      std::optional<std::string> detail, std::optional<std::string> extra,
                                      std::optional<std::uint32_t> code, std::uint8_t flag);
  // Kind 12, flag 1, "trust short-circuit: sender scored {} below threshold {} (MORVAEdge#48-B)".
  [[nodiscard]] static EdgeEvent trust_short_circuit(std::string sender_key_id, double score,
                                                     double threshold);
};

// What a receiver reads: an item, or how many it missed before the next one.
struct Lagged {
  std::uint64_t missed = 0;
};

template <typename T>
class BroadcastReceiver;

// One broadcast channel: a ring of the last `capacity` items, each numbered. A send with no
// receiver drops the item.
template <typename T>
class BroadcastChannel {
 public:
  explicit BroadcastChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  void send(const T& item) {
    std::vector<std::function<void()>> wakers;
    {
      const std::lock_guard lock(mutex_);
      if (receivers_ == 0) return;  // nobody listens: dropped
      if (held_.size() == capacity_) held_.pop_front();
      held_.push_back(item);
      ++next_seq_;
      wakers.swap(wakers_);
    }
    ready_.notify_all();
    for (auto& wake : wakers) wake();
  }
  [[nodiscard]] BroadcastReceiver<T> subscribe(const std::shared_ptr<BroadcastChannel>& self) {
    const std::lock_guard lock(mutex_);
    ++receivers_;
    return BroadcastReceiver<T>(self, next_seq_);
  }
  [[nodiscard]] std::size_t subscribers() const {
    const std::lock_guard lock(mutex_);
    return receivers_;
  }

 private:
  friend class BroadcastReceiver<T>;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> held_;
  std::uint64_t next_seq_ = 0;  // the number the next item sent gets
  std::size_t receivers_ = 0;
  std::vector<std::function<void()>> wakers_;  // each called once, after the next send
};

template <typename T>
class BroadcastReceiver {
 public:
  using Item = std::variant<T, Lagged>;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : channel_(std::move(other.channel_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!channel_) return;
    const std::lock_guard lock(channel_->mutex_);
    --channel_->receivers_;
  }

  // The next item, a lag notice, or none when nothing arrives in time.
  [[nodiscard]] std::optional<Item> recv_for(std::chrono::milliseconds timeout) {
    BroadcastChannel<T>& c = *channel_;
    std::unique_lock lock(c.mutex_);
    if (!c.ready_.wait_for(lock, timeout, [&] { return c.next_seq_ > next_; })) return std::nullopt;
    const std::uint64_t oldest = c.next_seq_ - c.held_.size();
    if (next_ < oldest) {
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return Item{Lagged{missed}};
    }
    const T& item = c.held_[static_cast<std::size_t>(next_ - oldest)];
    ++next_;
    return Item{std::in_place_index<0>, item};
  }
  [[nodiscard]] std::optional<Item> try_recv() { return recv_for(std::chrono::milliseconds(0)); }

  // For a reader that is not a thread: `wake` is called once after the next send, on the sending
  // thread and outside the channel's lock, so it must only hand work on. When something is
  // already there to read, false and `wake` is dropped.
  [[nodiscard]] bool wake_on_send(std::function<void()> wake) {
    BroadcastChannel<T>& c = *channel_;
    const std::lock_guard lock(c.mutex_);
    if (c.next_seq_ > next_) return false;
    c.wakers_.push_back(std::move(wake));
    return true;
  }

 private:
  friend class BroadcastChannel<T>;
  BroadcastReceiver(std::shared_ptr<BroadcastChannel<T>> channel, std::uint64_t next)
      : channel_(std::move(channel)), next_(next) {}
  std::shared_ptr<BroadcastChannel<T>> channel_;
  std::uint64_t next_;
};

using EventChannel = BroadcastChannel<EdgeEvent>;
using EventReceiver = BroadcastReceiver<EdgeEvent>;
using Received = EventReceiver::Item;

class EdgeEvents {
 public:
  enum class Category : std::uint8_t { Announce, Link, Interface, Path, Resource };

  explicit EdgeEvents(std::size_t capacity);
  // A clone on the category's channel, then the event on `all`.
  void publish(Category category, const EdgeEvent& event);
  [[nodiscard]] EventReceiver subscribe(Category category);
  [[nodiscard]] EventReceiver subscribe_all();

 private:
  std::shared_ptr<EventChannel> channels_[5];
  std::shared_ptr<EventChannel> all_;
};

}  // namespace morva::edge
