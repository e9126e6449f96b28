// The node core's state and its host-facing operations: output building and next deadline, link
// open/close/forget, announces and interface changes, inbound processing of the transport's
// reports, and the periodic tick with the link liveness and transfer timers.
//
// Invariants: every entry point ends by building its output; periodic steps collect matching ids
// first (ascending) and act on each afterwards, looking the link up again; every time difference
// saturates at 0 and every deadline sum at the 64-bit maximum.
// Not here: the handling of received link packets (link_management.cpp).
#include "mesh-core/node/node.hpp"

#include "base/saturating.hpp"
#include "base/try.hpp"
#include "mesh-core/node/node_log.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/resource/msgpack.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

namespace morva::mesh {

using node_log::hex;
using node_log::Label;

namespace {

// Counted from the most recent add_management_destination call, so destinations added one after
// another at start-up share a single first announce.
constexpr TimeMs MANAGEMENT_FIRST_DELAY_MS = 15000;
// Two hours, counted from the round just run and not from the time it was due.
constexpr TimeMs MANAGEMENT_PERIOD_MS = 7200000;
// Used for log text alone. The limit itself is the literal 5 in next_deadline, resend_rtt and
// expire_rtt: up to a count of 5 the packet is sent again, above it the link is given up, which
// makes six sends in all. Change the four places together.
constexpr std::uint8_t RTT_ATTEMPT_LIMIT = 6;
constexpr TimeMs FALLBACK_RESOURCE_RTT_MS = 5000;

// Takes the action by value so that its byte buffer can be moved instead of copied. The last
// branch takes whichever alternative the first two do not, so a new kind of transport action needs
// its own branch ahead of it.
Action to_action(TransportAction action) {
  return std::visit(
      [](auto& a) -> Action {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, TransportAction::Broadcast>) {
          // An empty exception means that no interface is left out of the broadcast.
          return Action{Action::Broadcast{std::move(a.bytes), std::nullopt}};
        } else if constexpr (std::is_same_v<T, TransportAction::BroadcastExcept>) {
          return Action{Action::Broadcast{std::move(a.bytes), a.except}};
        } else {
          return Action{Action::SendOnInterface{std::move(a.bytes), a.interface}};
        }
      },
      action.kind);
}

// Rewrites the link ids of an event about re-keyed links to the ids first reported to the host.
void rewrite_first_id(NodeEvent& event, const std::map<LinkId, LinkId>& first_ids) {
  std::visit(
      [&](auto& e) {
        // An id without an entry is left as it is, since a link that was never re-keyed is already
        // known to the host by its present id.
        const auto rename = [&](LinkId& id) {
          if (auto it = first_ids.find(id); it != first_ids.end()) id = it->second;
        };
        // The requires tests look at the event type at compile time: a type with neither member
        // passes through untouched, and a new event type is covered as soon as its member is named
        // link_id or links.
        if constexpr (requires { e.link_id; }) rename(e.link_id);
        if constexpr (requires { e.links; })
          for (LinkId& id : e.links) rename(id);
      },
      event);
}

// Extra silence, in whole seconds, that close_stale allows beyond the stale time: 5 s plus four
// round trips, rounded down. A round trip of 1300000 us is 1.3 s, four of them 5.2 s, so the grace
// is 5 + 5 = 10 s. A link without a measured round trip gets the bare 5 s.
std::uint64_t grace_seconds(const Link& link) {
  if (!link.rtt_us) return 5;
  const double rtt_s = static_cast<double>(*link.rtt_us) / 1000000.0;
  return 5 + static_cast<std::uint64_t>(std::floor(rtt_s * 4.0));
}

// How long after a path request the next may go for the same destination, by the asks no
// established link followed, and how many such destinations are remembered.
constexpr TimeMs PATH_ASK_SPACING_MS = 20000;
// Equal to the first spacing doubled four times (20000 << 4), which is also where may_ask_path
// stops counting doublings; a larger value here has no effect unless that cap is raised too.
constexpr TimeMs PATH_ASK_SPACING_MAX = 320000;
// Bounds the link round trips and the path offers as well as the path asks, as the three maps are
// each keyed by destination.
constexpr std::size_t PATH_ASKS_KEPT = 4096;
// Link requests given up are kept this long for a proof that may still come, this many a
// destination, for this many destinations at most (a bound on memory alone).
constexpr TimeMs GIVEN_UP_REQUEST_KEPT_MS = 600000;
// With the limit on destinations below, at most 4 * 16384 = 65536 ids are held in given_up_links_.
constexpr std::size_t GIVEN_UP_REQUESTS_PER_DESTINATION = 4;
constexpr std::size_t GIVEN_UP_DESTINATIONS_KEPT = 16384;
// A request through a relay looks for another way beside it once it has waited this long a hop,
// or four of the destination's last link round trip when longer (one through relays kept only
// when shorter than the soonest a relay sends a request on another way); an offer of another next
// hop serves for as long as a path request is held recent.
constexpr TimeMs HEDGE_WAIT_PER_HOP_MS = 1500;
// A plain multiplier despite its type; it is a TimeMs so that it can go straight into sat_mul with
// a round trip.
constexpr TimeMs HEDGE_WAIT_RTTS = 4;
// Comes to 3000 ms, the wait of a relay with two hops left. A relayed round trip of exactly 3000
// ms is already refused, as record_link_rtt compares with >=.
constexpr TimeMs RELAYED_RTT_KEPT_BELOW_MS = 2 * HEDGE_WAIT_PER_HOP_MS;
// An offer exactly this old is no longer used: check_hedges asks for an age below it.
constexpr TimeMs PATH_OFFER_KEPT_MS = 20000;
// The host ticks the node at least every second; a tick this much later finds it was held past
// the wait a relay gives a few hops before it looks for another way.
constexpr TimeMs HELD_TICK_GAP_MS = 5000;
// Late ticks coming one after another (a starved host) announce at spacings from the first to the
// last of these, doubling; a late tick after punctual ticks for the first announces at once.
constexpr TimeMs LATE_ANNOUNCE_SPACING_MS = 20000;
// Doubling from 20 s runs through 40, 80 and 160 s and stays at 320 s.
constexpr TimeMs LATE_ANNOUNCE_SPACING_MAX = 320000;

}  // namespace

// The same at_ms is printed under a different name in each pending phase, because it holds the
// creation time for an outgoing link and the time the proof was sent for an incoming one.
std::string LinkState::debug_text() const {
  switch (phase) {
    case Phase::PendingOutgoing:
      return fmt::format("PendingOutgoing {{ created_at_ms: {} }}", at_ms);
    case Phase::PendingIncoming:
      return fmt::format("PendingIncoming {{ proof_sent_at_ms: {} }}", at_ms);
    case Phase::Established:
      return "Established";
  }
  // Reached only by a value outside the enumerators; it gives every path through the function a
  // result.
  return "Established";
}

// The names are string literals, so the returned view stays valid for the whole run of the
// program.
std::string_view link_status_name(LinkStatus status) {
  switch (status) {
    case LinkStatus::Pending:
      return "pending";
    case LinkStatus::Handshake:
      return "handshake";
    case LinkStatus::Active:
      return "active";
    case LinkStatus::Stale:
      return "stale";
    case LinkStatus::Closed:
      return "closed";
  }
  return "closed";
}

// Counts over the whole link table. A stale link is not counted although it may still be open, nor
// is one still pending or in its handshake.
std::size_t count_active_links(const Node& node) {
  return static_cast<std::size_t>(std::ranges::count_if(
      node.links(), [](const auto& entry) { return entry.second.link.status == LinkStatus::Active; }));
}

// ---- Construction ----------------------------------------------------------------------------------

