// The edge's mesh transport ("mesh"): an `EdgeTransport` over a mesh node. Construction loads or
// creates the transport identity, signs the announce attestation with the federation key, builds
// the node with its interfaces, registers the explicit-hash destination (from the federation key
// alone) and the named one, and starts the node. `listen` announces the named destination and
// handles the node's events: announces that root in the federation directory fill the peer
// table, links are tracked, and completed resources from rooted peers become inbound records.
// `send` carries one envelope as one resource on a fresh link to a rooted peer.
//
// Invariants: an announce is admitted only when its attestation's transport key is the key the
// announce itself carries, its destination recomputes from its keys (unless enforcement is
// relaxed), the federation key roots, and the attestation verifies against the key the
// directory confirms. A link accepts resources only once its peer has proved a rooted identity,
// decided in the node before the link's next packet. A send that fails after opening its link
// closes it. Each table sits behind its own lock, held for one lookup or update, never two at
// once and never across a wait (the node's identify hook takes the peer lock under the node's).
// Waits end on the events that end them: a send waiting for its link is woken by the handler
// that records the event, one waiting for its proof or refusal by the node's event tap on the
// node's thread, and either one by the tap when its link closes; the listen loop by the node's
// event channels and `stop`. A send's identify and resource leave on the proof that establishes
// its link, in the node, not after the send wakes. While a listen loop runs, an envelope received
// complete goes into its inbound channel from the node's thread (the tap), without a hop through
// the loop; only one the channel has no room for, or one to refuse, takes the loop's way.
// Thread safety: a constructed transport is shared; sends may run concurrently with `listen`.
#pragma once

#include "edge/edge_error.hpp"
#include "edge/envelope_threads.hpp"
#include "edge/events.hpp"
#include "edge/identity.hpp"
#include "edge/reachability.hpp"
#include "edge/transport.hpp"
#include "edge/transport/store_and_forward.hpp"
#include "edge/verify.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/node_event.hpp"
#include "mesh-core/packet.hpp"
#include "mesh-std/driver/interface.hpp"
#include "morva-keyring/storage/blob_transport_keystore.hpp"
#include "persist/federation/blackhole_rules.hpp"
#include "persist/records/keys/key_registration.hpp"
#include "persist/records/signing/hybrid_policy.hpp"

#include <asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morva::mesh {
class MeshNode;
}  // namespace morva::mesh

