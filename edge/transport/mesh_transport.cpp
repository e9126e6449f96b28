// The mesh transport: construction (identity, attestation, node, destinations, start), the send
// path, the listen loop with announce rooting and the node's link and resource events.
#include "edge/transport/mesh_transport.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "edge/wire/announce_attestation.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/driver/builder.hpp"
#include "mesh-std/driver/mesh_node.hpp"
#include "mesh-std/interfaces/spawners.hpp"
#include "mesh-std/interfaces/tcp.hpp"
#include "mesh-std/storage/stack_files.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/rooting.hpp"

#include <asio/co_spawn.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>

namespace morva::edge {

static_assert(DEFAULT_MESH_CONNECTIONS_PER_CLIENT == mesh::TcpListenerLimits{}.max_connections_per_client &&
                  MAX_MESH_CONNECTIONS_PER_CLIENT == mesh::TcpListenerLimits{}.max_connections,
              "the edge's listener setting is the listener's own share and bound");

namespace {

using log::LogField;
using log::LogLevel;

constexpr std::string_view NO_SIGNER_TEXT =
    "Mesh transport requires a federation signer for v7.0.0 explicit-hash addressing — no fallback to the "
    "legacy "
    "keystore-derived destination is supported (peers would diverge on routability)";

// A send whose link went over a connection that is gone, its peer heard again since.
constexpr std::string_view GONE_CONNECTION_PEER_BACK =
    "mesh link superseded: its connection is gone and the peer was heard again";
// What a send whose link was lost says of its envelope, beside why the link went.
constexpr std::string_view NEVER_LINKED = "the peer cannot have taken the envelope: its link never came up";
constexpr std::string_view NOT_ALL_LEFT = "the peer cannot have taken the envelope: not all of it had left";
constexpr std::string_view ALL_LEFT =
    "the peer may have taken the envelope: all of it had left, no proof came";

// The node events `handle_event` acts on; the listen loop is woken for these alone.
bool listen_loop_takes(const mesh::NodeEvent& event) {
  namespace ev = mesh::node_event;
  return std::holds_alternative<ev::AnnounceReceived>(event) ||
         std::holds_alternative<ev::LinkEstablished>(event) || std::holds_alternative<ev::LinkStale>(event) ||
         std::holds_alternative<ev::LinkIdentified>(event) || std::holds_alternative<ev::LinkClosed>(event) ||
         std::holds_alternative<ev::ResourceCompleted>(event) ||
         std::holds_alternative<ev::ResourceAdvertised>(event) ||
         std::holds_alternative<ev::ResourceFailed>(event) ||
         std::holds_alternative<ev::ResponseReceived>(event) ||
         std::holds_alternative<ev::RequestTimedOut>(event);
}

void log_unhandled(const mesh::NodeEvent& event) {
  if (!log::target_logger(MESH_LOG_TARGET)->should_log(spdlog::level::debug)) return;
  log::log_event(MESH_LOG_TARGET, LogLevel::Debug, "unhandled Mesh event",
                 {LogField("event", mesh::debug_text(event))});
}

// A receiver's refusal as the send ends with it: the text as ever, followed by what the refusal's
// token says (its sentence and what to do) when the receiver named a token this edge knows.
TransportSendOutcome refused_outcome(std::string_view told) {
  std::string reason = "mesh: the receiving edge refused the envelope";
  if (told.empty()) return TransportSendOutcome::rejected(403, std::move(reason));
  const std::string_view token = known_refusal_token(told);
  if (token != GENERIC_REFUSAL_TOKEN) reason += ": " + inbound_refusal_reason(token);
  return TransportSendOutcome::rejected(403, std::move(reason), token);
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address a = endpoint.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), endpoint.port())
                   : fmt::format("{}:{}", a.to_string(), endpoint.port());
}

}  // namespace

MeshTransportConfig MeshTransportConfig::make(std::filesystem::path identity_path,
                                              std::string federation_key_id) {
  MeshTransportConfig config;
  config.identity_path = std::move(identity_path);
  config.federation_key_id = std::move(federation_key_id);
  return config;
}

InterfaceStatusEntry InterfaceStatusEntry::make(std::string name, std::string kind, std::string status) {
  InterfaceStatusEntry entry;
  entry.name = std::move(name);
  entry.kind = std::move(kind);
  entry.online = status == "online";
  entry.status = std::move(status);
  return entry;
}

std::filesystem::path mesh_storage_dir(const std::filesystem::path& identity_path) {
  std::filesystem::path parent = identity_path.parent_path();
  if (parent.empty()) parent = ".";
  return parent / "mesh_storage";
}

mesh::DestinationHash explicit_destination_hash(const std::array<std::uint8_t, 32>& federation_key) {
  const auto digest = crypto::sha256(federation_key);
  mesh::DestinationHash hash;
  std::copy_n(digest.begin(), hash.bytes.size(), hash.bytes.begin());
  return hash;
}

std::expected<Bytes, TransportError> build_announce_attestation(
    const EdgeIdentity& federation_signer, const std::array<std::uint8_t, 32>& transport_key,
    std::string_view federation_key_id, std::uint64_t epoch) {
  auto federation_key = federation_signer.classical_signer().public_key();
  if (!federation_key)
    return std::unexpected(TransportError::config("federation pubkey: " + federation_key.error().message()));
  if (federation_key->size() != 32) {
    return std::unexpected(TransportError::config(
        fmt::format("federation Ed25519 pubkey must be 32 bytes, got {}", federation_key->size())));
  }
  const Bytes signing_bytes =
      wire::AnnounceAttestation::signing_bytes(transport_key, federation_key_id, epoch);
  auto signature = federation_signer.classical_signer().sign(signing_bytes);
  if (!signature)
    return std::unexpected(TransportError::config("attestation sign: " + signature.error().message()));
  wire::AnnounceAttestation attestation;
  attestation.transport_identity_pubkey = base64_encode(transport_key);
  attestation.federation_key_id = std::string(federation_key_id);
  attestation.federation_pubkey_ed25519_base64 = base64_encode(*federation_key);
  attestation.epoch = epoch;
  attestation.signature = base64_encode(*signature);
  auto bytes = attestation.to_writer();
  if (!bytes)
    return std::unexpected(TransportError::config("attestation encode: " + bytes.error().message()));
  return std::move(*bytes);
}

std::expected<mesh::MeshIdentity, TransportError> load_or_create_transport_identity(
    const std::filesystem::path& path) {
  auto loaded = mesh::FileIdentityStore::load(path);
  if (!loaded)
    return std::unexpected(TransportError::io("transport identity load: " + loaded.error().message()));
  if (*loaded) return std::move(**loaded);
  mesh::OsRandomSource random;
  mesh::MeshIdentity fresh = mesh::MeshIdentity::generate(random);
  if (auto saved = mesh::FileIdentityStore::save(path, fresh); !saved)
    return std::unexpected(TransportError::io("transport identity save: " + saved.error().message()));
  return fresh;
}

std::expected<mesh::MeshIdentity, TransportError> load_or_create_transport_identity(
    const keyring::BlobTransportKeystore& keystore, std::string_view key_id) {
  auto loaded = keystore.load(key_id);
  if (loaded && !*loaded) {
    if (auto made = keystore.generate_and_store(key_id); !made)
      return std::unexpected(
          TransportError::io("transport identity keystore store: " + made.error().message()));
    loaded = keystore.load(key_id);
  }
  if (!loaded)
    return std::unexpected(
        TransportError::io("transport identity keystore load: " + loaded.error().message()));
  if (!*loaded)
    return std::unexpected(TransportError::io("transport identity keystore load: stored identity vanished"));
  auto identity = mesh::MeshIdentity::from_private_key_bytes(ByteView((*loaded)->data(), (*loaded)->size()));
  if (!identity)
    return std::unexpected(
        TransportError::io("transport identity keystore load: " + identity.error().message()));
  return std::move(*identity);
}