namespace {

// Draws from the random source only when no identity was configured, so a configured identity
// leaves the sequence of a supplied source untouched for later users.
MeshIdentity identity_or_generate(const std::optional<MeshIdentity>& identity, RandomSource& random) {
  if (identity) return *identity;
  return MeshIdentity::generate(random);
}

// A host clock is used as given. The fallback counts milliseconds from this call on the steady
// clock, so it begins near 0 and is not moved by changes of the wall clock; its readings mean
// nothing to another run or another node.
NodeClock clock_or_monotonic(NodeClock clock) {
  if (clock) return clock;
  const auto start = std::chrono::steady_clock::now();
  // The start is captured by value, as the function outlives this call.
  return [start] {
    return static_cast<TimeMs>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
  };
}

std::unique_ptr<RandomSource> random_or_os(std::unique_ptr<RandomSource> random) {
  if (random) return random;
  return std::make_unique<OsRandomSource>();
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order written here.
// The identity reads settings_ and may draw from *random_, and draws_from_os_ inspects random_, so
// both must be declared ahead of them. Settings are read from the member throughout, since the
// parameter has been moved from.
Node::Node(NodeSettings settings, std::unique_ptr<Storage> storage, NodeClock clock,
           std::unique_ptr<RandomSource> random)
    : settings_(std::move(settings)),
      clock_(clock_or_monotonic(std::move(clock))),
      random_(random_or_os(std::move(random))),
      draws_from_os_(dynamic_cast<const OsRandomSource*>(random_.get()) != nullptr),
      identity_(identity_or_generate(settings_.identity, *random_)) {
  // Built in the body because it needs the hash of the identity, which may only just have been
  // generated.
  transport_ =
      std::make_unique<Transport>(settings_.transport, identity_.identity_hash(), std::move(storage));
  if (settings_.respond_to_probes) {
    // The probe destination proves every packet it receives with the transport identity.
    const std::vector<std::string> aspects{"probe"};
    auto probe = Destination::create(identity_, DestinationDirection::In, DestinationType::Single,
                                     "meshtransport", aspects);
    if (probe) {
      // Neither 0x21 nor 0x22, so the PacketProofRequested branch of handle_transport_event passes
      // both of its tests and sends the proof itself, without asking the host.
      probe->proof_strategy = 0x23;
      // Copied out before the destination is moved into register_destination; the remaining steps
      // work from the copy.
      const DestinationHash hash = probe->destination_hash;
      probe_responder_hash_ = hash;
      register_destination(std::move(*probe));
      add_management_destination(hash);
      node_log::core().info("Probe responder at <{}> active", hex(hash));
      node_log::core().info("[IDENTITY] probe_destination={} aspect=meshtransport.probe", hex(hash));
    } else {
      // Failure here does not stop construction: the node runs on without a probe responder and
      // probe_responder_hash_ is not set.
      node_log::core().warn("Cannot create probe destination: {}", probe.error().message());
    }
  }
}

Node::~Node() = default;

// Registering the same hash again replaces the destination and also what its later announces
// carry: a second call with empty data drops data given earlier. The hash is copied first because
// the destination is moved into the map. Entering it in local_destinations is what tells the
// transport that the address belongs to this node.
void Node::register_destination(Destination destination, ByteView announce_app_data) {
  const DestinationHash hash = destination.destination_hash;
  transport_->local_destinations().insert(hash);
  destinations_.insert_or_assign(hash, std::move(destination));
  carry_in_announces(hash, announce_app_data);
}

// Remembers the application data that announce_again puts into announces nobody passes data for:
// re-announces, management rounds and answers to path requests. Empty data is stored as the
// absence of an entry, which announce_again reads as an empty view.
void Node::carry_in_announces(const DestinationHash& hash, ByteView app_data) {
  if (app_data.empty()) {
    announced_app_data_.erase(hash);
  } else {
    announced_app_data_.insert_or_assign(hash, Bytes(app_data.begin(), app_data.end()));
  }
}

// All management destinations share one timer, so adding one moves the next round for the whole
// list. If a round is due at 101000 and another destination is added at 100000, all of them go out
// at 115000. The list is not checked for duplicates, so a hash added twice is announced twice a
// round.
void Node::add_management_destination(const DestinationHash& destination) {
  management_destinations_.push_back(destination);
  next_management_announce_ = sat_add(now_ms(), MANAGEMENT_FIRST_DELAY_MS);
}

// Handlers are keyed by the first 16 bytes of the SHA-256 of their path, and a second handler for
// the same path replaces the first. The digest must be taken before the handler is moved, because
// its view points into handler.path.
void Node::register_request_handler(RequestHandler handler) {
  const auto digest = crypto::sha256(
      ByteView(reinterpret_cast<const std::uint8_t*>(handler.path.data()), handler.path.size()));
  Hash16 path_hash{};
  std::copy_n(digest.begin(), path_hash.size(), path_hash.begin());
  request_handlers_.insert_or_assign(path_hash, std::move(handler));
}

// Gives null for a hash that is not registered here, and callers check for it. Ids of links are in
// the transport's local destinations too, but not in this map.
Destination* Node::destination(const DestinationHash& hash) {
  auto it = destinations_.find(hash);
  return it == destinations_.end() ? nullptr : &it->second;
}

// Follows a single step, never a chain. That is enough because resend_link_request and settle_twin
// turn existing aliases to the new id as they add one: after A is sent again as B and B as C, the
// map holds A -> C and B -> C. An id without an alias is returned unchanged.
LinkId Node::resolve_alias(const LinkId& id) const {
  auto it = aliases_.find(id);
  return it == aliases_.end() ? id : it->second;
}

// Looks up the current id only. Code inside the node that holds ids taken from links_ or the
// indexes uses this; ids that come from the host may be old ones and go through find_link or
// resolve_alias.
NodeLink* Node::link_exact(const LinkId& id) {
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : &it->second;
}

NodeLink* Node::find_link(const LinkId& id) { return link_exact(resolve_alias(id)); }

const NodeLink* Node::find_link(const LinkId& id) const {
  auto it = links_.find(resolve_alias(id));
  return it == links_.end() ? nullptr : &it->second;
}

// ---- Output ----------------------------------------------------------------------------------------

NodeOutput Node::build_output() {
  // Reads out what has been queued so far and nothing more: transport reports still waiting are
  // handled by process_transport_events, which ends here.
  NodeOutput output;
  // The vector's storage travels between this local and the spare member, so a steady flow of
  // calls does not allocate it anew. The actions are moved out one by one, and clear() keeps the
  // capacity for the next call.
  std::vector<TransportAction> actions = std::move(spare_transport_actions_);
  transport_->take_actions(actions);
  output.actions.reserve(actions.size());
  for (TransportAction& action : actions) output.actions.push_back(to_action(std::move(action)));
  actions.clear();
  spare_transport_actions_ = std::move(actions);
  // Hands the queued events over and leaves an empty queue, so no event is delivered twice.
  output.events = std::exchange(events_, {});
  // Taken last, after the handling that may have opened, closed or re-timed links.
  output.next_deadline = next_deadline();
  return output;
}

void Node::push_event(NodeEvent event) {
  // Named now, not as the output is built: a link closed later in the same call (on the proof
  // that completes its resource) has forgotten its first id by then.
  if (!first_ids_.empty()) rewrite_first_id(event, first_ids_);
  events_.push_back(std::move(event));
}

NodeOutput Node::process_transport_events() {
  // Handling an event can queue further reports (a lost path after a close); they belong here too.
  // A handler that calls back in here finds no spare batch and takes a fresh one.
  std::vector<TransportEvent> batch = std::move(spare_transport_events_);
  // Runs until a take leaves the batch empty. Handlers add to the transport's own queue and not to
  // this local vector, so the inner loop can walk it while they run.
  for (transport_->take_events(batch); !batch.empty(); transport_->take_events(batch)) {
    for (TransportEvent& event : batch) handle_transport_event(std::move(event));
  }
  spare_transport_events_ = std::move(batch);
  return build_output();
}

// The earliest moment at which some timer wants attention, or nothing when none is running. The
// host sleeps by this value, so a timer added to handle_timeout needs its counterpart here, with
// the same condition and the same reference time. A time already past may come out and means at
// once.
std::optional<TimeMs> Node::next_deadline() const {
  const TimeMs now = now_ms();
  const std::uint64_t now_s = now / 1000;
  std::optional<TimeMs> best;
  auto consider = [&best](TimeMs t) {
    if (!best || t < *best) best = t;
  };

  if (auto t = transport_->next_deadline(now)) consider(*t);
  if (!establishment_deadlines_.empty()) consider(establishment_deadlines_.begin()->first);
  if (!hedge_deadlines_.empty()) consider(hedge_deadlines_.begin()->first);
  // Stale links and open channels are not given exact times here: if there is even one, the node
  // simply asks to be ticked again a second from now.
  bool any_stale = false;
  bool any_channel = false;
  for (const auto& [id, node_link] : settled()) {
    const Link& link = node_link.link;
    // The same conditions as in resend_rtt, so that the host wakes when the next resend falls due.
    if (link.initiator && link.status == LinkStatus::Active && !node_link.rtt_confirmed &&
        node_link.rtt_send_count >= 1 && node_link.rtt_send_count <= 5 && node_link.rtt_sent_at_ms) {
      consider(sat_add(*node_link.rtt_sent_at_ms, link.traffic_timeout_ms()));
    }
    if (link.status == LinkStatus::Stale) any_stale = true;
    if (link.status == LinkStatus::Active) {
      if (link.initiator) {
        // Counted from the last keepalive, or from the establishment before the first one; a sent
        // time of 0 means none was sent. With the last at second 100 and an interval of 30 s the
        // result is 130000 ms. Having neither, it counts from now, which yields a time one
        // interval ahead.
        std::uint64_t reference = now_s;
        if (node_link.last_keepalive_sent_s != 0) {
          reference = node_link.last_keepalive_sent_s;
        } else if (node_link.established_at_s) {
          reference = *node_link.established_at_s;
        }
        consider(sat_mul(sat_add(reference, link.keepalive_s), 1000));
      }
      // Applies to both ends of the link, unlike the keepalive above. A value of 0 means that no
      // inbound time was recorded, and the link then contributes no stale deadline.
      if (node_link.last_inbound_s != 0)
        consider(sat_mul(sat_add(node_link.last_inbound_s, link.stale_time_s), 1000));
    }
    if (link.channel) any_channel = true;
    if (link.outgoing_resource) {
      if (auto t = link.outgoing_resource->next_deadline(link.rtt_ms())) consider(*t);
    }
    if (link.incoming_resource) {
      if (auto t = link.incoming_resource->next_deadline(link.rtt_ms())) consider(*t);
    }
  }
  if (auto oldest = channel_receipts_.next_expiry()) consider(*oldest);
  if (any_stale) consider(sat_add(now, 1000));
  if (any_channel) consider(sat_add(now, 1000));
  // Each request carries its own timeout; expire_requests acts once now has passed this sum.
  for (const auto& [id, request] : pending_requests_)
    consider(sat_add(request.sent_at_ms, request.timeout_ms));
  if (next_management_announce_) consider(*next_management_announce_);
  return best;
}

// ---- Link operations -------------------------------------------------------------------------------

void Node::give_responder_keys(ResponderKeys keys) {
  // Replaces any spare pair still held. The wanted flag stays down until forget_link removes a
  // link that the other side had initiated, which raises it again.
  spare_responder_keys_ = std::move(keys);
  responder_keys_wanted_ = false;
}

// Opens a link as initiator: builds the request, files the link under its id, then sends the
// request by the held path or broadcasts it and asks for one. The returned id is the first one the
// host hears. Later resends change the current id, but aliases_ keeps this one usable for calls
// and first_ids_ keeps events naming it.
Node::OpenedLink Node::open_link(const DestinationHash& destination,
                                 std::span<const std::uint8_t, 64> public_keys,
                                 std::optional<LinkKeys> keys) {
  // With no path held the destination is treated as one hop away, with no relay and no interface
  // known; the request is then built without a next hop and goes out as a broadcast.
  std::uint8_t hops = 1;
  std::optional<Hash16> next_hop;
  std::optional<InterfaceId> path_interface;
  if (const PathEntry* path = transport_->storage().get_path(destination)) {
    hops = path->hops;
    // Only a path of two or more hops names a relay. For a neighbour the next hop is left empty,
    // which also keeps the link from being hedged.
    if (hops >= 2 && path->next_hop) next_hop = path->next_hop;
    path_interface = path->receiving_interface;
  }
  const TimeMs now = now_ms();
  std::optional<std::uint32_t> mtu;
  if (path_interface) {
    if (auto it = transport_->interface_hw_mtu().find(*path_interface);
        it != transport_->interface_hw_mtu().end()) {
      mtu = it->second;
    }
  }

  NodeLink node_link;
  // Keys made beforehand are used only while the node draws from the operating system. With any
  // other random source they are passed over and the link draws its own, so that source alone
  // decides the keys.
  node_link.link = keys && draws_from_operating_system() ? Link::new_initiator(destination, std::move(*keys))
                                                         : Link::new_initiator(destination, *random_);
  Link& link = node_link.link;
  link.set_keepalive_interval(settings_.keepalive_interval);
  // link_id is read only after the request has been built, here as in open_twin and
  // resend_link_request; keep that order.
  const Bytes request = link.build_link_request(next_hop, hops, mtu);
  link.hops = hops;

  std::optional<std::uint32_t> bitrate;
  if (path_interface) {
    if (auto it = transport_->announce_queues().find(*path_interface);
        it != transport_->announce_queues().end()) {
      bitrate = it->second.bitrate;
    }
  }
  if (bitrate && *bitrate > 0) {
    // Integer division giving milliseconds: a bitrate of 1200 allows 4000000 / 1200 = 3333 ms
    // more. A bitrate known to be 0 takes neither branch, which avoids the division and leaves the
    // allowance as it was.
    link.establishment_allowance_ms = 4000000 / *bitrate;
  } else if (!bitrate && hops >= 2) {
    // Bitrate not known and at least one relay on the way: the allowance is the one that a bitrate
    // of 300 would give.
    link.establishment_allowance_ms = 13333;
  }

  // The 64 bytes hold two keys of 32; the verifying key is the second half, bytes 32 to 63.
  Key32 ed25519{};
  std::copy_n(public_keys.begin() + 32, 32, ed25519.begin());
  // A key that cannot be installed is only logged and the link is opened all the same.
  if (auto installed = link.set_destination_keys(ed25519); !installed) {
    node_log::links().debug("set_destination_keys failed e={}", installed.error().message());
  }
  // Must come before the indexing below: index_unfinished counts the establishment timeout, and
  // schedule_hedge the hedge wait, from the time stored here.
  node_link.state = LinkState::pending_outgoing(now);

  const LinkId id = link.link_id;
  // Remembered so that a later failure can be told apart from a path that has changed in the
  // meantime; schedule_hedge also reads the relay from it.
  node_link.path_taken = path_now(destination);
  NodeLink& opened = links_.insert_or_assign(id, std::move(node_link)).first->second;
  index_unfinished(id, opened);
  schedule_hedge(id, opened);
  // The number of resends allowed when the request times out: at least 2, otherwise one for each
  // hop. A neighbour is asked up to three times in all, a destination five hops away up to six.
  // Resends for other reasons carry the budget over unspent.
  retry_budget_[id] = std::max<std::uint8_t>(hops, 2);
  // Link ids are addresses too: the transport must know this one as local for the answer to be
  // taken in here.
  transport_->local_destinations().insert(id.as_destination());

  bool routed = true;
  if (!transport_->send_to_destination(destination, request, now)) {
    routed = false;
    transport_->broadcast(request);
    // Marks the link for resend_requests_to, which sends it again with fresh keys when a path to
    // the destination is found.
    unrouted_requests_.insert(id);
    // Goes again as soon as a path is found: asked for now, not at the link's time-out.
    (void)ask_path(destination);
  }
  node_log::links().debug("LINK_REQUEST_TX link={} dest={} t_ms={} hops={} routed={}", hex(id),
                          hex(destination), now, hops, routed);
  // The braces evaluate left to right, so the id is stored before the transport's reports are
  // handled. Handling them may already re-key the link.
  return OpenedLink{routed, id, process_transport_events()};
}

// Sends by the interface the link is attached to, and by the path to its destination while it has
// none. Expects the current id and does nothing for an unknown one. A failed send is logged and
// not reported, so callers must not take a return as delivery.
void Node::send_link_or_destination(const LinkId& link_id, ByteView bytes) {
  NodeLink* node_link = link_exact(link_id);
  if (node_link == nullptr) return;
  if (node_link->attached_interface) {
    if (auto sent = transport_->send_on_interface(*node_link->attached_interface, bytes); !sent) {
      node_log::links().debug("send_on_interface failed e={}", sent.error().message());
    }
    // Even a failed send ends here: an attached link is not tried by way of the destination's path
    // instead.
    return;
  }
  if (auto sent = transport_->send_to_destination(node_link->link.destination_hash, bytes, now_ms()); !sent) {
    node_log::links().warn("send_to_destination failed — packet lost e={}", sent.error().message());
  }
}

// The same routing as the overload above, handing the buffer on instead of viewing it. Keep the
// two in step.
void Node::send_link_or_destination(const LinkId& link_id, Bytes&& bytes) {
  NodeLink* node_link = link_exact(link_id);
  if (node_link == nullptr) return;
  if (node_link->attached_interface) {
    if (auto sent = transport_->send_on_interface(*node_link->attached_interface, std::move(bytes)); !sent) {
      node_log::links().debug("send_on_interface failed e={}", sent.error().message());
    }
    return;
  }
  if (auto sent =
          transport_->send_to_destination(node_link->link.destination_hash, std::move(bytes), now_ms());
      !sent) {
    node_log::links().warn("send_to_destination failed — packet lost e={}", sent.error().message());
  }
}

// The host may hold an id from before a resend, so it is resolved first. Closing an unknown link
// does nothing and still returns an output.
NodeOutput Node::close_link(const LinkId& link_id) {
  close_known_link(resolve_alias(link_id));
  return process_transport_events();
}

// Differs from close_link in the reason alone, and the reason has an effect: a timeout on a link
// this node initiated makes close_known_link look for a fresh path.
NodeOutput Node::give_up_link(const LinkId& link_id) {
  close_known_link(resolve_alias(link_id), LinkCloseReason::Timeout);
  return process_transport_events();
}

// Closes a link with notice to the peer. What is needed afterwards is copied first, since
// forget_link destroys the record. The close packet is built and sent while the link is still in
// the table, because sending looks it up there; if it cannot be built, the link closes without
// one.
void Node::close_known_link(const LinkId& current, LinkCloseReason reason) {
  NodeLink* node_link = link_exact(current);
  if (node_link == nullptr) return;
  const bool initiator = node_link->link.initiator;
  const DestinationHash destination = node_link->link.destination_hash;
  const std::optional<NodeLink::PathTaken> taken = node_link->path_taken;
  auto packet = node_link->link.build_close_packet(*random_);
  node_link->link.status = LinkStatus::Closed;
  if (packet) send_link_or_destination(current, *packet);
  // Precedes the path search, so the closed link is no longer among the pending ones that
  // seek_fresh_path marks to be sent again. It leaves the first_ids_ entry in place for
  // finish_link_close.
  forget_link(current);
  if (reason == LinkCloseReason::Timeout && initiator) seek_fresh_path(destination, taken);
  finish_link_close(current, reason, initiator, destination);
}

// The interface and relay a request would use now. The relay is dropped for paths under two hops,
// so that two direct paths compare equal whatever their entries hold. No path gives an empty
// result, which differs from a direct path.
std::optional<NodeLink::PathTaken> Node::path_now(const DestinationHash& destination) const {
  const PathEntry* path = transport_->storage().get_path(destination);
  if (path == nullptr) return std::nullopt;
  return NodeLink::PathTaken{path->receiving_interface, path->hops >= 2 ? path->next_hop : std::nullopt};
}

// Two brakes: the transport's own memory of recent requests, and a spacing that grows with the
// asks counted as unproven. One unproven ask gives 20 s, two 40 s, three 80 s, four 160 s, and
// five or more 320 s. A destination never asked for, or with a count of 0, waits only on the first
// brake.
bool Node::may_ask_path(const DestinationHash& destination) const {
  const TimeMs now = now_ms();
  if (transport_->path_requested_recently(destination, now)) return false;
  auto it = path_asks_.find(destination);
  if (it == path_asks_.end() || it->second.unproven == 0) return true;
  // The count is at least 1 here, as 0 returned above, so the subtraction cannot wrap; the cap of
  // 4 bounds the shift however long the count grows.
  const std::uint32_t doublings = std::min<std::uint32_t>(it->second.unproven - 1, 4);
  const TimeMs spacing = std::min<TimeMs>(PATH_ASK_SPACING_MS << doublings, PATH_ASK_SPACING_MAX);
  return sat_sub(now, it->second.at) >= spacing;
}

// The one way the node asks for a path on its own account. It returns true only if a request went
// out, and only then is the time noted and the count raised, so a failed request does not lengthen
// the spacing.
bool Node::ask_path(const DestinationHash& destination) {
  if (!may_ask_path(destination)) return false;
  const TimeMs now = now_ms();
  if (auto requested =
          transport_->request_path(destination, recovery_path_request_tag(now, destination), now);
      !requested) {
    node_log::links().debug("path request failed (best-effort) e={}", requested.error().message());
    return false;
  }
  // At the limit the entry that comes first in the map goes, without regard to its age. That
  // destination merely loses its spacing. A destination already present needs no room.
  if (path_asks_.size() >= PATH_ASKS_KEPT && !path_asks_.contains(destination))
    path_asks_.erase(path_asks_.begin());
  PathAsk& ask = path_asks_[destination];
  ask.at = now;
  ++ask.unproven;
  return true;
}

void Node::seek_fresh_path(const DestinationHash& destination,
                           const std::optional<NodeLink::PathTaken>& taken) {
  // A path through a relay is the relay's word: on any node its failing link asks anew. A
  // transport node leaves a direct one to its own jobs.
  if (transport_->config().enable_transport && !(taken && taken->next_hop)) return;
  // If the path held now is not the one the failed request took, it was learnt since and deserves
  // its own try, so it stays. The same holds when the request had no path at all and one has
  // appeared. With no path held, the search goes on to ask.
  const std::optional<NodeLink::PathTaken> held = path_now(destination);
  if (held && (!taken || held->interface != taken->interface || held->next_hop != taken->next_hop)) return;
  // Tested before anything is dropped: while asking is not allowed, the doubtful path is kept, as
  // giving it up would leave none and no request for another.
  if (!may_ask_path(destination)) return;
  if (held) {
    // Dropped over a connection being made again, it is named as that connection is back.
    if (auto lost = connections_lost_.find(held->interface); lost != connections_lost_.end())
      lost->second.insert(destination);
    (void)transport_->drop_path(destination);
    // What went by the dropped path goes again by the one found.
    for (const auto& [deadline, id] : establishment_deadlines_) {
      const NodeLink* other = link_exact(id);
      if (other != nullptr && other->link.initiator && other->link.destination_hash == destination)
        unrouted_requests_.insert(id);
    }
  }
  (void)ask_path(destination);
}

// The longer of 1500 ms a hop and four round trips. Three hops with a known round trip of 200 ms
// wait 4500 ms, since four trips are only 800; with 2000 ms they wait 8000. A hop count of 0 is
// treated as 1.
TimeMs Node::hedge_wait(const DestinationHash& destination, std::uint8_t hops) const {
  TimeMs wait = sat_mul(HEDGE_WAIT_PER_HOP_MS, std::max<TimeMs>(hops, 1));
  if (auto rtt = link_rtts_.find(destination); rtt != link_rtts_.end())
    wait = std::max(wait, sat_mul(rtt->second, HEDGE_WAIT_RTTS));
  return wait;
}

void Node::record_link_rtt(const DestinationHash& destination, std::uint8_t hops, TimeMs rtt_ms) {
  // A relay sends a request on another way once unproved as long a hop of its own path, two hops
  // or more, as this node does its own: a proof later than the soonest of those may answer that
  // second send, its time holding the wait, and kept it would lengthen the next wait by four of it.
  if (hops >= 2 && rtt_ms >= RELAYED_RTT_KEPT_BELOW_MS) return;
  // Same bound and same way of making room as in ask_path. Below, the newest measurement replaces
  // the former one; nothing is averaged.
  if (link_rtts_.size() >= PATH_ASKS_KEPT && !link_rtts_.contains(destination))
    link_rtts_.erase(link_rtts_.begin());
  link_rtts_[destination] = rtt_ms;
}

// Starts the wait after which another way is tried beside this request. It applies only to a
// request of this node's own that went through a relay and is not already half of a pair. Any
// earlier schedule is removed first, so calling it again re-times the link.
void Node::schedule_hedge(const LinkId& id, NodeLink& node_link) {
  unschedule_hedge(id, node_link);
  if (!node_link.link.initiator || node_link.twin || node_link.twin_of || !node_link.path_taken ||
      !node_link.path_taken->next_hop)
    return;
  // By a peer held silent, another way is looked for at once.
  const TimeMs at =
      transport_->silent(node_link.path_taken->interface)
          ? node_link.state.at_ms
          : sat_add(node_link.state.at_ms, hedge_wait(node_link.link.destination_hash, node_link.link.hops));
  // Must stay equal to the time in hedge_deadlines_, since unschedule_hedge finds the entry by
  // this time and the id together.
  node_link.hedge_at = at;
  hedge_deadlines_.emplace(at, id);
}

// Undoes both stages: the timer still running, and the search that check_hedges began when it ran
// out. Calling it for a link in neither stage changes nothing.
void Node::unschedule_hedge(const LinkId& id, NodeLink& node_link) {
  if (node_link.hedge_at) hedge_deadlines_.erase({*node_link.hedge_at, id});
  node_link.hedge_at.reset();
  if (!node_link.hedging) return;
  node_link.hedging = false;
  if (auto looking = looking_.find(node_link.link.destination_hash); looking != looking_.end()) {
    looking->second.erase(id);
    // Empty sets are removed, so an entry in looking_ means that at least one link is searching
    // for another way to that destination.
    if (looking->second.empty()) looking_.erase(looking);
  }
}

// Always takes the earliest entry anew, because the body edits the index. The loop ends since each
// pass removes one entry and the block inside moves entries to now without adding any; those moved
// are then handled in this same call.
void Node::check_hedges(TimeMs now) {
  while (!hedge_deadlines_.empty() && hedge_deadlines_.begin()->first <= now) {
    const LinkId id = hedge_deadlines_.begin()->second;
    hedge_deadlines_.erase(hedge_deadlines_.begin());
    NodeLink* node_link = link_exact(id);
    if (node_link == nullptr) continue;
    // The entry is gone from the index, so the link's copy of the time is cleared with it.
    node_link->hedge_at.reset();
    if (!node_link->path_taken || !node_link->path_taken->next_hop) continue;
    const DestinationHash destination = node_link->link.destination_hash;
    if (transport_->note_unproved(node_link->path_taken->interface, node_link->state.at_ms, now)) {
      // The other links sent on by that peer and still within their wait look now too.
      std::vector<std::pair<TimeMs, LinkId>> due;
      // Collected first, as the second loop erases from and inserts into the set being walked
      // here.
      for (const auto& [at, other] : hedge_deadlines_) {
        const NodeLink* waiting = link_exact(other);
        if (waiting != nullptr && waiting->path_taken &&
            waiting->path_taken->interface == node_link->path_taken->interface)
          due.emplace_back(at, other);
      }
      for (const auto& [at, other] : due) {
        hedge_deadlines_.erase({at, other});
        hedge_deadlines_.emplace(now, other);
        links_.at(other).hedge_at = now;
      }
    }
    // Set before the ways are tried: open_twin clears this and the looking_ entry again through
    // unschedule_hedge. If no twin is opened, the link stays listed and take_path_offer can serve
    // it later.
    node_link->hedging = true;
    looking_[destination].insert(id);
    node_log::links().debug("Link <{}> unanswered through <{}>, looking for another way beside it", hex(id),
                            hex(*node_link->path_taken->next_hop));
    // The path held changed since the request left: the second request goes by it.
    if (const PathEntry* held = transport_->storage().get_path(destination);
        held != nullptr && held->hops >= 2 && held->next_hop &&
        held->next_hop != node_link->path_taken->next_hop) {
      open_twin(id, held->receiving_interface, held->next_hop, held->hops);
      continue;
    }
    // An offer that arrived before the wait was over is kept in path_offers_ and used now,
    // provided it is under 20 s old and names another relay than the one that did not answer.
    if (auto offer = path_offers_.find(destination);
        offer != path_offers_.end() && sat_sub(now, offer->second.at) < PATH_OFFER_KEPT_MS &&
        offer->second.next_hop != node_link->path_taken->next_hop) {
      open_twin(id, offer->second.interface, offer->second.next_hop, offer->second.hops);
      continue;
    }
    // The held path stays: its relay may only be slow, and whichever answers first serves.
    (void)ask_path(destination);
  }
}

// Gives an offered way to those links that are searching and whose request went by a different
// next hop. The ids are copied out first, because open_twin takes each link off the very set being
// read. With nobody searching, the offer does nothing here.
void Node::take_path_offer(const DestinationHash& destination, const PathOffer& offer) {
  auto found = looking_.find(destination);
  if (found == looking_.end()) return;
  std::vector<LinkId> looking;
  for (const LinkId& id : found->second) {
    const NodeLink* node_link = link_exact(id);
    if (node_link != nullptr && node_link->path_taken && node_link->path_taken->next_hop != offer.next_hop)
      looking.push_back(id);
  }
  for (const LinkId& id : looking) open_twin(id, offer.interface, offer.next_hop, offer.hops);
}

// Sends a second request for the same link by another way, under keys and an id of its own, while
// the first keeps waiting. A link can have one twin and a twin none. It gets no entry in
// retry_budget_, so on its timeout check_establishment_timeouts does not retry it and link_death
// removes it.
void Node::open_twin(const LinkId& id, InterfaceId interface, std::optional<Hash16> next_hop,
                     std::uint8_t hops) {
  NodeLink* first = link_exact(id);
  if (first == nullptr || first->twin || first->twin_of) return;
  const TimeMs now = now_ms();
  NodeLink twin;
  // The copy brings along the destination's keys and the settings of the first link; fresh keys
  // then make it a request of its own.
  twin.link = first->link;
  twin.link.refresh_keys(*random_);
  std::optional<std::uint32_t> mtu;
  // The MTU of the interface chosen for this request, which need not be the one the held path
  // uses.
  if (auto it = transport_->interface_hw_mtu().find(interface); it != transport_->interface_hw_mtu().end())
    mtu = it->second;
  const Bytes request = twin.link.build_link_request(next_hop, hops, mtu);
  twin.link.hops = hops;
  twin.state = LinkState::pending_outgoing(now);
  twin.path_taken = NodeLink::PathTaken{interface, next_hop};
  twin.twin_of = id;
  const LinkId twin_id = twin.link.link_id;
  // The first request stops searching, as it now has its second way.
  unschedule_hedge(id, *first);
  first->twin = twin_id;
  // The twin reports under the id the host knows. If A was sent again as B and B now gets the twin
  // C, the entry for B says A and first_ids_[C] becomes A as well.
  LinkId reported = id;
  if (auto known = first_ids_.find(id); known != first_ids_.end()) reported = known->second;
  first_ids_[twin_id] = reported;
  index_unfinished(twin_id, links_.insert_or_assign(twin_id, std::move(twin)).first->second);
  transport_->local_destinations().insert(twin_id.as_destination());
  if (next_hop)
    node_log::links().debug("Link <{}> requested beside <{}> via <{}>", hex(twin_id), hex(id),
                            hex(*next_hop));
  else
    node_log::links().debug("Link <{}> requested beside <{}> directly", hex(twin_id), hex(id));
  // Goes straight out on the chosen interface and not by the held path, which may still be the
  // silent one. A failure is only logged; the twin then waits out its timeout.
  if (auto sent = transport_->send_on_interface(interface, request); !sent)
    node_log::links().debug("send_on_interface failed e={}", sent.error().message());
}

// Makes the second request the link and drops the first. The id must be in links_ and have twin_of
// set, as both are used unchecked. The winner keeps its first_ids_ entry, so the host goes on
// hearing the id it was first given.
void Node::settle_twin(const LinkId& id) {
  NodeLink& won = links_.at(id);
  const LinkId first = *won.twin_of;
  won.twin_of.reset();
  // Queued items are taken only where the winner has none of its own. The partner's twin field is
  // cleared before it is dropped.
  if (NodeLink* beside = link_exact(first)) {
    // What the host queued on the first request goes out on this one.
    if (!won.established_send && beside->established_send)
      won.established_send = std::move(beside->established_send);
    if (!won.established_identify && beside->established_identify)
      won.established_identify = std::move(beside->established_identify);
    beside->twin.reset();
  }
  // Must run before drop_unheard, which erases the aliases that still point at the first id; older
  // ids of this link would otherwise stop resolving.
  for (auto& [alias, target] : aliases_) {
    if (target == first) target = id;
  }
  drop_unheard(first);
  // Added after the drop for the same reason: put in earlier, an alias for the first id would not
  // have been covered by the loop's guarantee that older ids lead to the winner in one step.
  aliases_[first] = id;
  // It answered where the held path did not: the next requests go its way.
  const std::optional<NodeLink::PathTaken> held = path_now(won.link.destination_hash);
  // The path moves only if the winner went through a relay, a path is still held and the two
  // differ. A twin that went directly changes nothing here.
  if (won.path_taken && won.path_taken->next_hop && held &&
      (held->interface != won.path_taken->interface || held->next_hop != won.path_taken->next_hop) &&
      transport_->move_path(won.link.destination_hash, won.path_taken->interface, *won.path_taken->next_hop,
                            won.link.hops)) {
    // The others still looking go its way too.
    take_path_offer(won.link.destination_hash,
                    PathOffer{won.path_taken->interface, *won.path_taken->next_hop, won.link.hops, now_ms()});
  }
}

// Removes one half of a pair without any event and without keeping it for a late proof;
// forget_link is the counterpart for a link the host knows. The partner's own reference to it is
// cleared by the callers.
void Node::drop_unheard(const LinkId& id) {
  if (auto it = links_.find(id); it != links_.end()) {
    unindex_unfinished(id, it->second);
    unschedule_hedge(id, it->second);
    links_.erase(it);
  }
  settled_links_.erase(id);
  retry_budget_.erase(id);
  unrouted_requests_.erase(id);
  first_ids_.erase(id);
  transport_->local_destinations().erase(id.as_destination());
  std::erase_if(aliases_, [&](const auto& entry) { return entry.second == id; });
}

// Takes the link out of the table and the indexes and reports its unfinished transfers as failed.
// It does not push LinkClosed: callers follow with finish_link_close, which still needs the
// first_ids_ entry and therefore finds it left here. An unknown id skips straight to the maps
// below.
void Node::forget_link(const LinkId& id) {
  if (auto it = links_.find(id); it != links_.end()) {
    unindex_unfinished(id, it->second);
    unschedule_hedge(id, it->second);
    if (it->second.twin) {
      // The id is copied before the field is reset. Dropping the twin erases a different entry of
      // links_, which leaves the iterator to this one valid.
      const LinkId twin = *it->second.twin;
      it->second.twin.reset();
      drop_unheard(twin);
    }
    if (it->second.twin_of) {
      if (NodeLink* beside = link_exact(*it->second.twin_of)) beside->twin.reset();
    }
    settled_links_.erase(id);
    // The id the host was first given, so that the failures below and the later LinkClosed name
    // the same link.
    LinkId reported = id;
    if (auto first = first_ids_.find(id); first != first_ids_.end()) reported = first->second;
    const Link& link = it->second.link;
    if (!link.initiator) responder_keys_wanted_ = true;
    if (const auto& outgoing = link.outgoing_resource) {
      node_event::ResourceFailed failed{reported, outgoing->resource_hash, ResourceError::Kind::LinkClosed,
                                        true};
      failed.all_sent = outgoing->all_sent();
      push_event(std::move(failed));
    }
    if (link.incoming_resource) {
      push_event(node_event::ResourceFailed{reported, link.incoming_resource->resource_hash(),
                                            ResourceError::Kind::LinkClosed, false});
    }
    // Charges for data still being put together count as receptions in progress, so each is
    // reported as failed too.
    for (const auto& [hash, charge] : it->second.assembling)
      push_event(node_event::ResourceFailed{reported, hash, ResourceError::Kind::LinkClosed, false});
    // Only an own request that was never established and whose destination key is known can be
    // matched with a later proof. This has to happen before the erase, as the key is read from the
    // link.
    if (link.initiator && it->second.state.phase == LinkState::Phase::PendingOutgoing &&
        link.peer_verifying_key) {
      keep_given_up(id, link.destination_hash, *link.peer_verifying_key, now_ms());
    }
    links_.erase(it);
  }
  retry_budget_.erase(id);
  transport_->local_destinations().erase(id.as_destination());
  std::erase_if(aliases_, [&](const auto& entry) { return entry.second == id; });
}

// Fills two maps that must agree: per destination the requests in the order they were given up,
// and from each id back to its destination. A destination's list is never left empty, which the
// calls of back() rely on.
void Node::keep_given_up(const LinkId& id, const DestinationHash& destination, const VerifyingKey& key,
                         TimeMs now_ms) {
  if (!given_up_requests_.contains(destination) && given_up_requests_.size() >= GIVEN_UP_DESTINATIONS_KEPT) {
    // Full: those kept past their time go, and the destinations whose latest was given up first.
    const TimeMs oldest = std::ranges::min(
        given_up_requests_ | std::views::transform([](const auto& entry) { return entry.second.back().at; }));
    // Makes room only when a new destination meets a full table. It drops lists whose latest
    // request is more than 600000 ms old, and those whose latest equals the oldest latest of all.
    // The second rule removes at least one list even when none has expired.
    for (auto it = given_up_requests_.begin(); it != given_up_requests_.end();) {
      const TimeMs latest = it->second.back().at;
      if (latest != oldest && sat_sub(now_ms, latest) <= GIVEN_UP_REQUEST_KEPT_MS) {
        ++it;
        continue;
      }
      for (const GivenUpRequest& given_up : it->second) given_up_links_.erase(given_up.id);
      it = given_up_requests_.erase(it);
    }
  }
  std::vector<GivenUpRequest>& kept = given_up_requests_[destination];
  // The fifth request for a destination pushes out its oldest; the id goes from the reverse map
  // first, while the front element still exists.
  if (kept.size() >= GIVEN_UP_REQUESTS_PER_DESTINATION) {
    given_up_links_.erase(kept.front().id);
    kept.erase(kept.begin());
  }
  kept.push_back(GivenUpRequest{id, key, now_ms});
  given_up_links_.insert_or_assign(id, destination);
}

// Checks whether a proof belongs to a request already given up, and if so tells the host once. It
// returns true only for a proof that verifies under the key kept with the request; false means the
// id is unknown, expired or not proved.
bool Node::answered_after_giving_up(const LinkId& id, ByteView proof_payload, TimeMs now_ms) {
  const auto link = given_up_links_.find(id);
  if (link == given_up_links_.end()) return false;
  // Copied, because the entry it comes from is erased further down while the value is still needed
  // for the log and the event.
  const DestinationHash destination = link->second;
  auto kept = given_up_requests_.find(destination);
  if (kept == given_up_requests_.end()) return false;
  const auto request = std::ranges::find(kept->second, id, &GivenUpRequest::id);
  if (request == kept->second.end()) return false;
  if (sat_sub(now_ms, request->at) > GIVEN_UP_REQUEST_KEPT_MS) {
    // It and those given up before it are past their time.
    for (auto it = kept->second.begin(); it != std::next(request); ++it) given_up_links_.erase(it->id);
    // The list is in order of time, so everything up to and including this request has expired.
    // The reverse entries were removed first, while the elements could still be read.
    kept->second.erase(kept->second.begin(), std::next(request));
    if (kept->second.empty()) given_up_requests_.erase(kept);
    return false;
  }
  // A proof that does not verify leaves the request in place, so a valid one arriving later is
  // still recognised.
  if (!Link::verify_link_proof(id, proof_payload, request->key)) return false;
  // One word for its coming back: the proofs of its other requests given up say the same.
  for (const GivenUpRequest& given_up : kept->second) given_up_links_.erase(given_up.id);
  given_up_requests_.erase(kept);
  node_log::links().debug("link request <{}> given up was proved: its destination answers again dest=<{}>",
                          hex(id), hex(destination));
  push_event(node_event::LinkProofAfterGivingUp{id, destination});
  return true;
}

// The last step of a close: clears what was waiting on the link and reports the end. It follows
// forget_link, so failures of resources reach the host before LinkClosed. Requests waiting on the
// link are dropped without a RequestTimedOut of their own.
void Node::finish_link_close(const LinkId& id, LinkCloseReason reason, bool is_initiator,
                             const DestinationHash& destination) {
  LinkId reported = id;
  // Extracting ends the renaming of this id, so the event below is given the first id directly
  // instead of relying on push_event.
  if (auto node = first_ids_.extract(id)) reported = node.mapped();
  // Receipts and requests may have been filed under either the current id or the first one, so
  // both are cleared.
  channel_receipts_.remove_entries_for_id(id);
  if (reported != id) channel_receipts_.remove_entries_for_id(reported);
  std::erase_if(pending_requests_, [&](const auto& entry) {
    return entry.second.link_id == id || entry.second.link_id == reported;
  });
  push_event(node_event::LinkClosed{reported, reason, is_initiator, destination});
}

// Inbound traffic shows that the peer regards the link as up, so the round-trip packet need not go
// again. Setting the flag takes the link out of resend_rtt and expire_rtt; repeated calls change
// nothing.
void Node::confirm_rtt_by_inbound(const LinkId& id) {
  NodeLink* node_link = link_exact(id);
  if (node_link == nullptr || !node_link->link.initiator || node_link->rtt_confirmed) return;
  node_link->rtt_confirmed = true;
  node_link->rtt_sent_at_ms.reset();
  node_log::links().debug("Link <{}> RTT confirmed by inbound traffic", hex(id));
}

// ---- Announces, path requests, interfaces ------------------------------------------------------------

std::expected<Bytes, AnnounceError> Node::signed_announce(Destination& dest, TimeMs now, ByteView app_data) {
  // Signs and packs but sends nothing; the callers broadcast or cache the bytes. Ratchet state is
  // written to storage only after packing has succeeded, so an announce that cannot go out stores
  // none.
  auto packet = dest.announce(now, app_data, *random_, settings_.clock_zero_unix_ms);
  MORVA_TRY(packet);
  auto bytes = packet->pack_to_vec();
  // Any failure to pack is reported under this one kind.
  if (!bytes) return std::unexpected(AnnounceError::Kind::PacketTooLarge);
  const DestinationHash& hash = dest.destination_hash;
  if (dest.ratchets_enabled && !dest.ratchets.empty())
    transport_->storage().remember_ratchet(hash, dest.ratchets.front().public_key, now);
  if (dest.ratchets_dirty) {
    if (auto keys = dest.ratchets_to_msgpack())
      transport_->storage().store_ratchet_keys(hash, std::move(*keys));
    dest.ratchets_dirty = false;
  }
  return std::move(*bytes);
}

// Signs afresh, with the application data last carried for the destination. It neither caches nor
// sends, which lets a path response use the bytes differently from a re-announce.
std::expected<Bytes, AnnounceError> Node::announce_again(Destination& dest, TimeMs now) {
  const auto carried = announced_app_data_.find(dest.destination_hash);
  return signed_announce(dest, now,
                         carried == announced_app_data_.end() ? ByteView() : ByteView(carried->second));
}

// Announces at the host's request. An unknown destination or a failed signing returns the error
// before anything is cached, sent or remembered.
std::expected<NodeOutput, AnnounceError> Node::announce(const DestinationHash& hash, ByteView app_data) {
  Destination* dest = destination(hash);
  if (dest == nullptr) return std::unexpected(AnnounceError::Kind::DestinationNotFound);
  auto bytes = signed_announce(*dest, now_ms(), app_data);
  MORVA_TRY(bytes);
  // Only after success, so a failed announce leaves in place the data that later re-announces
  // carry.
  carry_in_announces(hash, app_data);
  transport_->storage().cache_announce(hash, *bytes);
  transport_->broadcast(*bytes);
  return process_transport_events();
}

// The host's own request uses a random tag and skips the spacing of ask_path; it does not count as
// an unproven ask either. A failure is logged and the output returned as usual.
NodeOutput Node::request_path(const DestinationHash& destination) {
  const auto tag = random_->array<16>();
  if (auto requested = transport_->request_path(destination, tag, now_ms()); !requested) {
    node_log::core().debug("Failed to build path request for <{}>: {}", hex(destination),
                           requested.error().message());
  }
  return process_transport_events();
}

// Signs and broadcasts anew for the node's destinations. The returned list holds every registered
// hash, including those skipped or failed, in the ascending order that interface_up needs for its
// binary search.
std::vector<DestinationHash> Node::announce_destinations(TimeMs now) {
  std::vector<DestinationHash> hashes;
  for (const auto& [hash, dest] : destinations_) hashes.push_back(hash);
  for (const DestinationHash& hash : hashes) {
    // A filter that returns true for a hash holds its announce back.
    if (announce_filter_ && announce_filter_(hash)) continue;
    Destination& dest = destinations_.at(hash);
    if (dest.explicit_hash) continue;
    auto bytes = announce_again(dest, now);
    if (!bytes) {
      node_log::core().warn("Failed to re-announce <{}>: {}", hex(hash), bytes.error().message());
      continue;
    }
    transport_->storage().cache_announce(hash, *bytes);
    transport_->broadcast(*bytes);
  }
  return hashes;
}

NodeOutput Node::interface_up(InterfaceId interface) {
  const std::vector<DestinationHash> hashes = announce_destinations(now_ms());
  for (const DestinationHash& client_dest : transport_->storage().local_client_destinations()) {
    // Own destinations are left out even if their announce was skipped above, so a cached copy
    // does not get round the filter. The search relies on the list being sorted.
    if (std::ranges::binary_search(hashes, client_dest)) continue;
    const Bytes* cached = transport_->storage().cached_announce(client_dest);
    if (cached == nullptr || cached->empty()) continue;
    // Copied so that the broadcast does not work from a pointer into storage.
    const Bytes copy = *cached;
    node_log::core().debug("Re-announcing cached local-client dest <{}> on interface recovery",
                           hex(client_dest));
    transport_->broadcast(copy);
  }
  // What the interface's last connection had not delivered is lost with it (a TCP client that
  // reconnected): a link request that went out on it goes again now, not at its time-out.
  std::vector<LinkId> lost;
  // Requests marked unrouted are passed over, as they already wait for a path. Resending changes
  // this index, so the ids are collected first.
  for (const auto& [deadline, id] : establishment_deadlines_) {
    const NodeLink* node_link = link_exact(id);
    if (node_link == nullptr || !node_link->link.initiator || unrouted_requests_.contains(id)) continue;
    const PathEntry* path = transport_->storage().get_path(node_link->link.destination_hash);
    if (path != nullptr && path->receiving_interface == interface) lost.push_back(id);
  }
  for (const LinkId& id : lost) {
    // The budget is handed on undiminished: a lost connection does not count as a failed try. A
    // link without an entry goes on with none left.
    const auto budget = retry_budget_.find(id);
    resend_link_request(id, budget == retry_budget_.end() ? 0 : budget->second);
  }
  // The links that went over its last connection are the host's to end: whatever waits on them
  // would wait out their stale time. A new interface has none. Its destinations are those whose
  // paths go over it, and those whose paths over it were given up while it was lost.
  node_event::InterfaceReconnected reconnected{interface, {}, {}};
  // These links are named to the host and not closed here.
  for (const auto& [id, node_link] : links_)
    if (node_link.attached_interface == interface) reconnected.links.push_back(id);
  std::set<DestinationHash> behind;
  // Opened by connection_lost and filled by seek_fresh_path; taking it out ends the recording for
  // this interface. The set then merges it with the current paths, so a destination found in both
  // is named once.
  if (auto lost = connections_lost_.extract(interface)) behind = std::move(lost.mapped());
  for (const auto& [hash, path] : transport_->storage().path_entries())
    if (path.receiving_interface == interface) behind.insert(hash);
  reconnected.destinations.assign(behind.begin(), behind.end());
  // With neither links nor destinations affected there is nothing to report, and a new interface
  // raises no reconnect event.
  if (!reconnected.links.empty() || !reconnected.destinations.empty())
    push_event(std::move(reconnected));  // named by their first ids
  return process_transport_events();
}

// Ends the links attached to a connection that has dropped while the interface itself remains. The
// entry made here lets seek_fresh_path note destinations whose paths are given up meanwhile; it
// lasts until interface_up reads it or interface_down discards it.
NodeOutput Node::connection_lost(InterfaceId interface) {
  connections_lost_.try_emplace(interface);
  std::vector<LinkId> gone;
  for (const auto& [id, node_link] : links_)
    if (node_link.attached_interface == interface && node_link.link.status != LinkStatus::Closed)
      gone.push_back(id);
  for (const LinkId& id : gone) {
    // Ending one link can remove another from the table, its twin, so each is looked up again.
    NodeLink* n = link_exact(id);
    if (n == nullptr) continue;
    node_log::links().debug("Closing link <{}>: its connection on {} is gone", hex(id),
                            Label{transport_->interface_names(), interface});
    // No close packet is sent, as there is no connection to carry it. The reason is not a timeout,
    // so link_death does not go looking for another path.
    n->link.status = LinkStatus::Closed;
    link_death(id, LinkCloseReason::ConnectionLost);
  }
  return process_transport_events();
}

// Drops everything held for an interface that is gone for good. The paths go first, since their
// destinations decide how pending requests are treated. The names are erased only after the log
// line that uses them.
NodeOutput Node::interface_down(InterfaceId interface) {
  connections_lost_.erase(interface);
  Storage& storage = transport_->storage();
  const std::vector<DestinationHash> removed = storage.remove_interface_paths(interface);
  node_log::core().debug("Interface {} went down, removed {} paths",
                         Label{transport_->interface_names(), interface}, removed.size());
  for (const DestinationHash& hash : removed) push_event(node_event::PathLost{hash});
  // A link request that went out on the interface may be lost with it: it goes again once a path
  // to its destination is found, or now by the path its destination has on another interface (a
  // peer heard on a new connection before its last one was found dead).
  std::vector<LinkId> went_on_it;
  for (const auto& [deadline, id] : establishment_deadlines_) {
    const NodeLink* node_link = link_exact(id);
    if (node_link == nullptr || !node_link->link.initiator) continue;
    // Two outcomes: the destination lost its path, so the request waits for PathFound, or it still
    // has one over another interface and goes again below. A request already waiting for a path is
    // not added to the second group.
    if (std::ranges::find(removed, node_link->link.destination_hash) != removed.end())
      unrouted_requests_.insert(id);
    else if (node_link->path_taken && node_link->path_taken->interface == interface &&
             !unrouted_requests_.contains(id))
      went_on_it.push_back(id);
  }
  storage.remove_client_interface(interface);
  (void)storage.remove_interface_links(interface);
  (void)storage.remove_interface_reverse(interface);
  transport_->announce_queues().erase(interface);
  transport_->forget_interface(interface);
  transport_->interface_ready_at().erase(interface);
  transport_->interface_announce_delay().erase(interface);
  transport_->interface_access_codes().erase(interface);
  transport_->local_client_interfaces().erase(interface);
  transport_->interface_names().erase(interface);
  transport_->interface_hw_mtu().erase(interface);
  node_event::InterfaceDown down{interface, {}};
  // The links are listed for the host and stay in the table; closing them is not done here.
  for (const auto& [id, node_link] : links_)
    if (node_link.attached_interface == interface) down.links.push_back(id);
  push_event(std::move(down));
  // Runs after the paths and MTU of the lost interface have been erased, so the new requests
  // cannot pick them up again.
  for (const LinkId& id : went_on_it) {
    const auto budget = retry_budget_.find(id);
    resend_link_request(id, budget == retry_budget_.end() ? 0 : budget->second);
  }
  return build_output();
}

// ---- Inbound processing --------------------------------------------------------------------------------

namespace {

const char* type_name(PacketType type) { return transport_log::packet_type_name(type); }

}  // namespace

NodeOutput Node::handle_packet(InterfaceId interface, ByteView bytes) {
  // A packet the transport refuses is logged at trace level and does not end the call: reports and
  // actions already queued are still delivered.
  if (auto handled = transport_->handle_inbound(interface, bytes, now_ms()); !handled) {
    node_log::core().trace("Failed to process incoming packet on {}: {}",
                           Label{transport_->interface_names(), interface}, handled.error().message());
  }
  return process_transport_events();
}

// Turns one transport report into changes of node state and events for the host. A return within
// the visitor ends this event alone; the batch goes on.
void Node::handle_transport_event(TransportEvent&& event) {
  auto& log = node_log::core();
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, TransportEvent::AnnounceReceived>) {
          // The identity is read and stored before the announce is moved into the event.
          if (auto identity = announce_identity(e.announce)) {
            transport_->storage().remember_known_destination(e.announce.destination_hash,
                                                             std::move(*identity));
          }
          push_event(node_event::AnnounceReceived{std::move(e.announce), e.interface});
        } else if constexpr (std::is_same_v<T, TransportEvent::PacketReceived>) {
          Packet& packet = e.packet;  // consumed by the handler it goes to
          log.debug("node: PacketReceived dest=<{}> type={} ctx={} iface={}", hex(e.destination),
                    type_name(packet.packet_type), node_log::context_name(packet.context), e.interface);
          // Link requests and proofs always go to the link handling; data goes there only if its
          // address is the current id of a known link. Everything else is meant for a registered
          // destination.
          const bool link_path = packet.packet_type == PacketType::LinkRequest ||
                                 packet.packet_type == PacketType::Proof ||
                                 (packet.packet_type == PacketType::Data &&
                                  links_.contains(LinkId::from_destination(e.destination)));
          if (link_path) {
            // Packets up to the MTU are packed on the stack, larger ones on the heap.
            const std::size_t room = packet.pack_room();
            std::array<std::uint8_t, MTU + PACK_HEADER2_ROOM> stack_buffer;  // only the bytes used are zeroed
            Bytes heap_buffer;
            std::span<std::uint8_t> buffer;
            if (room <= stack_buffer.size()) {
              buffer = std::span(stack_buffer).first(room);
              // The array is left uninitialised, so the part handed to pack has to be zeroed here.
              std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
            } else {
              heap_buffer.assign(room, 0);
              buffer = heap_buffer;
            }
            auto length = packet.pack(buffer);
            if (!length) {
              log.warn("repack_packet failed — dropping packet e={}", length.error().message());
              return;
            }
            const ByteView raw = buffer.first(*length);
            // The link handling works on repacked bytes, and proofs refer to the hash of a packet.
            // A difference from the hash on arrival is only logged; the packet is handled all the
            // same.
            if (e.packet_hash) {
              const Hash32 repacked = Packet::packet_hash(raw);
              if (repacked != *e.packet_hash) {
                log.warn(
                    "REPACK HASH MISMATCH — proof chain will fail original={} repacked={} ptype={} ctx={}",
                    node_log::hex32(*e.packet_hash), node_log::hex32(repacked), type_name(packet.packet_type),
                    static_cast<unsigned>(packet.context));
              }
            }
            handle_link_packet(packet, raw, now_ms(), e.interface);
            return;
          }
          Destination* dest = destination(e.destination);
          if (dest == nullptr) {
            log.trace("Dropped packet, no destination registered dest={}", hex(e.destination));
            return;
          }
          Bytes data;
          // Only a Single destination decrypts here. For other types the payload reaches the host
          // just as it came.
          if (dest->type == DestinationType::Single) {
            auto plaintext = dest->decrypt(packet.data.as_slice());
            if (!plaintext) {
              log.trace("Dropped packet, decryption failed dest={}", hex(e.destination));
              return;
            }
            data = std::move(*plaintext);
          } else {
            const ByteView payload = packet.data.as_slice();
            data.assign(payload.begin(), payload.end());
          }
          push_event(node_event::PacketReceived{e.destination, std::move(data), e.interface});
        } else if constexpr (std::is_same_v<T, TransportEvent::PathFound>) {
          // Keep this order. resend_pending_to passes over requests marked unrouted, and the next
          // call sends those. The other way round, the ones just sent would have lost their mark
          // and each would at once get a twin as well.
          if (e.newer) resend_pending_to(e.destination);
          resend_requests_to(e.destination);
          if (auto held = path_now(e.destination); held && held->next_hop)
            take_path_offer(e.destination, PathOffer{held->interface, *held->next_hop, e.hops, now_ms()});
          push_event(node_event::PathFound{e.destination, e.hops, e.interface});
        } else if constexpr (std::is_same_v<T, TransportEvent::PathOffered>) {
          // Stored even when no link is searching, because check_hedges may want it when a wait
          // runs out within the next 20 s.
          const PathOffer offer{e.interface, e.next_hop, e.hops, now_ms()};
          if (path_offers_.size() >= PATH_ASKS_KEPT && !path_offers_.contains(e.destination))
            path_offers_.erase(path_offers_.begin());
          path_offers_[e.destination] = offer;
          take_path_offer(e.destination, offer);
        } else if constexpr (std::is_same_v<T, TransportEvent::PathLost>) {
          push_event(node_event::PathLost{e.destination});
        } else if constexpr (std::is_same_v<T, TransportEvent::PathRequestReceived>) {
          // Only for destinations registered here: a fresh announce replaces the cached one and,
          // where the transport has an announce entry waiting, also its packet, with the retry
          // count back at 0. The host hears of the request whether or not this succeeds.
          if (Destination* dest = destination(e.destination)) {
            if (auto bytes = announce_again(*dest, now_ms()); !bytes) {
              log.warn("Failed to generate fresh path response for <{}>: {}", hex(e.destination),
                       bytes.error().message());
            } else {
              transport_->storage().cache_announce(e.destination, *bytes);
              if (AnnounceEntry* entry = transport_->storage().get_announce_mut(e.destination)) {
                entry->packet = *bytes;
                entry->retries = 0;
                log.debug("Fresh path response generated for <{}>", hex(e.destination));
              }
            }
          }
          push_event(node_event::PathRequestReceived{e.destination});
        } else if constexpr (std::is_same_v<T, TransportEvent::InterfaceDown>) {
          push_event(node_event::InterfaceDown{e.interface, {}});
        } else if constexpr (std::is_same_v<T, TransportEvent::PacketProofRequested>) {
          Destination* dest = destination(e.destination);
          // Three ways by strategy: 0x21 sends nothing, 0x22 leaves the decision to the host, and
          // other values go on to an automatic proof, which needs the destination's identity to
          // sign with.
          if (dest == nullptr || dest->proof_strategy == 0x21) return;
          if (dest->proof_strategy == 0x22) {
            push_event(node_event::PacketProofRequested{e.packet_hash, e.destination});
            return;
          }
          if (!dest->identity) return;
          if (auto sent =
                  transport_->send_proof(e.packet_hash, e.destination, *dest->identity, true, e.interface);
              !sent) {
            log.warn("failed to send auto-proof for PROVE_ALL: {}", sent.error().message());
          }
        } else if constexpr (std::is_same_v<T, TransportEvent::ProofReceived>) {
          // A proof counts only if the destination is registered here with an identity that
          // validates it. Otherwise the delivery is reported as failed and the receipt in storage
          // is left unchanged.
          const Destination* dest = destination(e.destination);
          const bool valid =
              dest != nullptr && dest->identity && dest->identity->validate_proof(e.proof, e.packet_hash);
          if (!valid) {
            push_event(node_event::DeliveryFailed{e.receipt_key, DeliveryFailureReason::LinkFailed});
            return;
          }
          if (const PacketReceipt* receipt = transport_->storage().get_receipt(e.receipt_key)) {
            // Changed in a copy and written back, as storage hands out a const pointer.
            PacketReceipt delivered = *receipt;
            delivered.status = RECEIPT_DELIVERED;
            transport_->storage().set_receipt(e.receipt_key, delivered);
          }
          push_event(node_event::PacketDeliveryConfirmed{e.receipt_key});
        } else if constexpr (std::is_same_v<T, TransportEvent::ReceiptTimedOut>) {
          push_event(node_event::DeliveryFailed{e.truncated_hash, DeliveryFailureReason::Timeout});
        }
      },
      event.kind);
}