namespace morva::edge {

inline constexpr std::string_view MESH_LOG_TARGET = "morva_edge::transport::mesh";
inline constexpr std::string_view MESH_TRANSPORT_ID = "mesh";
inline constexpr std::string_view MESH_APP_NAME = "morva";
inline constexpr std::string_view MESH_ASPECT = "edge";
inline constexpr std::size_t MESH_MAX_ENVELOPE_BYTES = 8'388'608;
// How long a resource from an identified peer not rooted yet waits for its rooting: a loaded host
// roots a peer's announce seconds after the peer's link came up, and the refusal must reach the
// sender before it gives up on its advertisement (four of them, a second and six round trips
// apart: 4 s at the least), or its send waits out its own time-out.
inline constexpr std::chrono::milliseconds MESH_ROOTING_WAIT{3'500};
// The refusal told to a sender the wait ended for (a state of the receiver: the sender retries).
inline constexpr std::string_view MESH_NOT_ROOTED_REFUSAL = "sender_not_rooted";

// What a destination-hash mismatch of an announce does: nothing, a warning, or a drop.
enum class TransportBindingEnforcement : std::uint8_t {
  Advisory = 0,
  WarnOnly = 1,
  RequireTransportBinding = 2
};
// The one default, for every way an edge is started: every peer of this system announces a
// destination that recomputes from its keys, so a mismatch (a spoofed binding) is dropped unless
// an operator relaxes it.
inline constexpr TransportBindingEnforcement DEFAULT_TRANSPORT_BINDING_ENFORCEMENT =
    TransportBindingEnforcement::RequireTransportBinding;
inline constexpr const char* DEFAULT_TRANSPORT_BINDING_ENFORCEMENT_TEXT = "require_transport_binding";
// "advisory", "warn_only", "require_transport_binding"; anything else is refused with
// "init_edge_runtime: transport_binding_enforcement must be one of ..., got {}" (`Config`), the
// text quoted.
[[nodiscard]] std::expected<TransportBindingEnforcement, TransportError> parse_transport_binding_enforcement(
    std::string_view text);

// The rooting check of an announced federation key: confirmed with its chain (leaf first) or
// rejected. Never fails; a failing directory is the rejection directory_error.
class RootingDirectory {
 public:
  virtual ~RootingDirectory() = default;
  [[nodiscard]] virtual persist::records::RootingVerdict root_binding(
      std::string_view key_id, std::string_view claimed_pubkey_ed25519_base64) const = 0;
};

// The rooting rules of the federation directory (its steward anchor, validity and revocations).
class DirectoryRooting final : public RootingDirectory {
 public:
  explicit DirectoryRooting(std::shared_ptr<const persist::federation::FederationDirectory> directory)
      : directory_(std::move(directory)) {}
  [[nodiscard]] persist::records::RootingVerdict root_binding(
      std::string_view key_id, std::string_view claimed_pubkey_ed25519_base64) const override;

 private:
  std::shared_ptr<const persist::federation::FederationDirectory> directory_;
};

// Transport keys of peers that have not announced (supplied by the edge core).
class PeerKeyResolver {
 public:
  virtual ~PeerKeyResolver() = default;
  // The peer's X25519 and Ed25519 transport public keys.
  [[nodiscard]] virtual std::optional<std::array<std::uint8_t, 64>> transport_pubkeys(
      std::string_view key_id) const = 0;
  // A key whose SHA-256 prefix is the peer's explicit destination hash.
  [[nodiscard]] virtual std::optional<std::array<std::uint8_t, 32>> explicit_hash_key(
      std::string_view key_id) const = 0;
};

// One explicitly described interface: its status name and the node's settings (whose `type` is
// the kind, "TCPServerInterface", ...).
struct MeshInterfaceSpec {
  std::string name;
  mesh::InterfaceConfig config;
};

// A node shared by the worker processes of one host: the server serves it on a local socket named
// after the instance (beside its usual interfaces); a client reaches the mesh only through it.
// One node is a server or a client, never both; of several server specs the last names it.
struct MeshSharedInstance {
  std::string instance_name;
  bool server = false;
};

inline constexpr std::string_view LOCAL_INTERFACE_CONFLICT =
    "Local interface conflict: transport is configured as both Local server and Local client "
    "(mutually exclusive on one node)";

// The longest announce period: one the steady clock adds to its now with room to spare.
inline constexpr std::uint64_t MAX_ANNOUNCE_INTERVAL_SECONDS = 4'294'967'295;

// The mesh listener's connections from one client address: by default the listener's own share,
// at most every place it has for peers it does not know (mesh-std/interfaces/tcp.hpp).
inline constexpr std::uint64_t DEFAULT_MESH_CONNECTIONS_PER_CLIENT = 8;
inline constexpr std::uint64_t MAX_MESH_CONNECTIONS_PER_CLIENT = 128;

struct MeshTransportConfig {
  std::vector<asio::ip::tcp::endpoint> bootstrap_peers;  // dialled when `interfaces` is empty
  std::filesystem::path identity_path;
  std::string federation_key_id;
  std::vector<MeshInterfaceSpec> interfaces;         // when not empty, replaces the defaults
  std::vector<MeshSharedInstance> shared_instances;  // in order; each is an interface entry
  // When given, the transport identity is kept there under the federation key id (not in the file).
  std::shared_ptr<const keyring::BlobTransportKeystore> transport_keystore;
  asio::ip::tcp::endpoint listen_addr{asio::ip::make_address_v4("0.0.0.0"), 4242};
  // 1 to MAX_MESH_CONNECTIONS_PER_CLIENT, else the build is refused.
  std::uint64_t max_connections_per_client = DEFAULT_MESH_CONNECTIONS_PER_CLIENT;
  std::uint64_t local_epoch = 0;
  bool enable_transport = false;
  std::chrono::seconds announce_interval{300};  // 1 to MAX_ANNOUNCE_INTERVAL_SECONDS, else refused
  persist::records::HybridPolicy hybrid_policy = persist::records::policy::Strict{};
  std::shared_ptr<const EdgeIdentity> federation_signer;
  std::shared_ptr<const RootingDirectory> rooting;                             // none: every announce dropped
  std::shared_ptr<const persist::federation::BlackholeRules> blackhole_rules;  // none: no check
  std::shared_ptr<const PeerKeyResolver> peer_key_resolver;
  std::shared_ptr<StoreAndForward> store_and_forward;  // used only when enabled
  bool store_and_forward_enabled = false;
  std::shared_ptr<EdgeEvents> events;
  std::shared_ptr<ReachabilityTracker> reachability;
  TransportBindingEnforcement transport_binding_enforcement = DEFAULT_TRANSPORT_BINDING_ENFORCEMENT;
  std::chrono::milliseconds link_timeout{30'000};
  std::chrono::milliseconds resource_timeout{120'000};

  [[nodiscard]] static MeshTransportConfig make(std::filesystem::path identity_path,
                                                std::string federation_key_id);
};

struct InterfaceStatusEntry {
  std::string name;
  std::string kind;
  std::string status;
  std::string mode = "full";
  bool online = false;  // exactly when the status is "online"
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::optional<std::string> detail;
  std::uint64_t number_a = 0;
  std::uint64_t number_b = 0;

  [[nodiscard]] static InterfaceStatusEntry make(std::string name, std::string kind, std::string status);
  friend bool operator==(const InterfaceStatusEntry&, const InterfaceStatusEntry&) = default;
};

// A federation key whose announce was admitted: the chain that rooted it, the keys and
// destination it announced, and the attestation's epoch.
struct RootedPeer {
  persist::records::ProvenanceChain chain;
  std::array<std::uint8_t, 64> transport_keys{};  // X25519 then Ed25519, as announced
  mesh::DestinationHash destination;
  std::uint64_t epoch = 0;
  // Given out of band (`prime_peer`), not proved by an announce: an admitted announce replaces it
  // whatever its epoch, so a wrong binding is corrected by the peer itself.
  bool primed = false;
};

// The node storage directory: the identity file's directory (or ".") joined with "mesh_storage".
[[nodiscard]] std::filesystem::path mesh_storage_dir(const std::filesystem::path& identity_path);

// The explicit destination hash: the first 16 bytes of SHA-256 of the federation Ed25519 key.
[[nodiscard]] mesh::DestinationHash explicit_destination_hash(
    const std::array<std::uint8_t, 32>& federation_key);
// The named destination ("morva", "edge") of a transport identity hash.
[[nodiscard]] mesh::DestinationHash named_destination_hash(const mesh::Hash16& identity_hash);

// The announce attestation's JSON bytes, signed with the classical federation signer. Config
// "federation pubkey: {}", "federation Ed25519 pubkey must be 32 bytes, got {}", "attestation
// sign: {}", "attestation encode: {}".
[[nodiscard]] std::expected<Bytes, TransportError> build_announce_attestation(
    const EdgeIdentity& federation_signer, const std::array<std::uint8_t, 32>& transport_ed25519_key,
    std::string_view federation_key_id, std::uint64_t epoch);

// The transport identity kept in `keystore` under `key_id`: read when there, else generated and
// stored there.
[[nodiscard]] std::expected<mesh::MeshIdentity, TransportError> load_or_create_transport_identity(
    const keyring::BlobTransportKeystore& keystore, std::string_view key_id);

// The transport identity at `path`: read when there, else generated and written owner-only.
[[nodiscard]] std::expected<mesh::MeshIdentity, TransportError> load_or_create_transport_identity(
    const std::filesystem::path& path);

class MeshTransport final : public EdgeTransport {
 public:
  // Builds, binds and starts; every failure is a TransportError (see the texts in the .cpp).
  [[nodiscard]] static std::expected<std::shared_ptr<MeshTransport>, TransportError> create(
      MeshTransportConfig config);
  class BuildKey {
    friend class MeshTransport;
    BuildKey() = default;
  };
  explicit MeshTransport(BuildKey /*key*/) {}
  ~MeshTransport() override;
  MeshTransport(const MeshTransport&) = delete;
  MeshTransport& operator=(const MeshTransport&) = delete;

  [[nodiscard]] std::string_view id() const override { return MESH_TRANSPORT_ID; }
  // Size, route (rooted peer, then resolver, else store-and-forward or unreachable), blackhole
  // rules, fresh link, one resource, completion. Failures after the link opened close it.
  Awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string destination_key_id,
                                                                      Bytes envelope) override;
  // The same, ended by `deadline` where that comes before the link's or the resource's own time:
  // a time-out of the time it had, its link closed (its path kept), never taken unless all of
  // the envelope had left.
  Awaitable<std::expected<TransportSendOutcome, TransportError>> send_by(
      std::string destination_key_id, Bytes envelope, SteadyClock::time_point deadline) override;
  // Announces, then handles node events until `stop` (success); a second call fails at once
  // with Config "listen called twice".
  Awaitable<std::expected<void, TransportError>> listen(InboundSender sender) override;
  // Ends a running listen at its next pass.
  void stop();
  // Ends the listen and stops the node: its sockets are closed when this returns.
  void stop_listening() override;

  // One node event, as the listen loop hands it over (also the tests' entry).
  Awaitable<void> handle_event(mesh::NodeEvent event, InboundSender& inbound);

  [[nodiscard]] const MeshTransportConfig& config() const { return config_; }
  [[nodiscard]] mesh::MeshNode& node() const { return *node_; }
  // Where large envelopes are compressed (what has begun there, for a test's order of events).
  [[nodiscard]] const EnvelopeThreads& compressing() const { return *compressing_; }
  [[nodiscard]] const std::array<std::uint8_t, 64>& transport_identity_pubkeys() const {
    return public_keys_;
  }
  [[nodiscard]] const mesh::DestinationHash& explicit_destination() const { return explicit_hash_; }
  [[nodiscard]] const mesh::DestinationHash& named_destination() const { return named_hash_; }
  [[nodiscard]] const std::optional<Bytes>& announce_app_data() const { return announce_app_data_; }
  [[nodiscard]] std::vector<InterfaceStatusEntry> interface_status() const;

  // Reads of the tables (copies).
  [[nodiscard]] std::optional<RootedPeer> rooted_peer(std::string_view key_id) const;
  [[nodiscard]] std::optional<std::string> link_peer(const mesh::LinkId& link) const;
  [[nodiscard]] bool link_established(const mesh::LinkId& link) const;
  // Blocks the calling thread until the link is established (true) or `deadline` passes (false).
  [[nodiscard]] bool wait_link_established(const mesh::LinkId& link,
                                           std::chrono::steady_clock::time_point deadline) const;
  [[nodiscard]] std::size_t open_link_count() const;
  // The key id whose rooted entry announced `destination`, if any.
  [[nodiscard]] std::optional<std::string> rooted_key_of(const mesh::DestinationHash& destination) const;

  // Roots `key_id` at `destination` with the peer's transport Ed25519 key (the X25519 half is
  // unknown and left zero: links need only the Ed25519 key), epoch 0, no chain, marked primed.
  // Replaces whatever entry the key id had.
  void prime_peer(const std::string& key_id, const std::array<std::uint8_t, 32>& transport_ed25519_key,
                  const mesh::DestinationHash& destination);
  // Whether a send to `key_id` finds a destination: a rooted entry, else the peer-key resolver.
  [[nodiscard]] bool knows_peer(const std::string& key_id) const;
  // A destination it knows, or any while store-and-forward would hold the envelope.
  [[nodiscard]] bool knows_destination(std::string_view key_id) const override;
  // Told of a rooted peer heard again (its announce, a link from it), before the sends to it
  // whose links went over a connection that is gone end, and of the peers of the sends on the
  // links of a connection made again (a TCP client's), before those end. A send whose link's
  // connection lives is never ended for it, however quiet the link.
  [[nodiscard]] std::shared_ptr<void> on_heard_again(
      std::function<void(const std::string&)> listener) override;

  // What the node reported for a request sent on one of this transport's links
  // (`node().send_request`), removed as it is read so that it is delivered once: the response
  // payload, or none when the node reported a time-out; nothing while neither has arrived. A
  // response wins over a time-out report of the same request.
  struct RequestOutcome {
    std::optional<Bytes> response;
  };
  [[nodiscard]] std::optional<RequestOutcome> take_request_outcome(const mesh::Hash16& request_id);
  // Blocks the calling thread until the node reports on the request (taken as
  // `take_request_outcome` takes it) or `deadline` passes (nothing, and nothing taken).
  [[nodiscard]] std::optional<RequestOutcome> wait_request_outcome(
      const mesh::Hash16& request_id, std::chrono::steady_clock::time_point deadline);
  // The sender stopped waiting: what was recorded for the request is dropped; when nothing was
  // yet, so is the outcome that arrives later. Nothing stays behind for a request nobody reads.
  void abandon_request(const mesh::Hash16& request_id);

 private:
  struct Route {
    std::array<std::uint8_t, 64> keys{};
    mesh::DestinationHash destination;
  };
  [[nodiscard]] std::optional<Route> resolve(const std::string& key_id) const;
  // take_request_outcome's step; requests_lock_ is held.
  [[nodiscard]] std::optional<RequestOutcome> take_request_outcome_locked(const mesh::Hash16& request_id);
  Awaitable<std::expected<TransportSendOutcome, TransportError>> send_on_link(
      const std::string& key_id, const Route& route, Bytes envelope, SteadyClock::time_point deadline);
  // Why `link`, which the node no longer holds, was closed: the close as recorded, waited for
  // on `woken` until `deadline` (the node drops a link before its close event reaches the
  // table); none when the node still holds it or nothing was recorded in time.
  Awaitable<std::optional<mesh::LinkCloseReason>> close_of_dropped_link(const mesh::LinkId& link,
                                                                        Notifier& woken,
                                                                        SteadyClock::time_point deadline);
  // true when the announce rooted its key anew (or at a newer epoch).
  bool handle_announce(const mesh::ReceivedAnnounce& announce);
  void forward_stored(const std::string& key_id, asio::any_io_executor executor);
  void publish(EdgeEvents::Category category, EdgeEvent event) const;

  MeshTransportConfig config_;
  std::shared_ptr<mesh::MeshNode> node_;
  std::optional<mesh::MeshIdentity> identity_;  // proves this edge on the links it opens
  // Where a large envelope is compressed into its resource, off the runtime's workers.
  std::shared_ptr<EnvelopeThreads> compressing_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> stopping_{false};

  // Shared with the node's identify hook, which must not own the transport.
  struct RootedTable {
    mutable std::mutex lock;  // guards peers
    std::map<std::string, RootedPeer, std::less<>> peers;
    ChangeSignal rooted;  // advanced after a key is rooted anew (an announce or a prime)
    [[nodiscard]] std::optional<std::string> key_of(const mesh::DestinationHash& destination) const;
  };
  struct InboundTable;
  // A resource advertised on a link whose identity is not rooted yet: taken once it is (the host
  // primes a peer it has just met a moment after the peer's first send may arrive, and roots its
  // announce seconds after its link on a loaded host), refused saying so after MESH_ROOTING_WAIT.
  // The node is held weakly: the wait must not keep it.
  static Awaitable<void> hold_for_rooting(std::shared_ptr<RootedTable> rooted,
                                          std::shared_ptr<InboundTable> inbound,
                                          std::weak_ptr<mesh::MeshNode> node, mesh::LinkId link_id,
                                          mesh::Hash32 resource_hash);
  std::shared_ptr<RootedTable> rooted_ = std::make_shared<RootedTable>();
  // The links established now. Shared with the node's event tap, which keeps it on the node's
  // thread.
  struct LinkTable {
    mutable std::mutex lock;  // guards the two below
    std::set<mesh::LinkId> established;
    std::map<mesh::LinkId, std::uint64_t> established_at;
    mutable std::condition_variable joined;  // a link joined `established`
  };
  std::shared_ptr<LinkTable> links_ = std::make_shared<LinkTable>();
  // The waits own their wake-ups; held weakly so that none outlives the runtime it is bound to.
  // The outcomes of the sends' resources, by the link each send opened, and the sends' links
  // that closed under them. Shared with the node's event tap, which records them on the node's
  // thread as the proof, the cancel or the close is handled.
  struct OutgoingTable {
    std::mutex lock;  // guards the nine below
    std::set<mesh::LinkId> completed;
    // Waited links as the node's thread saw them established, and whether the send queued for
    // that could not start (the send wakes for that alone: a started one is told by its proof).
    struct Established {
      std::chrono::steady_clock::time_point at;
      bool send_failed = false;
    };
    std::map<mesh::LinkId, Established> established;
    // Cancelled by the receiver: it did not take the envelope; the refusal token it sent, or empty.
    std::map<mesh::LinkId, std::string> refused;
    std::set<mesh::LinkId> abandoned;  // timed out; a late completion is dropped, not kept
    std::map<mesh::LinkId, mesh::LinkCloseReason> closed;  // closed while its send waited
    // Links this node opened that closed before their send registered its wait (a refused proof
    // can close one as soon as open_link returns), oldest first; their reasons are in `closed`
    // for the send to find, and the oldest are forgotten past UNWAITED_CLOSES.
    std::deque<mesh::LinkId> closed_unwaited;
    static constexpr std::size_t UNWAITED_CLOSES = 64;
    std::map<mesh::LinkId, std::weak_ptr<Notifier>> waiters;  // sends waiting for the link or the proof
    // Each waited link's peer; whether the connection the link went over is gone (a link is bound
    // to the connection it came up on, as the node reports it going) and whether the peer was
    // heard again since the send began. A send ends before its link does only when both hold:
    // what its peer's return ends is known by the connection, never guessed from a quiet link.
    // The links whose sends end so, and why.
    struct Heard {
      std::string key_id;
      bool connection_gone = false;
      bool peer_back = false;
    };
    std::map<mesh::LinkId, Heard> heard;
    std::map<mesh::LinkId, std::string> superseded;  // and why
    std::set<mesh::LinkId> all_left;                 // waited links lost after all of their envelope had left
    // `key_id` was heard again: ends its sends whose connection is gone.
    void peer_back(const std::string& key_id);
    // The connection `links` went over is gone: ends their sends whose peer was heard again.
    void connection_gone(const std::vector<mesh::LinkId>& links);
    // Ends the sends waiting on `links` (their connection was made again).
    void supersede(const std::vector<mesh::LinkId>& links);
    [[nodiscard]] std::set<std::string> peers_waiting_on(const std::vector<mesh::LinkId>& links);
    // Ends, for `why`, the sends waiting on the links `ends` picks (it may mark what it looks
    // at); the lock is held as it picks.
    void end_sends(const std::function<bool(const mesh::LinkId&, Heard&)>& ends, std::string_view why);
    // Records a sender's ResourceCompleted or ResourceFailed and wakes its send (true), or the
    // close or establishment of a link a send waits on (false: the listen loop's too), waking the
    // send on a close or a send that failed to start; false for any other event.
    bool record(const mesh::NodeEvent& event);
    [[nodiscard]] std::optional<mesh::LinkCloseReason> close_of(const mesh::LinkId& link);
  };
  std::shared_ptr<OutgoingTable> outgoing_ = std::make_shared<OutgoingTable>();
  // The listeners of on_heard_again; each is told without the lock.
  struct HeardAgain {
    std::mutex lock;  // guards listeners
    std::vector<std::weak_ptr<std::function<void(const std::string&)>>> listeners;
    // Tells every listener, then ends the sends to the peer whose connection is gone.
    void tell(const std::string& key_id, OutgoingTable& outgoing);
    // Tells every listener of the peers of the sends waiting on `links`, then ends those sends.
    void reconnected(const std::vector<mesh::LinkId>& links, OutgoingTable& outgoing);
    void tell_listeners(const std::string& key_id);
  };
  std::shared_ptr<HeardAgain> heard_again_ = std::make_shared<HeardAgain>();
  // The rooted peers of identified links, and the running listen loop's inbound channel with the
  // executor of its runtime. Shared with the node's event tap, which records a link's peer as the
  // link is identified (before any resource on it completes) and hands envelopes on.
  struct InboundTable {
    mutable std::mutex lock;  // guards the four below
    std::map<mesh::LinkId, std::string> link_peers;
    std::map<mesh::LinkId, mesh::Hash16> unrooted_links;  // identified by an identity not rooted then
    std::optional<InboundSender> sender;
    std::optional<asio::any_io_executor> executor;
    // The link's rooted peer, also one its identity was rooted as after the link identified.
    [[nodiscard]] std::optional<std::string> peer_of(const mesh::LinkId& link, const RootedTable& rooted);
    // Puts a receiver's completed envelope into the channel (true); false when it must take the
    // listen loop's way: no loop, a channel that does not judge or has no room, or a resource to
    // refuse (the node is not called from its own thread).
    bool hand_on(mesh::NodeEvent& event, const std::weak_ptr<mesh::MeshNode>& node);
  };
  std::shared_ptr<InboundTable> inbound_ = std::make_shared<InboundTable>();
  // A link's establishment, staleness, identification or close: the tables kept and the bus told
  // on the thread that has the event (the node's, through its tap); false for any other event.
  static bool take_link_event(const mesh::NodeEvent& event, LinkTable& links, InboundTable& inbound,
                              const RootedTable& rooted, const std::shared_ptr<EdgeEvents>& events);
  mutable std::mutex requests_lock_;  // guards request_responses_, timed_out_requests_, abandoned_requests_
  std::condition_variable request_reported_;  // a response or time-out was recorded
  std::map<mesh::Hash16, Bytes> request_responses_;
  std::set<mesh::Hash16> timed_out_requests_;
  std::set<mesh::Hash16> abandoned_requests_;  // given up; their late outcome is dropped, not kept
  mutable std::mutex listen_lock_;             // guards listen_wake_
  std::weak_ptr<Notifier> listen_wake_;        // the running listen loop's wake-up (node events, stop)
  mutable std::mutex status_lock_;             // guards status_
  std::vector<InterfaceStatusEntry> status_;

  std::array<std::uint8_t, 64> public_keys_{};
  mesh::DestinationHash explicit_hash_;
  mesh::DestinationHash named_hash_;
  std::optional<Bytes> announce_app_data_;
  std::weak_ptr<MeshTransport> self_;
};

}  // namespace morva::edge
