// The mesh node core: one synchronous state machine that owns the routing engine (`Transport`),
// the node's local destinations, its links and the bookkeeping around links, requests and
// channels. The host feeds it received frames, ticks, interface changes and application calls;
// every call reads the node clock itself and returns a `NodeOutput` (packets to put on
// interfaces, events for the host, the time of the next wanted tick).
//
// Invariants: the core does no I/O, starts no thread and takes no lock; the host serialises every
// call. No entry point fails as a whole: problems are logged and the output is still built, so
// queued packets and raised events are never lost. Events about a link that was re-keyed during
// its establishment always carry the id under which the link was first reported.
// Not here: executing outputs on interfaces, event channels, timers (the host driver, mesh-std).
#pragma once

#include "base/bytes.hpp"
#include "mesh-core/constants.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/link/link.hpp"
#include "mesh-core/node_event.hpp"
#include "mesh-core/packet.hpp"
#include "mesh-core/transport/transport.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::mesh {

class RandomSource;

// One outbound instruction for the host driver, in queue order.
struct Action {
  struct Broadcast {
    Bytes bytes;
    std::optional<InterfaceId> exclude;
  };
  struct SendOnInterface {
    Bytes bytes;
    InterfaceId interface = 0;
  };
  std::variant<Broadcast, SendOnInterface> kind;
};

// What every node call returns.
struct NodeOutput {
  std::optional<TimeMs> next_deadline;
  std::vector<Action> actions;
  std::vector<NodeEvent> events;
};

// The node's handshake phase of a link.
struct LinkState {
  enum class Phase : std::uint8_t { PendingOutgoing, PendingIncoming, Established };
  Phase phase = Phase::Established;
  TimeMs at_ms = 0;  // created_at_ms or proof_sent_at_ms

  [[nodiscard]] static LinkState pending_outgoing(TimeMs created_at_ms) {
    return {Phase::PendingOutgoing, created_at_ms};
  }
  [[nodiscard]] static LinkState pending_incoming(TimeMs proof_sent_at_ms) {
    return {Phase::PendingIncoming, proof_sent_at_ms};
  }
  // "PendingOutgoing { created_at_ms: 5 }", "PendingIncoming { proof_sent_at_ms: 5 }", "Established".
  [[nodiscard]] std::string debug_text() const;
};

// "pending", "handshake", "active", "stale", "closed".
[[nodiscard]] std::string_view link_status_name(LinkStatus status);

// An initiator's first use of its link, made ready (compressed) while the link is being set up:
// the identity it proves to the responder and one resource. `body` views `data`, so the two
// travel together: moved (a vector's move keeps its buffer), never copied.
struct EstablishedSend {
  MeshIdentity identity;
  Bytes data;
  ResourceBody body;
  // The link serves this one resource: the node closes it as the proof comes, in the same pass,
  // instead of the host waking it again to close it.
  bool close_once_proved = false;

  // Errors: those of `make_resource_body`.
  [[nodiscard]] static std::expected<EstablishedSend, ResourceError> make(MeshIdentity identity, Bytes data,
                                                                          bool compress);
  EstablishedSend(EstablishedSend&&) noexcept = default;
  EstablishedSend& operator=(EstablishedSend&&) noexcept = default;
  EstablishedSend(const EstablishedSend&) = delete;
  EstablishedSend& operator=(const EstablishedSend&) = delete;

 private:
  EstablishedSend(MeshIdentity identity, Bytes data) : identity(std::move(identity)), data(std::move(data)) {}
};

// What became of an `EstablishedSend` once its link was established: the resource it started, or
// the step that failed (a failed identify sends nothing after it).
struct EstablishedSendOutcome {
  std::optional<LinkError> identify_failed;
  std::expected<Hash32, ResourceError> resource = std::unexpected(ResourceError::Kind::LinkNotActive);
};

// The longest refusal reason `Node::refuse_resource` sends and a sender takes.
inline constexpr std::size_t MAX_REFUSAL_REASON_BYTES = 64;