std::expected<std::shared_ptr<MeshTransport>, TransportError> MeshTransport::create(
    MeshTransportConfig config) {
  // A periodic announce needs a period, and one the clock can add.
  if (config.announce_interval.count() <= 0)
    return std::unexpected(TransportError::config("announce_interval_seconds must be greater than 0"));
  if (static_cast<std::uint64_t>(config.announce_interval.count()) > MAX_ANNOUNCE_INTERVAL_SECONDS)
    return std::unexpected(TransportError::config(
        fmt::format("announce_interval_seconds must be at most {}", MAX_ANNOUNCE_INTERVAL_SECONDS)));
  // 1-2. Transport identity and its public keys.
  auto identity = config.transport_keystore ? load_or_create_transport_identity(*config.transport_keystore,
                                                                                config.federation_key_id)
                                            : load_or_create_transport_identity(config.identity_path);
  MORVA_TRY(identity);
  const std::array<std::uint8_t, 64> public_keys = identity->public_key_bytes();
  std::array<std::uint8_t, 32> transport_ed25519{};
  std::copy(public_keys.begin() + 32, public_keys.end(), transport_ed25519.begin());

  // 3. Announce attestation.
  std::optional<Bytes> app_data;
  if (config.federation_signer) {
    auto attestation = build_announce_attestation(*config.federation_signer, transport_ed25519,
                                                  config.federation_key_id, config.local_epoch);
    MORVA_TRY(attestation);
    app_data = std::move(*attestation);
  } else {
    log::log_event(
        MESH_LOG_TARGET, LogLevel::Warn,
        "Mesh transport built without a federation signer; its announce carries no attestation and "
        "rooting peers will drop it");
  }

  // 4-7. Node builder, interfaces and their status entries.
  mesh::NodeBuilder builder;
  builder.identity(*identity)
      .storage_path(mesh_storage_dir(config.identity_path))
      .enable_transport(config.enable_transport)
      .hold_resource_proofs(true);  // an envelope is proved to its sender once the edge took it
  std::vector<InterfaceStatusEntry> status;
  // The shared-instance specs fill one slot each side; a node cannot be both.
  std::optional<std::string> local_server;
  std::optional<std::string> local_client;
  for (const MeshSharedInstance& local : config.shared_instances) {
    if (local.server ? local_client.has_value() : local_server.has_value())
      return std::unexpected(TransportError::config(std::string(LOCAL_INTERFACE_CONFLICT)));
    (local.server ? local_server : local_client) = local.instance_name;
    status.push_back(InterfaceStatusEntry::make(
        fmt::format("local-{}-{}", local.server ? "server" : "client", local.instance_name), "LocalInterface",
        "online"));
  }
  if (local_server) builder.instance_name(*local_server).shared_instance(true);
  if (local_client) builder.connect_to_shared_instance(*local_client);
  const bool shared_client = local_client.has_value();
  if (shared_client) {
    // The serving process owns the sockets.
  } else if (!config.interfaces.empty()) {
    for (const MeshInterfaceSpec& spec : config.interfaces) {
      builder.add_interface(spec.config);
      status.push_back(InterfaceStatusEntry::make(spec.name, spec.config.type, "online"));
    }
  } else {
    builder.add_tcp_server(config.listen_addr.address().to_string(), config.listen_addr.port(),
                           config.max_connections_per_client);
    status.push_back(InterfaceStatusEntry::make("tcp-server-" + endpoint_text(config.listen_addr),
                                                "TCPServerInterface", "online"));
    for (const auto& peer : config.bootstrap_peers) {
      builder.add_tcp_client(peer.address().to_string(), peer.port());
      status.push_back(
          InterfaceStatusEntry::make("tcp-client-" + endpoint_text(peer), "TCPClientInterface", "online"));
    }
  }

  // 8. Build.
  auto built = builder.build();
  if (!built) return std::unexpected(TransportError::config("mesh node build: " + built.error().message()));
  std::shared_ptr<mesh::MeshNode> node(std::move(*built));

  // 9. Destinations, bound to the federation key.
  if (!config.federation_signer) return std::unexpected(TransportError::config(std::string(NO_SIGNER_TEXT)));
  auto keys = config.federation_signer->public_keys();
  if (!keys) {
    return std::unexpected(TransportError::config(
        "federation pubkey unavailable for explicit-hash addressing: " + keys.error().message()));
  }
  if (keys->first.size() != 32) {
    return std::unexpected(TransportError::config(
        fmt::format("federation Ed25519 pubkey is {} bytes (expected 32)", keys->first.size())));
  }
  std::array<std::uint8_t, 32> federation_key{};
  std::copy(keys->first.begin(), keys->first.end(), federation_key.begin());
  const mesh::DestinationHash explicit_hash = explicit_destination_hash(federation_key);
  const std::vector<std::string> aspects{std::string(MESH_ASPECT)};
  auto explicit_destination = mesh::Destination::create_with_explicit_hash(
      *identity, mesh::DestinationDirection::In, mesh::DestinationType::Single, MESH_APP_NAME, aspects,
      explicit_hash);
  if (!explicit_destination) {
    return std::unexpected(
        TransportError::config("explicit-hash destination build: " + explicit_destination.error().message()));
  }
  node->register_destination(std::move(*explicit_destination));
  auto named = mesh::Destination::create(*identity, mesh::DestinationDirection::In,
                                         mesh::DestinationType::Single, MESH_APP_NAME, aspects);
  if (!named)
    return std::unexpected(TransportError::config("named destination build: " + named.error().message()));
  const mesh::DestinationHash named_hash = named->destination_hash;
  // Its attestation rides on every announce of it, the node's own as its connections come up too.
  node->register_destination(std::move(*named), app_data ? ByteView(*app_data) : ByteView());
  if (node->events() == nullptr) return std::unexpected(TransportError::config("event receiver unavailable"));

  // 10. Start: the node runs on its own one-worker runtime ("mesh-node").
  if (auto started = node->start(mesh::standard_interface_spawners()); !started)
    return std::unexpected(TransportError::io("mesh node start: " + started.error().message()));
  log::log_event(
      MESH_LOG_TARGET, LogLevel::Info, "Mesh transport node started",
      {LogField("addr", endpoint_text(config.listen_addr)), LogField("dest", hex_encode(explicit_hash.bytes)),
       LogField("named_dest", hex_encode(named_hash.bytes))});

  // 12. Assembly; the node's identify hook reads the peer table, not the transport.
  auto transport = std::make_shared<MeshTransport>(BuildKey{});
  transport->config_ = std::move(config);
  transport->node_ = std::move(node);
  transport->identity_ = std::move(*identity);
  transport->compressing_ = std::make_shared<EnvelopeThreads>();
  transport->status_ = std::move(status);
  transport->public_keys_ = public_keys;
  transport->explicit_hash_ = explicit_hash;
  transport->named_hash_ = named_hash;
  transport->announce_app_data_ = std::move(app_data);
  transport->self_ = transport;
  transport->node_->with_node([table = transport->rooted_](mesh::Node& n) {
    n.set_identified_link_strategy(
        [table](const mesh::Hash16& identity_hash) -> std::optional<mesh::ResourceStrategy> {
          if (table->key_of(named_destination_hash(identity_hash))) return mesh::ResourceStrategy::AcceptAll;
          // Held for the host, which may root the identity in a moment (hold_for_rooting).
          return mesh::ResourceStrategy::AcceptApp;
        });
  });
  // A send's proof or refusal wakes it from the node's thread, not through the listen loop, and
  // a received envelope goes on to the inbound channel from there; a link's events are told
  // from there too, and an event the listen loop would only log is logged here: none of them
  // wakes the loop (five wake-ups of an edge's worker an envelope, two sending and three taking).
  transport->node_->set_event_tap([table = transport->outgoing_, inbound = transport->inbound_,
                                   rooted = transport->rooted_, links = transport->links_,
                                   events = transport->config_.events,
                                   node = std::weak_ptr<mesh::MeshNode>(transport->node_),
                                   heard = transport->heard_again_](mesh::NodeEvent& event) {
    // A link from a rooted peer: it is up, whatever its older links to it wait for.
    if (const auto* e = std::get_if<mesh::node_event::LinkIdentified>(&event))
      if (auto key_id = rooted->key_of(named_destination_hash(e->identity_hash)))
        heard->tell(*key_id, *table);
    // A proof of a link request given up: its peer answers again, though it may say nothing else
    // (one that was stopped and sends nothing of its own); its backed-off rows go now.
    if (const auto* e = std::get_if<mesh::node_event::LinkProofAfterGivingUp>(&event)) {
      if (auto key_id = rooted->key_of(e->destination_hash)) heard->tell(*key_id, *table);
      return true;
    }
    // A connection made again: the links over the last one are gone, whatever their peers, and
    // the peers whose paths go over it are back with it (their backed-off rows go now).
    if (const auto* e = std::get_if<mesh::node_event::InterfaceReconnected>(&event)) {
      heard->reconnected(e->links, *table);
      const std::set<mesh::DestinationHash> over(e->destinations.begin(), e->destinations.end());
      std::vector<std::string> back;
      {
        std::scoped_lock guard(rooted->lock);
        for (const auto& [key_id, peer] : rooted->peers)
          if (over.contains(peer.destination)) back.push_back(key_id);
      }
      for (const std::string& key_id : back) heard->tell(key_id, *table);
      return true;
    }
    // A connection gone: the sends on its links end once their peers are back (or now, when they
    // are already); the listen loop logs the going.
    if (const auto* e = std::get_if<mesh::node_event::InterfaceDown>(&event))
      table->connection_gone(e->links);
    if (table->record(event)) return true;
    if (take_link_event(event, *links, *inbound, *rooted, events)) return true;
    if (inbound->hand_on(event, node)) return true;
    if (listen_loop_takes(event)) return false;
    log_unhandled(event);
    return true;
  });
  return transport;
}

MeshTransport::~MeshTransport() = default;

std::vector<InterfaceStatusEntry> MeshTransport::interface_status() const {
  std::scoped_lock lock(status_lock_);
  return status_;
}

// --- tables -------------------------------------------------------------------------------------

std::optional<std::string> MeshTransport::RootedTable::key_of(
    const mesh::DestinationHash& destination) const {
  std::scoped_lock guard(lock);
  for (const auto& [key_id, peer] : peers) {
    if (peer.destination == destination) return key_id;
  }
  return std::nullopt;
}

