// Announce handling: the cryptographic check, echo, hop-limit and replay drops, the path decision,
// the per-destination rate limit, scheduling of rebroadcasts (sent later by the periodic job),
// caching, the hand-off to local clients, and the answer to pending discovery path requests.
//
// Invariants: the raw bytes cached and scheduled are the announce as it arrived (its own hop
// count); the scheduled hop count is the one after the arrival increment, the distance from here.
// Not here: the retransmission itself (jobs.cpp), answering path requests (path_request.cpp).
#include "base/saturating.hpp"
#include "mesh-core/transport/transport.hpp"
#include "mesh-core/transport/transport_log.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace morva::mesh {

using transport_log::hex;
using transport_log::Label;
using transport_log::OptionalHex;

namespace {

std::uint8_t saturating_inc(std::uint8_t value, std::uint8_t by = 1) {
  return value > 255 - by ? 255 : static_cast<std::uint8_t>(value + by);
}

std::uint64_t emission_time(const RandomHash& random_hash) {
  std::uint64_t t = 0;
  for (std::size_t i = 5; i < 10; ++i) t = (t << 8) | random_hash[i];
  return t;
}

void append_random_hash(std::vector<RandomHash>& hashes, const RandomHash& random_hash, std::uint64_t keep) {
  hashes.push_back(random_hash);
  if (hashes.size() > keep) hashes.erase(hashes.begin(), hashes.end() - static_cast<std::ptrdiff_t>(keep));
}

TimeMs path_lifetime_ms(std::uint64_t secs) {
  return secs > std::numeric_limits<TimeMs>::max() / 1000 ? std::numeric_limits<TimeMs>::max() : secs * 1000;
}

}  // namespace

void Transport::offer_path(const Packet& packet, const PathEntry& held, InterfaceId interface, TimeMs now) {
  if (packet.context != PacketContext::PathResponse || packet.header_type != HeaderType::Header2 ||
      !packet.transport_id || packet.transport_id == held.next_hop)
    return;
  const DestinationHash destination = packet.destination_hash;
  if (!path_requested_recently(destination, now)) return;
  events_.push_back(
      TransportEvent{TransportEvent::PathOffered{destination, interface, *packet.transport_id, packet.hops}});
}