// A link as the node keeps it: the link record and the node's timing bookkeeping around it.
struct NodeLink {
  Link link;
  LinkState state;
  std::optional<InterfaceId> attached_interface;
  std::optional<std::uint64_t> established_at_s;
  std::uint64_t last_inbound_s = 0;
  bool inbound_seen = false;
  std::uint64_t last_keepalive_sent_s = 0;
  std::uint64_t last_outbound_s = 0;
  std::optional<TimeMs> rtt_sent_at_ms;
  std::uint8_t rtt_send_count = 0;
  bool rtt_confirmed = false;
  std::uint64_t keepalives_sent = 0;
  std::uint64_t keepalives_acked = 0;
  // Responder: the destination identity attached at acceptance; signs delivery proofs.
  std::optional<MeshIdentity> owner_identity;
  // Packet hashes of channel messages buffered out of order, proved when they are delivered.
  std::map<std::uint16_t, Hash32> buffered_channel_hashes;
  // Proof packets of completed incoming resources the host has not yet proved or refused
  // (NodeSettings::hold_resource_proofs).
  std::map<Hash32, Bytes> held_resource_proofs;
  // Sender of an outgoing resource: the refusal token its receiver sent ahead of its cancel,
  // with the hash of the resource it names.
  std::optional<std::pair<Hash32, std::string>> outgoing_refusal;
  // Initiator: the send that goes out on the packet establishing the link, then what became of it
  // until the host takes that (`Node::send_when_established`).
  std::optional<EstablishedSend> established_send;
  std::optional<EstablishedSendOutcome> established_send_outcome;
  // Initiator: its established send's resource started and asked to close the link on its proof.
  bool close_once_proved = false;
  // Completed incoming resources handed to the host's assembler, in the order they completed,
  // with the memory each holds (`IncomingResource::memory_charge`).
  std::vector<std::pair<Hash32, std::uint64_t>> assembling;
  // Initiator: the identity proved ahead of that send (`Node::identify_when_established`) while
  // it waits for the proof, then whether its identify went and how.
  std::optional<MeshIdentity> established_identify;
  bool identify_sent = false;
  std::optional<LinkError> identify_failed;

  // Initiator: the path its request last went by; none when it left with no path.
  struct PathTaken {
    InterfaceId interface = 0;
    std::optional<Hash16> next_hop;
  };
  std::optional<PathTaken> path_taken;
  // Initiator through a relay: when its request has waited long enough to try another way
  // beside it (`hedge_at`), whether it is looking for one, and the second request sent by another
  // next hop (`twin`), or, on that second request, the link it runs beside (`twin_of`). The first
  // of the two proved carries the link under the first one's ids; the other is dropped unheard.
  std::optional<TimeMs> hedge_at;
  bool hedging = false;
  // Initiator: its request went again once as its destination announced again (only once, so a
  // destination announcing faster than a round trip still has its link proved).
  bool sent_again_on_announce = false;
  std::optional<LinkId> twin;
  std::optional<LinkId> twin_of;

  // While the link is unfinished: its establishment deadline, under which the node indexes it,
  // and for an incoming one the source it counts against.
  std::optional<TimeMs> establishment_deadline;
  std::optional<IngressSource> unfinished_source;

  void touch_inbound(std::uint64_t now_s) {
    last_inbound_s = now_s;
    inbound_seen = true;
  }
};

// How a link answers resource advertisements.
enum class ResourceStrategy : std::uint8_t { AcceptNone = 0, AcceptAll = 1, AcceptApp = 2 };

enum class RequestPolicy : std::uint8_t { AllowNone = 0, AllowAll = 1, AllowList = 2 };

struct RequestHandler {
  std::string path;
  RequestPolicy policy = RequestPolicy::AllowNone;
  std::vector<Hash16> allowed_identities;  // AllowList only
  DestinationHash destination_hash;
};

struct PendingRequest {
  LinkId link_id;
  Hash16 request_id{};
  TimeMs sent_at_ms = 0;
  TimeMs timeout_ms = 0;
};

// A completed incoming resource's assembly (decryption, decompression, the hash: tens of
// milliseconds a megabyte), run by the host where it holds no other link's packets, then handed
// back to the node (`Node::finish_assembly`).
struct ResourceAssembly {
  LinkId link_id;
  IncomingResource resource;
  std::optional<SessionKey> session_key;  // the link's
  std::optional<std::expected<AssembledResource, ResourceError>> assembled;
  void run() { assembled = resource.assemble(session_key ? ByteView(*session_key) : ByteView()); }
};
// Takes an assembly to run elsewhere; called under the host's serialisation of the node, so it
// only hands the work on.
using ResourceAssembler = std::function<void(ResourceAssembly)>;

