// Node event channels: the driver hands `NodeEvent`s to the host over a control channel (state
// changes) and a data channel (traffic), never waiting. A full data channel drops the event; a
// full control channel drops and counts it, and the count reaches the host later as
// `ControlPlaneOverflow`. Events that any peer can cause in numbers (announces heard and the
// paths they give and lose) go on a lane of their own, half the control channel's size, that the
// host's receiver reads last: a flood of them neither takes the room of the host's own links,
// resources and requests nor delays them, however slowly the host reads. Past that lane's size
// they are dropped and counted as on a full control channel. The receiver takes control events
// first, then data events, then the peer-fed lane.
#pragma once

#include "mesh-core/node_event.hpp"
#include "mesh-std/driver/channel.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace morva::mesh {

// True for the variants of the control plane (fixed per variant).
[[nodiscard]] bool is_control_plane(const NodeEvent& event);
// True for the control events a peer's announces cause: `AnnounceReceived`, `PathFound`, `PathLost`.
[[nodiscard]] bool is_peer_fed(const NodeEvent& event);
// The variant name ("LinkEstablished").
[[nodiscard]] std::string_view event_type_name(const NodeEvent& event);

// The driver's sending side. Touched by the driver task only.
class EventSink {
 public:
  EventSink(Sender<NodeEvent> control, Sender<NodeEvent> data, Sender<NodeEvent> peer_fed,
            std::uint64_t control_capacity)
      : control_(std::move(control)),
        data_(std::move(data)),
        peer_fed_(std::move(peer_fed)),
        control_capacity_(control_capacity) {}

  void deliver(NodeEvent event);
  [[nodiscard]] std::uint64_t pending_dropped() const { return pending_dropped_; }

 private:
  Sender<NodeEvent> control_;
  Sender<NodeEvent> data_;
  Sender<NodeEvent> peer_fed_;
  std::uint64_t control_capacity_;
  std::uint64_t pending_dropped_ = 0;
};

// The host's receiving side of the channels.
class NodeEventReceiver {
 public:
  NodeEventReceiver(Receiver<NodeEvent> control, Receiver<NodeEvent> data, Receiver<NodeEvent> peer_fed);
  NodeEventReceiver(NodeEventReceiver&&) = delete;

  // A control event when one is queued, else a data event, else a peer-fed one, else nothing.
  [[nodiscard]] std::optional<NodeEvent> try_recv();
  // Waits up to `timeout` for the next event; nothing on time-out or when every channel closed.
  [[nodiscard]] std::optional<NodeEvent> recv(std::chrono::milliseconds timeout);
  // Called, on the pushing thread and outside every lock, after each event queued on any
  // channel and when a channel closes: how a host that waits on its own loop learns of events.
  // An empty hook removes it. May be set from any thread.
  void set_on_event(std::function<void()> hook);

 private:
  Receiver<NodeEvent> control_;
  Receiver<NodeEvent> data_;
  Receiver<NodeEvent> peer_fed_;
  struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t generation = 0;
    std::function<void()> on_event;  // guarded by mutex; called outside it
  };
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  bool control_closed_ = false;
  bool data_closed_ = false;
  bool peer_fed_closed_ = false;
};

struct EventChannels {
  std::unique_ptr<EventSink> sink;
  std::unique_ptr<NodeEventReceiver> receiver;
};
[[nodiscard]] EventChannels make_event_channels(std::size_t control_capacity, std::size_t data_capacity);

}  // namespace morva::mesh