std::optional<RootedPeer> MeshTransport::rooted_peer(std::string_view key_id) const {
  std::scoped_lock lock(rooted_->lock);
  auto it = rooted_->peers.find(key_id);
  if (it == rooted_->peers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MeshTransport::rooted_key_of(const mesh::DestinationHash& destination) const {
  return rooted_->key_of(destination);
}

void MeshTransport::prime_peer(const std::string& key_id,
                               const std::array<std::uint8_t, 32>& transport_ed25519_key,
                               const mesh::DestinationHash& destination) {
  RootedPeer entry;
  std::copy(transport_ed25519_key.begin(), transport_ed25519_key.end(), entry.transport_keys.begin() + 32);
  entry.destination = destination;
  entry.primed = true;
  {
    std::scoped_lock lock(rooted_->lock);
    rooted_->peers.insert_or_assign(key_id, std::move(entry));
  }
  rooted_->rooted.advance();
}

bool MeshTransport::knows_peer(const std::string& key_id) const { return resolve(key_id).has_value(); }

bool MeshTransport::knows_destination(std::string_view key_id) const {
  return (config_.store_and_forward_enabled && config_.store_and_forward) || knows_peer(std::string(key_id));
}

std::optional<std::string> MeshTransport::InboundTable::peer_of(const mesh::LinkId& link,
                                                                const RootedTable& rooted) {
  mesh::Hash16 identity{};
  {
    std::scoped_lock guard(lock);
    if (auto it = link_peers.find(link); it != link_peers.end()) return it->second;
    auto it = unrooted_links.find(link);
    if (it == unrooted_links.end()) return std::nullopt;
    identity = it->second;
  }
  // Identified before its identity was rooted and rooted since (its transfer then taken at once,
  // with no hold): the link's peer from now on.
  std::optional<std::string> key_id = rooted.key_of(named_destination_hash(identity));
  if (!key_id) return std::nullopt;
  std::scoped_lock guard(lock);
  if (unrooted_links.erase(link) > 0) link_peers.insert_or_assign(link, *key_id);
  return key_id;
}

std::optional<std::string> MeshTransport::link_peer(const mesh::LinkId& link) const {
  return inbound_->peer_of(link, *rooted_);
}

Awaitable<std::optional<mesh::LinkCloseReason>> MeshTransport::close_of_dropped_link(
    const mesh::LinkId& link, Notifier& woken, SteadyClock::time_point deadline) {
  if (node_->has_link(link)) co_return std::nullopt;
  std::optional<mesh::LinkCloseReason> reason = outgoing_->close_of(link);
  // No co_await in a loop's condition: gcc 12 evaluates it even where `&&` should stop it.
  while (!reason) {
    if (!co_await woken.wait_until(deadline)) break;
    reason = outgoing_->close_of(link);
  }
  co_return reason;
}

bool MeshTransport::link_established(const mesh::LinkId& link) const {
  std::scoped_lock lock(links_->lock);
  return links_->established.contains(link);
}

bool MeshTransport::wait_link_established(const mesh::LinkId& link,
                                          std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(links_->lock);
  return links_->joined.wait_until(lock, deadline, [&] { return links_->established.contains(link); });
}

std::size_t MeshTransport::open_link_count() const {
  std::scoped_lock lock(links_->lock);
  return links_->established.size();
}

auto MeshTransport::take_request_outcome(const mesh::Hash16& request_id) -> std::optional<RequestOutcome> {
  std::scoped_lock lock(requests_lock_);
  return take_request_outcome_locked(request_id);
}

auto MeshTransport::wait_request_outcome(const mesh::Hash16& request_id,
                                         std::chrono::steady_clock::time_point deadline)
    -> std::optional<RequestOutcome> {
  std::unique_lock lock(requests_lock_);
  for (;;) {
    if (auto outcome = take_request_outcome_locked(request_id)) return outcome;
    if (request_reported_.wait_until(lock, deadline) == std::cv_status::timeout)
      return take_request_outcome_locked(request_id);
  }
}

auto MeshTransport::take_request_outcome_locked(const mesh::Hash16& request_id)
    -> std::optional<RequestOutcome> {
  const bool timed_out = timed_out_requests_.erase(request_id) > 0;
  if (auto it = request_responses_.find(request_id); it != request_responses_.end()) {
    RequestOutcome outcome{std::move(it->second)};
    request_responses_.erase(it);
    return outcome;
  }
  if (timed_out) return RequestOutcome{std::nullopt};
  return std::nullopt;
}

void MeshTransport::abandon_request(const mesh::Hash16& request_id) {
  std::scoped_lock lock(requests_lock_);
  const bool recorded = request_responses_.erase(request_id) + timed_out_requests_.erase(request_id) > 0;
  if (!recorded) abandoned_requests_.insert(request_id);
}

void MeshTransport::publish(EdgeEvents::Category category, EdgeEvent event) const {
  if (config_.events) config_.events->publish(category, event);
}

// --- send ---------------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t FORWARD_BATCH = 256;

// Event kinds and severities of the edge's event bus.
constexpr std::uint8_t KIND_ANNOUNCE_RECEIVED = 0;
constexpr std::uint8_t KIND_LINK_ESTABLISHED = 4;
constexpr std::uint8_t KIND_LINK_DROPPED = 5;
constexpr std::uint8_t KIND_TRANSPORT_UP = 6;
constexpr std::uint8_t KIND_TRANSPORT_DOWN = 7;
constexpr std::uint8_t INFO = 0;
constexpr std::uint8_t WARNING = 1;

Duration duration_of(std::chrono::milliseconds ms) {
  return Duration::from_millis(static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0)));
}

EdgeEvent mesh_event(std::uint8_t kind, std::uint8_t severity, std::string message,
                     std::optional<std::string> peer = std::nullopt,
                     std::optional<std::string> detail = std::nullopt) {
  return EdgeEvent::make(kind, std::move(message), std::move(peer), std::move(detail),
                         std::string(MESH_TRANSPORT_ID), std::nullopt, severity);
}

EdgeEvent announce_event(const mesh::ReceivedAnnounce& announce, std::uint8_t severity, std::string message,
                         std::optional<std::string> peer) {
  EdgeEvent e = mesh_event(KIND_ANNOUNCE_RECEIVED, severity, std::move(message), std::move(peer),
                           hex_encode(announce.destination_hash.bytes));
  e.text_a = base64_encode(announce.app_data);
  return e;
}

// [1, 2, 3]: the bytes in decimal.
std::string byte_list_text(ByteView bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// Some("2026-01-02T03:04:05+00:00") or None.
std::string blackhole_until_text(const std::optional<Timestamp>& until) {
  return text::debug_optional(
      until, [](Timestamp t) { return text::debug_str(to_rfc3339(t, Rfc3339Form::utc_offset)); });
}

}  // namespace

mesh::DestinationHash named_destination_hash(const mesh::Hash16& identity_hash) {
  const std::vector<std::string> aspects{std::string(MESH_ASPECT)};
  const mesh::NameHash name = mesh::name_hash(MESH_APP_NAME, aspects);
  return mesh::DestinationHash::from_name_hash(name, identity_hash);
}

std::expected<TransportBindingEnforcement, TransportError> parse_transport_binding_enforcement(
    std::string_view text) {
  if (text == "advisory") return TransportBindingEnforcement::Advisory;
  if (text == "warn_only") return TransportBindingEnforcement::WarnOnly;
  if (text == "require_transport_binding") return TransportBindingEnforcement::RequireTransportBinding;
  return std::unexpected(TransportError::config(
      fmt::format("init_edge_runtime: transport_binding_enforcement must be one of \"advisory\" | "
                  "\"warn_only\" | \"require_transport_binding\", got {}",
                  text::debug_str(text))));
}

persist::records::RootingVerdict DirectoryRooting::root_binding(
    std::string_view key_id, std::string_view claimed_pubkey_ed25519_base64) const {
  return persist::federation::root_binding(*directory_, key_id, claimed_pubkey_ed25519_base64);
}

constexpr std::string_view WRONG_IDENTITY_PROOF =
    "mesh link closed: InvalidProof: the link was proved by another identity than the transport key "
    "this node holds for the peer (a primed binding with another node's transport key or destination); "
    "prime it again with the peer's own transport_identity_pubkeys() and mesh_dest_hash_hex()";

std::optional<MeshTransport::Route> MeshTransport::resolve(const std::string& key_id) const {
  {
    std::scoped_lock lock(rooted_->lock);
    if (auto it = rooted_->peers.find(key_id); it != rooted_->peers.end())
      return Route{it->second.transport_keys, it->second.destination};
  }
  if (!config_.peer_key_resolver) return std::nullopt;
  auto keys = config_.peer_key_resolver->transport_pubkeys(key_id);
  if (!keys) return std::nullopt;
  // open_link needs a valid Ed25519 point whichever hash names the destination.
  auto identity = mesh::MeshIdentity::from_public_key_slice(*keys);
  if (!identity) return std::nullopt;
  if (auto explicit_key = config_.peer_key_resolver->explicit_hash_key(key_id))
    return Route{*keys, explicit_destination_hash(*explicit_key)};
  return Route{*keys, named_destination_hash(identity->identity_hash())};
}