// The node's settings.
struct NodeSettings {
  // Taken as the transport identity; a fresh one is generated when absent.
  std::optional<MeshIdentity> identity;
  // The wall-clock time (Unix milliseconds) of the node clock's zero. An announce carries its
  // emission time on the wall clock, so that a node started again announces later than it did
  // before, as every node holding its earlier announces judges it (on the node clock, which
  // starts again at zero, a new announce would be older than those and refused).
  std::uint64_t clock_zero_unix_ms = 0;
  TransportConfig transport;
  // Applied to every new link (seconds).
  std::optional<std::uint64_t> keepalive_interval;
  bool respond_to_probes = false;
  // Largest incoming resource accepted (transfer and data size).
  std::uint64_t resource_size_limit = MAX_RESOURCE_SIZE;
  // Memory that unfinished incoming resources may hold (`IncomingResource::memory_charge`), on
  // the links of one source (`IngressSource`: a peer address, before anyone is authenticated)
  // and on all links. An advertisement that would pass either is refused as one over the size
  // limit is; the memory comes back when a transfer ends in any way.
  std::uint64_t incoming_resource_budget_per_source = 96ULL * 1024 * 1024;
  std::uint64_t incoming_resource_budget = 256ULL * 1024 * 1024;
  // Incoming links not yet established, from one source and in all. A request past either
  // bound takes the place of the oldest unfinished link of its own source, or, when all are
  // full, of the source holding the most: a flood of requests that never finish holds a bounded
  // number, and a newcomer still gets in. A healthy peer finishes each within a round trip.
  // When all are full, a request from a source that already holds as many as any other is
  // refused before its key exchange and counted as over the link-request rate, so the host
  // reads that source's connections no faster than places free (max-min by source: a flood
  // from many addresses that each hold their share stops costing handshakes).
  std::size_t unfinished_incoming_links_per_source = 128;
  std::size_t unfinished_incoming_links = 1024;
  // How many unfinished incoming links in all wait the whole establishment time their hop count
  // sets. While more are held, each waits only a round trip for its initiator's RTT packet (the
  // link's traffic time-out, 10 s before any RTT is known), those already held too: the hop
  // count is the sender's word, and after a flood the node is back to idle within that wait.
  std::size_t unfinished_incoming_links_waited_in_full = 64;
  // A completed incoming resource is proved only when the host says so (`prove_resource`), once
  // it has judged the data; a refused one is cancelled instead, so its sender never counts it
  // delivered.
  bool hold_resource_proofs = false;
};

// Milliseconds of the node clock; the host gives the node its clock.
using NodeClock = std::function<TimeMs()>;
// Host predicate: true skips the destination in management and interface-up announces.
using AnnounceFilter = std::function<bool(const DestinationHash&)>;
// The resource strategy of a link whose peer has proved `identity_hash`, as the host knows the
// peer now (asked at the identify and again at each advertisement); none leaves it.
using IdentifiedLinkStrategy = std::function<std::optional<ResourceStrategy>(const Hash16& identity_hash)>;

// Options of a resource the node sends.
struct ResourceSendOptions {
  std::optional<Bytes> metadata;
  bool compress = true;
};

// The body `Node::send_resource` makes of `data`, made beforehand: it compresses, which takes
// longest, and needs neither the node nor its lock.
[[nodiscard]] std::expected<ResourceBody, ResourceError> make_resource_body(
    ByteView data, const ResourceSendOptions& options);

class Node {
 public:
  Node(NodeSettings settings, std::unique_ptr<Storage> storage, NodeClock clock,
       std::unique_ptr<RandomSource> random);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // ---- Entry points (each builds its output at the end) -----------------------------------------

  [[nodiscard]] NodeOutput handle_packet(InterfaceId interface, ByteView bytes);
  [[nodiscard]] NodeOutput handle_timeout();
  [[nodiscard]] NodeOutput interface_up(InterfaceId interface);
  // The interface's connection was found dead (it stays, to connect again): the links over it
  // close now, as `ConnectionLost`, with nothing sent on it.
  [[nodiscard]] NodeOutput connection_lost(InterfaceId interface);
  // Takes only the event queue (no first-id rewrite, no actions); transport queues stay.
  [[nodiscard]] NodeOutput interface_down(InterfaceId interface);
  [[nodiscard]] NodeOutput request_path(const DestinationHash& destination);
  // The announce of a registered destination, cached and broadcast; ratchets it rotated are
  // recorded and saved. Errors: `DestinationNotFound`, the checks of `Destination::announce`,
  // `PacketTooLarge`.
  [[nodiscard]] std::expected<NodeOutput, AnnounceError> announce(const DestinationHash& destination,
                                                                  ByteView app_data);

  struct OpenedLink {
    bool routed = false;
    LinkId link_id;
    NodeOutput output;
  };
  // `public_keys`: the 64 bytes the destination announced (X25519 ‖ Ed25519). `keys`: the link's
  // own keys drawn beforehand from the operating system's generator; without them (or on a node
  // of another source, whose stream stays its own) they are drawn here.
  [[nodiscard]] OpenedLink open_link(const DestinationHash& destination,
                                     std::span<const std::uint8_t, 64> public_keys,
                                     std::optional<LinkKeys> keys = std::nullopt);
  // Whether the node's randomness is the operating system's generator, whose draws may be made
  // ahead of their use by any thread.
  [[nodiscard]] bool draws_from_operating_system() const { return draws_from_os_; }
  // A responder's keys for the next link request, asked of the host once a link this node
  // answered is gone (the end of an exchange, off any handshake's path) and only on a node of the
  // operating system's generator; the request answered next takes them instead of drawing.
  [[nodiscard]] bool wants_responder_keys() const {
    return draws_from_os_ && responder_keys_wanted_ && !spare_responder_keys_;
  }
  void give_responder_keys(ResponderKeys keys);
  // Any id under which the caller knows the link (current or an earlier id of a retried link).
  [[nodiscard]] NodeOutput close_link(const LinkId& link_id);
  // The host stopped waiting on the link (its send timed out): closed and told as timed out, and
  // the path its request went by is dropped and asked for anew as at the node's own time-out.
  [[nodiscard]] NodeOutput give_up_link(const LinkId& link_id);
  void send_link_or_destination(const LinkId& link_id, ByteView bytes);
  void send_link_or_destination(const LinkId& link_id, Bytes&& bytes);

