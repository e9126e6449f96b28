// Event construction and the bus's fan-out: every publish goes to its category's channel and to
// the all-events channel.
#include "edge/events.hpp"

#include "base/text_forms.hpp"

#include <fmt/format.h>

namespace morva::edge {

// Stamps the event with the current time and moves the strings in. The remaining fields (the
// `text_*` and `number_*` ones, `resource_kind`, `unit`, `measurement`) stay empty for the caller
// to set afterwards.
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

// Makes no comparison itself: the caller has already judged the score. The score is kept raw in
// `measurement` as well, while the threshold survives only in the message.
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

// Every channel gets its own ring of `capacity` events. `Category` values index `channels_`, so a
// new category needs a larger array.
EdgeEvents::EdgeEvents(std::size_t capacity) : all_(std::make_shared<EventChannel>(capacity)) {
  for (auto& c : channels_) c = std::make_shared<EventChannel>(capacity);
}

void EdgeEvents::publish(Category category, const EdgeEvent& event) {
  channels_[static_cast<std::size_t>(category)]->send(event);
  all_->send(event);
}

// The channel is handed to itself so that the receiver shares its ownership and can outlive the
// bus.
EventReceiver EdgeEvents::subscribe(Category category) {
  const auto& c = channels_[static_cast<std::size_t>(category)];
  return c->subscribe(c);
}

EventReceiver EdgeEvents::subscribe_all() { return all_->subscribe(all_); }

}  // namespace morva::edge
