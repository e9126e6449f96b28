// The transport: the mesh core's routing engine. A single-threaded state machine fed with received
// frames, interface ids and the current node-clock time; it checks, de-duplicates, routes and
// delivers packets, learns paths from announces, answers and repeats path requests, routes proofs,
// and expires its tables on the tick.
//
// Invariants: the transport does no input or output, starts no thread and never reads a clock:
// every entry point takes `now`. Its only outputs are the two queues it fills, `TransportAction`
// (bytes for the host driver to put on interfaces) and `TransportEvent` (what the node core must
// act on), which the caller drains after each call. Every drop returns success and increments
// `total` and exactly one named drop counter.
// Not here: link handshakes, decryption, proofs' signature checks for local receipts (node core),
// applying access codes on output (host driver).
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/ifac.hpp"
#include "mesh-core/packet.hpp"
#include "mesh-core/transport/storage.hpp"
#include "mesh-core/transport/tables.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace morva::mesh {

class RandomSource;

// What one interface may bring in of a packet kind: a bucket of `burst` packets that refills at
// `per_second`. A `burst` of 0 sets no limit.
struct IngressRate {
  std::uint32_t burst = 0;
  std::uint32_t per_second = 0;
};

struct TransportConfig {
  std::optional<TimeMs> announce_rate_target;  // absent: no per-destination rate limit
  std::uint64_t path_expiry_secs = 604800;
  TimeMs echo_window_ms = 2000;
  TimeMs announce_rate_penalty_ms = 0;
  std::uint64_t announce_queue_limit = 16384;  // per interface
  std::uint64_t random_hashes_per_path = 64;
  bool enable_transport = false;  // forward for others and answer for the network
  std::uint8_t max_hops = 128;
  std::uint8_t announce_rate_grace = 0;
  // Announces and link requests each source may bring in (local clients excepted), and all
  // sources together. One over a rate is dropped on arrival, before any signature check or key
  // exchange, so a flood costs little more than its parse and leaves the tables alone, however
  // many connections or addresses it comes over. A healthy peer must stay well inside, since a
  // dropped link request costs its sender the whole establishment time-out: announces come every
  // few minutes per destination, while a sending edge opens a link per envelope, over 300 a
  // second from one core pair here. A link request that passes costs a key exchange and a
  // signature (about 0.1 ms), so the whole rate takes at most a fifth of a core.
  IngressRate announce_ingress{128, 32};
  IngressRate link_request_ingress{2048, 1024};
  IngressRate announce_ingress_total{512, 128};
  IngressRate link_request_ingress_total{4096, 2048};
  // Link requests each source may still bring in once the total is spent, on a small rate of its
  // own: the total stops the sources that fill it, while one that has sent little is served (a
  // healthy sender's next envelope after a flood by others). Sources are bounded by the
  // listeners' places, so this adds at most a few thousand requests a second in all.
  IngressRate link_request_ingress_floor{16, 4};
  // Incoming links each source may leave unfinished: every link request the node answers takes
  // one, every link its initiator finishes gives it back, and the bucket refills at its own slow
  // pace for requests lost on the way. A healthy peer finishes each link within a round trip, so
  // it never runs short; a flood of requests that never finish is refused before any key
  // exchange once its burst is spent (over the link-request rate, so the host paces and closes
  // its connections) instead of being answered again each time its links time out.
  IngressRate unfinished_link_ingress{128, 1};
};

struct TransportStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t packets_forwarded = 0;
  std::uint64_t announces_accepted = 0;
  std::uint64_t total = 0;  // every drop
  std::uint64_t overheard_transport_id = 0;
  std::uint64_t invalid_announce = 0;
  std::uint64_t plain_group_multihop = 0;
  std::uint64_t no_path = 0;
  std::uint64_t ifac = 0;
  std::uint64_t duplicate = 0;
  std::uint64_t announce_over_max_hops = 0;
  std::uint64_t announce_replay = 0;
  std::uint64_t announce_rate_limited = 0;
  std::uint64_t lrproof_invalid = 0;
  std::uint64_t forward_max_hops = 0;
  std::uint64_t announce_ingress = 0;  // over the source's or the total announce rate
  // over the source's or the total link-request rate, or its share or budget of unfinished links
  std::uint64_t link_request_ingress = 0;
  // Of the two above, those over the source's own rate or budget: what a source brought past its
  // own share, not what the total turned away (another source's flood may have spent it).
  std::uint64_t ingress_over_own_rate = 0;
};