  // Requests: `data` is one encoded msgpack value (nil when absent).
  [[nodiscard]] std::expected<std::pair<Hash16, NodeOutput>, LinkRequestError> send_request(
      const LinkId& link_id, std::string_view path, std::optional<ByteView> data,
      std::optional<TimeMs> timeout_ms);
  // The answer to a received request: `data` is one encoded msgpack value (nil when absent).
  [[nodiscard]] std::expected<NodeOutput, LinkRequestError> send_response(const LinkId& link_id,
                                                                          const Hash16& request_id,
                                                                          std::optional<ByteView> data);
  // Serves `path` of the local destination `destination`; replaces a handler of the same path.
  void register_request_handler(RequestHandler handler);

  // Application data on an active link (context None). Errors: LinkNotFound, LinkNotActive,
  // PayloadExceedsMdu, PacketEncryptionFailed.
  [[nodiscard]] std::expected<NodeOutput, LinkRequestError> send_link_data(const LinkId& link_id,
                                                                           ByteView data);
  // Starts a resource transfer on an active link and sends its advertisement. Errors:
  // LinkNotActive (unknown or inactive link), TransferInProgress, the resource builder's errors.
  [[nodiscard]] std::expected<std::pair<Hash32, NodeOutput>, ResourceError> send_resource(
      const LinkId& link_id, ByteView data, const ResourceSendOptions& options);
  [[nodiscard]] std::expected<std::pair<Hash32, NodeOutput>, ResourceError> send_resource(
      const LinkId& link_id, const ResourceBody& body);
  // Sends one channel message and records its receipt. Errors: the channel's send errors, and
  // Busy for an unknown or inactive link.
  [[nodiscard]] std::expected<std::pair<std::uint16_t, NodeOutput>, ChannelError> send_channel_message(
      const LinkId& link_id, std::uint16_t msgtype, ByteView data);
  // With `hold_resource_proofs`: sends the held proof of a completed incoming resource, or drops
  // it and cancels the transfer towards its sender. Nothing happens for an unknown link or hash.
  // A refusal `reason` (a token of at most MAX_REFUSAL_REASON_BYTES) goes ahead of the cancel as
  // a response packet whose request id is the resource hash's first 16 bytes: a sender that
  // made no such request ignores it, and the cancel itself is the same as without a reason.
  [[nodiscard]] NodeOutput prove_resource(const LinkId& link_id, const Hash32& resource_hash);
  [[nodiscard]] NodeOutput refuse_resource(const LinkId& link_id, const Hash32& resource_hash,
                                           std::string_view reason = {});
  // The advertisement a link whose strategy is AcceptApp holds for the host (told by
  // ResourceAdvertised): taken as an accepting link takes one (within the incoming-resource
  // budget), or refused with the receiver's cancel (`reason` ahead of it, as refuse_resource's).
  // Nothing for an unknown link or another hash.
  [[nodiscard]] NodeOutput answer_advertisement(const LinkId& link_id, const Hash32& resource_hash, bool take,
                                                std::string_view reason = {});
  // Initiator: proves `identity` to the responder of the link.
  [[nodiscard]] std::expected<NodeOutput, LinkError> identify(const LinkId& link_id,
                                                              const MeshIdentity& identity);
  // Initiator: `send` goes out the moment the link is established, in the output of the proof
  // packet that establishes it (at once when it is established already): the identify packet,
  // then the resource's advertisement, the packets `identify` and `send_resource` would make, so
  // the host's round trip between the proof and them is saved. The outcome waits in the link for
  // `take_established_send`. Errors: NotFound (unknown link), InvalidState (not the initiator, not
  // pending nor active, or a send already waiting).
  [[nodiscard]] std::expected<NodeOutput, LinkError> send_when_established(const LinkId& link_id,
                                                                           EstablishedSend send);
  // Initiator: the identify of `identity` goes out on the proof that establishes the link (at once
  // when it is established already), ahead of an `EstablishedSend` given later, which then sends
  // only its resource (and reports this identify's failure as its own). For a send whose resource
  // is still being made when the proof comes: the responder checks the identity meanwhile. Errors:
  // NotFound (unknown link), InvalidState (not the initiator, not pending nor active, or an
  // identify or a send already given).
  [[nodiscard]] std::expected<NodeOutput, LinkError> identify_when_established(const LinkId& link_id,
                                                                               MeshIdentity identity);
  // What became of the link's `EstablishedSend`, once; none while it waits or for an unknown link.
  [[nodiscard]] std::optional<EstablishedSendOutcome> take_established_send(const LinkId& link_id);

