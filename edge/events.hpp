// The edge's in-process event bus: six broadcast channels (announce, link, interface, path,
// resource, all). Publishing never waits and never fails; a subscriber that falls more than the
// capacity behind is told how many events it missed and continues with the oldest still held.
// Each subscriber reads at its own pace; one subscriber's lag never slows another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/time.hpp"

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

// What a receiver reads: an event, or how many it missed before the next one.
struct Lagged {
  std::uint64_t missed = 0;
};
using Received = std::variant<EdgeEvent, Lagged>;

class EventReceiver;

// One broadcast channel: a ring of the last `capacity` events, each numbered.
class EventChannel {
 public:
  explicit EventChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  void send(const EdgeEvent& event);
  [[nodiscard]] EventReceiver subscribe(const std::shared_ptr<EventChannel>& self);
  [[nodiscard]] std::size_t subscribers() const;

 private:
  friend class EventReceiver;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<EdgeEvent> held_;
  std::uint64_t next_seq_ = 0;  // the number the next event sent gets
  std::size_t receivers_ = 0;
};

class EventReceiver {
 public:
  EventReceiver(EventReceiver&& other) noexcept;
  EventReceiver& operator=(EventReceiver&&) = delete;
  EventReceiver(const EventReceiver&) = delete;
  ~EventReceiver();

  // The next event, a lag notice, or none when nothing arrives in time.
  [[nodiscard]] std::optional<Received> recv_for(std::chrono::milliseconds timeout);
  [[nodiscard]] std::optional<Received> try_recv() { return recv_for(std::chrono::milliseconds(0)); }

 private:
  friend class EventChannel;
  EventReceiver(std::shared_ptr<EventChannel> channel, std::uint64_t next)
      : channel_(std::move(channel)), next_(next) {}
  std::shared_ptr<EventChannel> channel_;
  std::uint64_t next_;
};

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