TransportResult Transport::handle_announce(const Packet& packet, InterfaceId interface, ByteView raw,
                                           TimeMs now) {
  auto& log = transport_log::core();
  const bool is_path_response = packet.context == PacketContext::PathResponse;

  auto announce = parse_announce(packet);
  if (!announce) return std::unexpected(DestinationSendError(announce.error()));
  if (auto valid = validate_announce(*announce); !valid)
    return std::unexpected(DestinationSendError(valid.error()));

  const DestinationHash destination = announce->destination_hash;
  const std::uint8_t h = packet.hops;
  if (local_destinations_.contains(destination)) {
    log.trace("Dropped announce for own destination (echo) dest={}", hex(destination));
    return {};
  }

  log.debug("received announce dest=<{}> iface={} hops={} path_response={}", hex(destination),
            Label{interface_names_, interface}, h, is_path_response);
  log.debug("event=ANN_RX dst={} hops={} iface={} path_response={}", hex(destination), h,
            Label{interface_names_, interface}, is_path_response);

  if (h > config_.max_hops) {
    log.debug("Dropped announce, hops exceed max_hops dest={} hops={} max_hops={}", hex(destination), h,
              config_.max_hops);
    count_drop(&TransportStats::announce_over_max_hops);
    return {};
  }

  const std::optional<PathState> state = storage_->path_state(destination);
  const bool unresponsive = state == PathState::Unresponsive;
  // The newest announce held, learned from path responses alone, now heard as an announce as
  // short: passed on. Path responses race ahead of the rebroadcasts (each relay answers the
  // requests it holds at once), and a destination back from a stop was heard by those relays'
  // other neighbours by their requests alone, and by none that asked nothing.
  const auto first_announced = [&](const PathEntry& path) {
    return path.answered_only && !is_path_response && h == path.hops &&
           emission_time(announce->random_hash) == latest_announce_timestamp(path.random_hashes);
  };
  if (const PathEntry* path = storage_->get_path(destination); path != nullptr) {
    const bool seen = std::find(path->random_hashes.begin(), path->random_hashes.end(),
                                announce->random_hash) != path->random_hashes.end();
    if (seen && !unresponsive && h >= path->hops && !first_announced(*path)) {
      log.trace("Dropped announce, random hash already seen (replay) dest={}", hex(destination));
      count_drop(&TransportStats::announce_replay);
      offer_path(packet, *path, interface, now);
      return {};
    }
  }

  // An entry younger than the echo window marks this announce as an echo of our own rebroadcast;
  // neighbours repeating it cut the pending retransmission short. A path response is sent to
  // one asker, not rebroadcast: its entry has no echo, and the announce is passed on.
  bool rate_limited = false;
  if (AnnounceEntry* entry = storage_->get_announce_mut(destination);
      entry != nullptr && !entry->path_response &&
      sat_sub(now, entry->received_at) < config_.echo_window_ms) {
    rate_limited = true;
    if (h == saturating_inc(entry->hops)) {
      entry->local_rebroadcasts = saturating_inc(entry->local_rebroadcasts);
      if (entry->local_rebroadcasts >= 2)
        schedule_retransmit(destination, now);  // finished: goes at the next tick
      if (entry->local_rebroadcasts >= 2 && entry->retries > 0) {
        entry->retransmit_at.reset();
        log.trace(
            "Rebroadcasted announce has been passed on to another node, no further tries needed dest={}",
            hex(destination));
      }
    } else if (h == saturating_inc(entry->hops, 2) && entry->retries > 0 && entry->retransmit_at) {
      entry->retransmit_at.reset();
      log.trace("Rebroadcasted announce has been forwarded by another node, no further tries needed dest={}",
                hex(destination));
    }
  }

  // Path decision.
  std::optional<PathEntry> current;
  if (const PathEntry* path = storage_->get_path(destination); path != nullptr) current = *path;
  bool update = false;
  bool newer = true;
  if (!current) {
    update = true;
  } else {
    const std::uint64_t t = emission_time(announce->random_hash);
    const std::uint64_t latest = latest_announce_timestamp(current->random_hashes);
    newer = t > latest;
    const bool other_way =
        interface != current->receiving_interface ||
        (packet.header_type == HeaderType::Header2 && packet.transport_id != current->next_hop);
    if (unresponsive && other_way) {
      // The way held carried a request and no proof came back: any way the destination is heard
      // by is better, however long and whichever of its announces it carries.
      update = true;
    } else if (h > current->hops) {
      update = now >= current->expires || t > latest;
    } else {
      update = t > latest || (t == latest && h < current->hops) || first_announced(*current);
    }
    if (update) reset_path_state(destination);
  }

  if (from_local_client_interface(interface)) storage_->set_local_client_destination(destination, now);
  if (announce->ratchet) storage_->remember_ratchet(destination, *announce->ratchet, now);

  if (!update) {
    offer_path(packet, *current, interface, now);
    if (rate_limited) {
      log.trace("Dropped announce, rate limited (no path improvement) dest={}", hex(destination));
      count_drop(&TransportStats::announce_rate_limited);
      return {};
    }
    log.trace(
        "Valid announce for <{}> {} hops away on {}, but path not updated (current path is equal or better)",
        hex(destination), h, Label{interface_names_, interface});
    append_random_hash(current->random_hashes, announce->random_hash, config_.random_hashes_per_path);
    store_path(destination, std::move(*current));
    return {};
  }

  PathEntry entry;
  if (current) entry.random_hashes = std::move(current->random_hashes);
  append_random_hash(entry.random_hashes, announce->random_hash, config_.random_hashes_per_path);
  entry.expires = sat_add(now, path_lifetime_ms(config_.path_expiry_secs));
  entry.receiving_interface = interface;
  entry.next_hop = packet.header_type == HeaderType::Header2 ? packet.transport_id : std::nullopt;
  entry.hops = h;
  entry.answered_only = is_path_response && (newer || (current && current->answered_only));
  const std::optional<Hash16> next_hop = entry.next_hop;
  store_path(destination, std::move(entry));
  if (log.should_log(spdlog::level::debug)) {  // the table length costs a listing
    log.debug("event=PATH_ADD dst={} hops={} iface={} next_hop={} source=announce ok={} table_len={}",
              hex(destination), h, Label{interface_names_, interface}, OptionalHex{next_hop},
              storage_->get_path(destination) != nullptr, storage_->path_entries().size());
  }
  if (next_hop) {
    log.debug("Destination <{}> is now {} hops away via <{}> on {}", hex(destination), h, hex(*next_hop),
              Label{interface_names_, interface});
  } else {
    log.debug("Destination <{}> is now {} hops away (direct) on {}", hex(destination), h,
              Label{interface_names_, interface});
  }

  if (config_.enable_transport) answer_discovery_path_request(destination, h, raw, now);

  const bool rate_blocked = !is_path_response && check_announce_rate(destination, now);
  if (rate_blocked)
    log.trace("Announce rebroadcast blocked by per-destination rate limit dest={}", hex(destination));

  const bool from_local = from_local_client_interface(interface);
  const bool new_client_announce = from_local && storage_->add_client_announce(interface, destination);
  const bool should_rebroadcast =
      (config_.enable_transport || from_local) && !rate_limited && !rate_blocked && !is_path_response;
  log.debug(
      "announce rebroadcast decision dest={} hops={} transport={} from_local={} is_path_response={} "
      "rate_blocked={} "
      "rate_limited={} should_rebroadcast={}",
      hex(destination), h, config_.enable_transport, from_local, is_path_response, rate_blocked, rate_limited,
      should_rebroadcast);

  std::optional<AnnounceEntry> scheduled;
  if (should_rebroadcast && new_client_announce) {
    log.debug("Delaying rebroadcast of local client announce for <{}> by {}ms", hex(destination), 250);
    scheduled.emplace();
    scheduled->retransmit_at = now + 250;
    scheduled->retries = 1;
  } else if (!rate_blocked && !rate_limited) {
    scheduled.emplace();
    if (should_rebroadcast) {
      scheduled->retransmit_at = now + rebroadcast_jitter(destination, rebroadcast_jitter_bound());
    }
  }
  if (scheduled) {
    scheduled->packet.assign(raw.begin(), raw.end());
    scheduled->received_at = now;
    scheduled->receiving_interface = interface;
    scheduled->path_response = is_path_response;
    scheduled->hops = h;
    // An answer to a path request still to go keeps its asker, and carries this better path: the
    // entry is the destination's only one, and taken over its asker would wait out its own time.
    // An asker that brought this path needs none (the answer would send it round by itself).
    if (const AnnounceEntry* held = storage_->get_announce(destination);
        !scheduled->retransmit_at && held != nullptr && held->retransmit_at && held->attached_interface &&
        *held->attached_interface != interface && held->retries == 0) {
      scheduled->retransmit_at = held->retransmit_at;
      scheduled->attached_interface = held->attached_interface;
      scheduled->path_response = true;
    }
    const std::optional<TimeMs> retransmit_at = scheduled->retransmit_at;
    const std::uint8_t retries = scheduled->retries;
    storage_->set_announce(destination, std::move(*scheduled));
    if (retransmit_at) {
      schedule_retransmit(destination, *retransmit_at);
      log.debug("announce queued for rebroadcast dest=<{}> hops={} retransmit_at_ms=Some({}) retries={}",
                hex(destination), h, *retransmit_at, retries);
    }
    record_announce_arrival(interface, now);
  }

  storage_->cache_announce(destination, Bytes(raw.begin(), raw.end()));
  // After the cache: a request sent on by the new path checks its proof by the announce's key.
  if (!relay_hedges_.empty()) reroute_relayed_links(destination, now, newer);

  if (!local_client_interfaces_.empty()) {
    if (auto copy = Packet::unpack(raw); copy) {
      copy->header_type = HeaderType::Header2;
      copy->propagation_type = PropagationType::Transport;
      copy->transport_id = identity_hash_;
      copy->hops = h;
      Bytes buffer(copy->pack_room());
      if (auto length = copy->pack(buffer); length) {
        buffer.resize(*length);
        for (InterfaceId client : local_client_interfaces_) {
          if (client != interface) queue_directly(client, buffer);
        }
      }
    }
  }

  ++stats_.announces_accepted;
  events_.push_back(TransportEvent{TransportEvent::PathFound{destination, interface, h, newer}});
  events_.push_back(TransportEvent{TransportEvent::AnnounceReceived{std::move(*announce), interface}});
  return {};
}

