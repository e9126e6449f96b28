// Transport construction, the inbound dispatcher with its filters and duplicate suppression, and
// the send operations through which every outgoing packet passes.
//
// Invariants: one received frame is parsed and hashed once; a dropped frame leaves nothing in any
// table or queue; every queued action owns a copy of its bytes.
// Not here: the packet-type handlers (announce.cpp, forwarding.cpp, proof.cpp, path_request.cpp)
// and the periodic jobs (jobs.cpp).
#include "mesh-core/transport/transport.hpp"

#include "base/saturating.hpp"
#include "mesh-core/transport/transport_log.hpp"

#include <array>
#include <string>
#include <utility>

namespace morva::mesh {

using transport_log::hex;
using transport_log::Label;

namespace transport_log {

const char* packet_type_name(PacketType type) {
  switch (type) {
    case PacketType::Data:
      return "Data";
    case PacketType::Announce:
      return "Announce";
    case PacketType::LinkRequest:
      return "LinkRequest";
    case PacketType::Proof:
      return "Proof";
  }
  // Reached only by a value outside the enum; the switch has no default, so a new packet type
  // needs its own case.
  return "Unknown";
}

}  // namespace transport_log

namespace {

// No second hash goes in, so the result depends on the app name and aspects alone and is the same
// on every node.
DestinationHash plain_destination(std::string_view app, std::initializer_list<std::string> aspects) {
  const std::vector<std::string> list(aspects);
  return DestinationHash::from_name_hash(name_hash(app, list), std::nullopt);
}

}  // namespace

// Milliseconds that an announce of this many bytes takes when announces may use announce_cap
// percent of the bitrate. 200 bytes at 1000 bit/s and a cap of 2 give a budget of 2000, thus 20
// bit/s, and 200 * 8000 / 20 = 80000 ms.
TimeMs announce_airtime_ms(std::size_t length, std::uint32_t bitrate, std::uint32_t announce_cap) {
  const std::uint64_t budget = static_cast<std::uint64_t>(bitrate) * announce_cap;
  // A budget below 100 would make the divisor 0. It yields no airtime at all, which also covers a
  // bitrate or cap of 0.
  if (budget < 100) return 0;
  return static_cast<TimeMs>(length) * 8000 / (budget / 100);
}

Transport::Transport(TransportConfig config, const Hash16& identity_hash, std::unique_ptr<Storage> storage)
    : config_(config),
      identity_hash_(identity_hash),
      storage_(std::move(storage)),
      path_request_destination_(plain_destination("meshtransport", {"path", "request"})),
      tunnel_synthesize_destination_(plain_destination("meshtransport", {"tunnel", "synthesize"})) {}

std::string Transport::label(InterfaceId interface) const {
  return format_interface_label(interface_names_, interface);
}

// The member pointer names the counter for the reason; the total rises with it, so callers must
// not raise either one themselves.
void Transport::count_drop(std::uint64_t TransportStats::* counter) {
  ++stats_.total;
  ++(stats_.*counter);
}

// Null when nothing is recorded for the interface. The pointer leads into the map, so it must not
// be kept across forget_interface.
const std::deque<TimeMs>* Transport::announce_arrival_times(InterfaceId interface) const {
  auto it = announce_arrival_times_.find(interface);
  return it == announce_arrival_times_.end() ? nullptr : &it->second;
}

const std::deque<TimeMs>* Transport::announce_send_times(InterfaceId interface) const {
  auto it = announce_send_times_.find(interface);
  return it == announce_send_times_.end() ? nullptr : &it->second;
}

// ---- Inbound dispatch -------------------------------------------------------------------------------

TransportResult Transport::handle_inbound(InterfaceId interface, ByteView frame, TimeMs now) {
  auto& log = transport_log::core();
  // Counted before any check, so frames dropped below are included.
  ++stats_.packets_received;

  // Owns the unmasked frame that bytes may view, so it has to live as long as bytes is used.
  Bytes unmasked;
  ByteView bytes = frame;
  // An interface with an access code takes only frames that verify under it; one without a code
  // refuses frames whose top bit marks them as tagged.
  if (auto code = interface_access_codes_.find(interface); code != interface_access_codes_.end()) {
    auto verified = ifac_verify(code->second, frame);
    if (!verified) {
      log.trace("Dropping packet: IFAC verification failed on iface {}", Label{interface_names_, interface});
      count_drop(&TransportStats::ifac);
      return {};
    }
    unmasked = std::move(*verified);
    bytes = unmasked;
  } else if (!frame.empty() && (frame[0] & 0x80) != 0) {
    log.trace("Dropping IFAC-tagged packet on non-IFAC iface {}", Label{interface_names_, interface});
    count_drop(&TransportStats::ifac);
    return {};
  }

  auto parsed = Packet::unpack(bytes);
  // A frame that does not parse is returned as an error and not counted as a drop, unlike the
  // filters around it.
  if (!parsed) return std::unexpected(DestinationSendError(parsed.error()));
  Packet packet = std::move(*parsed);
  // Set only after verification and parsing, so unreadable frames do not make an interface count
  // as heard.
  last_heard_[interface] = now;
  // The erase succeeds only for an interface that note_unproved had marked, so heard_again runs
  // once per silence.
  if (!unanswering_.empty() && unanswering_.erase(interface) != 0) heard_again(interface, now);

  const bool from_local_client = local_client_interfaces_.contains(interface);
  // Stops at 255 because the count is one byte: wrapping to 0 would make a far-travelled packet
  // look direct to the hop checks.
  if (packet.hops < 255) ++packet.hops;
  if (from_local_client) --packet.hops;  // a local client's packet keeps the hop count it carried

  const char* type_name = transport_log::packet_type_name(packet.packet_type);
  log.trace("incoming packet ptype={} dest=<{}> iface={} hops={}", type_name, hex(packet.destination_hash),
            Label{interface_names_, interface}, packet.hops);
  log.debug("event=PKT_RX iface={} type={} dst={} hops={} len={}", Label{interface_names_, interface},
            type_name, hex(packet.destination_hash), packet.hops, bytes.size());

  // Such a packet names another node as its relay and was merely overheard. send_to_destination
  // writes this id when it hands a packet to the next hop. Announces are exempt.
  if (packet.packet_type != PacketType::Announce && packet.header_type == HeaderType::Header2 &&
      packet.transport_id != identity_hash_) {
    log.trace("Dropped packet for <{}> on {}, transport ID mismatch", hex(packet.destination_hash),
              Label{interface_names_, interface});
    count_drop(&TransportStats::overheard_transport_id);
    return {};
  }

  if (packet.destination_type == DestinationType::Group ||
      packet.destination_type == DestinationType::Plain) {
    if (packet.packet_type == PacketType::Announce) {
      log.trace("Dropped invalid PLAIN/GROUP announce for <{}> on {}", hex(packet.destination_hash),
                Label{interface_names_, interface});
      log.debug("event=PKT_DROP dst={} type={} hops={} iface_in={} reason=invalid_announce",
                hex(packet.destination_hash), type_name, packet.hops, Label{interface_names_, interface});
      count_drop(&TransportStats::invalid_announce);
      return {};
    }
    // The arrival hop is already counted: a packet sent with 0 hops has 1 here and passes, one
    // sent with 1 has 2 and is dropped.
    if (packet.hops > 1) {
      log.trace("Dropped PLAIN/GROUP packet for <{}> on {}, hops={}, not direct",
                hex(packet.destination_hash), Label{interface_names_, interface}, packet.hops);
      log.debug("event=PKT_DROP dst={} type={} hops={} iface_in={} reason=plain_group_multihop",
                hex(packet.destination_hash), type_name, packet.hops, Label{interface_names_, interface});
      count_drop(&TransportStats::plain_group_multihop);
      return {};
    }
  }

  // Taken from the unmasked bytes, not from packet, whose hop count was changed above.
  const Hash32 packet_hash = Packet::packet_hash(bytes);
  Hash16 truncated_hash{};
  std::copy_n(packet_hash.begin(), truncated_hash.size(), truncated_hash.begin());

  const DestinationHash& destination = packet.destination_hash;
  const LinkId as_link = LinkId::from_destination(destination);
  // Kept as a bool because the pointer would not survive the next storage call.
  const bool in_link_table = storage_->get_link(as_link) != nullptr;
  const bool is_local = local_destinations_.contains(destination);
  const bool is_lrproof = packet.context == PacketContext::Lrproof;

  // Packets that bypass duplicate suppression: announces are judged by their random hash, link
  // traffic of local clients and link requests to local ends must pass every time.
  const bool relayed_for_client = from_local_client && in_link_table;
  bool bypass = false;
  if (is_lrproof) {
    bypass = is_local || relayed_for_client;
  } else {
    const PathEntry* path = storage_->get_path(destination);
    bypass =
        (packet.packet_type == PacketType::Announce && packet.destination_type == DestinationType::Single) ||
        relayed_for_client || (from_local_client && packet.packet_type == PacketType::LinkRequest) ||
        (packet.packet_type == PacketType::LinkRequest &&
         (is_local || (path != nullptr && path->hops == 0))) ||
        packet.context == PacketContext::CacheRequest ||
        // keepalives of a link ending here repeat the same bytes by design
        (is_local && packet.context == PacketContext::Keepalive);
  }

  // Bypassing skips only this test. The hash of a bypassing packet is still remembered below,
  // unless it belongs to a relayed link or is a link-request proof.
  if (!bypass && storage_->has_packet_hash(packet_hash)) {
    if (is_lrproof) {
      log.debug("Dropped duplicate LRPROOF for <{}> on {}", hex(destination),
                Label{interface_names_, interface});
    }
    log.debug("event=DEDUP_DROP dst={} iface={} type={} context={}", hex(destination),
              Label{interface_names_, interface}, type_name, static_cast<unsigned>(packet.context));
    count_drop(&TransportStats::duplicate);
    return {};
  }

  // Over the source's or the total ingress rate: dropped before anything costly, and before its
  // hash is remembered, so a later copy within the rate still passes.
  if (!from_local_client && packet.packet_type == PacketType::Announce &&
      !admit(announce_ingress_, announce_ingress_total_, config_.announce_ingress,
             config_.announce_ingress_total, interface, now)) {
    log.trace("Dropped announce for <{}> on {}, over the announce rate", hex(destination),
              Label{interface_names_, interface});
    count_drop(&TransportStats::announce_ingress);
    return {};
  }
  // Link requests draw on buckets of their own, so a burst of announces cannot use up their
  // allowance. They also get a floor, which announces do not. Local clients are exempt from both
  // limits.
  if (!from_local_client && packet.packet_type == PacketType::LinkRequest &&
      !admit(link_request_ingress_, link_request_ingress_total_, config_.link_request_ingress,
             config_.link_request_ingress_total, interface, now, &link_request_ingress_floor_,
             config_.link_request_ingress_floor)) {
    log.trace("Dropped link request for <{}> on {}, over the link-request rate", hex(destination),
              Label{interface_names_, interface});
    count_drop(&TransportStats::link_request_ingress);
    return {};
  }

  // Link traffic relayed through this node is never remembered; a link-request proof is
  // remembered only once it has been validated.
  if (!in_link_table) {
    // handle_proof decides whether to remember the hash. A link-request proof whose link is in the
    // table reaches it through the switch below, likewise not yet remembered.
    if (packet.packet_type == PacketType::Proof && is_lrproof) {
      return handle_proof(packet, interface, packet_hash, now);
    }
    storage_->add_packet_hash(packet_hash);
  }

  switch (packet.packet_type) {
    case PacketType::Data:
      // destination refers into packet and must not be read after this move.
      return handle_data_packet(std::move(packet), interface, packet_hash, truncated_hash, now);
    case PacketType::Announce:
      return handle_announce(packet, interface, bytes, now);
    case PacketType::LinkRequest:
      return handle_link_request(packet, interface, bytes, packet_hash, truncated_hash, now);
    case PacketType::Proof:
      return handle_proof(packet, interface, packet_hash, now);
  }
  return {};
}

// Works out, without changing the bucket, how much it lacks and how much of that has come back, in
// thousandths of a packet. With burst 10, 2 per second, 4000 left and 1500 ms gone, missing is
// 10000 - 4000 = 6000 and regained is min(6000, 3000) = 3000. A clock reading before the bucket's
// time regains nothing.
Transport::Refill Transport::refill_at(const IngressBucket& bucket, const IngressRate& rate, TimeMs now) {
  // per_second packets per 1000 ms is per_second thousandths per millisecond; the product
  // saturates over a long pause
  const std::uint64_t full = static_cast<std::uint64_t>(rate.burst) * 1000;
  // The min keeps the subtraction from wrapping should the bucket hold more than the burst.
  const std::uint64_t missing = full - std::min(full, bucket.millis);
  return {missing, std::min(missing, sat_mul(sat_sub(now, bucket.at), rate.per_second))};
}

// Takes one packet's worth from the bucket and returns whether there was enough; a refusal takes
// nothing. A burst of 0 means no limit and leaves the bucket unstarted.
bool Transport::admit(IngressBucket& bucket, const IngressRate& rate, TimeMs now) {
  if (rate.burst == 0) return true;
  constexpr std::uint64_t ONE = 1000;
  if (!bucket.started) {
    // The first packet finds a full bucket, so a new source may send its whole burst at once.
    bucket = IngressBucket{now, static_cast<std::uint64_t>(rate.burst) * ONE, true};
  } else if (now > bucket.at) {
    // Fractions are kept: at 2 per second, 250 ms add 500 thousandths, half a packet. The sum
    // cannot pass the burst because regained is capped at what is missing.
    bucket.millis += refill_at(bucket, rate, now).regained;
    bucket.at = now;
  }
  if (bucket.millis < ONE) return false;
  bucket.millis -= ONE;
  return true;
}

// Asks the source's own bucket first, then the one shared by all sources, then the source's floor
// if there is one. A packet over its own rate therefore never draws on the shared bucket, while
// one refused by the shared bucket has already paid from its own. Only the first kind counts in
// ingress_over_own_rate; the drop itself is counted by the caller.
bool Transport::admit(std::map<IngressSource, IngressBucket>& buckets, IngressBucket& total,
                      const IngressRate& rate, const IngressRate& total_rate, InterfaceId interface,
                      TimeMs now, std::map<IngressSource, IngressBucket>* floors,
                      const IngressRate& floor_rate) {
  const IngressSource source = ingress_source(interface);
  // The index operator creates a bucket for a source not seen before; prune_ingress removes it
  // again once it is full.
  if (!admit(buckets[source], rate, now)) {
    ++stats_.ingress_over_own_rate;
    return false;
  }
  if (admit(total, total_rate, now)) return true;
  // Lets a source through at its floor rate although the shared bucket is empty. The burst must be
  // tested here, since admit takes 0 as unlimited and would otherwise turn a missing floor into
  // free passage.
  return floors != nullptr && floor_rate.burst != 0 && admit((*floors)[source], floor_rate, now);
}

// Charges one unit to the source, which unfinished_link_finished can give back before time does.
// There is no shared bucket or floor. On refusal it counts the drop itself, unlike the admit
// overload for sources.
bool Transport::admit_unfinished_link(InterfaceId interface, TimeMs now) {
  if (admit(unfinished_link_ingress_[ingress_source(interface)], config_.unfinished_link_ingress, now))
    return true;
  ++stats_.ingress_over_own_rate;
  count_drop(&TransportStats::link_request_ingress);
  return false;
}

void Transport::unfinished_link_finished(const IngressSource& source) {
  auto it = unfinished_link_ingress_.find(source);
  if (it == unfinished_link_ingress_.end()) return;  // full, or forgotten with its interface
  const std::uint64_t full = static_cast<std::uint64_t>(config_.unfinished_link_ingress.burst) * 1000;
  // Gives back the unit taken by admit_unfinished_link, up to the burst: with burst 5 and 4500
  // held the result is 5000, not 5500. Time may already have returned part of it.
  it->second.millis = std::min(full, it->second.millis + 1000);
}

// Units still out at this moment, computed without storing the refill. It rounds up, so a partly
// regained unit counts as taken: 2500 missing and 300 regained give (2200 + 999) / 1000 = 3.
std::uint64_t Transport::unfinished_links_taken(const IngressSource& source, TimeMs now) const {
  auto it = unfinished_link_ingress_.find(source);
  if (it == unfinished_link_ingress_.end()) return 0;
  const Refill refill = refill_at(it->second, config_.unfinished_link_ingress, now);
  return (refill.missing - refill.regained + 999) / 1000;
}

// Interfaces with the same named source share their buckets; without a name the interface stands
// for itself. The result is a copy and outlives forget_interface.
IngressSource Transport::ingress_source(InterfaceId interface) const {
  if (auto it = interface_sources_.find(interface); it != interface_sources_.end()) return it->second;
  return interface;
}

// Stores a path under the source of its interface, for the path table's shares. The interface has
// to be read before the entry is moved away.
void Transport::store_path(const DestinationHash& destination, PathEntry entry) {
  const IngressSource source = ingress_source(entry.receiving_interface);
  storage_->set_path_from(source, destination, std::move(entry));
}

void Transport::prune_ingress(TimeMs now) {
  // A bucket full again by now is as good as none.
  auto prune = [now](std::map<IngressSource, IngressBucket>& buckets, const IngressRate& rate) {
    std::erase_if(buckets, [&](const auto& entry) {
      const Refill refill = refill_at(entry.second, rate, now);
      // Erasing changes no later decision, because a recreated bucket starts full. With a burst of
      // 0 both values are 0 and the bucket goes too.
      return refill.regained == refill.missing;
    });
  };
  // Each map needs the rate its buckets are charged at; another rate would misjudge which of them
  // are full.
  prune(announce_ingress_, config_.announce_ingress);
  prune(link_request_ingress_, config_.link_request_ingress);
  prune(link_request_ingress_floor_, config_.link_request_ingress_floor);
  prune(unfinished_link_ingress_, config_.unfinished_link_ingress);
}

// Marks an interface as unanswering when nothing was heard on it since the given send time.
// Returns true only when the mark is new, so a caller can act once per silence; an interface never
// heard at all qualifies.
bool Transport::note_unproved(InterfaceId interface, TimeMs sent, TimeMs now) {
  if (const auto heard = last_heard_.find(interface); heard != last_heard_.end() && heard->second >= sent)
    return false;
  if (!unanswering_.insert(interface).second) return false;
  // The requests relayed by it and still within their wait need not wait it out either.
  std::vector<RelayHedgeKey> due;
  // Takes hedges that were not asked yet and are due later than now; those already due need no
  // change.
  for (const auto& [key, hedge] : relay_hedges_)
    if (!hedge.asked && hedge.next_hop_interface == interface && hedge.at > now) due.push_back(key);
  for (const RelayHedgeKey& key : due) {
    RelayHedge& hedge = relay_hedges_.at(key);
    // The deadline set is keyed by time and key together, so the old pair must go before hedge.at
    // changes, or it could no longer be found.
    relay_hedge_deadlines_.erase({hedge.at, key});
    hedge.at = now;
    relay_hedge_deadlines_.emplace(now, key);
  }
  return true;
}

// Counterpart of note_unproved, called by handle_inbound once the mark is gone. It makes due at
// once the hedges that were already asked and whose next hop is this interface.
void Transport::heard_again(InterfaceId interface, TimeMs now) {
  // What it was sent while silent may be lost (a peer started again empty): sent again by it.
  std::vector<RelayHedgeKey> due;
  for (const auto& [key, hedge] : relay_hedges_)
    if (hedge.asked && hedge.next_hop_interface == interface) due.push_back(key);
  for (const RelayHedgeKey& key : due) {
    RelayHedge& hedge = relay_hedges_.at(key);
    // As in note_unproved, erased under the old time before the new one is set.
    relay_hedge_deadlines_.erase({hedge.at, key});
    hedge.at = now;
    // Tells whoever handles the deadline that it fell due because the interface spoke again, not
    // because the wait ran out.
    hedge.heard_again = true;
    relay_hedge_deadlines_.emplace(now, key);
  }
}

// Drops what is kept under the interface itself. Buckets held under a named source stay, as other
// interfaces may share them, and go when prune_ingress finds them full. Names, access codes and
// hedges are not touched here.
void Transport::forget_interface(InterfaceId interface) {
  unanswering_.erase(interface);
  last_heard_.erase(interface);
  announce_ingress_.erase(interface);
  link_request_ingress_.erase(interface);
  link_request_ingress_floor_.erase(interface);
  unfinished_link_ingress_.erase(interface);
  interface_sources_.erase(interface);
  announce_arrival_times_.erase(interface);
  announce_send_times_.erase(interface);
}

void Transport::deliver_locally(Packet packet, InterfaceId interface, std::optional<Hash32> packet_hash) {
  // Copied first, because the braces below move packet before they read the destination.
  const DestinationHash destination = packet.destination_hash;
  events_.push_back(
      TransportEvent{TransportEvent::PacketReceived{std::move(packet), destination, interface, packet_hash}});
}

// Reports PathLost only if there was a path to remove, so repeated calls raise no further events.
bool Transport::drop_path(const DestinationHash& destination) {
  if (!storage_->remove_path(destination)) return false;
  push_event(TransportEvent::PathLost{destination});
  return true;
}

// Points a known path at another interface and next hop; returns false, storing nothing, when
// there is none. Expiry and random hashes carry over, so the move does not prolong the path.
bool Transport::move_path(const DestinationHash& destination, InterfaceId interface, const Hash16& next_hop,
                          std::uint8_t hops) {
  const PathEntry* held = storage_->get_path(destination);
  if (held == nullptr) return false;
  // A copy, since storing the path ends the validity of held.
  PathEntry moved = *held;
  moved.receiving_interface = interface;
  moved.next_hop = next_hop;
  moved.hops = hops;
  store_path(destination, std::move(moved));
  reset_path_state(destination);
  transport_log::core().debug(
      "Destination <{}> is now {} hops away via <{}> (answered where the path held did not)",
      hex(destination), hops, hex(next_hop));
  return true;
}

// ---- Sending ---------------------------------------------------------------------------------------

void Transport::queue_directly(InterfaceId interface, Bytes bytes) {
  // Only queues the action; the packets_sent counter is left to the callers.
  actions_.push_back(TransportAction{TransportAction::SendOnInterface{interface, std::move(bytes)}});
}

TransportResult Transport::send_on_interface(InterfaceId interface, ByteView bytes) {
  return send_on_interface(interface, Bytes(bytes.begin(), bytes.end()));
}

TransportResult Transport::send_on_interface(InterfaceId interface, Bytes&& bytes) {
  queue_directly(interface, std::move(bytes));
  ++stats_.packets_sent;
  return {};
}

// The hash is remembered so that copies coming back from neighbours are dropped as duplicates. It
// counts as one packet sent, however many interfaces it leaves by.
void Transport::broadcast(ByteView bytes) {
  storage_->add_packet_hash(Packet::packet_hash(bytes));
  ++stats_.packets_sent;
  actions_.push_back(TransportAction{TransportAction::Broadcast{Bytes(bytes.begin(), bytes.end())}});
}

void Transport::broadcast_except(InterfaceId except, ByteView bytes) {
  storage_->add_packet_hash(Packet::packet_hash(bytes));
  actions_.push_back(
      TransportAction{TransportAction::BroadcastExcept{except, Bytes(bytes.begin(), bytes.end())}});
}

// Packs into a buffer of pack_room bytes and cuts it to the length actually written. If packing
// fails, the error is returned and nothing is queued.
TransportResult Transport::send_packet(InterfaceId interface, const Packet& packet) {
  Bytes buffer(packet.pack_room());
  auto length = packet.pack(buffer);
  if (!length) return std::unexpected(DestinationSendError(length.error()));
  buffer.resize(*length);
  return send_on_interface(interface, buffer);
}

// The last step for relayed packets. Both refusals return success, since a packet not relayed is
// no error to the caller.
TransportResult Transport::forward_packet(InterfaceId out, InterfaceId in, const Packet& packet) {
  auto& log = transport_log::core();
  // The hop count already includes the arrival here. A packet with exactly max_hops still goes
  // out; one more is dropped and counted.
  if (packet.hops > config_.max_hops) {
    log.debug("Dropped packet on {}, max hops exceeded (hops={}, max={})", Label{interface_names_, out},
              packet.hops, config_.max_hops);
    count_drop(&TransportStats::forward_max_hops);
    return {};
  }
  // Sending it back where it came from would only repeat it to those who sent it. This case is not
  // counted as a drop.
  if (out == in) {
    log.trace("Suppressed same-interface relay on {}", Label{interface_names_, out});
    return {};
  }
  // send_packet raises packets_sent as well, so a relayed packet shows in both counters.
  ++stats_.packets_forwarded;
  return send_packet(out, packet);
}

TransportResult Transport::send_to_destination(const DestinationHash& destination, ByteView bytes,
                                               TimeMs now) {
  return send_to_destination(destination, bytes, nullptr, now);
}

// Passes the buffer both as a view and as a pointer, so it can be moved out instead of copied when
// it goes out unchanged. On an error it is left intact for another try.
TransportResult Transport::send_to_destination(const DestinationHash& destination, Bytes&& bytes,
                                               TimeMs now) {
  return send_to_destination(destination, bytes, &bytes, now);
}

// Sends along the known path, adding a relay header when the destination lies behind another node.
// If owned is set, bytes must view that same buffer. Both refusals come before anything is
// recorded, so the caller may simply call again.
TransportResult Transport::send_to_destination(const DestinationHash& destination, ByteView bytes,
                                               Bytes* owned, TimeMs now) {
  const PathEntry* path = storage_->get_path(destination);
  if (path == nullptr) return std::unexpected(DestinationSendError::no_path());
  const InterfaceId out = path->receiving_interface;
  if (auto ready = interface_ready_at_.find(out); ready != interface_ready_at_.end() && ready->second > now) {
    // Carries the time at which the interface is ready, so the caller knows how long to wait.
    return std::unexpected(DestinationSendError::pacing_delay(ready->second));
  }
  // Rewrites only a packet without the Header2 bit (0x40), for a path of 2 or more hops with a
  // known relay. At 0 or 1 hops the bytes go out as they are.
  const bool rewrite =
      bytes.size() >= 2 && (bytes[0] & 0x40) == 0 && path->hops >= 2 && path->next_hop.has_value();
  const std::optional<Hash16> next_hop = path->next_hop;  // the lookup is invalid after the next storage call
  // Must come before the move below, which empties the buffer that bytes views.
  storage_->add_packet_hash(Packet::packet_hash(bytes));
  if (!rewrite)
    return owned != nullptr ? send_on_interface(out, std::move(*owned)) : send_on_interface(out, bytes);

  // Header2, propagation Transport; the packet hash is unchanged by the rewrite.
  Bytes rewritten;
  rewritten.reserve(bytes.size() + 16);
  // Keeps the low four bits and sets 0x40 and 0x10, so 0x02 becomes 0x52.
  rewritten.push_back(static_cast<std::uint8_t>((bytes[0] & 0x0F) | 0x50));
  rewritten.push_back(bytes[1]);
  // The relay's 16-byte hash goes between the first two bytes and the rest: 100 bytes become 116.
  // The relay compares it with its own identity hash in handle_inbound.
  rewritten.insert(rewritten.end(), next_hop->begin(), next_hop->end());
  rewritten.insert(rewritten.end(), bytes.begin() + 2, bytes.end());
  return send_on_interface(out, rewritten);
}

}  // namespace morva::mesh
