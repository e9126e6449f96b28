// Path requests in both directions: building and broadcasting our own (with the 20 s repeat
// guard), repeating discovery requests made on behalf of others, and deciding how to answer a
// received request (local destination, cached announce, rediscovery, or passing a local client's
// request on to the network).
//
// Invariants: a (destination, tag) pair is handled once however often and wherever it arrives;
// a rediscovery request carries the tag of the request it answers, so the requester recognises
// its own copies.
// Not here: the announce that finally answers a request (announce.cpp, jobs.cpp).
#include "base/try.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/transport/transport.hpp"
#include "mesh-core/transport/transport_log.hpp"

#include <algorithm>

namespace morva::mesh {

using transport_log::hex;
using transport_log::Label;

namespace {

constexpr TimeMs PATH_REQUEST_GUARD_MS = 20000;
constexpr TimeMs DISCOVERY_REQUEST_LIFETIME_MS = 30000;
constexpr TimeMs PATH_RESPONSE_DELAY_MS = 400;

Packet path_request_packet(const DestinationHash& to, Bytes payload) {
  Packet packet;
  packet.header_type = HeaderType::Header1;
  packet.propagation_type = PropagationType::Broadcast;
  packet.destination_type = DestinationType::Plain;
  packet.packet_type = PacketType::Data;
  packet.hops = 0;
  packet.destination_hash = to;
  packet.context = PacketContext::None;
  packet.data = PacketData(std::move(payload));
  return packet;
}

std::expected<Bytes, PacketError> pack_into_mtu(const Packet& packet) {
  Bytes buffer(MTU);
  auto length = packet.pack(buffer);
  MORVA_TRY(length);
  buffer.resize(*length);
  return buffer;
}

}  // namespace

std::expected<Bytes, PacketError> Transport::build_path_request(const DestinationHash& destination,
                                                                std::span<const std::uint8_t, 16> tag) const {
  Bytes payload(destination.bytes.begin(), destination.bytes.end());
  if (config_.enable_transport) payload.insert(payload.end(), identity_hash_.begin(), identity_hash_.end());
  payload.insert(payload.end(), tag.begin(), tag.end());
  return pack_into_mtu(path_request_packet(path_request_destination_, std::move(payload)));
}

bool Transport::path_requested_recently(const DestinationHash& destination, TimeMs now) const {
  const std::optional<TimeMs> last = storage_->last_path_request(destination);
  return last && (now > *last ? now - *last : 0) < PATH_REQUEST_GUARD_MS;
}

TransportResult Transport::request_path(const DestinationHash& destination,
                                        std::span<const std::uint8_t, 16> tag, TimeMs now) {
  if (path_requested_recently(destination, now)) return {};
  storage_->set_last_path_request(destination, now);  // before packing: a failed build still counts
  auto bytes = build_path_request(destination, tag);
  if (!bytes) return std::unexpected(DestinationSendError(bytes.error()));
  broadcast(*bytes);
  return {};
}

void Transport::retry_discovery_path_requests(TimeMs now, RandomSource& random) {
  if (now < discovery_check_time_ + DISCOVERY_RETRY_INTERVAL_MS) return;
  const std::vector<DestinationHash> pending = storage_->discovery_path_requests();
  if (pending.empty()) return;
  for (const DestinationHash& destination : pending) {
    const std::optional<DiscoveryPathRequest> request = storage_->discovery_path_request(destination);
    if (!request || now >= request->expires) continue;  // removed by the periodic job
    const auto tag = random.array<16>();
    auto bytes = build_path_request(destination, tag);
    if (!bytes) continue;
    transport_log::core().debug("Retrying discovery path request for <{}>", hex(destination));
    broadcast_except(request->requesting_interface, *bytes);
  }
  discovery_check_time_ = now;
}

void Transport::insert_path_response(const DestinationHash& destination, InterfaceId interface,
                                     const Bytes& announce, std::uint8_t hops, TimeMs now) {
  AnnounceEntry entry;
  entry.retransmit_at = now + PATH_RESPONSE_DELAY_MS;
  entry.attached_interface = interface;
  entry.packet = announce;
  entry.received_at = now;
  entry.receiving_interface = interface;
  entry.path_response = true;
  entry.hops = hops;
  schedule_retransmit(destination, *entry.retransmit_at);
  storage_->set_announce(destination, std::move(entry));
}

std::array<std::uint8_t, 16> recovery_path_request_tag(TimeMs now_ms, const DestinationHash& destination) {
  std::array<std::uint8_t, 16> tag{};
  for (std::size_t i = 0; i < 8; ++i) tag[i] = static_cast<std::uint8_t>(now_ms >> (56 - 8 * i));
  std::copy_n(destination.bytes.begin(), 8, tag.begin() + 8);
  return tag;
}

TransportResult Transport::handle_path_request(const Packet& packet, InterfaceId interface, TimeMs now) {
  auto& log = transport_log::core();
  log.trace("Intercepted path request on {}", Label{interface_names_, interface});
  const ByteView payload = packet.data.as_slice();
  if (payload.size() < 32) {
    log.trace("Dropped truncated path request len={}", payload.size());
    return {};
  }
  DestinationHash requested;
  std::copy_n(payload.begin(), 16, requested.bytes.begin());
  const std::span<const std::uint8_t, 16> tag(payload.data() + payload.size() - 16, 16);
  log.debug("Path request for <{}> on {}", hex(requested), Label{interface_names_, interface});

  if (storage_->check_path_request_tag(path_request_tag_key(requested, tag))) {
    log.trace("Ignoring duplicate path request for <{}>", hex(requested));
    return {};
  }

  const bool from_local = from_local_client_interface(interface);

  if (local_destinations_.contains(requested)) {
    log.debug("Answering path request for <{}> on {}, destination is local", hex(requested),
              Label{interface_names_, interface});
    events_.push_back(TransportEvent{TransportEvent::PathRequestReceived{requested, interface}});
    if (const Bytes* cached = storage_->cached_announce(requested); cached != nullptr) {
      const Bytes announce = *cached;
      auto parsed = Packet::unpack(announce);
      log.debug("Setting up deferred path response for local dest <{}>", hex(requested));
      insert_path_response(requested, interface, announce, parsed ? parsed->hops : 0, now);
    }
    return {};
  }

  const Bytes* cached = storage_->cached_announce(requested);
  if (from_local && cached != nullptr) {
    // A local client is answered at once from the cache, as if the announce had come through.
    if (auto answer = Packet::unpack(*cached); answer) {
      answer->hops = answer->hops == 255 ? 255 : static_cast<std::uint8_t>(answer->hops + 1);
      answer->header_type = HeaderType::Header2;
      answer->propagation_type = PropagationType::Transport;
      answer->transport_id = identity_hash_;
      Bytes buffer(answer->pack_room());
      if (auto length = answer->pack(buffer); length) {
        buffer.resize(*length);
        log.debug("Answering path request for <{}> from local client, path is known", hex(requested));
        queue_directly(interface, std::move(buffer));
      }
    }
    return {};
  }

  auto pass_on_to_network = [&]() -> TransportResult {
    auto bytes = pack_into_mtu(packet);
    if (!bytes) return std::unexpected(DestinationSendError(bytes.error()));
    log.debug("Path request for <{}> from local client, forwarding to network interfaces", hex(requested));
    for (const auto& [other, name] : interface_names_) {
      if (other == interface || local_client_interfaces_.contains(other)) continue;
      (void)send_on_interface(other, *bytes);
    }
    return {};
  };

  if (!config_.enable_transport) {
    if (from_local) return pass_on_to_network();
    return {};
  }

  // A path back by the requester's own interface is no answer to it: taken (as a path held
  // unresponsive takes one), it would send the requester's traffic round to itself. The next hop
  // asking has lost its way: the path is held unresponsive and another looked for on its behalf.
  if (const PathEntry* path = storage_->get_path(requested); config_.enable_transport && cached != nullptr &&
                                                             path != nullptr &&
                                                             path->receiving_interface == interface) {
    log.debug("Path request for <{}> on {} by the path's own next hop, looking for another way",
              hex(requested), Label{interface_names_, interface});
    storage_->set_path_state(requested, PathState::Unresponsive);
    cached = nullptr;
  }
  if (cached != nullptr) {
    log.debug("Answering path request for <{}> on {}, path is known", hex(requested),
              Label{interface_names_, interface});
    const Bytes announce = *cached;
    if (auto parsed = Packet::unpack(announce); parsed) {
      // The cached bytes carry the hop count as they arrived here; the requester is one hop further.
      const std::uint8_t hops = parsed->hops == 255 ? 255 : static_cast<std::uint8_t>(parsed->hops + 1);
      insert_path_response(requested, interface, announce, hops, now);
    }
    return {};
  }
  if (from_local) return pass_on_to_network();

  // Rediscover the path on the requester's behalf.
  if (storage_->discovery_path_request(requested)) {
    log.debug("Already have a pending discovery path request for <{}>", hex(requested));
  } else {
    storage_->set_discovery_path_request(
        requested, DiscoveryPathRequest{interface, now + DISCOVERY_REQUEST_LIFETIME_MS});
  }
  log.debug("Attempting to discover unknown path to <{}> on behalf of path request on {}", hex(requested),
            Label{interface_names_, interface});
  Bytes request_payload(requested.bytes.begin(), requested.bytes.end());
  request_payload.insert(request_payload.end(), identity_hash_.begin(), identity_hash_.end());
  request_payload.insert(request_payload.end(), tag.begin(), tag.end());
  auto bytes = pack_into_mtu(path_request_packet(path_request_destination_, std::move(request_payload)));
  if (!bytes) return std::unexpected(DestinationSendError(bytes.error()));
  broadcast_except(interface, *bytes);
  for (InterfaceId client : local_client_interfaces_) {
    if (client != interface) (void)send_on_interface(client, *bytes);
  }
  return {};
}

}  // namespace morva::mesh