// ---- Periodic processing -----------------------------------------------------------------------------

bool Node::announce_at_late_tick(TimeMs now) {
  // Must be called before handle_timeout updates last_tick_, which has to be set. Comparing the
  // previous tick with the last late one shows whether punctual ticks went on for at least 20 s in
  // between.
  const bool after_punctual_ticks =
      !late_tick_at_ || sat_sub(*last_tick_, *late_tick_at_) >= LATE_ANNOUNCE_SPACING_MS;
  late_tick_at_ = now;
  if (after_punctual_ticks) {
    // Example of late ticks in a row: at 100 s it announces with a spacing of 20 s; at 110 s it is
    // refused, as only 10 s have passed; at 121 s it announces and the spacing becomes 40 s, so
    // the next can go at 161 s.
    late_announce_spacing_ = LATE_ANNOUNCE_SPACING_MS;
  } else if (late_announce_at_ && sat_sub(now, *late_announce_at_) < late_announce_spacing_) {
    node_log::core().debug("Ticked {} ms after the last tick, held again: next announce {} ms after the last",
                           now - *last_tick_, late_announce_spacing_);
    return false;
  } else {
    late_announce_spacing_ = std::min(2 * late_announce_spacing_, LATE_ANNOUNCE_SPACING_MAX);
  }
  // Noted only when an announce is granted, so refused ticks do not push the next one further
  // away.
  late_announce_at_ = now;
  return true;
}

