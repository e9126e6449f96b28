// Construction of the mesh transport: identity, attestation, node, destinations, start.
#include "edge/mesh_transport.hpp"

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "edge/wire/announce_attestation.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/driver/builder.hpp"
#include "mesh-std/driver/mesh_node.hpp"
#include "mesh-std/interfaces/spawners.hpp"
#include "mesh-std/storage/stack_files.hpp"
#include "morva-crypto/primitives.hpp"

namespace morva::edge {

namespace {

using log::LogField;
using log::LogLevel;

constexpr std::string_view NO_SIGNER_TEXT =
    "Mesh transport requires a federation signer for v7.0.0 explicit-hash addressing — no fallback to the "
    "legacy "
    "keystore-derived destination is supported (peers would diverge on routability)";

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
  // This comparison has to come before the next line, which moves the status text away.
  entry.online = status == "online";
  entry.status = std::move(status);
  return entry;
}

std::filesystem::path mesh_storage_dir(const std::filesystem::path& identity_path) {
  std::filesystem::path parent = identity_path.parent_path();
  // A bare file name has an empty parent: "id" gives "./mesh_storage", while "/data/id" gives
  // "/data/mesh_storage".
  if (parent.empty()) parent = ".";
  return parent / "mesh_storage";
}

mesh::DestinationHash explicit_destination_hash(const std::array<std::uint8_t, 32>& federation_key) {
  const auto digest = crypto::sha256(federation_key);
  mesh::DestinationHash hash;
  // The length of the destination hash sets how much is copied: the first 16 of the digest's 32
  // bytes, the rest being dropped.
  std::copy_n(digest.begin(), hash.bytes.size(), hash.bytes.begin());
  return hash;
}

// Reads the federation key from the classical signer, has the same signer sign the transport key,
// key id and epoch, then packs key, values and signature into one record. The three signed values
// are also written out as fields below. Both uses must keep the same values, or a reader
// rebuilding the signed bytes from the record would find that the signature does not match.
std::expected<Bytes, TransportError> build_announce_attestation(
    const EdgeIdentity& federation_signer, const std::array<std::uint8_t, 32>& transport_key,
    std::string_view federation_key_id, std::uint64_t epoch) {
  auto federation_key = federation_signer.classical_signer().public_key();
  if (!federation_key)
    return std::unexpected(TransportError::config("federation pubkey: " + federation_key.error().message()));
  // The signer returns a byte string of any length, so the size is checked before the key goes
  // into the record.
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
  // The load has three outcomes: an error, no stored identity, or an identity. An error ends the
  // call instead of leading on to generation, so a file that could not be read is not replaced by
  // a new identity.
  auto loaded = mesh::FileIdentityStore::load(path);
  if (!loaded) return std::unexpected(TransportError::io("transport identity load: " + loaded.error()));
  if (*loaded) return std::move(**loaded);
  mesh::OsRandomSource random;
  mesh::MeshIdentity fresh = mesh::MeshIdentity::generate(random);
  // The fresh identity is handed out only after it has been saved. Otherwise the transport could
  // run under keys that are gone at the next start.
  if (auto saved = mesh::FileIdentityStore::save(path, fresh); !saved)
    return std::unexpected(TransportError::io("transport identity save: " + saved.error()));
  return fresh;
}

// Works through the numbered steps in order and returns at the first failure, so the caller gets
// either a started transport or an error. The configuration stays in a local until the end because
// nearly every step reads it.
std::expected<std::shared_ptr<MeshTransport>, TransportError> MeshTransport::create(
    MeshTransportConfig config) {
  // 1-2. Transport identity and its public keys.
  auto identity = load_or_create_transport_identity(config.identity_path);
  if (!identity) return std::unexpected(identity.error());
  const std::array<std::uint8_t, 64> public_keys = identity->public_key_bytes();
  std::array<std::uint8_t, 32> transport_ed25519{};
  // The 64 bytes hold two 32-byte keys, with the Ed25519 key in bytes 32 to 63. Only that half
  // goes into the attestation; the transport keeps all 64.
  std::copy(public_keys.begin() + 32, public_keys.end(), transport_ed25519.begin());

  // 3. Announce attestation.
  std::optional<Bytes> app_data;
  if (config.federation_signer) {
    auto attestation = build_announce_attestation(*config.federation_signer, transport_ed25519,
                                                  config.federation_key_id, config.local_epoch);
    if (!attestation) return std::unexpected(attestation.error());
    app_data = std::move(*attestation);
  } else {
    log::log_event(
        MESH_LOG_TARGET, LogLevel::Warn,
        "Mesh transport built without a federation signer; its announce carries no attestation and "
        "rooting peers will drop it (AV-42 fail-honest)");
  }

  // 4-7. Node builder, interfaces and their status entries.
  mesh::NodeBuilder builder;
  // The identity is passed without being moved, since both destinations below are still created
  // from it.
  builder.identity(*identity)
      .storage_path(mesh_storage_dir(config.identity_path))
      .enable_transport(config.enable_transport);
  std::vector<InterfaceStatusEntry> status;
  // One explicit interface is enough to switch off the defaults: no server is then added for the
  // listen address and no bootstrap peer is dialled. With none given, two bootstrap peers lead to
  // three interfaces, one server and two clients. Each added interface gets its status entry in
  // the same pass, so both lists keep the same order.
  if (!config.interfaces.empty()) {
    for (const MeshInterfaceSpec& spec : config.interfaces) {
      builder.add_interface(spec.config);
      status.push_back(InterfaceStatusEntry::make(spec.name, spec.config.type, "online"));
    }
  } else {
    builder.add_tcp_server(config.listen_addr.address().to_string(), config.listen_addr.port());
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
  // This call also asks the post-quantum signer when the identity has one, so a failure of either
  // signer stops the creation, although only the classical key is used below.
  auto keys = config.federation_signer->public_keys();
  if (!keys) {
    return std::unexpected(TransportError::config(
        "federation pubkey unavailable for explicit-hash addressing: " + keys.error().message()));
  }
  // Has to precede the copy, which takes as many bytes as the signer returned and would run past
  // the 32-byte array with a longer key.
  if (keys->first.size() != 32) {
    return std::unexpected(TransportError::config(
        fmt::format("federation Ed25519 pubkey is {} bytes (expected 32)", keys->first.size())));
  }
  std::array<std::uint8_t, 32> federation_key{};
  std::copy(keys->first.begin(), keys->first.end(), federation_key.begin());
  const mesh::DestinationHash explicit_hash = explicit_destination_hash(federation_key);
  const std::vector<std::string> aspects{std::string(MESH_ASPECT)};
  // Both destinations use the same transport identity, application name and aspect. They differ in
  // their hash: this one is given the hash derived from the federation key, while the named one
  // gets its own from the library.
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
  // The hash is copied out first, because the next line moves the destination into the node.
  const mesh::DestinationHash named_hash = named->destination_hash;
  node->register_destination(std::move(*named));
  // The receiver is fetched, and both destinations are registered, before the node starts, so a
  // missing receiver is reported while nothing is running yet. The pointer is a plain one into the
  // node, which the transport keeps alive through its shared pointer.
  mesh::NodeEventReceiver* events = node->events();
  if (events == nullptr) return std::unexpected(TransportError::config("event receiver unavailable"));

  // 10. Start: the node runs on its own one-worker runtime ("mesh-node").
  if (auto started = node->start(mesh::standard_interface_spawners()); !started)
    return std::unexpected(TransportError::io("mesh node start: " + started.error().message()));
  log::log_event(MESH_LOG_TARGET, LogLevel::Info, "Mesh transport node started",
                 {LogField("addr", endpoint_text(config.listen_addr)),
                  LogField("dest", hex_encode(explicit_hash.bytes))});

  // 12. Assembly.
  auto transport = std::make_shared<MeshTransport>(BuildKey{});
  // The configuration can be moved only now, after the log entry above has read the listen
  // address. The fields are filled without taking their locks, since no other thread can reach the
  // transport before it is returned.
  transport->config_ = std::move(config);
  transport->node_ = std::move(node);
  transport->events_ = events;
  transport->status_ = std::move(status);
  transport->created_at_ = std::chrono::steady_clock::now();
  transport->public_keys_ = public_keys;
  transport->explicit_hash_ = explicit_hash;
  transport->named_hash_ = named_hash;
  transport->announce_app_data_ = std::move(app_data);
  return transport;
}

MeshTransport::~MeshTransport() = default;

// Returns a copy made under the lock, so the caller may keep and read the list without holding
// anything; later changes do not show in it.
std::vector<InterfaceStatusEntry> MeshTransport::interface_status() const {
  std::scoped_lock lock(status_lock_);
  return status_;
}

// The pointer is read only once the lock is held, and the lock is then handed to the caller. It
// must be kept for as long as the receiver is in use: dropping the returned value lets the next
// reader in, and calling again on the same thread while holding it would lock the mutex twice.
std::unique_lock<std::mutex> MeshTransport::lock_events(mesh::NodeEventReceiver*& receiver) const {
  std::unique_lock lock(events_lock_);
  receiver = events_;
  return lock;
}

// A key id that is already known has its hash replaced, so each key id has one entry holding the
// latest hash.
void MeshTransport::remember_peer(std::string key_id, const mesh::Hash16& destination_hash) {
  std::scoped_lock lock(peers_lock_);
  peers_.insert_or_assign(std::move(key_id), destination_hash);
}

// The table is ordered by key id, so a search by hash walks the entries one by one under the lock,
// and its cost grows with the number of peers. The key id is returned as a copy and stays valid if
// the entry changes afterwards.
std::optional<std::string> MeshTransport::lookup_table_entry(const mesh::Hash16& destination_hash) const {
  std::scoped_lock lock(peers_lock_);
  for (const auto& [key_id, hash] : peers_) {
    if (hash == destination_hash) return key_id;
  }
  return std::nullopt;
}

}  // namespace morva::edge