Awaitable<std::expected<TransportSendOutcome, TransportError>> MeshTransport::send(
    std::string destination_key_id, Bytes envelope) {
  return send_by(std::move(destination_key_id), std::move(envelope), SteadyClock::time_point::max());
}

Awaitable<std::expected<TransportSendOutcome, TransportError>> MeshTransport::send_by(
    std::string destination_key_id, Bytes envelope, SteadyClock::time_point deadline) {
  if (envelope.size() > MESH_MAX_ENVELOPE_BYTES)
    co_return std::unexpected(TransportError::envelope_too_large(envelope.size(), MESH_MAX_ENVELOPE_BYTES));
  const std::optional<Route> route = resolve(destination_key_id);
  if (!route) {
    if (config_.store_and_forward_enabled && config_.store_and_forward) {
      if (auto queued = config_.store_and_forward->queue(destination_key_id, envelope); !queued)
        co_return std::unexpected(TransportError::own_store(STORE_AND_FORWARD_FAILED, queued.error().text()));
      co_return TransportSendOutcome::queued();
    }
    co_return std::unexpected(TransportError::unreachable(fmt::format(
        "no Mesh destination known for destination_key_id={} (not directory-resolvable and no announce "
        "received)",
        destination_key_id)));
  }
  if (const auto& rules = config_.blackhole_rules) {
    auto listed = rules->blackhole_list();
    if (!listed)
      co_return std::unexpected(TransportError::own_store(BLACKHOLE_CHECK_FAILED, listed.error().message()));
    // One active rule for the hash blocks, whatever expired rules stand beside it.
    const Timestamp now = Timestamp::now();
    for (const auto& rule : *listed) {
      if (rule.identity_hash != route->destination.bytes) continue;
      if (rule.until && now >= *rule.until) continue;
      // The hit is counted beside the refusal; the send does not wait for it.
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      asio::post(executor, [rules, hash = rule.identity_hash] {
        if (auto hit = rules->blackhole_record_hit(hash); !hit) {
          log::log_event(
              MESH_LOG_TARGET, LogLevel::Warn,
              "blackhole_record_hit failed; the rule blocked the send correctly but the hits counter did "
              "not advance",
              {LogField("hash_clone", byte_list_text(hash)), LogField("error", hit.error().message())});
        }
      });
      co_return std::unexpected(TransportError::peer_blackholed(
          byte_list_text(rule.identity_hash),
          text::debug_optional(rule.reason, [](const std::string& r) { return text::debug_str(r); }),
          blackhole_until_text(rule.until)));
    }
  }
  co_return co_await send_on_link(destination_key_id, *route, std::move(envelope), deadline);
}

Awaitable<std::expected<TransportSendOutcome, TransportError>> MeshTransport::send_on_link(
    const std::string& key_id, const Route& route, Bytes envelope, SteadyClock::time_point deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Registered before the first look, so an outcome or a close recorded in between is seen by the
  // look and one recorded later wakes the wait, as does an establishment whose queued send could
  // not start (any other establishment is only noted); it is woken first as the link request
  // leaves the node's driver.
  auto woken = std::make_shared<Notifier>(executor);
  auto link = node_->open_link(route.destination, route.keys, [weak = std::weak_ptr<Notifier>(woken)] {
    if (auto waiter = weak.lock()) waiter->notify();
  });
  if (!link) co_return std::unexpected(TransportError::io("mesh connect: " + link.error().message()));
  {
    std::scoped_lock lock(outgoing_->lock);
    outgoing_->waiters.insert_or_assign(*link, woken);
    outgoing_->heard.insert_or_assign(*link, OutgoingTable::Heard{key_id});
  }
  const auto closed_error = [](mesh::LinkCloseReason reason) {
    // The answer came from another identity than the one this node holds for the peer: no retry
    // mends that, a binding from the peer's own card does.
    if (reason == mesh::LinkCloseReason::InvalidProof)
      return TransportError::refused(std::string(WRONG_IDENTITY_PROOF));
    return TransportError::io(fmt::format("mesh link closed: {}", mesh::debug_name(reason)));
  };
  // A failure before the envelope's resource started: the peer cannot have taken it (a refusal
  // says what it says).
  const auto untaken = [](TransportError error) {
    if (error.kind() != TransportError::Kind::Refused) error.mark_never_taken();
    return error;
  };
  // The caller's deadline came before the transport's own time: its path did not fail.
  bool callers_time_ended = false;
  // Every failure from here on closes the link, so retries do not pile links up; a time-out gives
  // it up, so that the next attempt goes by a path asked anew rather than the one that failed.
  auto fail = [&](TransportError error) {
    {
      std::scoped_lock lock(outgoing_->lock);
      outgoing_->waiters.erase(*link);
      outgoing_->established.erase(*link);
      outgoing_->completed.erase(*link);
      outgoing_->refused.erase(*link);
      outgoing_->closed.erase(*link);
      outgoing_->heard.erase(*link);
      outgoing_->superseded.erase(*link);
      outgoing_->all_left.erase(*link);
    }
    if (error.kind() == TransportError::Kind::Timeout && !callers_time_ended)
      (void)node_->give_up_link(*link);
    else
      (void)node_->close_link(*link);
    return std::unexpected(std::move(error));
  };
  const auto resource_error = [](const mesh::ResourceError& error) {
    return TransportError::io("mesh send_resource: " +
                              mesh::StackError(mesh::StackError::Kind::Resource, error.message()).message());
  };
  const auto identify_error = [](const mesh::LinkError& error) {
    return TransportError::io("mesh identify: " +
                              mesh::StackError(mesh::StackError::Kind::Link, error.message()).message());
  };
  // The identify leaves on the proof that establishes the link, in the node, without waiting for
  // this task or for the envelope's compression; the resource leaves on the proof too, or as soon
  // as it is made when the proof came first. The responder takes resources only from a peer that
  // proved a rooted identity, which it checks meanwhile.
  // Both bounded by the caller's deadline: a send nobody waits for any more ends, its link with it.
  const auto began = SteadyClock::now();
  const auto own_link_deadline = began + config_.link_timeout;
  const auto link_deadline = std::min(own_link_deadline, deadline);
  // A step the node refuses for want of the link: the link is gone, and its close says why (a
  // proof from another identity is a refusal, not a passing failure).
  std::optional<mesh::LinkCloseReason> dropped;
  if (auto identifying = node_->identify_when_established(*link, *identity_); !identifying) {
    dropped = co_await close_of_dropped_link(*link, *woken, link_deadline);
    co_return fail(untaken(dropped ? closed_error(*dropped)
                                   : TransportError::io("mesh identify: " + identifying.error().message())));
  }
  // Compressed while the handshake is under way (for a small envelope the compression takes about
  // as long as the handshake's round trip), once the link request has left the node's driver:
  // started at once, on the thread that had just woken the driver, it kept the driver waiting for
  // this core on a busy machine (a woken thread waits on its waker's core) in about half the sends.
  (void)co_await woken->wait_until(link_deadline);
  // A large envelope is compressed on the transport's own threads.
  const std::size_t envelope_bytes = envelope.size();
  auto prepared = co_await compressing_->run(
      envelope_bytes, [&] { return mesh::EstablishedSend::make(*identity_, std::move(envelope), true); });
  if (!prepared) co_return fail(untaken(resource_error(prepared.error())));
  // The link serves this one envelope: the node closes it as the proof comes, not woken for it
  // again once this task has heard of the proof.
  prepared->close_once_proved = true;
  if (auto waiting = node_->send_when_established(*link, std::move(*prepared)); !waiting) {
    dropped = co_await close_of_dropped_link(*link, *woken, link_deadline);
    co_return fail(untaken(dropped ? closed_error(*dropped)
                                   : TransportError::io("mesh identify: " + waiting.error().message())));
  }
  // The next link's keys, while this one's handshake is still under way: its open then sends the
  // request at once instead of generating two key pairs first.
  node_->prepare_link_keys();
  // The send waits for its proof from here: the establishment wakes it only when what was queued
  // for it could not start. Established before the send was queued, the link ran it in that call,
  // and what became of it is here already.
  std::optional<mesh::EstablishedSendOutcome> started = node_->take_established_send(*link);
  std::optional<SteadyClock::time_point> established_at;
  if (started) established_at = SteadyClock::now();
  bool refused = false;
  bool start_failed = false;
  std::optional<std::string> superseded;  // why the send ends before the link does
  std::optional<mesh::LinkCloseReason> closed;
  std::string refusal;
  auto take_ended = [&] {
    std::scoped_lock lock(outgoing_->lock);
    if (auto it = outgoing_->established.find(*link); it != outgoing_->established.end()) {
      if (!established_at) established_at = it->second.at;
      start_failed = it->second.send_failed;
    }
    if (auto it = outgoing_->refused.find(*link); it != outgoing_->refused.end()) {
      refused = true;
      refusal = std::move(it->second);
      outgoing_->refused.erase(it);
    }
    if (auto it = outgoing_->closed.find(*link); it != outgoing_->closed.end()) {
      closed = it->second;
      outgoing_->closed.erase(it);
    }
    if (auto it = outgoing_->superseded.find(*link); it != outgoing_->superseded.end()) {
      superseded = std::move(it->second);
      outgoing_->superseded.erase(it);
    }
    return outgoing_->completed.erase(*link) > 0;
  };
  // What a send that could not start reports; none when it started.
  const auto start_failure = [&]() -> std::optional<TransportError> {
    if (started->identify_failed) return identify_error(*started->identify_failed);
    if (!started->resource) return resource_error(started->resource.error());
    return std::nullopt;
  };
  if (started) {
    if (auto failure = start_failure()) co_return fail(untaken(std::move(*failure)));
  }
  bool completed = take_ended();
  while (!completed && !refused && !closed && !start_failed && !superseded) {
    // The link's deadline until it is established, then the resource's from its establishment.
    const bool was_established = established_at.has_value();
    const auto until =
        was_established ? std::min(*established_at + config_.resource_timeout, deadline) : link_deadline;
    const bool notified = co_await woken->wait_until(until);
    completed = take_ended();
    if (notified) continue;
    if (was_established) break;
    // Established in time though told to no one here: the listen loop's record has it too.
    if (!established_at && link_established(*link)) established_at = SteadyClock::now();
    if (!established_at) break;
  }
  // A send ended with its link lost says whether the peer can have taken the envelope whole: only
  // once all of it had left (told by the node as the link went, else read from the link still there).
  bool all_left_told = false;  // taken from the table once the send leaves it
  const auto all_of_it_left = [&] {
    bool all_left = false;
    if (established_at) {
      {
        std::scoped_lock lock(outgoing_->lock);
        all_left = all_left_told || outgoing_->all_left.contains(*link);
      }
      if (!all_left) {
        all_left = node_->with_node([&](mesh::Node& n) {
          const mesh::NodeLink* node_link = n.find_link(*link);
          return node_link != nullptr && node_link->link.outgoing_resource &&
                 node_link->link.outgoing_resource->all_sent();
        });
      }
    }
    return all_left;
  };
  const auto lost = [&](const TransportError& why) {
    if (all_of_it_left()) return TransportError::io(fmt::format("{}; {}", why.text(), ALL_LEFT));
    TransportError error =
        TransportError::io(fmt::format("{}; {}", why.text(), established_at ? NOT_ALL_LEFT : NEVER_LINKED));
    return error.mark_never_taken();
  };
  if (superseded && !completed && !refused && !closed) co_return fail(lost(TransportError::io(*superseded)));
  if (start_failed && !completed && !refused && !closed) {
    started = node_->take_established_send(*link);
    if (!started) {
      dropped = co_await close_of_dropped_link(*link, *woken, link_deadline);
      co_return fail(untaken(dropped ? closed_error(*dropped)
                                     : identify_error(mesh::LinkError(mesh::LinkError::Kind::NotFound))));
    }
    if (auto failure = start_failure()) co_return fail(untaken(std::move(*failure)));
  }
  {
    std::scoped_lock lock(outgoing_->lock);
    outgoing_->waiters.erase(*link);
    outgoing_->established.erase(*link);
    outgoing_->heard.erase(*link);
    outgoing_->superseded.erase(*link);
    all_left_told = outgoing_->all_left.erase(*link) > 0;
    // A closed link brings no late completion to drop.
    if (!completed && !refused && !closed && established_at) outgoing_->abandoned.insert(*link);
  }
  if (refused) {
    (void)node_->close_link(*link);
    co_return refused_outcome(refusal);
  }
  if (!completed && closed) {
    if (*closed == mesh::LinkCloseReason::InvalidProof) co_return fail(closed_error(*closed));
    co_return fail(lost(closed_error(*closed)));
  }
  // The caller's deadline before the link's or the resource's own time: a time-out of the time
  // the send had, taken only if all of the envelope had left.
  const bool link_time_was_callers = !established_at && deadline < own_link_deadline;
  if (!completed &&
      (link_time_was_callers || (established_at && deadline < *established_at + config_.resource_timeout))) {
    callers_time_ended = true;
    TransportError error = TransportError::timeout(
        duration_of(std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline, began) - began)));
    co_return fail(!established_at || !all_of_it_left() ? untaken(std::move(error)) : std::move(error));
  }
  if (!completed && !established_at)
    co_return fail(untaken(TransportError::timeout(duration_of(config_.link_timeout))));
  if (!completed) co_return fail(TransportError::timeout(duration_of(config_.resource_timeout)));
  // Delivered: the node closed the link on the proof (this close finds it gone, and wakes no one).
  (void)node_->close_link(*link);
  co_return TransportSendOutcome::delivered();
}