// Runs the timers in a fixed order, all against one reading of the clock, and then handles
// whatever the transport has to report.
NodeOutput Node::handle_timeout() {
  const TimeMs now = now_ms();
  // Ticked this late, the node was held (stopped, or its host starved) long enough for the mesh
  // to look for other ways to it and bend its paths round: it tells it is back, as a start does.
  if (last_tick_ && sat_sub(now, *last_tick_) >= HELD_TICK_GAP_MS && announce_at_late_tick(now)) {
    node_log::core().debug("Ticked {} ms after the last tick, announcing again", now - *last_tick_);
    (void)announce_destinations(now);
  }
  // Set after the check above, which needs the time of the previous tick.
  last_tick_ = now;
  transport_->tick(now);
  transport_->retry_discovery_path_requests(now, *random_);
  check_establishment_timeouts(now);
  check_hedges(now);
  channel_receipts_.expire(now);
  // Ahead of expire_rtt: the sixth send renews the sent time, so the link still gets a full
  // timeout for it before it is given up.
  resend_rtt(now);
  expire_rtt(now);
  send_keepalives(now);
  // Works in whole seconds, as the inbound times are kept in seconds. It precedes close_stale, so
  // a link found silent for long enough is reported stale and closed within one tick.
  mark_stale(now / 1000);
  close_stale(now);
  poll_channels(now);
  poll_resources(now);
  expire_requests(now);
  run_management_announces(now);
  return process_transport_events();
}

