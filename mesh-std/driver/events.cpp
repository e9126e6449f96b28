// Delivery of node events to the host with overflow accounting, and the receiver that prefers
// control events.
#include "mesh-std/driver/events.hpp"

#include "base/log.hpp"
#include "mesh-std/driver/driver_log.hpp"

#include <algorithm>

namespace morva::mesh {

namespace {

// Sorts node events into three bounded lanes and hands them over without waiting, then reads the
// lanes back in order of importance. The sink picks a lane from the event's variant index; control
// and peer-fed events that find no room raise one shared count, which later travels to the host as
// an event of its own. The receiver sleeps on a single signal that all three lanes raise, so one
// wait covers them.
constexpr std::uint32_t DATA_PLANE_MASK =
    (1u << 4) | (1u << 5) | (1u << 6) | (1u << 8) | (1u << 9) | (1u << 12) | (1u << 17) | (1u << 20);

constexpr std::string_view NAMES[] = {
    "AnnounceReceived",
    "PathFound",
    "PathRequestReceived",
    "PathLost",
    "PacketReceived",
    "PacketDeliveryConfirmed",
    "DeliveryFailed",
    "LinkEstablished",
    "MessageReceived",
    "LinkDataReceived",
    "LinkStale",
    "LinkRecovered",
    "ChannelRetransmit",
    "LinkIdentified",
    "LinkClosed",
    "PacketProofRequested",
    "LinkProofRequested",
    "LinkDeliveryConfirmed",
    "ResourceAdvertised",
    "ResourceTransferStarted",
    "ResourceProgress",
    "ResourceCompleted",
    "ResourceFailed",
    "RequestReceived",
    "ResponseReceived",
    "RequestTimedOut",
    "InterfaceDown",
    "ControlPlaneOverflow",
    "InterfaceReconnected",
    "LinkProofAfterGivingUp",
};
static_assert(std::size(NAMES) == std::variant_size_v<NodeEvent>, "a name for each event");

}  // namespace

// Bit i of the mask belongs to the alternative at index i: PacketReceived has index 4 and its bit
// is set, so it is data; LinkEstablished has index 7 and its bit is clear, so it is control.
// Reordering the variant means moving the mask bits and NAMES with it, as the assertion above
// compares counts, not order.
bool is_control_plane(const NodeEvent& event) { return ((DATA_PLANE_MASK >> event.index()) & 1u) == 0; }

bool is_peer_fed(const NodeEvent& event) {
  // Paths lost come as many as were found: a flood's connections closing lose all theirs at once.
  return std::holds_alternative<node_event::AnnounceReceived>(event) ||
         std::holds_alternative<node_event::PathFound>(event) ||
         std::holds_alternative<node_event::PathLost>(event);
}

std::string_view event_type_name(const NodeEvent& event) { return NAMES[event.index()]; }

void EventSink::deliver(NodeEvent event) {
  // Taken before the event is moved away; the view points into NAMES, so it stays valid.
  const std::string_view name = event_type_name(event);
  if (!is_control_plane(event)) {
    switch (data_.try_send(std::move(event))) {
      case SendResult::Sent:
        return;
      case SendResult::Full:
        driver_log().trace("data event dropped (backpressure) dropped_event_type={}", name);
        return;
      case SendResult::Closed:
        driver_log().warn("event=EVENT_CHANNEL_CLOSED dropped_event_type={}", name);
        return;
    }
    return;
  }
  // Peer-fed events have a lane of their own; a drop on either is counted for the host.
  const bool peer_fed = is_peer_fed(event);
  switch ((peer_fed ? peer_fed_ : control_).try_send(std::move(event))) {
    case SendResult::Closed:
      driver_log().warn("event=EVENT_CHANNEL_CLOSED dropped_event_type={}", name);
      return;
    case SendResult::Full:
      ++pending_dropped_;
      if (peer_fed) {
        // What peers' announces bring past their lane: theirs, counted and told in a summary.
        ::morva::log::log_summarised(
            "mesh_std::driver", ::morva::log::LogLevel::Info, "peer_fed_event_turned_away", name,
            "peer-fed event turned away, its lane full",
            {::morva::log::LogField("queue_capacity", std::to_string(peer_fed_.capacity()))});
        return;
      }
      driver_log().warn("event=EVENT_CHANNEL_FULL queue_capacity={} dropped_event_type={} pending_dropped={}",
                        control_capacity_, name, pending_dropped_);
      return;
    case SendResult::Sent:
      // A place on the peer-fed lane says nothing about room on the control lane, so the pending
      // count waits for a control event that got through.
      if (peer_fed) return;
      break;
  }
  if (pending_dropped_ == 0) return;
  // The report needs a place of its own behind the event just sent. Say three events were refused
  // and the next one fits: if it took the last place, this send finds the lane full, the count
  // stays 3 and is offered again after the next control event that gets through.
  switch (control_.try_send(NodeEvent{node_event::ControlPlaneOverflow{pending_dropped_}})) {
    case SendResult::Sent:
      driver_log().warn("event=CONTROL_PLANE_OVERFLOW dropped_count={}", pending_dropped_);
      pending_dropped_ = 0;
      return;
    case SendResult::Closed:
      pending_dropped_ = 0;
      return;
    case SendResult::Full:
      return;
  }
}

NodeEventReceiver::NodeEventReceiver(Receiver<NodeEvent> control, Receiver<NodeEvent> data,
                                     Receiver<NodeEvent> peer_fed)
    : control_(std::move(control)), data_(std::move(data)), peer_fed_(std::move(peer_fed)) {
  // The hooks hang on channels whose sending ends can outlive this receiver, so they hold the
  // signal weakly and do nothing once it is gone.
  std::weak_ptr<Signal> weak = signal_;
  auto wake = [weak] {
    auto s = weak.lock();
    if (!s) return;
    std::function<void()> hook;
    {
      std::lock_guard lock(s->mutex);
      ++s->generation;
      hook = s->on_event;
    }
    s->cv.notify_all();
    if (hook) hook();
  };
  control_.set_on_push(wake);
  data_.set_on_push(wake);
  peer_fed_.set_on_push(wake);
}

void NodeEventReceiver::set_on_event(std::function<void()> hook) {
  std::lock_guard lock(signal_->mutex);
  signal_->on_event = std::move(hook);
}

std::optional<NodeEvent> NodeEventReceiver::try_recv() {
  // A lane is marked closed only after a read that gave no value. The three flags have no lock, so
  // try_recv and recv must not run on two threads at once.
  if (!control_closed_) {
    Received<NodeEvent> control = control_.try_recv();
    if (control.value) return std::move(control.value);
    control_closed_ = control.closed;
  }
  if (!data_closed_) {
    Received<NodeEvent> data = data_.try_recv();
    if (data.value) return std::move(data.value);
    data_closed_ = data.closed;
  }
  if (!peer_fed_closed_) {
    Received<NodeEvent> peer_fed = peer_fed_.try_recv();
    if (peer_fed.value) return std::move(peer_fed.value);
    peer_fed_closed_ = peer_fed.closed;
  }
  return std::nullopt;
}

std::optional<NodeEvent> NodeEventReceiver::recv(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen = 0;
    {
      // The generation is noted before the lanes are read. An event pushed between that read and
      // the wait has then already changed it, and the wait returns at once instead of sleeping
      // through the event.
      std::lock_guard lock(signal_->mutex);
      seen = signal_->generation;
    }
    if (auto event = try_recv()) return event;
    if (control_closed_ && data_closed_ && peer_fed_closed_) return std::nullopt;
    std::unique_lock lock(signal_->mutex);
    // The deadline was fixed on entry, so repeated wake-ups do not stretch the time-out; a zero
    // time-out still reads the lanes once.
    if (!signal_->cv.wait_until(lock, deadline, [&] { return signal_->generation != seen; }))
      return std::nullopt;
  }
}

EventChannels make_event_channels(std::size_t control_capacity, std::size_t data_capacity) {
  auto [control_tx, control_rx] = make_channel<NodeEvent>(control_capacity);
  auto [data_tx, data_rx] = make_channel<NodeEvent>(data_capacity);
  // A control capacity of 64 gives this lane 32 places; a capacity of 1 would halve to 0 and is
  // raised to 1.
  auto [peer_fed_tx, peer_fed_rx] = make_channel<NodeEvent>(std::max<std::size_t>(1, control_capacity / 2));
  EventChannels channels;
  channels.sink = std::make_unique<EventSink>(std::move(control_tx), std::move(data_tx),
                                              std::move(peer_fed_tx), control_capacity);
  channels.receiver =
      std::make_unique<NodeEventReceiver>(std::move(control_rx), std::move(data_rx), std::move(peer_fed_rx));
  return channels;
}

}  // namespace morva::mesh
