#include "edge/events.hpp"

#include <fmt/format.h>

#include "base/text_forms.hpp"

namespace morva::edge {

EdgeEvent EdgeEvent::make(std::uint8_t kind, std::string message, std::optional<std::string> peer_key_id,
                          std::optional<std::string> detail, std::optional<std::string> extra,
                          std::optional<std::uint32_t> code, std::uint8_t flag) {
  EdgeEvent e;
  e.at = Timestamp::now();
  e.kind = kind;
  e.flag = flag;
  e.message = std::move(message);
  e.peer_key_id = std::move(peer_key_id);
  e.detail = std::move(detail);
  e.extra = std::move(extra);
  e.code = code;
  return e;
}

EdgeEvent EdgeEvent::trust_short_circuit(std::string sender_key_id, double score, double threshold) {
  EdgeEvent e = make(KIND_TRUST_SHORT_CIRCUIT,
                     fmt::format("trust short-circuit: sender scored {} below threshold {} (MORVAEdge#48-B)",
                                 text::display_f64(score), text::display_f64(threshold)),
                     std::move(sender_key_id), std::nullopt, std::nullopt, std::nullopt, 1);
  e.measurement = score;
  e.resource_kind = "trust_short_circuit";
  e.unit = "ratio";
  return e;
}

void EventChannel::send(const EdgeEvent& event) {
  {
    const std::lock_guard lock(mutex_);
    if (receivers_ == 0) return;  // nobody listens: dropped
    if (held_.size() == capacity_) held_.pop_front();
    held_.push_back(event);
    ++next_seq_;
  }
  ready_.notify_all();
}

EventReceiver EventChannel::subscribe(const std::shared_ptr<EventChannel>& self) {
  const std::lock_guard lock(mutex_);
  ++receivers_;
  return EventReceiver(self, next_seq_);
}

std::size_t EventChannel::subscribers() const {
  const std::lock_guard lock(mutex_);
  return receivers_;
}

EventReceiver::EventReceiver(EventReceiver&& other) noexcept
    : channel_(std::move(other.channel_)), next_(other.next_) {}

EventReceiver::~EventReceiver() {
  if (!channel_) return;
  const std::lock_guard lock(channel_->mutex_);
  --channel_->receivers_;
}

std::optional<Received> EventReceiver::recv_for(std::chrono::milliseconds timeout) {
  EventChannel& c = *channel_;
  std::unique_lock lock(c.mutex_);
  if (!c.ready_.wait_for(lock, timeout, [&] { return c.next_seq_ > next_; })) return std::nullopt;
  const std::uint64_t oldest = c.next_seq_ - c.held_.size();
  if (next_ < oldest) {
    const std::uint64_t missed = oldest - next_;
    next_ = oldest;
    return Received{Lagged{missed}};
  }
  const EdgeEvent& event = c.held_[static_cast<std::size_t>(next_ - oldest)];
  ++next_;
  return Received{event};
}

EdgeEvents::EdgeEvents(std::size_t capacity) : all_(std::make_shared<EventChannel>(capacity)) {
  for (auto& c : channels_) c = std::make_shared<EventChannel>(capacity);
}

void EdgeEvents::publish(Category category, const EdgeEvent& event) {
  channels_[static_cast<std::size_t>(category)]->send(event);
  all_->send(event);
}

EventReceiver EdgeEvents::subscribe(Category category) {
  const auto& c = channels_[static_cast<std::size_t>(category)];
  return c->subscribe(c);
}

EventReceiver EdgeEvents::subscribe_all() { return all_->subscribe(all_); }

}  // namespace morva::edge