// Two shapes of the same line: with a detail the reason reads "other" and the text goes into its
// own field, otherwise the text is the reason itself.
void Node::log_link_died(const NodeLink& node_link, std::string_view detail_or_reason, bool with_detail,
                         std::uint64_t elapsed_ms, std::uint64_t threshold_ms) {
  auto& log = node_log::links();
  const Link& link = node_link.link;
  if (with_detail) {
    log.debug(
        "LINK_DIED link={} reason=other detail={} elapsed_since_activity_ms={} threshold_ms={} rtt_ms={} "
        "keepalives_sent={} keepalives_acked={}",
        hex(link.link_id), detail_or_reason, elapsed_ms, threshold_ms, link.rtt_ms(),
        node_link.keepalives_sent, node_link.keepalives_acked);
    return;
  }
  log.debug(
      "LINK_DIED link={} reason={} elapsed_since_activity_ms={} threshold_ms={} rtt_ms={} keepalives_sent={} "
      "keepalives_acked={}",
      hex(link.link_id), detail_or_reason, elapsed_ms, threshold_ms, link.rtt_ms(), node_link.keepalives_sent,
      node_link.keepalives_acked);
}

// Ends a link without sending anything; callers that want the peer told send the close packet
// beforehand. For a timeout of an own link it also looks for a fresh path, after forget_link for
// the reason that holds in close_known_link.
void Node::link_death(const LinkId& id, LinkCloseReason reason) {
  // A second request that failed: its partner still waits, and the host knows only that one.
  if (NodeLink* twin = link_exact(id); twin != nullptr && twin->twin_of) {
    if (NodeLink* beside = link_exact(*twin->twin_of)) beside->twin.reset();
    drop_unheard(id);
    return;
  }
  bool initiator = false;
  DestinationHash destination;
  std::optional<NodeLink::PathTaken> taken;
  if (const NodeLink* node_link = link_exact(id)) {
    initiator = node_link->link.initiator;
    destination = node_link->link.destination_hash;
    taken = node_link->path_taken;
  }
  forget_link(id);
  if (reason == LinkCloseReason::Timeout && initiator) seek_fresh_path(destination, taken);
  finish_link_close(id, reason, initiator, destination);
}