  // ---- Destinations -----------------------------------------------------------------------------

  // `announce_app_data`: what the node's own announces of it (an interface up, a path request
  // answered) carry until the host announces it, which then sets that; a host whose announces
  // carry something gives it here, so that the node's announces before the host's first carry it.
  void register_destination(Destination destination, ByteView announce_app_data = {});
  // Adds the destination to the periodic management announces (first one 15000 ms from now).
  void add_management_destination(const DestinationHash& destination);
  void set_announce_filter(AnnounceFilter filter) { announce_filter_ = std::move(filter); }
  // Decides what an identified link accepts, before any later packet of the link is handled and
  // again at each advertisement on it (a peer the host learns of later is then served).
  void set_identified_link_strategy(IdentifiedLinkStrategy strategy) {
    identified_strategy_ = std::move(strategy);
  }
  // Incoming resources of `from_bytes` or more, as sent or decompressed (and any completing
  // behind one on the same link), are assembled by `assembler` instead of in the call that
  // completed them; each comes back by `finish_assembly`, in the order of its link's completions.
  // Without one, all are assembled in place.
  void set_resource_assembler(ResourceAssembler assembler, std::uint64_t from_bytes) {
    assembler_ = std::move(assembler);
    assemble_apart_from_ = from_bytes;
  }
  // An assembly the assembler ran: proved (or its proof held) and told as the resource's
  // completion, or its failure told. Nothing when its link closed meanwhile (the close told it).
  [[nodiscard]] NodeOutput finish_assembly(ResourceAssembly done);

  // ---- Reads for the host -------------------------------------------------------------------------

  [[nodiscard]] TimeMs now_ms() const { return clock_(); }
  [[nodiscard]] std::optional<TimeMs> next_deadline() const;
  [[nodiscard]] Transport& transport() { return *transport_; }
  [[nodiscard]] const Transport& transport() const { return *transport_; }
  [[nodiscard]] const MeshIdentity& identity() const { return identity_; }
  [[nodiscard]] const std::map<LinkId, NodeLink>& links() const { return links_; }
  // Whether an established link runs to a peer the host knows: one this node opened (its
  // responder proved the destination the host chose), or one whose peer proved an identity whose
  // resources the host takes (`set_identified_link_strategy` answers AcceptAll), as it knows it now.
  [[nodiscard]] bool links_known_peer(const NodeLink& node_link) const;
  // Incoming links whose handshake has not completed.
  [[nodiscard]] std::size_t unfinished_incoming_links() const { return unfinished_incoming_count_; }
  // The link under `id` after translating it through the alias table, or null.
  [[nodiscard]] NodeLink* find_link(const LinkId& id);
  [[nodiscard]] const NodeLink* find_link(const LinkId& id) const;
  [[nodiscard]] LinkId resolve_alias(const LinkId& id) const;
  // The link under exactly this id (no alias translation), or null.
  [[nodiscard]] NodeLink* link_exact(const LinkId& id);
  [[nodiscard]] const std::map<DestinationHash, Destination>& destinations() const { return destinations_; }
  [[nodiscard]] Destination* destination(const DestinationHash& hash);
  [[nodiscard]] const std::optional<DestinationHash>& probe_responder_hash() const {
    return probe_responder_hash_;
  }
  [[nodiscard]] const NodeSettings& settings() const { return settings_; }
  [[nodiscard]] std::size_t pending_request_count() const { return pending_requests_.size(); }
  [[nodiscard]] std::size_t channel_receipt_count() const { return channel_receipts_.size(); }
  [[nodiscard]] std::optional<TimeMs> next_management_announce() const { return next_management_announce_; }

  // Converts the transport's reports into events and builds the output.
  [[nodiscard]] NodeOutput process_transport_events();

 private:
  friend struct NodeLinkManagement;

