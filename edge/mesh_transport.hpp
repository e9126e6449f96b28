// The mesh transport's construction and its binding to the edge's federation key: the transport
// identity loaded or created, the announce attestation signed with the federation key, the node
// built with its interfaces, the explicit-hash destination (derived from the federation key
// alone) and the named destination registered, and the node started on its own runtime.
//
// Invariants: a transport exists only with a started node and both destinations registered; the
// explicit destination hash depends on nothing but the federation Ed25519 public key. The peer
// table is touched under its own lock, one operation at a time.
// Thread safety: a constructed transport is shared; its lookups may run from any thread.
// Not here: what the transport sends, hears and announces (the transports themselves).
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "edge/edge_error.hpp"
#include "edge/events.hpp"
#include "edge/identity.hpp"
#include "edge/reachability.hpp"
#include "edge/verify.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/packet.hpp"
#include "mesh-std/driver/interface.hpp"
#include "persist/records/signing/hybrid_policy.hpp"

namespace morva::mesh {
class MeshNode;
class NodeEventReceiver;
}  // namespace morva::mesh

namespace morva::edge {

inline constexpr std::string_view MESH_LOG_TARGET = "morva_edge::transport::mesh";
inline constexpr std::string_view MESH_APP_NAME = "morva";
inline constexpr std::string_view MESH_ASPECT = "edge";

enum class TransportBindingEnforcement : std::uint8_t {
  Advisory = 0,
  WarnOnly = 1,
  RequireTransportBinding = 2
};

// One explicitly described interface: its status name and the node's settings (whose `type` is
// the kind, "TCPServerInterface", ...).
struct MeshInterfaceSpec {
  std::string name;
  mesh::InterfaceConfig config;
};

struct MeshTransportConfig {
  std::vector<asio::ip::tcp::endpoint> bootstrap_peers;  // dialled when `interfaces` is empty
  std::filesystem::path identity_path;
  std::string federation_key_id;
  std::vector<MeshInterfaceSpec> interfaces;  // when not empty, replaces the defaults
  asio::ip::tcp::endpoint listen_addr{asio::ip::make_address_v4("0.0.0.0"), 4242};
  std::uint64_t local_epoch = 0;
  bool enable_transport = false;
  std::chrono::seconds announce_interval{300};
  persist::records::HybridPolicy hybrid_policy = persist::records::policy::Strict{};
  std::shared_ptr<const EdgeIdentity> federation_signer;
  std::shared_ptr<const VerifierDirectory> directory;
  std::shared_ptr<EdgeEvents> events;
  std::shared_ptr<ReachabilityTracker> reachability;
  TransportBindingEnforcement transport_binding_enforcement = TransportBindingEnforcement::Advisory;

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

// The node storage directory: the identity file's directory (or ".") joined with "mesh_storage".
[[nodiscard]] std::filesystem::path mesh_storage_dir(const std::filesystem::path& identity_path);

// The explicit destination hash: the first 16 bytes of SHA-256 of the federation Ed25519 key.
[[nodiscard]] mesh::DestinationHash explicit_destination_hash(
    const std::array<std::uint8_t, 32>& federation_key);

// The announce attestation's JSON bytes, signed with the classical federation signer. Config
// "federation pubkey: {}", "federation Ed25519 pubkey must be 32 bytes, got {}", "attestation
// sign: {}", "attestation encode: {}".
[[nodiscard]] std::expected<Bytes, TransportError> build_announce_attestation(
    const EdgeIdentity& federation_signer, const std::array<std::uint8_t, 32>& transport_ed25519_key,
    std::string_view federation_key_id, std::uint64_t epoch);

// The transport identity at `path`: read when there, else generated and written owner-only.
[[nodiscard]] std::expected<mesh::MeshIdentity, TransportError> load_or_create_transport_identity(
    const std::filesystem::path& path);

class MeshTransport {
 public:
  // Builds, binds and starts; every failure is a TransportError (see the texts in the .cpp).
  [[nodiscard]] static std::expected<std::shared_ptr<MeshTransport>, TransportError> create(
      MeshTransportConfig config);
  class BuildKey {
    friend class MeshTransport;
    BuildKey() = default;
  };
  explicit MeshTransport(BuildKey /*key*/) {}
  ~MeshTransport();
  MeshTransport(const MeshTransport&) = delete;
  MeshTransport& operator=(const MeshTransport&) = delete;

  [[nodiscard]] const MeshTransportConfig& config() const { return config_; }
  [[nodiscard]] mesh::MeshNode& node() const { return *node_; }
  [[nodiscard]] const std::array<std::uint8_t, 64>& transport_public_keys() const { return public_keys_; }
  [[nodiscard]] const mesh::DestinationHash& explicit_destination() const { return explicit_hash_; }
  [[nodiscard]] const mesh::DestinationHash& named_destination() const { return named_hash_; }
  [[nodiscard]] const std::optional<Bytes>& announce_app_data() const { return announce_app_data_; }
  [[nodiscard]] std::vector<InterfaceStatusEntry> interface_status() const;
  [[nodiscard]] std::chrono::steady_clock::time_point created_at() const { return created_at_; }

  // The node's events, one reader at a time.
  [[nodiscard]] std::unique_lock<std::mutex> lock_events(mesh::NodeEventReceiver*& receiver) const;

  // The peer table: key id to the peer's 16-byte destination hash.
  void remember_peer(std::string key_id, const mesh::Hash16& destination_hash);
  // The key id of the peer whose entry carries `destination_hash`, or none. Which of two peers
  // sharing a hash comes back is not defined.
  [[nodiscard]] std::optional<std::string> lookup_table_entry(const mesh::Hash16& destination_hash) const;

 private:
  MeshTransportConfig config_;
  std::shared_ptr<mesh::MeshNode> node_;
  mutable std::mutex events_lock_;
  mesh::NodeEventReceiver* events_ = nullptr;  // owned by the node
  mutable std::mutex peers_lock_;              // guards peers_
  std::map<std::string, mesh::Hash16, std::less<>> peers_;
  mutable std::mutex status_lock_;  // guards status_
  std::vector<InterfaceStatusEntry> status_;
  std::chrono::steady_clock::time_point created_at_;
  std::array<std::uint8_t, 64> public_keys_{};
  mesh::DestinationHash explicit_hash_;
  mesh::DestinationHash named_hash_;
  std::optional<Bytes> announce_app_data_;
};

}  // namespace morva::edge