// Puts a pending link under its establishment deadline and, for an incoming one, on the account of
// its source. While it is indexed, state.at_ms must not change, since unindex_unfinished finds the
// source entry by it; resend_link_request therefore unindexes before it sets a new state.
void Node::index_unfinished(const LinkId& id, NodeLink& node_link, std::optional<IngressSource> source) {
  unindex_unfinished(id, node_link);
  settled_links_.erase(id);
  const TimeMs deadline = sat_add(node_link.state.at_ms, node_link.link.establishment_timeout_ms());
  establishment_deadlines_.emplace(deadline, id);
  node_link.establishment_deadline = deadline;
  // Requests of this node's own have no source and do not count towards the limits on incoming
  // links.
  if (!source) return;
  unfinished_incoming_[*source].emplace(node_link.state.at_ms, id);
  ++unfinished_incoming_count_;
  node_link.unfinished_source = std::move(source);
  const std::size_t in_full = settings_.unfinished_incoming_links_waited_in_full;
  // Three cases by the total. With a limit of 100, links up to the 100th wait in full, the 101st
  // shortens the wait of all held, itself included, and the 102nd shortens only its own because
  // the others already are.
  if (unfinished_incoming_count_ <= in_full) {
    // A source that left links unfinished lately (it lacks more than it holds) waits only a
    // round trip for its next: a flood's trickle once its budget is spent leaves nothing behind
    // for longer than that.
    const std::uint64_t taken = transport_->unfinished_links_taken(*node_link.unfinished_source, now_ms());
    if (taken > unfinished_incoming_[*node_link.unfinished_source].size())
      hurry_unfinished(id, node_link, sat_add(node_link.state.at_ms, node_link.link.traffic_timeout_ms()));
    return;
  }
  if (unfinished_incoming_count_ > in_full + 1) {
    hurry_unfinished(id, node_link, sat_add(node_link.state.at_ms, node_link.link.traffic_timeout_ms()));
    return;
  }
  // The count has just passed the links waited for in full: those held are hurried as well.
  for (const auto& [held_source, held] : unfinished_incoming_) {
    for (const auto& [at, held_id] : held) {
      if (NodeLink* other = link_exact(held_id))
        hurry_unfinished(held_id, *other, sat_add(at, other->link.traffic_timeout_ms()));
    }
  }
}