// --- listen -------------------------------------------------------------------------------------

void MeshTransport::stop() {
  stopping_ = true;
  std::scoped_lock lock(listen_lock_);
  if (auto wake = listen_wake_.lock()) wake->notify();
}

void MeshTransport::stop_listening() {
  stop();
  if (node_) node_->stop();
}

Awaitable<std::expected<void, TransportError>> MeshTransport::listen(InboundSender sender) {
  if (listening_.exchange(true)) co_return std::unexpected(TransportError::config("listen called twice"));
  const std::string addr = endpoint_text(config_.listen_addr);
  log::log_event(MESH_LOG_TARGET, LogLevel::Info, "Mesh transport listening",
                 {LogField("addr", addr), LogField("dest", hex_encode(explicit_hash_.bytes)),
                  LogField("named_dest", hex_encode(named_hash_.bytes))});
  publish(EdgeEvents::Category::Interface,
          mesh_event(KIND_TRANSPORT_UP, INFO,
                     fmt::format("Mesh transport listening on {} (dest {}, named-dest {})", addr,
                                 hex_encode(explicit_hash_.bytes), hex_encode(named_hash_.bytes))));
  const ByteView app_data = announce_app_data_ ? ByteView(*announce_app_data_) : ByteView();
  // An edge closed as it starts stops the node under this call: that refusal is the close's own.
  if (auto announced = node_->announce(named_hash_, app_data); !announced && !stopping_.load()) {
    log::log_event(MESH_LOG_TARGET, LogLevel::Warn, "initial announce (named destination) failed",
                   {LogField("error", announced.error().message())});
  }
  auto next_announce = SteadyClock::now() + config_.announce_interval;
  mesh::NodeEventReceiver* events = node_->events();
  // Woken by every event the node queues and by `stop`; registered before the loop's first look
  // at `stopping_`, so a stop given before that is seen by the look.
  const asio::any_io_executor loop_executor = co_await asio::this_coro::executor;
  auto woken = std::make_shared<Notifier>(loop_executor);
  {
    std::scoped_lock lock(listen_lock_);
    listen_wake_ = woken;
  }
  events->set_on_event([weak = std::weak_ptr<Notifier>(woken)] {
    if (auto waiter = weak.lock()) waiter->notify();
  });
  // The node's tap outlives the runtime: its table must not keep the channel (and the strand
  // under it) past this loop, also when the runtime destroys the loop unfinished at a stop.
  struct InboundHeld {
    InboundTable& table;
    void clear() const {
      std::scoped_lock lock(table.lock);
      table.sender.reset();
      table.executor.reset();
    }
    ~InboundHeld() { clear(); }
  } held{*inbound_};
  {
    std::scoped_lock lock(inbound_->lock);
    inbound_->sender = sender;
    inbound_->executor = loop_executor;
  }
  while (!stopping_) {
    if (SteadyClock::now() >= next_announce) {
      next_announce = SteadyClock::now() + config_.announce_interval;
      if (auto announced = node_->announce(named_hash_, app_data); !announced) {
        log::log_event(MESH_LOG_TARGET, LogLevel::Warn, "periodic announce (named destination) failed",
                       {LogField("error", announced.error().message())});
      }
    }
    std::optional<mesh::NodeEvent> event = events->try_recv();
    if (!event) {
      (void)co_await woken->wait_until(next_announce);
      continue;
    }
    co_await handle_event(std::move(*event), sender);
  }
  events->set_on_event({});
  held.clear();
  {
    std::scoped_lock lock(listen_lock_);
    listen_wake_.reset();
  }
  log::log_event(MESH_LOG_TARGET, LogLevel::Info, "Mesh event channel closed; listener exiting");
  publish(EdgeEvents::Category::Interface,
          mesh_event(KIND_TRANSPORT_DOWN, INFO, "Mesh transport listen loop exited"));
  co_return std::expected<void, TransportError>{};
}

void MeshTransport::forward_stored(const std::string& key_id, asio::any_io_executor executor) {
  if (!config_.store_and_forward_enabled || !config_.store_and_forward) return;
  std::vector<Bytes> held = config_.store_and_forward->drain(key_id, FORWARD_BATCH);
  if (held.empty()) return;
  auto self = self_.lock();
  if (!self) return;
  asio::co_spawn(
      executor,
      [self, key_id, held = std::move(held)]() mutable -> Awaitable<void> {
        for (Bytes& envelope : held) {
          auto sent = co_await self->send(key_id, envelope);
          if (!sent) {
            log::log_event(MESH_LOG_TARGET, LogLevel::Warn, "store-and-forward resend failed; held again",
                           {LogField("key_id", key_id), LogField("error", sent.error().message())});
            (void)self->config_.store_and_forward->queue(key_id, envelope);
          }
        }
      },
      asio::detached);
}