  // ---- Link bookkeeping ----
  void forget_link(const LinkId& id);
  // A proof for a link request given up, checked against the key its request was for: whether it
  // was one (and told, once for its destination).
  bool answered_after_giving_up(const LinkId& id, ByteView proof_payload, TimeMs now_ms);
  void keep_given_up(const LinkId& id, const DestinationHash& destination, const VerifyingKey& key,
                     TimeMs now_ms);
  // Sends the close, forgets the link and tells its close; `current` is the link's own id. A
  // time-out is the host's: its link failed it, as one the node timed out does.
  void close_known_link(const LinkId& current, LinkCloseReason reason = LinkCloseReason::Normal);
  // An initiator's link to `destination` that went by `taken` failed for want of an answer: that
  // path, when it is still the one held, is dropped and asked for anew, and the other requests
  // that went by it go again as the answer comes. Nothing when the path changed since (the new
  // one serves) or when no request may go now.
  void seek_fresh_path(const DestinationHash& destination, const std::optional<NodeLink::PathTaken>& taken);
  // Sends a path request for `destination` unless one went too recently: 20 s after the last,
  // twice that after each one no established link followed, up to 320 s (a destination that is
  // gone, or that a relay still answers for from its cache, costs the mesh a request every few
  // minutes). False when none went.
  bool ask_path(const DestinationHash& destination);
  [[nodiscard]] bool may_ask_path(const DestinationHash& destination) const;
  [[nodiscard]] std::optional<NodeLink::PathTaken> path_now(const DestinationHash& destination) const;
  // Another next hop that answered a path request of this node's own for a destination.
  struct PathOffer {
    InterfaceId interface = 0;
    Hash16 next_hop{};
    std::uint8_t hops = 0;
    TimeMs at = 0;
  };
  // A pending link through a relay that has waited past `hedge_wait` looks for another way: a
  // fresh offer serves it at once, else a path is asked (spaced as `ask_path`) without dropping
  // the held one.
  [[nodiscard]] TimeMs hedge_wait(const DestinationHash& destination, std::uint8_t hops) const;
  void record_link_rtt(const DestinationHash& destination, std::uint8_t hops, TimeMs rtt_ms);
  void schedule_hedge(const LinkId& id, NodeLink& node_link);
  void unschedule_hedge(const LinkId& id, NodeLink& node_link);
  void check_hedges(TimeMs now);
  // An offer for `destination`: each of its links looking for another way sends a second request by it.
  void take_path_offer(const DestinationHash& destination, const PathOffer& offer);
  // A second request for the pending link `id`, beside it, by `interface` (and `next_hop` past one hop).
  void open_twin(const LinkId& id, InterfaceId interface, std::optional<Hash16> next_hop, std::uint8_t hops);
  // The twin `id` was proved first: it takes over its partner's ids and waiting sends, and the
  // path it went by becomes the one held.
  void settle_twin(const LinkId& id);
  // Removes a pending link the host never heard of under its own id, telling no one.
  void drop_unheard(const LinkId& id);
  void finish_link_close(const LinkId& id, LinkCloseReason reason, bool is_initiator,
                         const DestinationHash& destination);
  void confirm_rtt_by_inbound(const LinkId& id);
  // Queues `event` under the id its link was first reported under.
  void push_event(NodeEvent event);
  void handle_transport_event(TransportEvent&& event);
  [[nodiscard]] NodeOutput build_output();
  // The packed announce of `dest` carrying `app_data`, the ratchet it names remembered and a
  // rotated ratchet list saved. Errors: those of `Destination::announce`, `PacketTooLarge`.
  [[nodiscard]] std::expected<Bytes, AnnounceError> signed_announce(Destination& dest, TimeMs now,
                                                                    ByteView app_data);
  void carry_in_announces(const DestinationHash& hash, ByteView app_data);
  // `signed_announce` with what the host's last announce of the destination carried.
  [[nodiscard]] std::expected<Bytes, AnnounceError> announce_again(Destination& dest, TimeMs now);
  // At a tick that finds the node was held: whether it announces its destinations again now (at
  // once after punctual ticks, then spaced while it stays held, as on a starved host).
  [[nodiscard]] bool announce_at_late_tick(TimeMs now);