// One queued output for the host driver; owns its bytes.
struct TransportAction {
  struct Broadcast {
    Bytes bytes;
  };
  struct BroadcastExcept {
    InterfaceId except;
    Bytes bytes;
  };
  struct SendOnInterface {
    InterfaceId interface;
    Bytes bytes;
  };
  std::variant<Broadcast, BroadcastExcept, SendOnInterface> kind;
};

// One queued output for the node core.
struct TransportEvent {
  // A packet for this node: local delivery or link traffic. `packet_hash` is present for data
  // and link requests (the node re-packs and compares), absent for proofs.
  struct PacketReceived {
    Packet packet;
    DestinationHash destination;
    InterfaceId interface;
    std::optional<Hash32> packet_hash;
  };
  struct PacketProofRequested {
    Hash32 packet_hash;
    DestinationHash destination;
    InterfaceId interface;
  };
  struct PathRequestReceived {
    DestinationHash destination;
    InterfaceId interface;
  };
  struct PathLost {
    DestinationHash destination;
  };
  // `proof` is the explicit form: packet hash ‖ signature (96 bytes).
  struct ProofReceived {
    Bytes proof;
    Hash16 receipt_key;
    DestinationHash destination;
    Hash32 packet_hash;
  };
  struct PathFound {
    DestinationHash destination;
    InterfaceId interface;
    std::uint8_t hops;
    // Emitted later than every announce of the destination held before (or none was held): it
    // announced again since, as at its start.
    bool newer = false;
  };
  // An answer to this node's own recent path request by another next hop than the held path's,
  // which the path table did not take (the same announce, or no newer one): the host may try it
  // beside the held path.
  struct PathOffered {
    DestinationHash destination;
    InterfaceId interface;
    Hash16 next_hop;
    std::uint8_t hops;
  };
  struct AnnounceReceived {
    ReceivedAnnounce announce;
    InterfaceId interface;
  };
  struct ReceiptTimedOut {
    Hash16 truncated_hash;
  };
  struct InterfaceDown {
    InterfaceId interface;
  };
  std::variant<PacketReceived, PacketProofRequested, PathRequestReceived, PathLost, ProofReceived, PathFound,
               PathOffered, AnnounceReceived, ReceiptTimedOut, InterfaceDown>
      kind;
};

// Announces waiting for airtime on one interface.
struct QueuedAnnounce {
  Bytes packet;
  DestinationHash destination;
  TimeMs queued_at = 0;
  std::uint8_t hops = 0;
};

struct InterfaceAnnounceQueue {
  std::deque<QueuedAnnounce> queued;
  TimeMs ready_at = 0;
  std::uint32_t bitrate = 0;       // bits per second
  std::uint32_t announce_cap = 0;  // percent of the bitrate announces may use
};

// Airtime an announce of `length` bytes holds the interface: 0 when bitrate × cap < 100,
// otherwise length × 8000 / (bitrate × cap / 100) ms, both divisions rounding down.
[[nodiscard]] TimeMs announce_airtime_ms(std::size_t length, std::uint32_t bitrate,
                                         std::uint32_t announce_cap);

// Tag of a path request asked after a failed link: now_ms big-endian, then the first 8 bytes
// of the destination.
[[nodiscard]] std::array<std::uint8_t, 16> recovery_path_request_tag(TimeMs now_ms,
                                                                     const DestinationHash& destination);

using TransportResult = std::expected<void, DestinationSendError>;

class Transport {
 public:
  // `identity_hash` is this node's transport identity hash (expected in Header2 transport ids,
  // written into packets it relays).
  Transport(TransportConfig config, const Hash16& identity_hash, std::unique_ptr<Storage> storage);

  // ---- Entry points -----------------------------------------------------------------------------

  // One received frame. Errors: the packet error when the frame does not parse, or the error of
  // the packet-type handler (packing while relaying, announce parsing or checks). Drops succeed.
  [[nodiscard]] TransportResult handle_inbound(InterfaceId interface, ByteView frame, TimeMs now);

  // The periodic job: expiry, lost paths and failed receipts, announce retransmission and
  // airtime pacing, recovery from relayed links that were never proved, and the 10 s dumps.
  void tick(TimeMs now);
  // Repeats pending discovery path requests at most every 5 s; tags come from `random`.
  void retry_discovery_path_requests(TimeMs now, RandomSource& random);
  // The earliest time at which `tick` is needed again, if any.
  [[nodiscard]] std::optional<TimeMs> next_deadline(TimeMs now) const;