// Moves a deadline forward only: a link that is not indexed, or already due by then, is left
// alone. The index and the link's copy change together, so that the entry can be found again.
void Node::hurry_unfinished(const LinkId& id, NodeLink& node_link, TimeMs deadline) {
  if (!node_link.establishment_deadline || *node_link.establishment_deadline <= deadline) return;
  establishment_deadlines_.erase({*node_link.establishment_deadline, id});
  establishment_deadlines_.emplace(deadline, id);
  node_link.establishment_deadline = deadline;
}

// Takes the link out of the indexes for unfinished links and may be called at any time: the
// exchanged fields are empty the second time. The total goes down only if the entry was really
// found, which keeps it equal to the sum of the sets.
void Node::unindex_unfinished(const LinkId& id, NodeLink& node_link) {
  unrouted_requests_.erase(id);
  if (auto deadline = std::exchange(node_link.establishment_deadline, std::nullopt))
    establishment_deadlines_.erase({*deadline, id});
  if (auto source = std::exchange(node_link.unfinished_source, std::nullopt)) {
    auto held = unfinished_incoming_.find(*source);
    if (held != unfinished_incoming_.end() && held->second.erase({node_link.state.at_ms, id}) != 0) {
      --unfinished_incoming_count_;
      if (held->second.empty()) unfinished_incoming_.erase(held);
    }
  }
}

// True when the table is full and this source holds as much as any other, yet has not reached its
// own limit. With a total limit of 8, a limit of 4 a source and holdings of 3, 3 and 2, it is true
// for the first two. At its own limit the answer is false, as make_room_for_incoming then takes
// from that source itself.
bool Node::incoming_over_share(const IngressSource& source) const {
  if (unfinished_incoming_count_ < settings_.unfinished_incoming_links) return false;
  auto own = unfinished_incoming_.find(source);
  const std::size_t held = own == unfinished_incoming_.end() ? 0 : own->second.size();
  if (held == 0 || held >= settings_.unfinished_incoming_links_per_source) return false;
  for (const auto& [other, links] : unfinished_incoming_)
    if (links.size() > held) return false;
  return true;
}

