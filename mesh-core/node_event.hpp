// `NodeEvent`: everything the mesh node core reports to its host, as plain owned values, with the
// enumerations it carries and the Debug text of each variant.
// Not here: which code produces which event (the node core and the host driver).
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/packet.hpp"
#include "mesh-core/resource/resource.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::mesh {

enum class LinkCloseReason : std::uint8_t {
  Normal,
  Timeout,
  InvalidProof,
  PeerClosed,
  Stale,
  ChannelExhausted,
  ConnectionLost
};
enum class DeliveryFailureReason : std::uint8_t { Timeout, LinkFailed };

[[nodiscard]] std::string_view debug_name(LinkCloseReason reason);
[[nodiscard]] std::string_view debug_name(DeliveryFailureReason reason);

namespace node_event {

struct AnnounceReceived {
  ReceivedAnnounce announce;
  InterfaceId interface_index = 0;
};
struct PathFound {
  DestinationHash destination_hash;
  std::uint8_t hops = 0;
  InterfaceId interface_index = 0;
};
struct PathRequestReceived {
  DestinationHash destination_hash;
};
struct PathLost {
  DestinationHash destination_hash;
};
struct PacketReceived {
  DestinationHash destination;
  Bytes data;
  InterfaceId interface_index = 0;
};
struct PacketDeliveryConfirmed {
  Hash16 packet_hash{};
};
struct DeliveryFailed {
  Hash16 packet_hash{};
  DeliveryFailureReason error = DeliveryFailureReason::Timeout;
};
struct LinkEstablished {
  LinkId link_id;
  bool is_initiator = false;
  // Initiator: the send queued for the establishment (`Node::send_when_established`) could not
  // start; `Node::take_established_send` says why. Its host need not look otherwise.
  bool established_send_failed = false;
};
struct MessageReceived {
  LinkId link_id;
  std::uint16_t msgtype = 0;
  std::uint16_t sequence = 0;
  Bytes data;
};
struct LinkDataReceived {
  LinkId link_id;
  Bytes data;
};
struct LinkStale {
  LinkId link_id;
};
struct LinkRecovered {
  LinkId link_id;
};
struct ChannelRetransmit {
  LinkId link_id;
  std::uint16_t sequence = 0;
  std::uint8_t tries = 0;
};
struct LinkIdentified {
  LinkId link_id;
  Hash16 identity_hash{};
};
struct LinkClosed {
  LinkId link_id;
  LinkCloseReason reason = LinkCloseReason::Normal;
  bool is_initiator = false;
  DestinationHash destination_hash;
};
struct PacketProofRequested {
  Hash32 packet_hash{};
  DestinationHash destination_hash;
};
struct LinkProofRequested {
  LinkId link_id;
  Hash32 packet_hash{};
};
struct LinkDeliveryConfirmed {
  LinkId link_id;
  Hash32 packet_hash{};
};
struct ResourceAdvertised {
  LinkId link_id;
  Hash32 resource_hash{};
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
};
struct ResourceTransferStarted {
  LinkId link_id;
  Hash32 resource_hash{};
  bool is_sender = false;
};
struct ResourceProgress {
  LinkId link_id;
  Hash32 resource_hash{};
  float progress = 0.0f;
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  bool is_sender = false;
};
struct ResourceCompleted {
  LinkId link_id;
  Hash32 resource_hash{};
  Bytes data;
  std::optional<Bytes> metadata;
  bool is_sender = false;
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
};
struct ResourceFailed {
  LinkId link_id;
  Hash32 resource_hash{};
  ResourceError error = ResourceError::Kind::Timeout;
  bool is_sender = false;
  // A sender's cancelled resource: the refusal token its receiver sent ahead of the cancel, if any.
  std::string reason{};
  // A sender's resource: every part of its last segment had left as it failed, so its receiver
  // may hold it whole (else it cannot).
  bool all_sent = false;
};
struct RequestReceived {
  LinkId link_id;
  Hash16 request_id{};
  std::string path;
  Hash16 path_hash{};
  Bytes data;
  double requested_at = 0.0;
};
struct ResponseReceived {
  LinkId link_id;
  Hash16 request_id{};
  Bytes response_data;
};
struct RequestTimedOut {
  LinkId link_id;
  Hash16 request_id{};
};
// An interface gone, with the links that went over it: whatever waits on them is the host's to
// end (a link is bound to the connection it came up on).
struct InterfaceDown {
  InterfaceId interface_index = 0;
  std::vector<LinkId> links;
};
struct ControlPlaneOverflow {
  std::uint64_t dropped_count = 0;
};
// An interface up again (a TCP client connected anew) with links that went over its last
// connection: what was on its way on them was lost with it, and their far ends (a hub's link
// table, a peer's side of the connection) let them go. `destinations` are those whose paths go
// over it: they are back with the connection. Told only when there are links or destinations.
struct InterfaceReconnected {
  InterfaceId interface_index = 0;
  std::vector<LinkId> links;
  std::vector<DestinationHash> destinations;
};
// A valid proof of a link request this node had given up (its wait ran out, or its host closed
// it): the destination answers again, and may have said nothing else since (a peer that was
// stopped or slow, and sends nothing of its own). Told once as it comes back.
struct LinkProofAfterGivingUp {
  LinkId link_id;
  DestinationHash destination_hash;
};

}  // namespace node_event

// The 30 variants, in tag order.
using NodeEvent = std::variant<
    node_event::AnnounceReceived, node_event::PathFound, node_event::PathRequestReceived,
    node_event::PathLost, node_event::PacketReceived, node_event::PacketDeliveryConfirmed,
    node_event::DeliveryFailed, node_event::LinkEstablished, node_event::MessageReceived,
    node_event::LinkDataReceived, node_event::LinkStale, node_event::LinkRecovered,
    node_event::ChannelRetransmit, node_event::LinkIdentified, node_event::LinkClosed,
    node_event::PacketProofRequested, node_event::LinkProofRequested, node_event::LinkDeliveryConfirmed,
    node_event::ResourceAdvertised, node_event::ResourceTransferStarted, node_event::ResourceProgress,
    node_event::ResourceCompleted, node_event::ResourceFailed, node_event::RequestReceived,
    node_event::ResponseReceived, node_event::RequestTimedOut, node_event::InterfaceDown,
    node_event::ControlPlaneOverflow, node_event::InterfaceReconnected, node_event::LinkProofAfterGivingUp>;

// "VariantName { field: value, ... }"; `InterfaceDown(3)`.
[[nodiscard]] std::string debug_text(const NodeEvent& event);

}  // namespace morva::mesh