  // ---- Link traffic (link_management.cpp) ----
  // The packet is the handler's to consume: plain data is decrypted in its own payload buffer.
  void handle_link_packet(Packet& packet, ByteView raw, TimeMs now_ms, InterfaceId interface);
  void handle_link_request(const Packet& packet, ByteView raw, InterfaceId interface);
  void handle_link_proof(const Packet& packet, ByteView raw, TimeMs now_ms, InterfaceId interface);
  void handle_link_data_packet(Packet& packet, ByteView raw, TimeMs now_ms);
  void handle_link_data(const LinkId& id, Packet& packet, ByteView raw, std::uint64_t now_s);
  void handle_link_identify(const LinkId& id, const Packet& packet, std::uint64_t now_s);
  void handle_cache_request(const LinkId& id, const Packet& packet, std::uint64_t now_s);
  // Whether a resource as advertised fits beside the unfinished incoming resources, on the
  // receiving link's interface and on all links.
  [[nodiscard]] bool fits_resource_budget(const NodeLink& receiver,
                                          const ResourceAdvertisement& advertisement) const;
  void handle_resource_advertisement(const LinkId& id, const Packet& packet, TimeMs now_ms,
                                     std::uint64_t now_s);
  // What the link accepts now: the host's answer for its identified peer, when it gives one.
  ResourceStrategy resource_strategy_now(Link& link) const;
  // The receiver's cancel of an advertised resource it does not take: the sender ends its
  // transfer at once instead of waiting out its time-out; `reason` goes ahead of the cancel.
  void refuse_advertisement(const LinkId& id, NodeLink& node_link, const Hash32& resource_hash,
                            std::uint64_t now_s, std::string_view reason = {});
  // An advertisement the link accepts: the request for its first parts, or its refusal.
  void take_advertisement(const LinkId& id, NodeLink& node_link, ResourceAdvertisement advertisement,
                          TimeMs now_ms, std::uint64_t now_s);
  void handle_resource_part(const LinkId& id, const Packet& packet, TimeMs now_ms, std::uint64_t now_s);
  // Proves an assembled incoming resource and tells its completion (or its failure).
  void complete_incoming(const LinkId& id, NodeLink& node_link, const IncomingResource& resource,
                         std::expected<AssembledResource, ResourceError> assembled, std::uint64_t now_s);
  void handle_resource_hmu(const LinkId& id, const Packet& packet, std::uint64_t now_s);
  void handle_resource_cancel(const LinkId& id, const Packet& packet, bool incoming_half);
  void send_resource_proof(const LinkId& id, NodeLink& node_link, const Bytes& proof_packet,
                           std::uint64_t now_s);
  // The active link `id` when it can start a resource: LinkNotActive or TransferInProgress.
  std::expected<NodeLink*, ResourceError> link_for_new_resource(const LinkId& id);
  // send_resource's work before the output is built.
  std::expected<Hash32, ResourceError> start_resource(const LinkId& id, const ResourceBody& body);
  // Sends the link's waiting early identify, then runs its waiting EstablishedSend and keeps its
  // outcome in the link.
  template <class Place>
  std::expected<NodeOutput, LinkError> when_established(const LinkId& link_id, Place place);
  void run_established_send(const LinkId& id);
  void handle_resource_request(const LinkId& id, const Packet& packet, TimeMs now_ms, std::uint64_t now_s);
  void handle_resource_proof(const LinkId& id, ByteView proof);
  void handle_channel_packet(const LinkId& id, const Packet& packet, ByteView raw, TimeMs now_ms,
                             std::uint64_t now_s);
  [[nodiscard]] std::optional<Bytes> prove_channel_packet(const NodeLink& link, const Hash32& packet_hash);
  void handle_request_packet(const LinkId& id, const Packet& packet, ByteView raw, std::uint64_t now_s);
  void handle_response_packet(const LinkId& id, const Packet& packet, std::uint64_t now_s);
  void refresh_pending_requests(const LinkId& id, TimeMs now_ms);

  // ---- Timers (node.cpp) ----
  // Index a link entering a pending phase (for an incoming one, against `source`), and take it
  // out again when it is established or forgotten.
  void index_unfinished(const LinkId& id, NodeLink& node_link, std::optional<IngressSource> source = {});
  void unindex_unfinished(const LinkId& id, NodeLink& node_link);
  // Makes room for one more unfinished incoming link from `source` (see NodeSettings).
  void make_room_for_incoming(const IngressSource& source);
  // Whether every place is held and `source` already holds as many as any other source (and
  // fewer than its own bound, past which it gives up its own oldest): its request is refused.
  [[nodiscard]] bool incoming_over_share(const IngressSource& source) const;
  // The links that are not unfinished, as (id, link) pairs in link-id order.
  [[nodiscard]] auto settled() const {
    return settled_links_ | std::views::transform([this](const LinkId& id) {
             return std::pair<const LinkId&, const NodeLink&>(id, links_.at(id));
           });
  }
  // Moves an unfinished link's deadline earlier, to `deadline`, when it lies later.
  void hurry_unfinished(const LinkId& id, NodeLink& node_link, TimeMs deadline);
  void check_establishment_timeouts(TimeMs now_ms);
  // Initiator: sends the pending link's request again with fresh keys (a new id, the old one an
  // alias of it) and a fresh establishment time, keeping `retries_left`; `timed_out` says the
  // request went unanswered (the DEBUG line says so), else its path was lost or found again.
  void resend_link_request(const LinkId& id, std::uint8_t retries_left, bool timed_out = false);
  // Announces every registered destination the announce filter passes; returns all registered.
  std::vector<DestinationHash> announce_destinations(TimeMs now);
  // The requests in `unrouted_requests_` to `destination` go again (a path to it was found).
  void resend_requests_to(const DestinationHash& destination);
  // Every request to `destination` still unproved goes again: it announced afresh after they
  // left, as it does at its start, and a start loses what was on its way to it.
  void resend_pending_to(const DestinationHash& destination);
  void resend_rtt(TimeMs now_ms);
  void expire_rtt(TimeMs now_ms);
  void send_keepalives(TimeMs now_ms);
  void mark_stale(std::uint64_t now_s);
  void close_stale(TimeMs now_ms);
  void poll_channels(TimeMs now_ms);
  void poll_resources(TimeMs now_ms);
  void expire_requests(TimeMs now_ms);
  void run_management_announces(TimeMs now_ms);
  void link_death(const LinkId& id, LinkCloseReason reason);
  void log_link_died(const NodeLink& link, std::string_view detail_or_reason, bool with_detail,
                     std::uint64_t elapsed_ms, std::uint64_t threshold_ms);