bool Transport::check_announce_rate(const DestinationHash& destination, TimeMs now) {
  if (!config_.announce_rate_target) return false;
  const TimeMs target = *config_.announce_rate_target;
  const RateEntry* found = storage_->get_rate(destination);
  if (found == nullptr) {
    storage_->set_rate(destination, RateEntry{now, 0, 0});
    return false;
  }
  RateEntry rate = *found;
  if (now <= rate.blocked_until) return true;
  if (sat_sub(now, rate.last) < target) {
    rate.violations = saturating_inc(rate.violations);
  } else if (rate.violations > 0) {
    --rate.violations;
  }
  if (rate.violations > config_.announce_rate_grace) {
    rate.blocked_until = sat_add(sat_add(rate.last, target), config_.announce_rate_penalty_ms);
    storage_->set_rate(destination, rate);
    return true;
  }
  rate.last = now;
  storage_->set_rate(destination, rate);
  return false;
}

void Transport::answer_discovery_path_request(const DestinationHash& destination, std::uint8_t hops,
                                              ByteView raw, TimeMs now) {
  const std::optional<DiscoveryPathRequest> request = storage_->discovery_path_request(destination);
  if (!request) return;
  if (now < request->expires) {
    transport_log::core().debug("Answering discovery path request for <{}> on {}", hex(destination),
                                Label{interface_names_, request->requesting_interface});
    if (auto response = Packet::unpack(raw); response) {
      response->header_type = HeaderType::Header2;
      response->propagation_type = PropagationType::Transport;
      response->transport_id = identity_hash_;
      response->context = PacketContext::PathResponse;
      response->hops = hops;
      Bytes buffer(response->pack_room());
      if (auto length = response->pack(buffer); length) {
        buffer.resize(*length);
        (void)send_on_interface(request->requesting_interface, buffer);
      }
    }
  }
  storage_->remove_discovery_path_request(destination);
}

TimeMs Transport::rebroadcast_jitter_bound() const {
  TimeMs largest = 0;
  for (const auto& [interface, delay] : interface_announce_delay_) largest = std::max(largest, delay);
  const TimeMs tripled =
      largest > std::numeric_limits<TimeMs>::max() / 3 ? std::numeric_limits<TimeMs>::max() : largest * 3;
  return std::max<TimeMs>(tripled, 500);
}

TimeMs Transport::rebroadcast_jitter(const DestinationHash& destination, TimeMs bound) const {
  if (bound == 0) return 0;
  std::uint64_t mixed = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    mixed |= static_cast<std::uint64_t>(identity_hash_[i] ^ destination.bytes[i]) << (8 * i);
  }
  return mixed % bound;
}

void Transport::reset_path_state(const DestinationHash& destination) {
  if (storage_->get_path(destination) != nullptr) storage_->set_path_state(destination, PathState::Unknown);
}

void Transport::record_announce_arrival(InterfaceId interface, TimeMs now) {
  auto& times = announce_arrival_times_[interface];
  if (times.size() > 5) times.pop_front();
  times.push_back(now);
}

}  // namespace morva::mesh
