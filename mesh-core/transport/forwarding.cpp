// Data-packet delivery and forwarding, and link-request routing: local delivery as events, plain
// broadcasts between the network and local clients, relaying along the link table (validated
// links only) or the path table with the header rewritten for the next hop, and the link-table and
// reverse-table entries that let proofs and link traffic find their way back.
//
// Invariants: payloads are never interpreted; tables written before a relay stay written when the
// relay itself fails or hits the hop limit.
// Not here: path requests (path_request.cpp), proofs (proof.cpp), the hop limit and send
// mechanics (transport.cpp).
#include "mesh-core/link/link.hpp"
#include "mesh-core/transport/transport.hpp"
#include "mesh-core/transport/transport_log.hpp"

#include <algorithm>
#include <limits>

namespace morva::mesh {

using transport_log::hex;
using transport_log::Label;
using transport_log::OptionalHex;

namespace {

constexpr TimeMs LINK_PROOF_BASE_MS = 12000;
// Added for each hop on both sides of this node. A request that arrives with 2 hops and has 3 to
// go gets 12000 + 6000 * 5 = 42000 ms for its proof.
constexpr TimeMs LINK_PROOF_PER_HOP_MS = 6000;
constexpr std::size_t LINK_REQUEST_WITH_SIGNALLING = 67;
// 21 bits: the low 5 of byte 64 and the whole of bytes 65 and 66. The top 3 bits of byte 64 are
// the mode and must survive a clamp.
constexpr std::uint32_t MTU_MASK = 0x1FFFFF;
// A relayed request through another relay asks for another way once unproved this long a
// hop (as a node's own request does); so many are watched at once.
constexpr TimeMs RELAY_HEDGE_PER_HOP_MS = 1500;
constexpr std::size_t RELAY_HEDGES_KEPT = 4096;

// Adds a lifetime in seconds to a time in milliseconds and stops at the largest TimeMs, so that a
// huge configured lifetime cannot wrap round to a moment already past. With now = 5000 and secs =
// 60 it gives 65000.
TimeMs renewed_expiry(TimeMs now, std::uint64_t secs) {
  const TimeMs lifetime =
      secs > std::numeric_limits<TimeMs>::max() / 1000 ? std::numeric_limits<TimeMs>::max() : secs * 1000;
  return now > std::numeric_limits<TimeMs>::max() - lifetime ? std::numeric_limits<TimeMs>::max()
                                                             : now + lifetime;
}

}  // namespace

// Tries the ways a packet can go in a fixed order, and the first that fits ends it: path request,
// plain broadcast, local destination, link table, path table. A packet dropped for want of a path
// still returns an empty success.
TransportResult Transport::handle_data_packet(Packet packet, InterfaceId interface, const Hash32& packet_hash,
                                              const Hash16& truncated_hash, TimeMs now) {
  auto& log = transport_log::core();
  // A copy, because the packet is moved away below while events, logs and store_path still need
  // the destination.
  const DestinationHash destination = packet.destination_hash;
  log.trace("handling data packet dest=<{}> iface={} hops={} data_len={}", hex(destination),
            Label{interface_names_, interface}, packet.hops, packet.data.size());

  if (destination == path_request_destination_) return handle_path_request(packet, interface, now);

  const bool from_local = from_local_client_interface(interface);

  // Packets taken here touch neither the link nor the path table. From a local client they go to
  // all interfaces but the one they came by; from the network they go to local clients alone.
  // Broadcasts to the tunnel destination are left to the steps below.
  if (packet.destination_type == DestinationType::Plain &&
      packet.propagation_type == PropagationType::Broadcast &&
      destination != tunnel_synthesize_destination_) {
    if (from_local) {
      log.debug("Plain broadcast from local client on {}, forwarding to all interfaces",
                Label{interface_names_, interface});
      if (packet.hops <= config_.max_hops) {
        Bytes buffer(packet.pack_room());
        if (auto length = packet.pack(buffer); length) {
          buffer.resize(*length);
          broadcast_except(interface, buffer);
          ++stats_.packets_forwarded;
        }
      } else {
        log.debug("Dropped broadcast packet, max hops exceeded hops={} max_hops={}", packet.hops,
                  config_.max_hops);
        count_drop(&TransportStats::forward_max_hops);
      }
    } else if (!local_client_interfaces_.empty()) {
      log.debug("Plain broadcast from {} for <{}>, forwarding to local clients",
                Label{interface_names_, interface}, hex(destination));
      Bytes buffer(packet.pack_room());
      if (auto length = packet.pack(buffer); length) {
        buffer.resize(*length);
        for (InterfaceId client : local_client_interfaces_) {
          if (client != interface) queue_directly(client, buffer);
        }
        ++stats_.packets_forwarded;
      }
    }
    // Not an alternative to the forwarding above: a broadcast can be sent on and delivered here
    // too. Delivery moves the packet, so it comes last.
    if (local_destinations_.contains(destination)) {
      log.debug("event=PKT_LOCAL dst={} iface={} matched=true", hex(destination),
                Label{interface_names_, interface});
      storage_->add_packet_hash(packet_hash);
      deliver_locally(std::move(packet), interface, packet_hash);
      events_.push_back(
          TransportEvent{TransportEvent::PacketProofRequested{packet_hash, destination, interface}});
    }
    return {};
  }

  if (local_destinations_.contains(destination)) {
    log.debug("Data packet for <{}> delivered to local destination on {}", hex(destination),
              Label{interface_names_, interface});
    deliver_locally(std::move(packet), interface, packet_hash);
    events_.push_back(
        TransportEvent{TransportEvent::PacketProofRequested{packet_hash, destination, interface}});
    return {};
  }

  const LinkId link_id = LinkId::from_destination(destination);
  const LinkEntry* link = storage_->get_link(link_id);
  const PathEntry* path = storage_->get_path(destination);
  // With transport off this node still relays packets its clients send, packets for a destination
  // 0 hops away, and packets of a link with a local client on either side. A path of 1 hop does
  // not qualify by itself.
  const bool may_forward = config_.enable_transport || from_local || (path != nullptr && path->hops == 0) ||
                           (link != nullptr && (local_client_interfaces_.contains(link->received_interface) ||
                                                local_client_interfaces_.contains(link->next_hop_interface)));
  const bool is_link_traffic = packet.destination_type == DestinationType::Link;
  if (!may_forward || (is_link_traffic && (link == nullptr || !link->validated))) {
    // Traffic of one of our own links (or a link whose relay was never proved) ends here.
    if (is_link_traffic) {
      // Without a link-table entry the inbound check has remembered the hash already.
      if (link != nullptr) storage_->add_packet_hash(packet_hash);
      deliver_locally(std::move(packet), interface, packet_hash);
    }
    return {};
  }

  // The arrival interface tells the direction; the hop counts are compared for the log only. With
  // taken_hops 2 and remaining_hops 3, the requester's packets are expected with 2 hops and the
  // replies with 3. When both sides use one interface, the first test takes both directions, and
  // out is that interface either way.
  if (link != nullptr && link->validated) {
    InterfaceId out = 0;
    if (interface == link->next_hop_interface) {
      out = link->received_interface;
      if (packet.hops != link->remaining_hops) {
        log.trace(
            "Link data hop asymmetry, forwarding anyway (remaining_hops) dest={} packet_hops={} "
            "remaining_hops={}",
            hex(destination), packet.hops, link->remaining_hops);
      }
    } else if (interface == link->received_interface) {
      out = link->next_hop_interface;
      if (packet.hops != link->taken_hops) {
        log.trace(
            "Link data hop asymmetry, forwarding anyway (taken hops) dest={} packet_hops={} entry_hops={}",
            hex(destination), packet.hops, link->taken_hops);
      }
    } else {
      log.trace("Dropped data packet for <{}> on {}, unknown link direction", hex(destination),
                Label{interface_names_, interface});
      return {};
    }
    storage_->set_reverse(truncated_hash, ReverseEntry{now, interface, out});
    if (!is_link_traffic && !from_local) storage_->add_packet_hash(packet_hash);
    log.trace("Data packet for <{}> forwarding via link table to {}", hex(destination),
              Label{interface_names_, out});
    return forward_packet(out, interface, packet);
  }

  log.trace("Data packet for <{}> forwarding via path table", hex(destination));
  if (path == nullptr) {
    log.debug("Cannot forward packet for <{}>, no path known, dropping", hex(destination));
    log.debug("event=PATH_LOOKUP dst={} found=false", hex(destination));
    log.debug("event=PKT_DROP dst={} type={} hops={} iface_in={} reason=no_path", hex(destination),
              transport_log::packet_type_name(packet.packet_type), packet.hops,
              Label{interface_names_, interface});
    count_drop(&TransportStats::no_path);
    return {};
  }
  // A copy, because store_path below writes this destination's entry again while path points at
  // it.
  PathEntry renewed = *path;
  const InterfaceId out = renewed.receiving_interface;
  log.debug("event=PATH_LOOKUP dst={} found=true hops={} iface={}", hex(destination), renewed.hops,
            Label{interface_names_, out});
  log.debug("Forwarding packet for <{}> from {} to {}, {} hops", hex(destination),
            Label{interface_names_, interface}, Label{interface_names_, out}, packet.hops);
  log.debug("event=PKT_FORWARD dst={} type={} hops={} iface_in={} iface_out={} next_hop={}", hex(destination),
            transport_log::packet_type_name(packet.packet_type), packet.hops,
            Label{interface_names_, interface}, Label{interface_names_, out}, OptionalHex{renewed.next_hop});

  Packet relayed = std::move(packet);
  // A path of 2 hops or more with a known next hop leads through another relay, which the packet
  // must name in transport_id. Otherwise it goes out with the plain header, and a relay id left
  // from the last leg has to be cleared.
  if (renewed.hops > 1 && renewed.next_hop) {
    relayed.header_type = HeaderType::Header2;
    relayed.propagation_type = PropagationType::Transport;
    relayed.transport_id = renewed.next_hop;
  } else {
    relayed.header_type = HeaderType::Header1;
    relayed.propagation_type = PropagationType::Broadcast;
    relayed.transport_id.reset();
  }
  renewed.expires = renewed_expiry(now, config_.path_expiry_secs);
  store_path(destination, std::move(renewed));
  storage_->set_reverse(truncated_hash, ReverseEntry{now, interface, out});
  log.debug("event=REVERSE_ADD pkt_hash={} in_iface={} out_iface={}", hex(truncated_hash),
            Label{interface_names_, interface}, Label{interface_names_, out});
  return forward_packet(out, interface, relayed);
}

// The link id is computed from the raw bytes as received and handed on, because the relayed copy
// may differ in header and MTU bytes. With no path the request is not sent, but a transport node
// keeps it watched, so that reroute_relayed_links can send it later.
TransportResult Transport::handle_link_request(const Packet& packet, InterfaceId interface, ByteView raw,
                                               const Hash32& packet_hash, const Hash16& truncated_hash,
                                               TimeMs now) {
  auto& log = transport_log::core();
  const DestinationHash& destination = packet.destination_hash;
  const bool local = local_destinations_.contains(destination);
  log.trace("handling link request dest=<{}> iface={} local={}", hex(destination),
            Label{interface_names_, interface}, local);
  if (local) {
    log.debug("Link request for <{}> received on {}, delivering to local destination", hex(destination),
              Label{interface_names_, interface});
    deliver_locally(packet, interface, packet_hash);
    return {};
  }

  const bool from_local = from_local_client_interface(interface);
  const PathEntry* found = storage_->get_path(destination);
  const auto watch = [&](RelayHedge hedge) {
    watch_relayed_link({destination, Link::link_id_from_packet(raw)}, std::move(hedge));
  };
  if (found == nullptr) {
    if (config_.enable_transport || from_local) {
      log.debug("Link request for <{}> on {}, no path known, dropping", hex(destination),
                Label{interface_names_, interface});
      count_drop(&TransportStats::no_path);
    }
    // Held for its proof time: a path taken meanwhile (asked by its sender, most likely) carries it.
    if (config_.enable_transport) {
      // The unknown path counts as 1 hop: a request arriving with 2 is held for 12000 + 6000 * 3 =
      // 30000 ms. The hedge starts as already asked and without a next hop, so
      // reroute_relayed_links treats any path as a new way, and the deadline merely drops it.
      const TimeMs until = now + LINK_PROOF_BASE_MS + LINK_PROOF_PER_HOP_MS * (packet.hops + 1);
      watch(RelayHedge{packet, truncated_hash, interface, std::nullopt, now, until, until, true, false});
    }
    return {};
  }
  if (!config_.enable_transport && !from_local && found->hops != 0) return {};
  // Watched only when its sender chose this node: a request sent with no path (no transport id)
  // went every way its sender has, and its copy may be proved by another while this one is
  // dropped downstream as seen, which says nothing of the path held here.
  if (config_.enable_transport && found->hops >= 2 && found->next_hop &&
      packet.header_type == HeaderType::Header2) {
    // Its next hop relays too: should it stop answering, the request is sent another way.
    watch(RelayHedge{packet, truncated_hash, interface, found->receiving_interface, now,
                     silent(found->receiving_interface) ? now : now + RELAY_HEDGE_PER_HOP_MS * found->hops,
                     now + LINK_PROOF_BASE_MS + LINK_PROOF_PER_HOP_MS * (found->hops + packet.hops), false,
                     false});
  }
  return relay_link_request(packet, interface, Link::link_id_from_packet(raw), truncated_hash, *found, now);
}

// Keeps relay_hedges_ and relay_hedge_deadlines_ in step: a new hedge gets one deadline, filed
// under its at and key. At the limit the hedge with the nearest deadline gives way. A key already
// watched keeps its first hedge and gets no second deadline.
void Transport::watch_relayed_link(const RelayHedgeKey& key, RelayHedge hedge) {
  if (relay_hedges_.size() >= RELAY_HEDGES_KEPT && !relay_hedge_deadlines_.empty()) {  // the oldest goes
    relay_hedges_.erase(relay_hedge_deadlines_.begin()->second);
    relay_hedge_deadlines_.erase(relay_hedge_deadlines_.begin());
  }
  const TimeMs at = hedge.at;
  if (relay_hedges_.try_emplace(key, std::move(hedge)).second) relay_hedge_deadlines_.emplace(at, key);
}

// Serves first sends and repeats alike: a repeat comes with the same link id, so its entry
// replaces the one before. The path is taken by value, since it is renewed and stored again here.
TransportResult Transport::relay_link_request(const Packet& packet, InterfaceId interface,
                                              const LinkId& link_id, const Hash16& truncated_hash,
                                              PathEntry path, TimeMs now) {
  auto& log = transport_log::core();
  const DestinationHash& destination = packet.destination_hash;
  const InterfaceId next_hop_interface = path.receiving_interface;
  const std::uint8_t remaining_hops = path.hops;
  const std::optional<Hash16> next_hop = remaining_hops >= 2 ? path.next_hop : std::nullopt;

  LinkEntry entry;
  entry.destination_hash = destination;
  entry.time = now;
  entry.next_hop_interface = next_hop_interface;
  entry.received_interface = interface;
  entry.proof_deadline =
      now + LINK_PROOF_BASE_MS + LINK_PROOF_PER_HOP_MS * (static_cast<TimeMs>(remaining_hops) + packet.hops);
  entry.remaining_hops = remaining_hops;
  entry.taken_hops = packet.hops;
  // On a repeat by another interface the entry remembers the one used before, read before set_link
  // replaces the held entry. It goes back one step only: after interfaces 1, 2 and 3 in turn, the
  // last entry names 2.
  if (const LinkEntry* held = storage_->get_link(link_id);
      held != nullptr && held->next_hop_interface != next_hop_interface)
    entry.former_next_hop_interface = held->next_hop_interface;
  // The signing key is bytes 32 to 63 of the announce data, hence the length test. Without a
  // usable cached announce the entry is stored with no key filled in.
  if (const Bytes* cached = storage_->cached_announce(destination); cached != nullptr) {
    if (auto announce = Packet::unpack(*cached); announce && announce->data.size() >= 64) {
      Key32 key{};
      std::copy_n(announce->data.as_slice().begin() + 32, 32, key.begin());
      entry.destination_signing_key = key;
    }
  }
  storage_->set_link(link_id, std::move(entry));
  log.debug("event=LINK_ENTRY_SET dst={} remaining_hops={} packet_hops={} recv={} next_hop={}",
            hex(destination), remaining_hops, packet.hops, Label{interface_names_, interface},
            Label{interface_names_, next_hop_interface});

  storage_->set_reverse(truncated_hash, ReverseEntry{now, interface, next_hop_interface});
  path.expires = renewed_expiry(now, config_.path_expiry_secs);
  store_path(destination, std::move(path));

  Packet relayed = packet;  // a copy: the caller's packet is a const reference
  if (packet.data.size() == LINK_REQUEST_WITH_SIGNALLING && !interface_hw_mtu_.empty()) {
    if (auto next_mtu = interface_hw_mtu_.find(next_hop_interface); next_mtu != interface_hw_mtu_.end()) {
      Bytes payload(packet.data.as_slice().begin(), packet.data.as_slice().end());
      const std::uint8_t mode_bits = payload[64] & 0xE0;
      // Bytes 0x20, 0x20, 0x00 give mode bits 0x20 and a requested MTU of 0x2000 = 8192. If the
      // smaller interface limit is 1000 = 0x3E8, they become 0x20, 0x03, 0xE8.
      const std::uint32_t requested = ((static_cast<std::uint32_t>(payload[64]) << 16) |
                                       (static_cast<std::uint32_t>(payload[65]) << 8) | payload[66]) &
                                      MTU_MASK;
      auto arrival_mtu = interface_hw_mtu_.find(interface);
      const std::uint32_t arrival_value = arrival_mtu == interface_hw_mtu_.end()
                                              ? std::numeric_limits<std::uint32_t>::max()
                                              : arrival_mtu->second;
      const std::uint32_t clamped = std::min({requested, next_mtu->second, arrival_value});
      if (clamped < requested) {
        payload[64] = static_cast<std::uint8_t>(mode_bits | ((clamped >> 16) & 0x1F));
        payload[65] = static_cast<std::uint8_t>(clamped >> 8);
        payload[66] = static_cast<std::uint8_t>(clamped);
        relayed.data = PacketData(std::move(payload));
        log.debug("Clamped link request MTU from {} to {} (prev-hop HW_MTU={}, next-hop HW_MTU={})",
                  requested, clamped, arrival_value, next_mtu->second);
      }
    }
  }
  if (next_hop) {
    relayed.header_type = HeaderType::Header2;
    relayed.propagation_type = PropagationType::Transport;
    relayed.transport_id = next_hop;
  } else {
    relayed.header_type = HeaderType::Header1;
    relayed.propagation_type = PropagationType::Broadcast;
    relayed.transport_id.reset();
  }
  log.debug("Forwarding link request for <{}> from {} to {}, {} hops remaining", hex(destination),
            Label{interface_names_, interface}, Label{interface_names_, next_hop_interface}, remaining_hops);
  return forward_packet(next_hop_interface, interface, relayed);
}

// Takes out each deadline that has come; its hedge then ends or is filed again under a new at. On
// first expiry an unproved request is marked asked and another path is requested; on the next it
// is dropped. When until is already past, at becomes now and this same loop meets the hedge again,
// but asked is then set, so it ends.
void Transport::hedge_relayed_links(TimeMs now) {
  while (!relay_hedge_deadlines_.empty() && relay_hedge_deadlines_.begin()->first <= now) {
    const RelayHedgeKey key = relay_hedge_deadlines_.begin()->second;
    relay_hedge_deadlines_.erase(relay_hedge_deadlines_.begin());
    auto hedge = relay_hedges_.find(key);
    if (hedge == relay_hedges_.end()) continue;
    const auto& [destination, id] = key;
    // Its link entry may be gone with the next hop's connection: the request can still go another way.
    const LinkEntry* link = storage_->get_link(id);
    // A request heard again is repeated the way it went. The flag is cleared first, so one hearing
    // causes at most one repeat.
    if (hedge->second.heard_again && (link == nullptr || !link->validated)) {
      hedge->second.heard_again = false;
      const PathEntry* path = storage_->get_path(destination);
      if (path != nullptr && path->receiving_interface == hedge->second.next_hop_interface) {
        // Out of the map before the resend: watching it anew under the same key would find the old
        // hedge, keep it and file no deadline.
        const RelayHedge again = std::move(hedge->second);
        relay_hedges_.erase(hedge);
        resend_relayed_link(key, again, *path, now);
      } else {
        hedge->second.at = std::max(hedge->second.until, now);  // waits for another way, as before
        relay_hedge_deadlines_.emplace(hedge->second.at, key);
      }
      continue;
    }
    if (hedge->second.asked || (link != nullptr && link->validated)) {
      relay_hedges_.erase(hedge);  // proved, or its time to be sent another way has passed
      continue;
    }
    const PathEntry* path = storage_->get_path(destination);
    // Set before the reroute below, which passes over hedges that have not asked.
    hedge->second.asked = true;
    if (path != nullptr && path->receiving_interface != hedge->second.next_hop_interface) {
      reroute_relayed_links(destination, now);  // the path moved meanwhile
      continue;
    }
    if (hedge->second.overtaken) {  // the destination was heard since, by the way it went
      relay_hedges_.erase(hedge);
      continue;
    }
    transport_log::core().debug("Relayed link <{}> for <{}> unanswered via {}, asking for another way",
                                hex(id), hex(destination),
                                Label{interface_names_, hedge->second.next_hop_interface.value_or(0)});
    if (const auto& next = hedge->second.next_hop_interface)
      (void)note_unproved(*next, hedge->second.sent, now);
    if (path != nullptr) storage_->set_path_state(destination, PathState::Unresponsive);
    // Waits for another way until its link entry would expire unproved.
    hedge->second.at = std::max(hedge->second.until, now);
    // Filed before the path is requested: if that fails, which is only logged, the hedge still
    // ends at its deadline.
    relay_hedge_deadlines_.emplace(hedge->second.at, key);
    if (auto requested = request_path(destination, recovery_path_request_tag(now, destination), now);
        !requested)
      transport_log::core().debug("path request failed (best-effort) e={}", requested.error().message());
  }
}

// Takes the link id from the key, because the hedge does not keep the raw bytes. The caller must
// already have taken the hedge out of relay_hedges_. A failed relay is only logged, and the
// request can still be watched, with both of its times counted afresh from now.
void Transport::resend_relayed_link(const RelayHedgeKey& key, const RelayHedge& hedge, PathEntry path,
                                    TimeMs now, bool watched) {
  const PathEntry taken = path;
  if (auto sent = relay_link_request(hedge.request, hedge.received_interface, key.second,
                                     hedge.truncated_hash, std::move(path), now);
      !sent)
    transport_log::core().debug("relay failed e={}", sent.error().message());
  // Watched again on its way, as a request first relayed by it is.
  if (watched && taken.hops >= 2 && taken.next_hop)
    watch_relayed_link(
        key,
        RelayHedge{hedge.request, hedge.truncated_hash, hedge.received_interface, taken.receiving_interface,
                   now, silent(taken.receiving_interface) ? now : now + RELAY_HEDGE_PER_HOP_MS * taken.hops,
                   now + LINK_PROOF_BASE_MS + LINK_PROOF_PER_HOP_MS * (taken.hops + hedge.request.hops),
                   false, false});
}

// Moves requests that wait for another way to the path now held for destination. If one was sent
// by interface 1 and the path now uses 2, it is due to be sent again; if the path still uses 1 and
// the destination was heard since, it is dropped. With newer set, the destination's hedges are
// first marked overtaken.
void Transport::reroute_relayed_links(const DestinationHash& destination, TimeMs now, bool newer) {
  const PathEntry* found = storage_->get_path(destination);
  if (found == nullptr) return;
  // Collected first and acted on afterwards, since erasing and rewatching hedges would change
  // relay_hedges_ under the walk.
  std::vector<LinkId> due;
  std::vector<LinkId> done;
  for (auto it = relay_hedges_.lower_bound({destination, LinkId{}});
       it != relay_hedges_.end() && it->first.first == destination; ++it) {
    if (newer) it->second.overtaken = true;
    // Only a request that waited out its hedge: one still within it may yet be proved the way it went.
    if (it->second.asked && it->second.next_hop_interface != found->receiving_interface)
      due.push_back(it->first.second);
    else if (it->second.asked && it->second.overtaken)
      done.push_back(it->first.second);  // the destination was heard by the way it waits on
  }
  for (const LinkId& id : done) {
    const auto hedge = relay_hedges_.find({destination, id});
    // The deadline is found through the at held in the hedge, so it is erased while the hedge
    // still exists. Changing at without filing the deadline again would break this.
    relay_hedge_deadlines_.erase({hedge->second.at, hedge->first});
    relay_hedges_.erase(hedge);
  }
  for (const LinkId& id : due) {
    const auto hedge = relay_hedges_.find({destination, id});
    relay_hedge_deadlines_.erase({hedge->second.at, hedge->first});
    const RelayHedge moved = std::move(hedge->second);
    relay_hedges_.erase(hedge);
    const LinkEntry* link = storage_->get_link(id);
    // Proved already, or the path leads back to where the request came from: it is dropped, as its
    // hedge is gone by now.
    if ((link != nullptr && link->validated) || moved.received_interface == found->receiving_interface)
      continue;
    transport_log::core().debug("Relayed link <{}> for <{}> sent again by {} ({} hops)", hex(id),
                                hex(destination), Label{interface_names_, found->receiving_interface},
                                found->hops);
    // One held for want of a path went nowhere before: watched on the first it takes.
    resend_relayed_link({destination, id}, moved, *found, now, !moved.overtaken || !moved.next_hop_interface);
    // Looked up again, since the resend stores the path and may replace what the old pointer
    // refers to. If the path is gone, the links left keep their hedges and deadlines.
    found = storage_->get_path(destination);
    if (found == nullptr) return;
  }
}

}  // namespace morva::mesh
