// The periodic transport jobs: table expiry with its events, announce retransmission and airtime
// pacing per interface, recovery from relayed link requests that were never proved, the 10 s
// table dump and drop summary, and the next wake-up time.
//
// Invariants: at most one queued announce leaves each interface per tick; an announce-table entry
// is fired at most while its retries and echoes stay at or below 1, then removed; one with no
// retransmission pending is removed at the first sweep past its echo window.
// Not here: what schedules the announces (announce.cpp, path_request.cpp).
#include "base/saturating.hpp"
#include "base/try.hpp"
#include "mesh-core/transport/transport.hpp"
#include "mesh-core/transport/transport_log.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace morva::mesh {

using transport_log::hex;
using transport_log::Label;
using transport_log::OptionalHex;

namespace {

constexpr TimeMs REVERSE_TIMEOUT_MS = 480000;
constexpr TimeMs LINK_TIMEOUT_MS = 900000;
constexpr TimeMs LOCAL_CLIENT_DESTINATION_AGE_MS = 21600000;
constexpr TimeMs KNOWN_RATCHET_AGE_MS = 2592000000;
constexpr TimeMs RECENT_PATH_REQUEST_MS = 20000;
constexpr TimeMs RETRANSMIT_SPACING_MS = 5000;
constexpr TimeMs DUMP_INTERVAL_MS = 10000;
constexpr TimeMs SWEEP_INTERVAL_MS = 1000;
constexpr TimeMs TRANSPORT_WAKEUP_MS = 60000;
constexpr std::size_t ANNOUNCE_SEND_HISTORY = 6;

std::expected<Bytes, PacketError> pack_sized(const Packet& packet, std::size_t size) {
  Bytes buffer(size);
  auto length = packet.pack(buffer);
  MORVA_TRY(length);
  buffer.resize(*length);
  return buffer;
}

std::size_t packed_size(const Packet& packet) { return packet.pack_room(); }

}  // namespace

// An entry with nothing left to send (no rebroadcast asked, or one that neighbours were heard
// passing on) past its echo window: nothing reads it any more, so it goes rather than holding its
// announce's bytes for as long as the table has room (every announce a node that does not forward
// takes in would stay until 50,000 newer ones pushed it out).
bool Transport::spent(const AnnounceEntry& entry, TimeMs now) const {
  return !entry.retransmit_at && sat_sub(now, entry.received_at) >= config_.echo_window_ms;
}

void Transport::record_announce_send(InterfaceId interface, TimeMs now) {
  auto& history = announce_send_times_[interface];
  history.push_back(now);
  while (history.size() > ANNOUNCE_SEND_HISTORY) history.pop_front();
}

bool Transport::sweep_due(TimeMs now) {
  if (last_sweep_ && now >= *last_sweep_ && now - *last_sweep_ < SWEEP_INTERVAL_MS) return false;
  last_sweep_ = now;
  return true;
}

void Transport::tick(TimeMs now) {
  // A tick comes as often as the next deadline asks (a flood's announces make one every few
  // milliseconds): what it does then costs what is due, and the walks over tables that hold an
  // entry for every destination announced (ages, what a lost path leaves) wait for the sweep,
  // once a second, or for a path to go.
  const bool sweep = sweep_due(now);
  const std::vector<DestinationHash> lost = storage_->expire_paths(now);
  for (const DestinationHash& destination : lost) push_event(TransportEvent::PathLost{destination});
  storage_->expire_reverse(now, REVERSE_TIMEOUT_MS);
  for (const PacketReceipt& receipt : storage_->expire_receipts(now)) {
    events_.push_back(TransportEvent{TransportEvent::ReceiptTimedOut{receipt.truncated_hash}});
  }
  retransmit_announces(now, sweep);
  drain_announce_queues(now);
  hedge_relayed_links(now);
  expire_relayed_links(now);
  if (sweep || !lost.empty()) storage_->cull_pathless_state();
  if (sweep) {
    storage_->expire_local_client_destinations(now, LOCAL_CLIENT_DESTINATION_AGE_MS);
    storage_->expire_ratchets(now, KNOWN_RATCHET_AGE_MS);
  }
  storage_->expire_discovery_path_requests(now);
  if (sweep) prune_ingress(now);

  if (sweep || !lost.empty()) {
    std::set<DestinationHash> keep = local_destinations_;
    for (const DestinationHash& client : storage_->local_client_destinations()) keep.insert(client);
    storage_->cull_announce_cache(keep);
  }

  dump_tables(now);
}