// --- announces ----------------------------------------------------------------------------------

bool MeshTransport::handle_announce(const mesh::ReceivedAnnounce& announce) {
  // What an announcer gets wrong is its choice, as is how often: summarised per kind and
  // announcing destination, at INFO (WARNING where this node's own setting asks for one).
  const std::string source = hex_encode(announce.destination_hash.bytes);
  auto refused_at = [&](LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
    log::log_summarised(MESH_LOG_TARGET, level, message, source, message, fields);
  };
  auto dropped = [&](std::string_view message, std::initializer_list<LogField> fields) {
    refused_at(LogLevel::Info, message, fields);
  };
  if (!config_.rooting) {
    log::log_event(MESH_LOG_TARGET, LogLevel::Debug, "announce dropped: no rooting directory configured");
    return false;
  }
  auto attestation = wire::AnnounceAttestation::from_slice(announce.app_data);
  if (!attestation) {
    log::log_event(MESH_LOG_TARGET, LogLevel::Debug, "announce dropped: app-data is not a valid attestation",
                   {LogField("error", attestation.error().message())});
    publish(EdgeEvents::Category::Announce,
            announce_event(
                announce, WARNING,
                "announce dropped: app-data is not a valid attestation: " + attestation.error().message(),
                std::nullopt));
    return false;
  }
  const std::string& key_id = attestation->federation_key_id;
  // The attestation speaks for the identity that carries it, not for whoever replays it.
  auto transport_key = attestation->transport_key_bytes();
  if (!transport_key ||
      !std::equal(transport_key->begin(), transport_key->end(), announce.public_key.begin() + 32)) {
    dropped("announce dropped: attestation transport key is not the announcing identity's key",
            {LogField("key_id", key_id), LogField("av", "AV-42")});
    publish(EdgeEvents::Category::Announce,
            announce_event(announce, WARNING,
                           "announce dropped: attestation transport key is not the announcing identity's key",
                           key_id));
    return false;
  }
  if (!mesh::announce_hash_matches(announce)) {
    switch (config_.transport_binding_enforcement) {
      case TransportBindingEnforcement::Advisory:
        break;
      case TransportBindingEnforcement::WarnOnly:
        refused_at(LogLevel::Warn,
                   "transport-binding destination_hash mismatch (WarnOnly: admitting — fleet floor not yet "
                   "enforced)",
                   {LogField("key_id", key_id), LogField("policy", "warn_only"), LogField("av", "AV-42")});
        break;
      case TransportBindingEnforcement::RequireTransportBinding:
        dropped(
            "announce dropped: destination_hash does not recompute from the announce identity pubkeys "
            "(spoofed "
            "transport-identity binding)",
            {LogField("key_id", key_id), LogField("policy", "require_transport_binding"),
             LogField("av", "AV-42")});
        publish(EdgeEvents::Category::Announce,
                announce_event(
                    announce, WARNING,
                    "announce dropped: destination_hash does not recompute from announce identity (AV-42, "
                    "RequireTransportBinding)",
                    key_id));
        return false;
    }
  }
  const persist::records::RootingVerdict verdict =
      config_.rooting->root_binding(key_id, attestation->federation_pubkey_ed25519_base64);
  if (const auto* rejection = std::get_if<persist::records::RootingRejection>(&verdict)) {
    using Kind = persist::records::RootingRejection::Kind;
    if (rejection->code == Kind::DirectoryError) {
      dropped("announce rooting deferred: directory error (retryable, peer not blacklisted)",
              {LogField("key_id", key_id), LogField("kind", "rooting_directory_error")});
    } else if (rejection->code == Kind::TerminusNotInAnchor) {
      dropped(
          "announce rejected: chain terminus is not a pinned accord holder (genesis mesh unseeded or "
          "mis-seeded "
          "anchor)",
          {LogField("key_id", key_id), LogField("kind", "rooting_terminus_not_in_anchor"),
           LogField("av", "AV-42")});
    } else if (rejection->code == Kind::NotRootedAtSteward) {
      // A federation whose keys are registered by their holders and bound by prime_peer: the
      // announce is simply not the way this peer is bound.
      log::log_event(MESH_LOG_TARGET, LogLevel::Debug,
                     "announce not used for binding: the federation key's chain ends at no steward",
                     {LogField("key_id", key_id), LogField("kind", rejection->kind())});
    } else {
      dropped(
          "announce rejected: federation key did not root (its binding to the transport identity is not the "
          "directory's)",
          {LogField("key_id", key_id), LogField("kind", rejection->kind()), LogField("av", "AV-42")});
    }
    return false;
  }
  const auto& chain = std::get<persist::records::ProvenanceChain>(verdict);
  if (chain.chain.empty()) {
    dropped("announce rejected: rooted chain has no leaf",
            {LogField("key_id", key_id), LogField("av", "AV-42")});
    return false;
  }
  auto leaf_key = base64_decode(chain.chain.front().pubkey_ed25519_base64);
  if (!leaf_key || leaf_key->size() != 32) {
    dropped("announce rejected: directory-confirmed pubkey is not 32-byte base64",
            {LogField("key_id", key_id), LogField("av", "AV-42")});
    return false;
  }
  if (auto verified = attestation->verify(*leaf_key); !verified) {
    dropped(
        "announce rejected: attestation signature did not verify against the directory-confirmed federation "
        "key",
        {LogField("key_id", key_id), LogField("error", verified.error().message()), LogField("av", "AV-42")});
    return false;
  }
  if (std::holds_alternative<persist::records::policy::Strict>(config_.hybrid_policy)) {
    for (const auto& link : chain.chain) {
      if (!link.pubkey_ml_dsa_65_base64 || !link.scrub_signature_pqc) {
        dropped("announce rejected: rooted provenance chain is hybrid-pending under Strict policy",
                {LogField("key_id", key_id), LogField("policy", "Strict")});
        return false;
      }
    }
  }
  {
    std::scoped_lock lock(rooted_->lock);
    auto existing = rooted_->peers.find(key_id);
    if (existing != rooted_->peers.end() && !existing->second.primed &&
        existing->second.epoch >= attestation->epoch) {
      log::log_event(
          MESH_LOG_TARGET, LogLevel::Trace, "stale re-announce ignored (epoch not newer)",
          {LogField("key_id", key_id), LogField("cached_epoch", std::to_string(existing->second.epoch)),
           LogField("announce_epoch", std::to_string(attestation->epoch))});
      return false;
    }
    log::log_event(MESH_LOG_TARGET, LogLevel::Info, "peer ROOTED via authenticated cold-start path",
                   {LogField("key_id", key_id), LogField("dest", hex_encode(announce.destination_hash.bytes)),
                    LogField("epoch", std::to_string(attestation->epoch))});
    if (config_.reachability)
      config_.reachability->record_attempt(key_id, MESH_TRANSPORT_ID, attempt::PeerRooted{});
    publish(EdgeEvents::Category::Announce,
            announce_event(
                announce, INFO,
                fmt::format("peer rooted via authenticated cold-start path (epoch {})", attestation->epoch),
                key_id));
    rooted_->peers.insert_or_assign(
        key_id, RootedPeer{chain, announce.public_key, announce.destination_hash, attestation->epoch, false});
  }
  rooted_->rooted.advance();
  return true;
}

std::optional<mesh::LinkCloseReason> MeshTransport::OutgoingTable::close_of(const mesh::LinkId& link) {
  std::scoped_lock guard(lock);
  auto it = closed.find(link);
  if (it == closed.end()) return std::nullopt;
  return it->second;
}

void MeshTransport::OutgoingTable::end_sends(const std::function<bool(const mesh::LinkId&, Heard&)>& ends,
                                             std::string_view why) {
  std::vector<std::shared_ptr<Notifier>> wake;
  {
    std::scoped_lock guard(lock);
    for (auto& [link, heard_on] : heard) {
      if (completed.contains(link) || !ends(link, heard_on)) continue;
      auto it = waiters.find(link);
      if (it == waiters.end()) continue;
      superseded.insert_or_assign(link, std::string(why));
      if (auto waiter = it->second.lock()) wake.push_back(std::move(waiter));
    }
  }
  for (const auto& waiter : wake) waiter->notify();
}

void MeshTransport::OutgoingTable::peer_back(const std::string& key_id) {
  end_sends(
      [&](const mesh::LinkId&, Heard& heard_on) {
        if (heard_on.key_id != key_id) return false;
        heard_on.peer_back = true;
        return heard_on.connection_gone;
      },
      GONE_CONNECTION_PEER_BACK);
}

void MeshTransport::OutgoingTable::connection_gone(const std::vector<mesh::LinkId>& links) {
  const std::set<mesh::LinkId> gone(links.begin(), links.end());
  end_sends(
      [&](const mesh::LinkId& link, Heard& heard_on) {
        if (!gone.contains(link)) return false;
        heard_on.connection_gone = true;
        return heard_on.peer_back;
      },
      GONE_CONNECTION_PEER_BACK);
}

std::set<std::string> MeshTransport::OutgoingTable::peers_waiting_on(const std::vector<mesh::LinkId>& links) {
  std::set<std::string> peers;
  std::scoped_lock guard(lock);
  for (const mesh::LinkId& link : links)
    if (auto it = heard.find(link); it != heard.end() && !completed.contains(link))
      peers.insert(it->second.key_id);
  return peers;
}