  // Whether a path request for `destination` went out less than 20 s ago (one would not go now).
  [[nodiscard]] bool path_requested_recently(const DestinationHash& destination, TimeMs now) const;
  // Broadcasts a path request for `destination` unless one went out less than 20 s ago.
  // Errors: the packet error when packing fails.
  [[nodiscard]] TransportResult request_path(const DestinationHash& destination,
                                             std::span<const std::uint8_t, 16> tag, TimeMs now);
  // Removes the destination's path and reports `PathLost`; false when there was none.
  bool drop_path(const DestinationHash& destination);
  // Moves the held path of `destination` to another next hop (one offered, that answered where
  // the held one did not), keeping its announces seen and its expiry; false when none is held.
  bool move_path(const DestinationHash& destination, InterfaceId interface, const Hash16& next_hop,
                 std::uint8_t hops);
  // Forgets what the transport keeps of a gone interface of its own (its ingress budgets and
  // announce histories).
  void forget_interface(InterfaceId interface);
  // A request sent on `interface` at `sent` waited out its wait for a proof: when nothing at all
  // came by the interface since, its peer is held silent until something does, and the requests
  // sent on by it meanwhile look for another way at once (`silent`).
  // True when it was not held silent before.
  bool note_unproved(InterfaceId interface, TimeMs sent, TimeMs now);
  [[nodiscard]] bool silent(InterfaceId interface) const { return unanswering_.contains(interface); }

  // ---- Sending ----------------------------------------------------------------------------------

  // Queues `SendOnInterface` with a copy of the bytes.
  TransportResult send_on_interface(InterfaceId interface, ByteView bytes);
  // The same, queueing `bytes` itself.
  TransportResult send_on_interface(InterfaceId interface, Bytes&& bytes);
  // Records the packet hash (so the echo is dropped) and queues `Broadcast`.
  void broadcast(ByteView bytes);
  // Records the packet hash and queues `BroadcastExcept`; not counted in `packets_sent`.
  void broadcast_except(InterfaceId except, ByteView bytes);
  // Packs and sends on one interface. Errors: the packet error.
  [[nodiscard]] TransportResult send_packet(InterfaceId interface, const Packet& packet);
  // Relays a received packet: dropped above `max_hops`, suppressed onto its arrival interface.
  [[nodiscard]] TransportResult forward_packet(InterfaceId out, InterfaceId in, const Packet& packet);
  // Sends packed bytes along the destination's path, rewritten to Header2 with the next hop's
  // transport id for paths of 2 hops or more. Errors: no path, pacing delay.
  [[nodiscard]] TransportResult send_to_destination(const DestinationHash& destination, ByteView bytes,
                                                    TimeMs now);
  // The same, queueing `bytes` itself where no rewrite is needed.
  [[nodiscard]] TransportResult send_to_destination(const DestinationHash& destination, Bytes&& bytes,
                                                    TimeMs now);
  // Proves a packet that a local destination received: a 96-byte explicit proof addressed to the
  // packet's truncated hash, sent on `interface` when `use_interface`, else along the path to
  // `destination`. Errors: "no path to destination" (also when `identity` cannot sign), packet.
  [[nodiscard]] TransportResult send_proof(const Hash32& packet_hash, const DestinationHash& destination,
                                           const MeshIdentity& identity, bool use_interface,
                                           InterfaceId interface);

  // ---- Queues -----------------------------------------------------------------------------------

  [[nodiscard]] std::vector<TransportEvent> take_events() { return std::exchange(events_, {}); }
  [[nodiscard]] std::vector<TransportAction> take_actions() { return std::exchange(actions_, {}); }
  // The same into `into` (emptied first), whose memory the queue keeps for its next entries up to
  // KEPT_QUEUE_ROOM of them: the room of a burst (a flood's paths expiring together at one late
  // tick) goes, rather than staying with a queue that seldom holds more than a few.
  static constexpr std::size_t KEPT_QUEUE_ROOM = 256;
  void take_events(std::vector<TransportEvent>& into) { take_into(into, events_); }
  void take_actions(std::vector<TransportAction>& into) { take_into(into, actions_); }

  // ---- State the host and node core fill; the transport only reads it ----------------------------