// Frees at most one place. A source at its own limit loses its own oldest link even when the table
// has room; otherwise, with a full table, the largest holder loses one. Below both limits nothing
// happens.
void Node::make_room_for_incoming(const IngressSource& source) {
  auto own = unfinished_incoming_.find(source);
  const std::size_t held = own == unfinished_incoming_.end() ? 0 : own->second.size();
  auto from = unfinished_incoming_.end();
  if (held >= settings_.unfinished_incoming_links_per_source) {
    from = own;
  } else if (unfinished_incoming_count_ >= settings_.unfinished_incoming_links) {
    from = std::max_element(unfinished_incoming_.begin(), unfinished_incoming_.end(),
                            [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
  }
  if (from == unfinished_incoming_.end() || from->second.empty()) return;
  // The entries begin with their time, so the first is the one that has waited longest.
  const LinkId oldest = from->second.begin()->second;
  node_log::links().debug("Unfinished incoming link <{}> dropped to make room for a newer request",
                          hex(oldest));
  link_death(oldest, LinkCloseReason::Timeout);
}

// A deadline is due only once now has passed it. The ids are gathered before any is acted on,
// because ending or resending a link changes the index.
void Node::check_establishment_timeouts(TimeMs now) {
  std::vector<LinkId> due;
  for (auto it = establishment_deadlines_.begin(); it != establishment_deadlines_.end() && it->first < now;
       ++it)
    due.push_back(it->second);
  std::sort(due.begin(), due.end());
  auto& log = node_log::links();
  for (const LinkId& old_id : due) {
    NodeLink* node_link = link_exact(old_id);
    auto budget = retry_budget_.find(old_id);
    // Only requests of this node's own with budget left go again. Incoming links and twins have no
    // budget entry and end at their first timeout.
    const bool retry = node_link != nullptr && node_link->link.initiator && budget != retry_budget_.end() &&
                       budget->second > 0;
    if (!retry) {
      log.debug("Link <{}> establishment timed out (no retries left)", hex(old_id));
      if (node_link != nullptr) {
        // The deadline may have been brought forward by hurry_unfinished, so the wait logged is
        // the one that really applied.
        const TimeMs waited = node_link->establishment_deadline
                                  ? sat_sub(*node_link->establishment_deadline, node_link->state.at_ms)
                                  : node_link->link.establishment_timeout_ms();
        log_link_died(*node_link, "handshake_timeout", true,
                      sat_sub(now, sat_mul(node_link->last_inbound_s, 1000)), waited);
      }
      link_death(old_id, LinkCloseReason::Timeout);
      continue;
    }
    // A request through a relay that went unanswered: the next goes by a path asked anew.
    if (node_link->path_taken && node_link->path_taken->next_hop)
      seek_fresh_path(node_link->link.destination_hash, node_link->path_taken);
    // Comes after the path search: if the old path was dropped, the request now finds none, is
    // broadcast and marked to go again when a path is found.
    resend_link_request(old_id, budget->second - 1, true);
  }
}

// Gives the link fresh keys and so a new id, and moves its record to it with everything queued on
// it. The indexes, aliases, twin references and first id all have to follow. Pointers and ids the
// caller holds from before are stale afterwards.
void Node::resend_link_request(const LinkId& old_id, std::uint8_t retries_left, bool timed_out) {
  NodeLink* node_link = link_exact(old_id);
  if (node_link == nullptr) return;
  const TimeMs now = now_ms();
  unindex_unfinished(old_id, *node_link);
  unschedule_hedge(old_id, *node_link);
  // The record is taken out of the map and filed again under the new id below. Both indexes were
  // left just before, while the old id and time still matched their entries.
  NodeLink moved = std::move(links_.extract(old_id).mapped());
  moved.state = LinkState::pending_outgoing(now);
  Link& link = moved.link;
  std::uint8_t hops = 1;
  std::optional<Hash16> next_hop;
  std::optional<std::uint32_t> mtu;
  if (const PathEntry* path = transport_->storage().get_path(link.destination_hash)) {
    hops = path->hops;
    if (hops >= 2 && path->next_hop) next_hop = path->next_hop;
    if (auto it = transport_->interface_hw_mtu().find(path->receiving_interface);
        it != transport_->interface_hw_mtu().end()) {
      mtu = it->second;
    }
  }
  link.refresh_keys(*random_);
  const Bytes request = link.build_link_request(next_hop, hops, mtu);
  link.hops = hops;
  const LinkId new_id = link.link_id;
  const DestinationHash destination = link.destination_hash;
  // One line naming both ids: what a reader of the log follows is the new one.
  if (timed_out) {
    node_log::links().debug(
        "Link <{}> establishment timed out, retrying with fresh keys as <{}> ({} retries left)", hex(old_id),
        hex(new_id), retries_left);
  } else {
    node_log::links().debug("Link <{}> requested again with fresh keys as <{}>", hex(old_id), hex(new_id));
  }
  index_unfinished(new_id, links_.insert_or_assign(new_id, std::move(moved)).first->second);
  transport_->local_destinations().erase(old_id.as_destination());
  transport_->local_destinations().insert(new_id.as_destination());
  retry_budget_.erase(old_id);
  retry_budget_[new_id] = retries_left;
  // Older ids are turned to the new one before the old id is added, which keeps every lookup at
  // one step.
  for (auto& [alias, target] : aliases_) {
    if (target == old_id) target = new_id;
  }
  aliases_[old_id] = new_id;
  LinkId first = old_id;
  // The first id moves along from one resend to the next: A sent again as B and then as C leaves
  // only the entry C -> A.
  if (auto node = first_ids_.extract(old_id)) first = node.mapped();
  first_ids_[new_id] = first;
  NodeLink& resent = links_.at(new_id);
  // Read anew, as the path may differ from the one the earlier request took; schedule_hedge below
  // depends on it.
  resent.path_taken = path_now(destination);
  // The pair stays a pair under the new id: whichever is proved first drops the other.
  if (resent.twin) {
    if (NodeLink* twin = link_exact(*resent.twin)) twin->twin_of = new_id;
  }
  if (resent.twin_of) {
    if (NodeLink* beside = link_exact(*resent.twin_of)) beside->twin = new_id;
  }
  schedule_hedge(new_id, resent);
  // As in open_link: without a usable path the request is broadcast, and it is sent again once one
  // is found.
  if (!transport_->send_to_destination(destination, request, now)) {
    transport_->broadcast(request);
    unrouted_requests_.insert(new_id);
    (void)ask_path(destination);
  }
}

// Serves the requests that went out without a path. The ids are collected first, as each resend
// removes its mark from the set being read, and may add one under the new id.
void Node::resend_requests_to(const DestinationHash& destination) {
  std::vector<LinkId> due;
  for (const LinkId& id : unrouted_requests_) {
    const NodeLink* node_link = link_exact(id);
    if (node_link != nullptr && node_link->link.destination_hash == destination) due.push_back(id);
  }
  for (const LinkId& id : due) {
    const auto budget = retry_budget_.find(id);
    resend_link_request(id, budget == retry_budget_.end() ? 0 : budget->second);
  }
}

// When a newer announce shows that the destination is there, its unproved requests are tried once
// more. The flag sent_again_on_announce limits this to once a link and stays with the record
// through later resends.
void Node::resend_pending_to(const DestinationHash& destination) {
  std::vector<LinkId> due;
  for (const auto& [deadline, id] : establishment_deadlines_) {
    const NodeLink* node_link = link_exact(id);
    // A second request beside a first goes with it.
    if (node_link == nullptr || !node_link->link.initiator || node_link->twin_of ||
        node_link->sent_again_on_announce || node_link->state.phase != LinkState::Phase::PendingOutgoing ||
        node_link->link.destination_hash != destination || unrouted_requests_.contains(id))
      continue;
    due.push_back(id);
  }
  const PathEntry* held = transport_->storage().get_path(destination);
  // Without a held path there is no interface to send a second request on; the links keep waiting
  // and their flag is not spent.
  if (held == nullptr) return;
  const std::optional<Hash16> next_hop =
      held->hops >= 2 && held->next_hop ? std::optional<Hash16>(*held->next_hop) : std::nullopt;
  for (const LinkId& id : due) {
    NodeLink& node_link = links_.at(id);
    // Set before anything is sent: resend_link_request moves the record away, and this reference
    // must not be used after it.
    node_link.sent_again_on_announce = true;
    // The first request may only be on its way (an announce crosses it): it stays, and whichever
    // of the two is proved first carries the link. One already beside it is replaced instead.
    if (!node_link.twin) {
      node_log::links().debug("Link <{}> unproved when <{}> announced again, requesting it beside", hex(id),
                              hex(destination));
      open_twin(id, held->receiving_interface, next_hop, held->hops);
      continue;
    }
    node_log::links().debug("Link <{}> unproved when <{}> announced again, requesting it again", hex(id),
                            hex(destination));
    const auto budget = retry_budget_.find(id);
    resend_link_request(id, budget == retry_budget_.end() ? 0 : budget->second);
  }
}

// Sends the round-trip packet again while the peer has given no sign of having it. The first send
// counts as 1, so a count from 1 to 5 leaves a resend open.
void Node::resend_rtt(TimeMs now) {
  std::vector<LinkId> due;
  for (const auto& [id, n] : settled()) {
    if (n.link.initiator && n.link.status == LinkStatus::Active && !n.rtt_confirmed &&
        n.rtt_send_count >= 1 && n.rtt_send_count <= 5 && n.rtt_sent_at_ms &&
        sat_sub(now, *n.rtt_sent_at_ms) >= n.link.traffic_timeout_ms()) {
      due.push_back(id);
    }
  }
  for (const LinkId& id : due) {
    NodeLink* n = link_exact(id);
    if (n == nullptr) continue;
    // Half a second stands in where no round trip was measured.
    const double rtt = n->link.rtt_us ? static_cast<double>(*n->link.rtt_us) / 1000000.0 : 0.5;
    auto packet = n->link.build_rtt_packet(*random_, rtt);
    if (!packet) {
      node_log::links().warn("RTT retry build failed: {}", packet.error().message());
      // Time and count stay as they were, so the next tick tries again and the failure uses up no
      // attempt.
      continue;
    }
    n->rtt_sent_at_ms = now;
    ++n->rtt_send_count;
    node_log::links().debug("Resending RTT on link <{}> (attempt {}/{})", hex(id), n->rtt_send_count,
                            RTT_ATTEMPT_LIMIT);
    send_link_or_destination(id, *packet);
  }
}

// The other side of the limit in resend_rtt: after the sixth send has gone unanswered for one
// traffic timeout, the link is ended as timed out, which also starts the search for a fresh path.
void Node::expire_rtt(TimeMs now) {
  std::vector<LinkId> due;
  for (const auto& [id, n] : settled()) {
    if (n.link.initiator && n.link.status == LinkStatus::Active && !n.rtt_confirmed && n.rtt_send_count > 5 &&
        n.rtt_sent_at_ms && sat_sub(now, *n.rtt_sent_at_ms) >= n.link.traffic_timeout_ms()) {
      due.push_back(id);
    }
  }
  for (const LinkId& id : due) {
    node_log::links().warn("RTT delivery failed after {} attempts on link <{}>", RTT_ATTEMPT_LIMIT, hex(id));
    if (const NodeLink* n = link_exact(id)) {
      log_link_died(*n, "rtt_retry_exhausted", true, sat_sub(now, sat_mul(n->last_inbound_s, 1000)),
                    n->link.traffic_timeout_ms());
    }
    link_death(id, LinkCloseReason::Timeout);
  }
}

// Only the initiator sends keepalives, and only on an active link. The interval counts from the
// last one sent, or from the establishment before that; with neither time known none is sent,
// where next_deadline falls back to the present.
void Node::send_keepalives(TimeMs now) {
  const std::uint64_t now_s = now / 1000;
  std::vector<LinkId> due;
  for (const auto& [id, n] : settled()) {
    if (!n.link.initiator || n.link.status != LinkStatus::Active) continue;
    std::optional<std::uint64_t> reference;
    if (n.last_keepalive_sent_s != 0) {
      reference = n.last_keepalive_sent_s;
    } else {
      reference = n.established_at_s;
    }
    if (reference && sat_sub(now_s, *reference) >= n.link.keepalive_s) due.push_back(id);
  }
  for (const LinkId& id : due) {
    NodeLink* n = link_exact(id);
    if (n == nullptr) continue;
    const Bytes packet = n->link.build_keepalive_packet();
    node_log::links().trace("Sent keepalive on link <{}>", hex(id));
    // Noted whether or not the send succeeds, so a failing interface is tried once an interval and
    // not at every tick.
    n->last_keepalive_sent_s = now_s;
    n->keepalives_sent = sat_add(n->keepalives_sent, 1);
    node_log::links().debug("LINK_KEEPALIVE_TX link={} t_ms={} keepalives_sent={}", hex(id),
                            sat_mul(now_s, 1000), n->keepalives_sent);
    send_link_or_destination(id, packet);
  }
}

// The silence must exceed the stale time in whole seconds: with 10 s and the last inbound at
// second 100, the link is marked at second 111. A link that has heard nothing at all is left to
// other timers.
void Node::mark_stale(std::uint64_t now_s) {
  std::vector<LinkId> due;
  for (const auto& [id, n] : settled()) {
    if (n.link.status == LinkStatus::Active && n.inbound_seen &&
        sat_sub(now_s, n.last_inbound_s) > n.link.stale_time_s) {
      due.push_back(id);
    }
  }
  for (const LinkId& id : due) {
    NodeLink* n = link_exact(id);
    if (n == nullptr) continue;
    node_log::links().debug("Link <{}> marked stale, no activity", hex(id));
    n->link.status = LinkStatus::Stale;
    push_event(node_event::LinkStale{id});
  }
}

// Needs the stale time plus the grace to be exceeded. With 20 s and a measured round trip of 0.5 s
// the grace is 5 + 2 = 7 s, so the link closes when it has been silent for 28 s.
void Node::close_stale(TimeMs now) {
  const std::uint64_t now_s = now / 1000;
  std::vector<LinkId> due;
  for (const auto& [id, n] : settled()) {
    if (n.link.status == LinkStatus::Stale && n.inbound_seen &&
        sat_sub(now_s, n.last_inbound_s) > sat_add(n.link.stale_time_s, grace_seconds(n.link))) {
      due.push_back(id);
    }
  }
  for (const LinkId& id : due) {
    NodeLink* n = link_exact(id);
    if (n == nullptr) continue;
    // Chooses only the wording of the log; the host is given the reason Stale in both cases.
    const bool keepalive_timeout = n->link.initiator && n->keepalives_acked < n->keepalives_sent;
    log_link_died(*n, keepalive_timeout ? "keepalive_timeout" : "stale", false,
                  sat_mul(sat_sub(now_s, n->last_inbound_s), 1000),
                  sat_mul(sat_add(n->link.stale_time_s, grace_seconds(n->link)), 1000));
    auto packet = n->link.build_close_packet(*random_);
    n->link.status = LinkStatus::Closed;
    node_log::links().debug("Closing stale link <{}>", hex(id));
    // Sent before link_death, while the link can still be looked up for its interface.
    if (packet) send_link_or_destination(id, *packet);
    link_death(id, LinkCloseReason::Stale);
  }
}

void Node::poll_channels(TimeMs now) {
  std::vector<LinkId> with_channel;
  for (const auto& [id, n] : settled()) {
    if (n.link.channel) with_channel.push_back(id);
  }
  auto& log = node_log::links();
  for (const LinkId& id : with_channel) {
    NodeLink* n = link_exact(id);
    if (n == nullptr || !n->link.channel) continue;
    const std::uint64_t rtt = n->link.rtt_ms();
    // The items are taken out as a whole, as the handling below may remove the link and its
    // channel with it.
    std::vector<RetransmitItem> items = n->link.channel->poll_retransmit(now, rtt);
    for (RetransmitItem& item : items) {
      if (!item.is_teardown) {
        log.debug("link_mgr: queuing channel retransmit seq={}", item.sequence);
        // Looked up for each item: after a teardown the link is gone, and the data items left in
        // the list are skipped.
        NodeLink* current = link_exact(id);
        if (current == nullptr) continue;
        auto packet = current->link.build_data_packet(
            item.envelope, static_cast<std::uint8_t>(PacketContext::Channel), *random_);
        if (!packet) continue;
        // The receipt is filed before the packet goes out, tying this packet to its sequence
        // number. Each retransmission is packed anew and so gets a receipt of its own.
        channel_receipts_.register_receipt(*packet, id, item.sequence, now);
        push_event(node_event::ChannelRetransmit{id, item.sequence, item.tries});
        send_link_or_destination(id, *packet);
        continue;
      }
      log.debug("link_mgr: channel teardown — closing link");
      bool initiator = false;
      DestinationHash destination;
      if (NodeLink* current = link_exact(id)) {
        initiator = current->link.initiator;
        destination = current->link.destination_hash;
        auto packet = current->link.build_close_packet(*random_);
        current->link.status = LinkStatus::Closed;
        if (packet) send_link_or_destination(id, *packet);
      }
      // The teardown takes the same steps as close_known_link but seeks no path: what failed is
      // the channel, and the path is not put in doubt.
      forget_link(id);
      finish_link_close(id, LinkCloseReason::ChannelExhausted, initiator, destination);
    }
  }
}

void Node::poll_resources(TimeMs now) {
  const std::uint64_t now_s = now / 1000;
  std::vector<LinkId> with_resource;
  for (const auto& [id, n] : settled()) {
    if (n.link.outgoing_resource || n.link.incoming_resource) with_resource.push_back(id);
  }
  for (const LinkId& id : with_resource) {
    NodeLink* n = link_exact(id);
    const std::uint64_t rtt = n != nullptr ? n->link.rtt_ms() : FALLBACK_RESOURCE_RTT_MS;
    if (n == nullptr) continue;
    if (n->link.outgoing_resource) {
      // The watchdog only decides; building, sending and reporting are done here. It is given the
      // link's round trip, by which next_deadline computed the time as well.
      WatchdogOutcome outcome = n->link.outgoing_resource->poll_timeout(now, rtt);
      switch (outcome.kind) {
        case WatchdogOutcome::Kind::Nothing:
          break;
        case WatchdogOutcome::Kind::ResendAdvertisement:
          if (auto packet = n->link.build_data_packet(
                  outcome.bytes, static_cast<std::uint8_t>(PacketContext::ResourceAdv), *random_)) {
            n->last_outbound_s = now_s;
            send_link_or_destination(id, *packet);
          }
          break;
        case WatchdogOutcome::Kind::QueryProof:
          // Ask the receiver to resend the proof packet it would have sent, named by its hash.
          if (n->link.status == LinkStatus::Active) {
            // This proof is built only to learn its hash and is not sent. The query carries the
            // hash, by which the receiver can find the real packet.
            const Bytes expected = n->link.build_proof_packet(
                outcome.bytes, static_cast<std::uint8_t>(PacketContext::ResourcePrf));
            const Hash32 hash = Packet::packet_hash(expected);
            const Bytes query =
                n->link.build_packet(hash, static_cast<std::uint8_t>(PacketContext::CacheRequest));
            n->last_outbound_s = now_s;
            send_link_or_destination(id, query);
          }
          break;
        case WatchdogOutcome::Kind::Failed: {
          node_event::ResourceFailed failed{id, n->link.outgoing_resource->resource_hash,
                                            ResourceError::Kind::Timeout, true};
          // Read before the resource is cleared, as is the hash above.
          failed.all_sent = n->link.outgoing_resource->all_sent();
          n->link.clear_outgoing_resource();
          push_event(std::move(failed));
          break;
        }
      }
    }
    // Looked up again after the outgoing half, so the incoming one does not work from a pointer
    // taken before the sends.
    n = link_exact(id);
    if (n == nullptr || !n->link.incoming_resource) continue;
    TimeoutOutcome outcome = n->link.incoming_resource->check_timeout(now, rtt);
    if (outcome.kind == TimeoutOutcome::Kind::Retry) {
      if (auto packet = n->link.build_data_packet(
              outcome.request, static_cast<std::uint8_t>(PacketContext::ResourceReq), *random_)) {
        n->last_outbound_s = now_s;
        send_link_or_destination(id, *packet);
      }
    } else if (outcome.kind == TimeoutOutcome::Kind::Failed) {
      // Copied, since clearing the resource ends the object it comes from.
      const Hash32 hash = n->link.incoming_resource->resource_hash();
      n->link.clear_incoming_resource();
      push_event(node_event::ResourceFailed{id, hash, ResourceError::Kind::Timeout, false});
    }
  }
}

// A request is due once now has passed its sent time plus its timeout; at exactly that time it
// still waits. Requests whose link has closed were already dropped by finish_link_close.
void Node::expire_requests(TimeMs now) {
  std::vector<Hash16> due;
  for (const auto& [request_id, request] : pending_requests_) {
    if (sat_add(request.sent_at_ms, request.timeout_ms) < now) due.push_back(request_id);
  }
  for (const Hash16& request_id : due) {
    auto node = pending_requests_.extract(request_id);
    if (!node) continue;
    push_event(node_event::RequestTimedOut{node.mapped().link_id, request_id});
  }
}

// Announces the management destinations when their shared timer runs out. Without such
// destinations the timer is not set and nothing happens.
void Node::run_management_announces(TimeMs now) {
  if (!next_management_announce_ || now < *next_management_announce_) return;
  auto& log = node_log::core();
  // Worked through as a copy, so a change to the member during the round cannot disturb the loop.
  const std::vector<DestinationHash> list = management_destinations_;
  for (const DestinationHash& hash : list) {
    if (announce_filter_ && announce_filter_(hash)) continue;
    Destination* dest = destination(hash);
    // A listed hash that is no longer registered, or has an explicit hash, is passed over and
    // stays in the list.
    if (dest == nullptr || dest->explicit_hash) continue;
    auto bytes = announce_again(*dest, now);
    if (!bytes) {
      log.warn("Management announce failed for <{}>: {}", hex(hash), bytes.error().message());
      continue;
    }
    transport_->storage().cache_announce(hash, *bytes);
    transport_->broadcast(*bytes);
    log.debug("Management announce sent for <{}>", hex(hash));
  }
  // Set whether or not every announce succeeded, so a destination that failed has its next turn in
  // the following round.
  next_management_announce_ = sat_add(now, MANAGEMENT_PERIOD_MS);
}

}  // namespace morva::mesh