void MeshTransport::OutgoingTable::supersede(const std::vector<mesh::LinkId>& links) {
  const std::set<mesh::LinkId> gone(links.begin(), links.end());
  end_sends([&](const mesh::LinkId& link, Heard&) { return gone.contains(link); },
            "mesh link superseded: its connection was made again");
}

void MeshTransport::HeardAgain::tell_listeners(const std::string& key_id) {
  std::vector<std::shared_ptr<std::function<void(const std::string&)>>> told;
  {
    std::scoped_lock guard(lock);
    std::erase_if(listeners, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : listeners)
      if (auto listener = weak.lock()) told.push_back(std::move(listener));
  }
  for (const auto& listener : told) (*listener)(key_id);
}

void MeshTransport::HeardAgain::tell(const std::string& key_id, OutgoingTable& outgoing) {
  tell_listeners(key_id);
  outgoing.peer_back(key_id);
}

void MeshTransport::HeardAgain::reconnected(const std::vector<mesh::LinkId>& links, OutgoingTable& outgoing) {
  for (const std::string& key_id : outgoing.peers_waiting_on(links)) tell_listeners(key_id);
  outgoing.supersede(links);
}

std::shared_ptr<void> MeshTransport::on_heard_again(std::function<void(const std::string&)> listener) {
  auto held = std::make_shared<std::function<void(const std::string&)>>(std::move(listener));
  std::scoped_lock guard(heard_again_->lock);
  heard_again_->listeners.push_back(held);
  return held;
}

bool MeshTransport::OutgoingTable::record(const mesh::NodeEvent& event) {
  namespace ev = mesh::node_event;
  std::shared_ptr<Notifier> wake;
  if (const auto* e = std::get_if<ev::ResourceCompleted>(&event); e != nullptr && e->is_sender) {
    std::scoped_lock guard(lock);
    if (abandoned.erase(e->link_id) == 0) completed.insert(e->link_id);
    if (auto it = waiters.find(e->link_id); it != waiters.end()) {
      wake = it->second.lock();
      waiters.erase(it);
    }
  } else if (const auto* f = std::get_if<ev::ResourceFailed>(&event); f != nullptr && f->is_sender) {
    // A receiver's cancel is its refusal, told to the send that waits for it; any other failure
    // the send learns of by its time-out, unless it has given up already.
    std::scoped_lock guard(lock);
    const bool gave_up = abandoned.erase(f->link_id) > 0;
    auto it = waiters.find(f->link_id);
    if (!gave_up && f->all_sent && it != waiters.end()) all_left.insert(f->link_id);
    if (!gave_up && f->error.kind() == mesh::ResourceError::Kind::Cancelled && it != waiters.end()) {
      refused.insert_or_assign(f->link_id, f->reason);
      wake = it->second.lock();
      waiters.erase(it);
    }
  } else if (const auto* l = std::get_if<ev::LinkEstablished>(&event); l != nullptr && l->is_initiator) {
    {
      std::scoped_lock guard(lock);
      auto it = waiters.find(l->link_id);
      if (it == waiters.end()) return false;
      established.insert_or_assign(l->link_id, Established{SteadyClock::now(), l->established_send_failed});
      if (!l->established_send_failed) return false;
      // The waiter stays: the send may yet wait for the close of a link that went meanwhile.
      wake = it->second.lock();
    }
    if (wake) wake->notify();
    return false;
  } else if (const auto* c = std::get_if<ev::LinkClosed>(&event)) {
    // A link that went with its connection: the send waiting on it ends once the peer is back
    // (a send lost on a path the peer no longer answers on), or at its time-out.
    if (c->reason == mesh::LinkCloseReason::ConnectionLost) {
      bool waited = false;
      {
        std::scoped_lock guard(lock);
        waited = waiters.contains(c->link_id);
      }
      if (waited) {
        connection_gone({c->link_id});
        return false;
      }
    }
    // Neither the link nor the proof can come any more: the send ends now, not at its time-out.
    {
      std::scoped_lock guard(lock);
      auto it = waiters.find(c->link_id);
      if (it == waiters.end()) {
        if (c->is_initiator) {
          closed.insert_or_assign(c->link_id, c->reason);
          closed_unwaited.push_back(c->link_id);
          if (closed_unwaited.size() > UNWAITED_CLOSES) {
            closed.erase(closed_unwaited.front());
            closed_unwaited.pop_front();
          }
        }
        return false;
      }
      closed.insert_or_assign(c->link_id, c->reason);
      wake = it->second.lock();
      waiters.erase(it);
    }
    if (wake) wake->notify();
    return false;
  } else {
    return false;
  }
  if (wake) wake->notify();
  return true;
}

// --- node events --------------------------------------------------------------------------------

namespace {

// What a refusing receiver tells the sender ahead of its cancel: the verdict's token alone, when
// it is one of the refusal tokens (never the sentence, which names a key).
std::string_view refusal_told(const InboundVerdict& judged) {
  return known_refusal_token(judged.refusal) == judged.refusal ? std::string_view(judged.refusal)
                                                               : std::string_view();
}

// A verdict told to the envelope's sender: the proof of a taken one, the refusal of one refused.
// A refusal that passes (the receiver's state, not the envelope) is no refusal: the link closes
// unanswered, and the send fails as an i/o error its sender retries, as on an HTTPS 503.
void answer_judged(mesh::MeshNode& node, const mesh::LinkId& link_id, const mesh::Hash32& resource_hash,
                   const InboundVerdict& judged) {
  if (judged.taken) {
    (void)node.prove_resource(link_id, resource_hash);
  } else if (refusal_may_pass_later(judged.refusal)) {
    (void)node.close_link(link_id);
  } else {
    (void)node.refuse_resource(link_id, resource_hash, refusal_told(judged));
  }
}

// The verdict itself proves or refuses where it is given (`on_judged`); this wait refuses what
// was dropped unjudged. It sets no time of its own: an envelope waiting its turn behind others is
// not refused for the wait (the sender's own resource time-out bounds it, and its close of the
// link ends what is held here), and a verdict that comes however late is the one told. Only the
// first word on a resource counts in the node. A wait with no task: from the node's thread,
// spawning one would wake a second worker beside the one the inbound channel wakes.
// Held weakly: it may be started from the node's own thread, which must never hold the node's
// last reference.
void refuse_unjudged(std::weak_ptr<mesh::MeshNode> node, mesh::LinkId link_id, mesh::Hash32 resource_hash,
                     OneShotReceiver<InboundVerdict> verdict, const asio::any_io_executor& executor) {
  std::move(verdict).when_settled_for(std::chrono::milliseconds::max(), executor,
                                      [node = std::move(node), link_id, resource_hash](
                                          OneShotWait how, const std::optional<InboundVerdict>&) {
                                        if (how == OneShotWait::Value) return;
                                        if (auto held = node.lock())
                                          (void)held->refuse_resource(link_id, resource_hash);
                                      });
}

}  // namespace

bool MeshTransport::InboundTable::hand_on(mesh::NodeEvent& event, const std::weak_ptr<mesh::MeshNode>& node) {
  auto* e = std::get_if<mesh::node_event::ResourceCompleted>(&event);
  if (e == nullptr || e->is_sender || e->segment_index != 1 || e->data.empty()) return false;
  std::optional<InboundSender> to;
  std::optional<asio::any_io_executor> runtime;
  std::optional<std::string> peer;
  {
    std::scoped_lock guard(lock);
    if (!sender || !executor || !sender->judges()) return false;
    auto it = link_peers.find(e->link_id);
    if (it == link_peers.end()) return false;
    to = sender;
    runtime = executor;
    peer = it->second;
  }
  const mesh::LinkId link_id = e->link_id;
  const mesh::Hash32 resource_hash = e->resource_hash;
  const std::size_t size = e->data.size();
  InboundEnvelope frame{std::move(e->data), std::move(peer), std::string(MESH_TRANSPORT_ID),
                        Timestamp::now()};
  auto [tx, rx] = make_one_shot<InboundVerdict>();
  frame.verdict.emplace(std::move(tx));
  frame.on_judged = [node, link_id, resource_hash](const InboundVerdict& judged) {
    auto held = node.lock();
    if (!held) return;
    answer_judged(*held, link_id, resource_hash, judged);
  };
  switch (to->try_send(frame)) {
    case InboundSender::Offered::Queued:
      break;
    case InboundSender::Offered::Full:
      e->data = std::move(frame.bytes).into_bytes();  // for the listen loop, as it came
      return false;
    case InboundSender::Offered::Closed:  // as the listen loop does when its send fails
      log::log_event(MESH_LOG_TARGET, LogLevel::Error, "inbound channel send failed",
                     {LogField("error", "inbound channel closed")});
      if (auto held = node.lock()) (void)held->refuse_resource(link_id, resource_hash);
      return true;
  }
  log::log_event(MESH_LOG_TARGET, LogLevel::Debug, "inbound envelope resource completed",
                 {LogField("link", hex_encode(link_id.bytes)), LogField("bytes", std::to_string(size))});
  refuse_unjudged(node, link_id, resource_hash, std::move(rx), *runtime);
  return true;
}