  // Hashes that end here: registered destinations and the ids of this node's links.
  [[nodiscard]] std::set<DestinationHash>& local_destinations() { return local_destinations_; }
  [[nodiscard]] std::map<InterfaceId, std::string>& interface_names() { return interface_names_; }
  // The remote addresses of interfaces that share one (see `IngressSource`).
  [[nodiscard]] std::map<InterfaceId, std::string>& interface_sources() { return interface_sources_; }
  [[nodiscard]] IngressSource ingress_source(InterfaceId interface) const;
  [[nodiscard]] std::map<InterfaceId, std::uint32_t>& interface_hw_mtu() { return interface_hw_mtu_; }
  [[nodiscard]] std::set<InterfaceId>& local_client_interfaces() { return local_client_interfaces_; }
  [[nodiscard]] std::map<InterfaceId, InterfaceAnnounceQueue>& announce_queues() { return announce_queues_; }
  [[nodiscard]] std::map<InterfaceId, TimeMs>& interface_ready_at() { return interface_ready_at_; }
  [[nodiscard]] std::map<InterfaceId, TimeMs>& interface_announce_delay() {
    return interface_announce_delay_;
  }
  [[nodiscard]] std::map<InterfaceId, IfacConfig>& interface_access_codes() {
    return interface_access_codes_;
  }

  [[nodiscard]] Storage& storage() { return *storage_; }
  [[nodiscard]] const Storage& storage() const { return *storage_; }
  [[nodiscard]] const TransportStats& stats() const { return stats_; }
  // A link request the node refused for its source's share of unfinished links: a drop over
  // the link-request rate, as the host paces a source by those.
  void count_link_request_over_share() {
    ++stats_.ingress_over_own_rate;
    count_drop(&TransportStats::link_request_ingress);
  }
  // Takes one unfinished link from the source of `interface` (`unfinished_link_ingress`); false,
  // counted as over the link-request rate, when the source has none left.
  [[nodiscard]] bool admit_unfinished_link(InterfaceId interface, TimeMs now);
  // Gives back the one an incoming link from `source` took, now that its initiator finished it.
  void unfinished_link_finished(const IngressSource& source);
  // How many unfinished links `source` lacks at `now`: those it holds, and those it left
  // unfinished lately.
  [[nodiscard]] std::uint64_t unfinished_links_taken(const IngressSource& source, TimeMs now) const;
  [[nodiscard]] const TransportConfig& config() const { return config_; }
  [[nodiscard]] const Hash16& identity_hash() const { return identity_hash_; }
  // Plain destination "meshtransport" "path" "request".
  [[nodiscard]] const DestinationHash& path_request_destination() const { return path_request_destination_; }
  // Plain destination "meshtransport" "tunnel" "synthesize".
  [[nodiscard]] const DestinationHash& tunnel_synthesize_destination() const {
    return tunnel_synthesize_destination_;
  }
  [[nodiscard]] const std::deque<TimeMs>* announce_arrival_times(InterfaceId interface) const;
  [[nodiscard]] const std::deque<TimeMs>* announce_send_times(InterfaceId interface) const;

  // ---- Announce helpers -------------------------------------------------------------------------

  // True when the destination's announce is blocked by the per-destination rate limit; updates
  // the rate table. Never writes it without a rate target.
  bool check_announce_rate(const DestinationHash& destination, TimeMs now);
  // 3 × the largest interface announce delay, at least 500 ms.
  [[nodiscard]] TimeMs rebroadcast_jitter_bound() const;
  // (identity hash XOR destination hash), first 8 bytes little-endian, modulo `bound`.
  [[nodiscard]] TimeMs rebroadcast_jitter(const DestinationHash& destination, TimeMs bound) const;
  void reset_path_state(const DestinationHash& destination);
  // Writes the path under the source its receiving interface's traffic comes from, within that
  // source's share of the table.
  void store_path(const DestinationHash& destination, PathEntry entry);
  void record_announce_arrival(InterfaceId interface, TimeMs now);
  // Sends a path response to the interface whose discovery request for `destination` is pending.
  void answer_discovery_path_request(const DestinationHash& destination, std::uint8_t hops, ByteView raw,
                                     TimeMs now);
  // Fires and reschedules due announce-table entries and removes finished ones (called by
  // `tick`): with `sweep` looking at every entry, else at those whose time has come.
  void retransmit_announces(TimeMs now, bool sweep = true);