void Transport::schedule_retransmit(const DestinationHash& destination, TimeMs at) {
  retransmit_schedule_.emplace(at, destination);
}

void Transport::drain_announce_queues(TimeMs now) {
  struct Taken {
    InterfaceId interface;
    QueuedAnnounce announce;
  };
  std::vector<Taken> taken;
  for (auto& [interface, queue] : announce_queues_) {
    if (queue.queued.empty() || queue.ready_at > now) continue;
    // Fewest hops first; among equals the one queued earliest, then the one nearer the front.
    auto best = std::min_element(queue.queued.begin(), queue.queued.end(), [](const auto& a, const auto& b) {
      return a.hops != b.hops ? a.hops < b.hops : a.queued_at < b.queued_at;
    });
    taken.push_back(Taken{interface, std::move(*best)});
    queue.queued.erase(best);
    queue.ready_at = sat_add(
        now, announce_airtime_ms(taken.back().announce.packet.size(), queue.bitrate, queue.announce_cap));
  }
  for (Taken& t : taken) {
    const DestinationHash destination = t.announce.destination;
    const std::uint8_t hops = t.announce.hops;
    queue_directly(t.interface, std::move(t.announce.packet));
    record_announce_send(t.interface, now);
    transport_log::core().debug("event=ANN_TX dst={} hops={} iface={}", hex(destination), hops,
                                Label{interface_names_, t.interface});
  }
}

void Transport::expire_relayed_links(TimeMs now) {
  for (const auto& [link_id, entry] : storage_->expire_links(now, LINK_TIMEOUT_MS)) {
    if (entry.validated) continue;
    // The request was relayed but its proof never came back: the path may be stale.
    const DestinationHash& destination = entry.destination_hash;
    const std::optional<TimeMs> last_request = storage_->last_path_request(destination);
    const bool recent =
        last_request && (now > *last_request ? now - *last_request : 0) < RECENT_PATH_REQUEST_MS;
    if (const PathEntry* path = storage_->get_path(destination); path != nullptr) {
      if (recent) continue;
      if (path->hops != 1 && entry.taken_hops != 1) continue;
      if (config_.enable_transport) storage_->set_path_state(destination, PathState::Unresponsive);
    }
    if (!config_.enable_transport && storage_->remove_path(destination))
      push_event(TransportEvent::PathLost{destination});

    if (auto requested = request_path(destination, recovery_path_request_tag(now, destination), now);
        !requested) {
      transport_log::core().debug("path request failed (best-effort) e={}", requested.error().message());
    }
  }
}

void Transport::dump_tables(TimeMs now) {
  const TimeMs since = now > last_dump_time_ ? now - last_dump_time_ : 0;
  if (since < DUMP_INTERVAL_MS) return;
  last_dump_time_ = now;
  auto& log = transport_log::core();
  if (!log.should_log(spdlog::level::debug)) return;
  const auto paths = storage_->path_entries();
  log.debug("event=PATH_TABLE size={}", paths.size());
  for (const auto& [destination, path] : paths) {
    log.debug("event=PATH_TABLE_ENTRY dst={} hops={} iface={} next_hop={} expires_in_ms={}", hex(destination),
              path.hops, Label{interface_names_, path.receiving_interface}, OptionalHex{path.next_hop},
              path.expires > now ? path.expires - now : 0);
  }
  const TransportStats& s = stats_;
  log.debug(
      "event=PKT_DROP_SUMMARY overheard_transport_id={} invalid_announce={} plain_group_multihop={} "
      "no_path={} "
      "ifac={} duplicate={} announce_over_max_hops={} announce_replay={} announce_rate_limited={} "
      "lrproof_invalid={} "
      "forward_max_hops={} total={} announce_ingress={} link_request_ingress={}",
      s.overheard_transport_id, s.invalid_announce, s.plain_group_multihop, s.no_path, s.ifac, s.duplicate,
      s.announce_over_max_hops, s.announce_replay, s.announce_rate_limited, s.lrproof_invalid,
      s.forward_max_hops, s.total, s.announce_ingress, s.link_request_ingress);
}