Awaitable<void> MeshTransport::hold_for_rooting(std::shared_ptr<RootedTable> rooted,
                                                std::shared_ptr<InboundTable> inbound,
                                                std::weak_ptr<mesh::MeshNode> node, mesh::LinkId link_id,
                                                mesh::Hash32 resource_hash) {
  std::optional<mesh::Hash16> identity;
  {
    std::scoped_lock lock(inbound->lock);
    if (auto it = inbound->unrooted_links.find(link_id); it != inbound->unrooted_links.end())
      identity = it->second;
  }
  const auto deadline = SteadyClock::now() + MESH_ROOTING_WAIT;
  std::optional<std::string> key_id;
  while (identity) {
    const std::uint64_t seen = rooted->rooted.generation();
    key_id = rooted->key_of(named_destination_hash(*identity));
    if (key_id || SteadyClock::now() >= deadline) break;
    if (!co_await rooted->rooted.changed_since(seen, deadline)) {
      key_id = rooted->key_of(named_destination_hash(*identity));
      break;
    }
  }
  if (key_id) {
    std::scoped_lock lock(inbound->lock);
    inbound->unrooted_links.erase(link_id);
    inbound->link_peers.insert_or_assign(link_id, std::move(*key_id));
  }
  if (auto held = node.lock())
    (void)held->answer_advertisement(link_id, resource_hash, key_id.has_value(), MESH_NOT_ROOTED_REFUSAL);
}

bool MeshTransport::take_link_event(const mesh::NodeEvent& event, LinkTable& links, InboundTable& inbound,
                                    const RootedTable& rooted, const std::shared_ptr<EdgeEvents>& events) {
  namespace ev = mesh::node_event;
  const auto publish = [&](EdgeEvent told) {
    if (events) events->publish(EdgeEvents::Category::Link, told);
  };
  if (const auto* e = std::get_if<ev::LinkEstablished>(&event)) {
    const auto seconds = std::max<std::int64_t>(Timestamp::now().unix_seconds(), 0);
    {
      std::scoped_lock lock(links.lock);
      links.established.insert(e->link_id);
      links.established_at.insert_or_assign(e->link_id, static_cast<std::uint64_t>(seconds));
    }
    links.joined.notify_all();
    publish(mesh_event(KIND_LINK_ESTABLISHED, INFO, "link established", std::nullopt,
                       hex_encode(e->link_id.bytes)));
  } else if (const auto* e = std::get_if<ev::LinkStale>(&event)) {
    publish(mesh_event(KIND_LINK_DROPPED, WARNING, "link became stale", std::nullopt,
                       hex_encode(e->link_id.bytes)));
  } else if (const auto* e = std::get_if<ev::LinkIdentified>(&event)) {
    // A link's peer is known before any resource of the link completes, and forgotten as it
    // closes.
    {
      auto key_id = rooted.key_of(named_destination_hash(e->identity_hash));
      std::scoped_lock lock(inbound.lock);
      if (key_id) inbound.link_peers.insert_or_assign(e->link_id, std::move(*key_id));
      if (!key_id) inbound.unrooted_links.insert_or_assign(e->link_id, e->identity_hash);
    }
    publish(mesh_event(KIND_LINK_ESTABLISHED, INFO, "link identified", hex_encode(e->identity_hash),
                       hex_encode(e->link_id.bytes)));
  } else if (const auto* e = std::get_if<ev::LinkClosed>(&event)) {
    {
      std::scoped_lock lock(links.lock);
      links.established.erase(e->link_id);
      links.established_at.erase(e->link_id);
    }
    {
      std::scoped_lock lock(inbound.lock);
      inbound.link_peers.erase(e->link_id);
      inbound.unrooted_links.erase(e->link_id);
    }
    const std::string reason(mesh::debug_name(e->reason));
    log::log_event(MESH_LOG_TARGET, LogLevel::Debug, "link closed",
                   {LogField("link", hex_encode(e->link_id.bytes)), LogField("reason", reason)});
    publish(mesh_event(KIND_LINK_DROPPED, e->reason == mesh::LinkCloseReason::Normal ? INFO : WARNING,
                       "link closed: " + reason, std::nullopt, hex_encode(e->link_id.bytes)));
  } else {
    return false;
  }
  return true;
}

Awaitable<void> MeshTransport::handle_event(mesh::NodeEvent event, InboundSender& inbound) {
  namespace ev = mesh::node_event;
  if (auto* e = std::get_if<ev::AnnounceReceived>(&event)) {
    std::optional<std::string> rooted;
    if (handle_announce(e->announce)) rooted = rooted_key_of(e->announce.destination_hash);
    // The announce of a rooted peer, with the keys it rooted with (a re-announce of the same
    // epoch among them), or of a primed one with the signing key it was bound with (the only
    // key a binding holds): it is up.
    if (auto key_id = rooted ? rooted : rooted_key_of(e->announce.destination_hash)) {
      const auto signing = [](const std::array<std::uint8_t, 64>& keys) {
        return std::span<const std::uint8_t>(keys).subspan(32);
      };
      if (auto peer = rooted_peer(*key_id);
          peer &&
          (peer->primed ? std::ranges::equal(signing(peer->transport_keys), signing(e->announce.public_key))
                        : std::ranges::equal(peer->transport_keys, e->announce.public_key)))
        heard_again_->tell(*key_id, *outgoing_);
    }
    if (rooted) {
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      forward_stored(*rooted, executor);
    }
  } else if (std::holds_alternative<ev::LinkClosed>(event)) {
    (void)outgoing_->record(event);  // usually done by the node's tap already
    (void)take_link_event(event, *links_, *inbound_, *rooted_, config_.events);
  } else if (take_link_event(event, *links_, *inbound_, *rooted_, config_.events)) {
  } else if (outgoing_->record(event)) {
    // A send's own resource: recorded (usually by the node's tap, before the event got here).
  } else if (auto* e = std::get_if<ev::ResourceCompleted>(&event)) {
    // Its sender counts it delivered only on the proof, so what is not taken is refused.
    const mesh::LinkId link_id = e->link_id;
    const mesh::Hash32 resource_hash = e->resource_hash;
    auto refuse = [&] { (void)node_->refuse_resource(link_id, resource_hash); };
    if (e->segment_index != 1 || e->data.empty()) {
      refuse();
      co_return;
    }
    std::optional<std::string> peer = link_peer(e->link_id);
    if (!peer) {
      // Only identified, rooted links accept resources; anything else is not an envelope of ours
      // (a peer that restarted sends on before it identifies again): summarised, not warned.
      log::log_summarised(MESH_LOG_TARGET, LogLevel::Info, "resource_unrooted_link", "mesh",
                          "resource from a link without a rooted peer dropped",
                          {LogField("link", hex_encode(e->link_id.bytes))});
      (void)node_->refuse_resource(link_id, resource_hash, MESH_NOT_ROOTED_REFUSAL);
      co_return;
    }
    log::log_event(
        MESH_LOG_TARGET, LogLevel::Debug, "inbound envelope resource completed",
        {LogField("link", hex_encode(e->link_id.bytes)), LogField("bytes", std::to_string(e->data.size()))});
    InboundEnvelope frame{std::move(e->data), std::move(peer), std::string(MESH_TRANSPORT_ID),
                          Timestamp::now()};
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::optional<OneShotReceiver<InboundVerdict>> verdict;
    if (inbound.judges()) {
      auto [tx, rx] = make_one_shot<InboundVerdict>();
      frame.verdict.emplace(std::move(tx));
      frame.on_judged = [node = node_, link_id, resource_hash](const InboundVerdict& judged) {
        answer_judged(*node, link_id, resource_hash, judged);
      };
      verdict.emplace(std::move(rx));
    }
    if (!co_await inbound.send(std::move(frame))) {
      log::log_event(MESH_LOG_TARGET, LogLevel::Error, "inbound channel send failed",
                     {LogField("error", "inbound channel closed")});
      refuse();
      co_return;
    }
    if (!verdict) {
      (void)node_->prove_resource(link_id, resource_hash);
      co_return;
    }
    // Not awaited here: the node's events go on being handled meanwhile.
    refuse_unjudged(node_, link_id, resource_hash, std::move(*verdict), executor);
  } else if (auto* e = std::get_if<ev::ResourceAdvertised>(&event)) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   hold_for_rooting(rooted_, inbound_, node_, e->link_id, e->resource_hash), asio::detached);
  } else if (auto* e = std::get_if<ev::ResponseReceived>(&event)) {
    {
      std::scoped_lock lock(requests_lock_);
      if (abandoned_requests_.erase(e->request_id) == 0)
        request_responses_.insert_or_assign(e->request_id, std::move(e->response_data));
    }
    request_reported_.notify_all();
  } else if (auto* e = std::get_if<ev::RequestTimedOut>(&event)) {
    {
      std::scoped_lock lock(requests_lock_);
      if (abandoned_requests_.erase(e->request_id) == 0) timed_out_requests_.insert(e->request_id);
    }
    request_reported_.notify_all();
  } else {
    log_unhandled(event);
  }
}

}  // namespace morva::edge