 private:
  template <class T>
  static void take_into(std::vector<T>& into, std::vector<T>& queue) {
    into.clear();
    into.swap(queue);
    if (queue.capacity() > KEPT_QUEUE_ROOM) queue = std::vector<T>();
  }
  // Both send_to_destination forms: `owned`, when given, holds `bytes` and may be queued itself.
  TransportResult send_to_destination(const DestinationHash& destination, ByteView bytes, Bytes* owned,
                                      TimeMs now);
  // Takes the packet over: a delivered packet moves into its event rather than being copied.
  TransportResult handle_data_packet(Packet packet, InterfaceId interface, const Hash32& packet_hash,
                                     const Hash16& truncated_hash, TimeMs now);
  TransportResult handle_path_request(const Packet& packet, InterfaceId interface, TimeMs now);
  TransportResult handle_announce(const Packet& packet, InterfaceId interface, ByteView raw, TimeMs now);
  // Raises `PathOffered` for a path response the path table keeps out of `held` (see there).
  void offer_path(const Packet& packet, const PathEntry& held, InterfaceId interface, TimeMs now);
  TransportResult handle_link_request(const Packet& packet, InterfaceId interface, ByteView raw,
                                      const Hash32& packet_hash, const Hash16& truncated_hash, TimeMs now);
  // Sends a link request on along `path`, writing the link and reverse entries its proof and
  // traffic come back by.
  TransportResult relay_link_request(const Packet& packet, InterfaceId interface, const LinkId& link_id,
                                     const Hash16& truncated_hash, PathEntry path, TimeMs now);
  // A relayed request whose next hop is itself a relay: unproved past its hedge time, its path is
  // held unresponsive and asked for anew; once another way is taken, the request goes by it.
  void hedge_relayed_links(TimeMs now);
  // The path to `destination` changed: the requests that waited out their hedge go by it.
  // `newer`: the destination announced later than any announce held, by the way now held, so the
  // requests relayed before are overtaken: sent by a new path they are watched no longer, and one
  // unproved says nothing of a path (a node an earlier copy passed drops it as seen; a destination
  // stopped held its copy and proved it by the way it came); their senders, hearing the same
  // announce, send their own again.
  void reroute_relayed_links(const DestinationHash& destination, TimeMs now, bool newer = false);
  TransportResult handle_proof(const Packet& packet, InterfaceId interface, const Hash32& packet_hash,
                               TimeMs now);
  // False (and counted) when a link-request proof does not verify against the stored key.
  bool validate_link_proof(const Packet& proof, const LinkEntry& entry);

  // A token bucket in thousandths of a packet, refilled from `at` on.
  struct IngressBucket {
    TimeMs at = 0;
    std::uint64_t millis = 0;
    bool started = false;  // full until its first packet
  };
  // What the bucket is short of full (in thousandths of a packet), and what of that it has
  // regained by `now` at its rate.
  struct Refill {
    std::uint64_t missing = 0;
    std::uint64_t regained = 0;
  };
  static Refill refill_at(const IngressBucket& bucket, const IngressRate& rate, TimeMs now);
  // Takes one packet from the bucket; false when it is empty.
  static bool admit(IngressBucket& bucket, const IngressRate& rate, TimeMs now);
  // The same from the interface's source's bucket, then from the total's; with `floors`, a total
  // that is empty leaves the source its own floor bucket.
  bool admit(std::map<IngressSource, IngressBucket>& buckets, IngressBucket& total, const IngressRate& rate,
             const IngressRate& total_rate, InterfaceId interface, TimeMs now,
             std::map<IngressSource, IngressBucket>* floors = nullptr, const IngressRate& floor_rate = {});
  // Forgets the buckets of sources that have refilled (a full bucket is the same as none).
  void prune_ingress(TimeMs now);