void Transport::retransmit_announces(TimeMs now, bool sweep) {
  auto& log = transport_log::core();
  struct Due {
    DestinationHash destination;
    Bytes packet;
    InterfaceId receiving_interface;
    bool path_response;
    std::uint8_t hops;
    std::optional<InterfaceId> attached_interface;
  };
  std::vector<Due> due;
  std::vector<DestinationHash> finished;
  // The sweep looks at every entry (one written past this transport included); between sweeps
  // the entries whose time came, in the same destination order.
  std::vector<DestinationHash> candidates;
  if (sweep) {
    candidates = storage_->announce_destinations();
    retransmit_schedule_.clear();
  } else {
    while (!retransmit_schedule_.empty() && retransmit_schedule_.begin()->first <= now) {
      candidates.push_back(retransmit_schedule_.begin()->second);
      retransmit_schedule_.erase(retransmit_schedule_.begin());
    }
    std::ranges::sort(candidates);
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  }
  for (const DestinationHash& destination : candidates) {
    const AnnounceEntry* entry = storage_->get_announce(destination);
    if (entry == nullptr) continue;
    if (entry->retries > 1 || entry->local_rebroadcasts > 1 || spent(*entry, now)) {
      finished.push_back(destination);
    } else if (entry->retransmit_at && *entry->retransmit_at <= now && !entry->packet.empty()) {
      due.push_back(Due{destination, entry->packet, entry->receiving_interface, entry->path_response,
                        entry->hops, entry->attached_interface});
    }
  }
  for (const DestinationHash& destination : finished) storage_->remove_announce(destination);

  for (Due& d : due) {
    const AnnounceEntry* entry = storage_->get_announce(d.destination);
    const std::uint8_t retries = entry != nullptr ? entry->retries : 0;
    const std::string target = d.attached_interface ? fmt::format("Some({})", *d.attached_interface) : "None";
    log.debug("announce retry firing dest=<{}> retries={} target={}", hex(d.destination), retries, target);
    transport_log::announce_trace().debug("ANNOUNCE_EMIT dest={} retries={} hops={} target={}",
                                          hex(d.destination), retries, d.hops, target);

    if (auto parsed = Packet::unpack(d.packet); parsed) {
      Packet& packet = *parsed;
      // The stored bytes carry the hop count they arrived with; they leave with our distance.
      packet.hops = d.hops;
      if (d.hops != 0) {
        packet.header_type = HeaderType::Header2;
        packet.propagation_type = PropagationType::Transport;
        packet.transport_id = identity_hash_;
      }
      if (d.path_response) packet.context = PacketContext::PathResponse;

      if (d.attached_interface) {
        if (auto bytes = pack_sized(packet, packed_size(packet)); bytes) {
          log.debug("Sending targeted path response for <{}> to iface:{} ({} bytes)", hex(d.destination),
                    *d.attached_interface, bytes->size());
          queue_directly(*d.attached_interface, std::move(*bytes));
          log.debug("event=ANN_TX dst={} hops={} iface={}", hex(d.destination), d.hops,
                    Label{interface_names_, *d.attached_interface});
        }
      } else if (d.hops == 0 || announce_queues_.empty()) {
        if (d.hops > config_.max_hops) {
          log.debug("Dropped broadcast packet, max hops exceeded hops={} max_hops={}", d.hops,
                    config_.max_hops);
          count_drop(&TransportStats::forward_max_hops);
        } else if (auto bytes = pack_sized(packet, packed_size(packet)); bytes) {
          storage_->add_packet_hash(Packet::packet_hash(*bytes));
          actions_.push_back(TransportAction{TransportAction::Broadcast{std::move(*bytes)}});
          ++stats_.packets_forwarded;
          log.debug("event=ANN_TX dst={} hops={} iface=all", hex(d.destination), d.hops);
        }
      } else if (d.hops > config_.max_hops) {
        count_drop(&TransportStats::forward_max_hops);
      } else if (auto bytes = pack_sized(packet, MTU); bytes) {
        storage_->add_packet_hash(Packet::packet_hash(*bytes));
        std::vector<InterfaceId> sent;
        for (auto& [interface, queue] : announce_queues_) {
          if (queue.ready_at <= now) {
            queue_directly(interface, *bytes);
            queue.ready_at =
                sat_add(now, announce_airtime_ms(bytes->size(), queue.bitrate, queue.announce_cap));
            sent.push_back(interface);
          } else if (queue.queued.size() >= config_.announce_queue_limit) {
            log.debug("event=ANN_TX_SUPPRESSED dst={} hops={} iface={} suppressed=true reason=queue_full",
                      hex(d.destination), d.hops, Label{interface_names_, interface});
          } else {
            queue.queued.push_back(QueuedAnnounce{*bytes, d.destination, now, d.hops});
            log.debug("event=ANN_TX_SUPPRESSED dst={} hops={} iface={} suppressed=true reason=airtime_cap",
                      hex(d.destination), d.hops, Label{interface_names_, interface});
          }
        }
        for (const auto& [interface, name] : interface_names_) {
          if (announce_queues_.contains(interface)) continue;
          queue_directly(interface, *bytes);
          sent.push_back(interface);
        }
        ++stats_.packets_forwarded;
        for (InterfaceId interface : sent) {
          record_announce_send(interface, now);
          log.debug("event=ANN_TX dst={} hops={} iface={}", hex(d.destination), d.hops,
                    Label{interface_names_, interface});
        }
      }
    }

    // Reschedule, whether or not it was sent, so a broken entry runs out of retries.
    AnnounceEntry* current = storage_->get_announce_mut(d.destination);
    if (d.hops > config_.max_hops) {
      storage_->remove_announce(d.destination);
      continue;
    }
    const std::uint8_t current_retries = current != nullptr ? current->retries : 0;
    const TimeMs bound = rebroadcast_jitter_bound() << std::min<std::uint8_t>(current_retries, 4);
    const TimeMs next_at = sat_add(now, RETRANSMIT_SPACING_MS + rebroadcast_jitter(d.destination, bound));
    if (current == nullptr) continue;
    current->retransmit_at = next_at;
    current->retries = static_cast<std::uint8_t>(current->retries + 1);
    // Past its last retry it goes at the next tick.
    if (!sweep) schedule_retransmit(d.destination, current->retries > 1 ? now : next_at);
    log.debug("announce retry scheduled dest=<{}> retries={} next_at_ms={}", hex(d.destination),
              current->retries, next_at);
  }
  if (!sweep) return;
  for (const DestinationHash& destination : candidates) {
    const AnnounceEntry* entry = storage_->get_announce(destination);
    if (entry == nullptr) continue;
    if (entry->retries > 1 || entry->local_rebroadcasts > 1) {
      schedule_retransmit(destination, now);
    } else if (entry->retransmit_at) {
      schedule_retransmit(destination, *entry->retransmit_at);
    }
  }
}

std::optional<TimeMs> Transport::next_deadline(TimeMs now) const {
  std::optional<TimeMs> best;
  auto consider = [&best](std::optional<TimeMs> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  consider(storage_->earliest_path_expiry());
  consider(storage_->earliest_receipt_deadline());
  if (config_.enable_transport && !retransmit_schedule_.empty()) {
    consider(retransmit_schedule_.begin()->first);
  }
  consider(storage_->earliest_link_deadline(LINK_TIMEOUT_MS));
  if (!relay_hedge_deadlines_.empty()) consider(relay_hedge_deadlines_.begin()->first);
  for (const auto& [interface, queue] : announce_queues_) {
    if (!queue.queued.empty()) consider(queue.ready_at);
  }
  if (!storage_->discovery_path_requests().empty()) {
    consider(sat_add(discovery_check_time_, DISCOVERY_RETRY_INTERVAL_MS));
  }
  if (config_.enable_transport) consider(sat_add(now, TRANSPORT_WAKEUP_MS));
  return best;
}

}  // namespace morva::mesh
