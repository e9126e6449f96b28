// Starting an edge on an engine without the interpreter: the settings `init_edge_runtime` takes
// (the same names and defaults), their checks, and the start-up steps. The Python module function
// and the C host call (morva_edge.h) both run this one path.
#pragma once

#include "base/bytes.hpp"
#include "base/process_exit.hpp"
#include "base/runtime.hpp"
#include "base/secret_file.hpp"
#include "edge/bootstrap.hpp"
#include "edge/edge.hpp"
#include "edge/edge_config.hpp"
#include "edge/ffi/edge_settings.hpp"
#include "edge/ffi/run_async.hpp"
#include "edge/outbound_dispatcher.hpp"
#include "edge/transport/https_settings.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/federation/admission_gate.hpp"
#include "persist/ffi/boxed_capsules.hpp"
#include "persist/store/directory/local_signer.hpp"

#include <asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::edge::ffi {

class SharedInstanceCleanup;  // edge/ffi/shared_instance.hpp

// The fields a canonical peer entry is read for; an entry with other members is refused, so a
// misspelt hint never starts an edge without it.
inline constexpr std::array<std::string_view, 5> CANONICAL_PEER_FIELDS = {
    "key_id", "alias", "pubkey_ed25519_base64", "transport_hint", "description"};

// What an edge is started with, before the checks; the defaults are init_edge_runtime's.
struct EdgeStartArguments {
  std::string identity_path;
  std::string listen_addr = "0.0.0.0:4242";
  std::vector<std::string> bootstrap_peers;
  std::uint64_t announce_interval_seconds = 300;
  std::uint64_t local_epoch = 0;
  std::string hybrid_policy = "strict";
  std::uint64_t soft_freshness_window_seconds = 60;
  std::string agent_mode = "proxy";
  std::vector<CanonicalBootstrapPeer> canonical_bootstrap_peers;
  std::optional<std::string> https_listen_addr;
  std::optional<std::string> https_tls_cert_path;
  std::optional<std::string> https_tls_key_path;
  bool https_mtls_required = false;
  std::optional<Bytes> https_bearer_secret;
  bool https_dev_self_signed = false;
  bool disable_mesh = false;
  std::optional<std::uint64_t> disk_budget_bytes;
  std::optional<std::uint8_t> trust_recursion_depth;
  std::optional<std::string> local_instance_name;
  std::string local_instance_role = "auto";
  std::optional<std::string> agent_occurrence_key_id;
  std::optional<std::string> transport_identity_keyring_dir;
  bool enable_transport = false;
  std::string transport_binding_enforcement = std::string(DEFAULT_TRANSPORT_BINDING_ENFORCEMENT_TEXT);
  std::uint64_t max_connections_per_client = DEFAULT_MESH_CONNECTIONS_PER_CLIENT;
  std::optional<std::uint64_t> replay_window_secs;        // a test build's override of the mode's window
  std::optional<std::uint64_t> replay_cache_capacity;     // a test build's override of the cache's size
  std::optional<std::uint64_t> kill_after_durable_takes;  // a test build's kill after a take
  std::optional<std::uint64_t> outbound_retry_base_secs;  // a test build's first back-off of a failed send
};

// A refusal: Value for a setting that does not read, Runtime for a step that failed.
struct StartError {
  enum class Kind : std::uint8_t { Value, Runtime };
  Kind kind = Kind::Runtime;
  std::string message;
};

// The checked settings: what the start-up builds from.
struct EdgeStartSettings {
  std::optional<HttpsInitParams> https;
  LocalInstanceRole role = LocalInstanceRole::Auto;
  AgentMode mode{};
  EdgeConfig config;
  TransportBindingEnforcement enforcement = DEFAULT_TRANSPORT_BINDING_ENFORCEMENT;
  asio::ip::tcp::endpoint listen_addr;
  std::vector<asio::ip::tcp::endpoint> bootstrap_addrs;
  // The ports chosen for port 0, held bound (SO_REUSEADDR, not listening) until the settings go,
  // after the listeners have bound them: no outgoing connection or other bind takes one meanwhile.
  std::vector<UniqueFd> held_ports;
};

// The checks in init_edge_runtime's order, in two parts (the Python caller reads the canonical
// peers between them): the HTTPS settings, the transports, the role and the agent mode; then the
// hybrid policy, the edge configuration and the binding enforcement. Nothing is opened.
[[nodiscard]] std::expected<void, StartError> check_edge_modes(const EdgeStartArguments& a,
                                                               EdgeStartSettings& s);
[[nodiscard]] std::expected<void, StartError> check_edge_policies(const EdgeStartArguments& a,
                                                                  EdgeStartSettings& s);
// The listen and bootstrap addresses; port 0 becomes a port free now and held for the listener,
// so the host learns it.
[[nodiscard]] std::expected<void, StartError> check_edge_addresses(const EdgeStartArguments& a,
                                                                   EdgeStartSettings& s);

// What the edge takes from its engine: the runtime, an executor onto it, the directory (a proxy
// over the directory operations), the store backend, the keyring signer and the optional trust
// scoring.
struct EngineCapsules {
  std::shared_ptr<Runtime> runtime;
  SharedExecutor executor;
  std::shared_ptr<const persist::federation::FederationDirectory> directory;
  persist::engine::BackendDispatch backend;
  persist::ffi::KeyringSignerHandle keyring;
  std::shared_ptr<const persist::federation::TrustScoring> trust_scoring;  // null: none
};

struct EdgeTasks {
  std::mutex mutex;
  ListenerTasks listeners;
  OutboundWorkers workers;
};

// The addresses the edge's listeners took ("host:port", the port chosen when 0 was asked for);
// none for a listener the edge does not have.
struct ListenAddresses {
  std::optional<std::string> mesh;
  std::optional<std::string> https;
};

// A started edge and what start-up made for it alone. It runs until this value goes.
struct EdgeRun {
  std::shared_ptr<Edge> edge;
  SharedExecutor executor;
  std::shared_ptr<Runtime> engine_runtime;
  std::shared_ptr<SharedInstanceCleanup> shared_instance;  // null: no lease record was made
  std::shared_ptr<Runtime> transport_runtime;              // null only when the edge has no transport
  std::shared_ptr<log::StateChange> store_state;           // the engine's watch of its store; null: none
  std::shared_ptr<EdgeTasks> tasks = std::make_shared<EdgeTasks>();
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  std::uint32_t pid = process::current_pid();
  ListenAddresses listen_addresses;

  EdgeRun() = default;
  EdgeRun(EdgeRun&&) noexcept = default;
  EdgeRun& operator=(EdgeRun&&) noexcept = default;
  // Gives back a lease still held and tells the outbound workers to stop (idempotent).
  void finalise();
  ~EdgeRun();
};

// Start-up after the checks: key id, identities, shared-instance election, canonical peers,
// keystore, mesh and HTTPS transports, the edge core (published to the C interface's slot), then
// its listeners and workers. A lease won is given back when a later step fails.
[[nodiscard]] std::expected<EdgeRun, StartError> start_edge(
    const EdgeStartArguments& a, const EdgeStartSettings& s, const EngineCapsules& capsules,
    const std::shared_ptr<const persist::store::LocalSigner>& local);

}  // namespace morva::edge::ffi