  void deliver_locally(Packet packet, InterfaceId interface, std::optional<Hash32> packet_hash);
  void push_event(TransportEvent::PathLost event) { events_.push_back(TransportEvent{std::move(event)}); }
  void queue_directly(InterfaceId interface, Bytes bytes);
  void count_drop(std::uint64_t TransportStats::* counter);
  [[nodiscard]] std::expected<Bytes, PacketError> build_path_request(
      const DestinationHash& destination, std::span<const std::uint8_t, 16> tag) const;
  void insert_path_response(const DestinationHash& destination, InterfaceId interface, const Bytes& announce,
                            std::uint8_t hops, TimeMs now);
  void drain_announce_queues(TimeMs now);
  // Whether an announce-table entry has nothing left to do: no retransmission pending and past
  // the echo window, in which alone a neighbour's repeat of it is recognised.
  [[nodiscard]] bool spent(const AnnounceEntry& entry, TimeMs now) const;
  // Records when the announce-table entry of `destination` is next to fire.
  void schedule_retransmit(const DestinationHash& destination, TimeMs at);
  // Whether this tick walks the whole tables (at most once a second): what waits for a time
  // is found by the indexes between.
  bool sweep_due(TimeMs now);
  void expire_relayed_links(TimeMs now);
  void dump_tables(TimeMs now);
  void record_announce_send(InterfaceId interface, TimeMs now);
  [[nodiscard]] std::string label(InterfaceId interface) const;
  [[nodiscard]] bool from_local_client_interface(InterfaceId interface) const {
    return local_client_interfaces_.contains(interface);
  }

  TransportConfig config_;
  Hash16 identity_hash_;
  std::unique_ptr<Storage> storage_;
  std::vector<TransportEvent> events_;
  std::vector<TransportAction> actions_;
  std::set<DestinationHash> local_destinations_;
  TransportStats stats_;
  DestinationHash path_request_destination_;
  DestinationHash tunnel_synthesize_destination_;
  std::map<InterfaceId, std::deque<TimeMs>> announce_arrival_times_;
  std::map<InterfaceId, std::string> interface_names_;
  std::map<InterfaceId, std::uint32_t> interface_hw_mtu_;
  std::set<InterfaceId> local_client_interfaces_;
  std::map<InterfaceId, InterfaceAnnounceQueue> announce_queues_;
  std::map<InterfaceId, TimeMs> interface_ready_at_;
  std::map<InterfaceId, TimeMs> interface_announce_delay_;
  std::map<InterfaceId, IfacConfig> interface_access_codes_;
  TimeMs discovery_check_time_ = 0;
  std::map<InterfaceId, std::deque<TimeMs>> announce_send_times_;
  TimeMs last_dump_time_ = 0;
  // Announce-table entries by the time they were to fire, as written; a record whose entry
  // changed since is passed over when it comes due, and the sweep writes the index afresh.
  std::set<std::pair<TimeMs, DestinationHash>> retransmit_schedule_;
  std::optional<TimeMs> last_sweep_;
  // Relayed link requests through another relay, not yet proved, by when they ask for another
  // way (bounded: the oldest go first).
  struct RelayHedge {
    Packet request;
    Hash16 truncated_hash{};
    InterfaceId received_interface = 0;
    std::optional<InterfaceId> next_hop_interface;  // none: held for want of a path
    TimeMs sent = 0;
    TimeMs at = 0;
    TimeMs until = 0;          // as its link entry's proof deadline
    bool asked = false;        // waited out its hedge: goes by the next other way taken
    bool heard_again = false;  // its next hop, silent, was heard from again: sent by it again
    bool overtaken = false;    // relayed before an announce of its destination newer than any held
  };
  using RelayHedgeKey = std::pair<DestinationHash, LinkId>;
  std::map<RelayHedgeKey, RelayHedge> relay_hedges_;
  std::set<std::pair<TimeMs, RelayHedgeKey>> relay_hedge_deadlines_;
  void watch_relayed_link(const RelayHedgeKey& key, RelayHedge hedge);
  void heard_again(InterfaceId interface, TimeMs now);
  // Sends a watched request on by `path` and watches it there.
  void resend_relayed_link(const RelayHedgeKey& key, const RelayHedge& hedge, PathEntry path, TimeMs now,
                           bool watched = true);
  // Interfaces held silent (`note_unproved`), and when each last delivered a packet here.
  std::set<InterfaceId> unanswering_;
  std::map<InterfaceId, TimeMs> last_heard_;
  std::map<InterfaceId, std::string> interface_sources_;
  // Kept after a source's interfaces are gone, so reconnecting refills nothing.
  std::map<IngressSource, IngressBucket> announce_ingress_;
  std::map<IngressSource, IngressBucket> link_request_ingress_;
  std::map<IngressSource, IngressBucket> link_request_ingress_floor_;
  std::map<IngressSource, IngressBucket> unfinished_link_ingress_;
  IngressBucket announce_ingress_total_;
  IngressBucket link_request_ingress_total_;
};

}  // namespace morva::mesh