  NodeSettings settings_;
  NodeClock clock_;
  std::unique_ptr<RandomSource> random_;
  bool draws_from_os_ = false;
  bool responder_keys_wanted_ = false;
  std::optional<ResponderKeys> spare_responder_keys_;
  MeshIdentity identity_;
  std::unique_ptr<Transport> transport_;

  std::vector<NodeEvent> events_;
  // Emptied batches kept for their memory between calls into the transport.
  std::vector<TransportEvent> spare_transport_events_;
  std::vector<TransportAction> spare_transport_actions_;
  std::map<LinkId, NodeLink> links_;
  // Every unfinished link by its establishment deadline, and the incoming ones by source, oldest
  // first: the timers look at the due ones only.
  std::set<std::pair<TimeMs, LinkId>> establishment_deadlines_;
  std::map<IngressSource, std::set<std::pair<TimeMs, LinkId>>> unfinished_incoming_;
  std::size_t unfinished_incoming_count_ = 0;
  // The ids of the links that are not unfinished, in link-id order: the other timers and the
  // next deadline walk these, as no unfinished link has a status, channel or transfer they act on.
  std::set<LinkId> settled_links_;
  // Pending outgoing links whose request left with no path to their destination, or on an
  // interface that went down since: it is lost, and goes again as soon as a path is found
  // instead of at the establishment time-out.
  std::set<LinkId> unrouted_requests_;
  // Interfaces told lost and not made again yet, with the destinations whose paths over them were
  // given up meanwhile.
  std::map<InterfaceId, std::set<DestinationHash>> connections_lost_;
  std::map<DestinationHash, Destination> destinations_;
  std::map<Hash16, RequestHandler> request_handlers_;  // keyed by path hash
  std::map<Hash16, PendingRequest> pending_requests_;
  ChannelReceiptTable channel_receipts_;
  std::map<LinkId, std::uint8_t> retry_budget_;
  // The destinations this node asked a path for, until a link to one establishes: when, and how
  // many asks since the last link that did.
  struct PathAsk {
    TimeMs at = 0;
    std::uint32_t unproven = 0;
  };
  std::map<DestinationHash, PathAsk> path_asks_;
  // Link requests given up before their proof, for a while: a proof that comes for one later is
  // the destination answering again, which a peer that sends nothing of its own tells no other way.
  // Kept by destination, its latest few (a stopped peer proves them all as it goes on), so that
  // requests given up to others, however many, do not push a destination's out; the requests by
  // id point to their destination.
  struct GivenUpRequest {
    LinkId id;
    VerifyingKey key;
    TimeMs at = 0;
  };
  std::map<DestinationHash, std::vector<GivenUpRequest>> given_up_requests_;  // oldest first
  std::map<LinkId, DestinationHash> given_up_links_;
  // Pending links through a relay by when they look for another way, and those looking; the
  // latest offers of another next hop, and each destination's last link RTT (bounded as
  // `path_asks_`).
  std::set<std::pair<TimeMs, LinkId>> hedge_deadlines_;
  std::map<DestinationHash, std::set<LinkId>> looking_;  // the links looking, by destination
  std::map<DestinationHash, PathOffer> path_offers_;
  std::map<DestinationHash, TimeMs> link_rtts_;
  std::map<LinkId, LinkId> aliases_;
  std::map<LinkId, LinkId> first_ids_;
  std::vector<DestinationHash> management_destinations_;
  std::optional<TimeMs> next_management_announce_;
  std::optional<TimeMs> last_tick_;
  // The node's own announces at late ticks: the last late tick, the last announce at one, and the
  // spacing the next keeps while the node stays held.
  std::optional<TimeMs> late_tick_at_;
  std::optional<TimeMs> late_announce_at_;
  TimeMs late_announce_spacing_ = 0;
  // What the host's last announce of each destination carried (or its registration gave), which
  // the node's own announces of it carry too (none kept for an empty one).
  std::map<DestinationHash, Bytes> announced_app_data_;
  AnnounceFilter announce_filter_;
  IdentifiedLinkStrategy identified_strategy_;
  ResourceAssembler assembler_;
  std::uint64_t assemble_apart_from_ = 0;
  std::optional<DestinationHash> probe_responder_hash_;
  std::uint64_t channel_rx_dropped_ = 0;
  TimeMs channel_rx_warned_at_ms_ = 0;
};

// Number of links whose status is `Active`.
[[nodiscard]] std::size_t count_active_links(const Node& node);

}  // namespace morva::mesh
