// The edge's start-up steps, one function each (edge_startup.hpp).
#include "edge/ffi/edge_startup.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "edge/bootstrap.hpp"
#include "edge/cabi/edge_slot.hpp"
#include "edge/detector/dispatch.hpp"
#include "edge/ffi/engine_detection_sink.hpp"
#include "edge/ffi/engine_verifier.hpp"
#include "edge/ffi/shared_instance.hpp"
#include "edge/transport/https_transport.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "edge/transport/store_outbound_queue.hpp"
#include "mesh-std/driver/mesh_node.hpp"
#include "mesh-std/interfaces/task_support.hpp"
#include "morva-verify-core/key_id.hpp"
#include "persist/engine/queue/outbound_queue_of.hpp"
#include "persist/engine/store_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>

namespace morva::edge::ffi {

namespace {

std::unexpected<StartError> value_error(std::string message) {
  return std::unexpected(StartError{StartError::Kind::Value, std::move(message)});
}

std::unexpected<StartError> runtime_error(std::string message) {
  return std::unexpected(StartError{StartError::Kind::Runtime, std::move(message)});
}

}  // namespace

void EdgeRun::finalise() {
  if (shared_instance) shared_instance->take_and_release(SharedInstanceCleanup::Caller::Finaliser);
  if (shutdown) shutdown->set(true);
}

EdgeRun::~EdgeRun() { finalise(); }

std::expected<void, StartError> check_edge_modes(const EdgeStartArguments& a, EdgeStartSettings& s) {
  std::optional<ByteView> secret;
  if (a.https_bearer_secret) secret = ByteView(*a.https_bearer_secret);
  auto https = HttpsInitParams::parse(a.https_listen_addr, a.https_tls_cert_path, a.https_tls_key_path,
                                      a.https_mtls_required, secret, a.https_dev_self_signed);
  if (!https) return value_error(https.error().message());
  s.https = std::move(*https);
  if (!s.https && a.disable_mesh)
    return value_error(
        "disable_mesh=True requires https_listen_addr to be set (an edge with no transports cannot send or "
        "receive)");
  auto role = parse_local_instance_role(a.local_instance_role);
  if (!role) return value_error(role.error().text());
  s.role = *role;
  if (a.local_instance_name && a.disable_mesh)
    return value_error(
        "local_instance_name is set but disable_mesh=True — shared-instance mode is a Mesh-transport "
        "configuration and has no effect without Mesh");
  auto mode = parse_agent_mode(a.agent_mode);
  if (!mode) return value_error(mode.error().text());
  s.mode = *mode;
  return {};
}

std::expected<void, StartError> check_edge_policies(const EdgeStartArguments& a, EdgeStartSettings& s) {
  auto policy = parse_hybrid_policy(a.hybrid_policy, a.soft_freshness_window_seconds);
  if (!policy) return value_error(policy.error().text());
  s.config = edge_config_for(s.mode, a.disk_budget_bytes, a.trust_recursion_depth, std::move(*policy));
  if (a.replay_window_secs) s.config.replay_window_secs = *a.replay_window_secs;
  if (a.replay_cache_capacity) s.config.replay_cache_capacity = *a.replay_cache_capacity;
  if (a.kill_after_durable_takes) s.config.kill_after_durable_takes = *a.kill_after_durable_takes;
  if (a.outbound_retry_base_secs)
    s.config.outbound_retry_base = Duration::from_secs(*a.outbound_retry_base_secs);
  auto enforcement = parse_transport_binding_enforcement(a.transport_binding_enforcement);
  if (!enforcement) return value_error(enforcement.error().text());
  s.enforcement = *enforcement;
  return {};
}

namespace {

// `requested` with port 0 replaced by a port free on its address now, so the host can be told
// the port the listener takes. A probe closed before the listener binds left the port to anyone
// in between (an outgoing connection's source port, another start's probe), so the probe stays
// bound in `held` with SO_REUSEADDR: the listener, which binds with it too, shares the port, and
// nothing without it can take the port until the hold is dropped.
std::expected<asio::ip::tcp::endpoint, StartError> with_free_port(const asio::ip::tcp::endpoint& requested,
                                                                  std::vector<UniqueFd>& held) {
  if (requested.port() != 0) return requested;
  asio::io_context probe_context;
  asio::ip::tcp::acceptor probe(probe_context);
  asio::error_code ec;
  probe.open(requested.protocol(), ec);
  if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) probe.bind(requested, ec);
  asio::ip::tcp::endpoint bound;
  if (!ec) bound = probe.local_endpoint(ec);
  if (ec)
    return runtime_error(
        fmt::format("no free port on {}: {}", requested.address().to_string(), ec.message()));
  held.emplace_back(probe.release(ec));
  return bound;
}

std::string address_text(const asio::ip::tcp::endpoint& endpoint) {
  return mesh::iface::endpoint_text(endpoint.address(), endpoint.port());
}

}  // namespace

std::expected<void, StartError> check_edge_addresses(const EdgeStartArguments& a, EdgeStartSettings& s) {
  auto listen = parse_socket_address(a.listen_addr);
  if (!listen) return value_error(fmt::format("listen_addr parse: {}", listen.error().text()));
  s.listen_addr = *listen;
  if (!a.disable_mesh) {
    auto free = with_free_port(s.listen_addr, s.held_ports);
    if (!free) return runtime_error("listen_addr " + free.error().message);
    s.listen_addr = *free;
  }
  if (s.https) {
    auto free = with_free_port(s.https->listen_addr, s.held_ports);
    if (!free) return runtime_error("https_listen_addr " + free.error().message);
    s.https->listen_addr = *free;
  }
  auto peers = parse_bootstrap_peers(a.bootstrap_peers);
  if (!peers) return value_error(peers.error().text());
  s.bootstrap_addrs = std::move(*peers);
  return {};
}

namespace {

// The federation key id, from the keyring signer's Ed25519 key.
std::expected<std::string, StartError> federation_key_id(const persist::ffi::KeyringSignerHandle& keyring) {
  auto pubkey = keyring.signer->public_key();
  if (!pubkey)
    return runtime_error(fmt::format("init_edge_runtime: federation pubkey read for derive_key_id failed: {}",
                                     pubkey.error().message()));
  if (pubkey->size() != 32)
    return runtime_error(fmt::format(
        "init_edge_runtime: federation pubkey is {} bytes, not Ed25519's 32 — hardware-HSM-only keyring is "
        "unsupported for the cohabitation init surface; use a software Ed25519 local_key_path on the Engine",
        pubkey->size()));
  const std::string alias = keyring.signer->alias();
  std::string key_id = verify::derive_key_id(alias, *pubkey);
  log::log_event(PY_LOG_TARGET, log::LogLevel::Debug,
                 "init_edge_runtime: federation key_id derived (alias → derived)",
                 {log::LogField("keystore_alias", alias), log::LogField("derived_key_id", key_id)});
  return key_id;
}

// The federation identity signs envelopes; the transport identity (the local signer when there is
// one) signs links.
struct Identities {
  std::shared_ptr<const EdgeIdentity> federation;
  std::shared_ptr<const EdgeIdentity> transport;
};

Identities edge_identities(const std::string& key_id, const persist::ffi::KeyringSignerHandle& keyring,
                           const std::shared_ptr<const persist::store::LocalSigner>& local) {
  Identities out;
  out.federation = std::make_shared<const EdgeIdentity>(key_id, keyring.signer, keyring.pqc);
  out.transport = out.federation;
  if (local)
    out.transport = std::make_shared<const EdgeIdentity>(
        key_id, std::make_shared<persist::store::LocalSignerAdapter>(local), nullptr);
  return out;
}

// The store backend seen as the edge's key lookup and blackhole rules (kept alive by the backend).
struct StoreViews {
  std::shared_ptr<const persist::federation::FederationDirectory> directory;
  std::shared_ptr<const persist::federation::BlackholeRules> blackhole_rules;
};

StoreViews store_views(const persist::engine::BackendDispatch& backend) {
  return {
      std::visit([](const auto& held)
                     -> std::shared_ptr<const persist::federation::FederationDirectory> { return held; },
                 backend),
      std::visit(
          [](const auto& held) -> std::shared_ptr<const persist::federation::BlackholeRules> { return held; },
          backend)};
}

MeshTransportConfig mesh_config(const EdgeStartArguments& a, const EdgeStartSettings& s,
                                const std::string& key_id) {
  MeshTransportConfig mesh = MeshTransportConfig::make(a.identity_path, key_id);
  mesh.bootstrap_peers = s.bootstrap_addrs;
  mesh.listen_addr = s.listen_addr;
  mesh.max_connections_per_client = a.max_connections_per_client;
  mesh.announce_interval = std::chrono::seconds(a.announce_interval_seconds);
  mesh.local_epoch = a.local_epoch;
  mesh.enable_transport = a.enable_transport;
  return mesh;
}

// The shared-instance election: the lease won (none for a fixed role or a lost election), and the
// mesh told whether it serves the instance.
std::expected<std::optional<persist::records::SharedInstanceLease>, StartError> elect_instance(
    const EdgeStartArguments& a, const EdgeStartSettings& s,
    const persist::federation::FederationDirectory& directory, MeshTransportConfig& mesh) {
  std::optional<persist::records::SharedInstanceLease> lease;
  if (!a.local_instance_name || a.disable_mesh) return lease;
  bool server = s.role == LocalInstanceRole::Server;
  if (s.role == LocalInstanceRole::Auto) {
    auto elected = elect_shared_instance(directory, *a.local_instance_name, LeaseOwner::of_this_process());
    if (!elected) return runtime_error(elected.error().text());
    lease = std::move(*elected);
    server = lease.has_value();
  }
  mesh.shared_instances.push_back(MeshSharedInstance{*a.local_instance_name, server});
  return lease;
}

// A lease won at election goes back at once when a later step fails: siblings need not wait out
// the staleness window, and no heartbeat is left renewing it.
struct GiveBackOnFailure {
  const std::optional<persist::records::SharedInstanceLease>& lease;
  EdgeRun& value;
  const persist::federation::FederationDirectory& directory;
  bool started = false;
  ~GiveBackOnFailure() {
    if (started || !lease) return;
    if (value.shared_instance)
      value.shared_instance->take_and_release(SharedInstanceCleanup::Caller::FailedStart);
    else
      release_after_failed_start(directory, *lease);
  }
};

// The platform keystore of the transport identity (opened even without a mesh).
std::expected<void, StartError> open_transport_keystore(const EdgeStartArguments& a,
                                                        const std::string& key_id,
                                                        MeshTransportConfig& mesh) {
  if (!a.transport_identity_keyring_dir) return {};
  auto keystore = keyring::BlobTransportKeystore::platform(key_id, *a.transport_identity_keyring_dir);
  if (!keystore)
    return runtime_error(
        fmt::format("transport_identity_keyring_dir={}: BlobTransportKeystore::platform({}): {}",
                    text::debug_str(*a.transport_identity_keyring_dir), key_id, keystore.error().message()));
  mesh.transport_keystore = std::move(*keystore);
  return {};
}

// This edge's mesh destination recorded in the directory for its agent occurrence; a failure only
// warns (peers retry their reachability look-up).
void register_own_destination(const persist::federation::FederationDirectory& directory,
                              const std::string& occurrence_key_id, const MeshTransport& transport) {
  using log::LogField;
  persist::records::TransportDestination destination;
  destination.occurrence_key_id = occurrence_key_id;
  destination.transport_kind = "mesh";
  destination.destination = hex_encode(transport.explicit_destination().bytes);
  destination.asserted_at = Timestamp::now();
  const auto put = directory.put_transport_destination(destination);
  if (put) {
    log::log_event(PY_LOG_TARGET, log::LogLevel::Info, "transport_destination registered (self-at-login)",
                   {LogField("occurrence_key_id", destination.occurrence_key_id),
                    LogField("transport_kind", destination.transport_kind),
                    LogField("destination", destination.destination)});
  } else {
    log::log_event(
        PY_LOG_TARGET, log::LogLevel::Warn,
        "transport_destination registration failed; peers may need to retry reachability lookup",
        {LogField("occurrence_key_id", destination.occurrence_key_id),
         LogField("transport_kind", destination.transport_kind),
         LogField("destination", destination.destination), LogField("error", put.error().message())});
  }
}

// The mesh transport, its destination registered at login and the lease heartbeat of a served
// shared instance.
std::expected<std::shared_ptr<MeshTransport>, StartError> start_mesh_transport(
    const EdgeStartArguments& a, const EdgeStartSettings& s, MeshTransportConfig mesh,
    const Identities& identities, const StoreViews& views,
    const std::shared_ptr<const persist::federation::FederationDirectory>& directory,
    const std::shared_ptr<EdgeEvents>& events, const std::shared_ptr<ReachabilityTracker>& reachability,
    const std::optional<persist::records::SharedInstanceLease>& lease, EdgeRun& value) {
  mesh.hybrid_policy = s.config.hybrid_policy;
  mesh.federation_signer = identities.transport;
  mesh.rooting = std::make_shared<DirectoryRooting>(views.directory);
  mesh.events = events;
  mesh.reachability = reachability;
  mesh.blackhole_rules = views.blackhole_rules;
  mesh.transport_binding_enforcement = s.enforcement;
  auto created = MeshTransport::create(std::move(mesh));
  if (!created) return runtime_error("mesh transport: " + created.error().message());
  std::shared_ptr<MeshTransport> transport = std::move(*created);
  if (a.agent_occurrence_key_id) register_own_destination(*directory, *a.agent_occurrence_key_id, *transport);
  if (lease) {
    // A lost lease stops the serving, so the new holder can bind the instance.
    auto stop_sharing = [weak = std::weak_ptr<MeshTransport>(transport)] {
      if (auto held = weak.lock()) held->node().stop_sharing();
    };
    value.shared_instance = std::make_shared<SharedInstanceCleanup>(
        directory,
        std::make_unique<LeaseHeartbeat>(directory, *lease, std::chrono::seconds(10), stop_sharing),
        *a.local_instance_name);
  }
  return transport;
}

// Set once the HTTPS server's socket listens, or cannot (on the transport runtime).
class ListenerBound {
 public:
  void set() { settle(std::nullopt); }
  void fail(std::string why) { settle(std::move(why)); }
  enum class Outcome : std::uint8_t { Bound, Failed, Pending };
  struct Wait {
    Outcome outcome = Outcome::Pending;
    std::string why;  // Failed: the listener's error
  };
  // Once bound or failed; Pending at `until`, or as soon as `gave_up` says the listener ended
  // without a word.
  template <class GaveUp>
  Wait wait(std::chrono::steady_clock::time_point until, GaveUp gave_up) {
    std::unique_lock lock(mutex_);
    while (!settled_) {
      if (gave_up() || std::chrono::steady_clock::now() >= until) return {};
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return failure_ ? Wait{Outcome::Failed, *failure_} : Wait{Outcome::Bound, {}};
  }

 private:
  void settle(std::optional<std::string> failure) {
    {
      const std::lock_guard lock(mutex_);
      if (settled_) return;
      settled_ = true;
      failure_ = std::move(failure);
    }
    changed_.notify_all();
  }
  std::mutex mutex_;  // guards settled_, failure_
  std::condition_variable changed_;
  bool settled_ = false;
  std::optional<std::string> failure_;
};

std::expected<std::shared_ptr<HttpsTransport>, StartError> start_https_transport(
    const EdgeStartSettings& s, const std::string& key_id, const StoreViews& views, EdgeRun& value,
    const std::shared_ptr<ListenerBound>& bound) {
  if (!s.https) return nullptr;
  value.listen_addresses.https = address_text(s.https->listen_addr);
  auto made = assemble_https_transport(
      *s.https, key_id, views.directory, [bound](const asio::ip::tcp::endpoint&) { bound->set(); },
      [bound](const TransportError& error) { bound->fail(error.text()); });
  if (!made) return runtime_error(made.error().text());
  return std::move(made->transport);
}

// The parts the edge core is built from.
struct CoreParts {
  const EdgeStartArguments& arguments;
  const EdgeStartSettings& settings;
  const EngineCapsules& capsules;
  const Identities& identities;
  std::shared_ptr<EdgeEvents> events;
  std::shared_ptr<ReachabilityTracker> reachability;
  std::shared_ptr<MeshTransport> mesh;
  std::shared_ptr<HttpsTransport> https;
};

std::expected<std::shared_ptr<Edge>, StartError> build_edge_core(const CoreParts& p) {
  const auto& directory = p.capsules.directory;
  auto queue =
      std::make_shared<StoreOutboundQueue>(persist::engine::outbound_queue_of(p.capsules.backend), directory);
  EdgeBuilder builder = EdgeBuilder()
                            .with_directory(directory)
                            .with_verifier_directory(std::make_shared<EngineVerifierDirectory>(directory))
                            .with_outbound_queue(queue)
                            .with_local_signer(p.identities.federation)
                            .with_link_signer(p.identities.transport)
                            .with_events(p.events)
                            .with_reachability(p.reachability)
                            .with_detection_sink(std::make_shared<EngineDetectionSink>(p.capsules.backend))
                            .with_canonical_bootstrap_peers(p.arguments.canonical_bootstrap_peers)
                            .with_config(p.settings.config)
                            .with_inbound_pipeline(std::make_shared<DispatchPipeline>());
  if (p.capsules.trust_scoring) builder = std::move(builder).with_trust_scorer(p.capsules.trust_scoring);
  if (p.mesh) builder = std::move(builder).with_mesh_transport(p.mesh, p.mesh);
  if (p.https) builder = std::move(builder).with_transport(p.https);
  auto built = build_edge(std::move(builder));
  if (!built) return runtime_error("edge start: " + built.error().message());
  return std::move(*built);
}

// How long the start waits for the HTTPS socket to listen.
constexpr std::chrono::seconds HTTPS_BIND_WAIT{10};

// The transport runtime, the listeners and the outbound workers. The HTTPS server binds on the transport
// runtime, and the start returns only once its socket listens (the mesh node has bound its own before), so a
// host can connect at once; one that cannot listen (its address in use, not this host's) fails the start
// with its error, which names the address.
std::expected<void, StartError> start_edge_tasks(EdgeRun& value, const std::shared_ptr<HttpsTransport>& https,
                                                 ListenerBound& https_bound) {
  auto runtime = Runtime::start({.workers = 2, .thread_name = "morva-edge-transport"});
  if (!runtime)
    return runtime_error("init_edge_runtime: failed to build edge-side transport runtime: " +
                         runtime.error().message());
  value.transport_runtime = std::move(*runtime);
  {
    const std::lock_guard lock(value.tasks->mutex);
    value.tasks->listeners = spawn_listeners(value.edge, *value.transport_runtime);
    value.tasks->workers =
        spawn_outbound_workers(value.edge, *value.transport_runtime, value.shutdown, value.store_state);
  }
  if (!https || !https->server_config()) return {};
  // The wait holds no lock of the tasks: it takes theirs only for each look at the listeners.
  const auto listener_ended = [&] {
    const std::lock_guard lock(value.tasks->mutex);
    for (const auto& listener : value.tasks->listeners.listeners)
      if (listener.valid() && listener.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        return true;
    return false;
  };
  const ListenerBound::Wait bound =
      https_bound.wait(std::chrono::steady_clock::now() + HTTPS_BIND_WAIT, listener_ended);
  if (bound.outcome == ListenerBound::Outcome::Failed)
    return runtime_error("the HTTPS listener could not start: " + bound.why);
  if (bound.outcome == ListenerBound::Outcome::Pending && !listener_ended())
    log::log_event(PY_LOG_TARGET, log::LogLevel::Warn,
                   "init_edge_runtime: HTTPS listener not bound yet; returning without it",
                   {log::LogField("waited_ms", static_cast<std::int64_t>(
                                                   std::chrono::milliseconds(HTTPS_BIND_WAIT).count())),
                    log::LogField("addr", value.listen_addresses.https.value_or(""))});
  return {};
}

}  // namespace

// The steps in order; the directory and transport steps may block on the engine's runtime.
std::expected<EdgeRun, StartError> start_edge(
    const EdgeStartArguments& a, const EdgeStartSettings& s, const EngineCapsules& capsules,
    const std::shared_ptr<const persist::store::LocalSigner>& local) {
  auto key_id = federation_key_id(capsules.keyring);
  if (!key_id) return std::unexpected(std::move(key_id.error()));
  const Identities identities = edge_identities(*key_id, capsules.keyring, local);

  EdgeRun value;
  value.executor = capsules.executor;
  value.engine_runtime = capsules.runtime;
  value.store_state = persist::engine::store_state_of(capsules.backend);

  const auto& directory = capsules.directory;
  const StoreViews views = store_views(capsules.backend);
  MeshTransportConfig mesh = mesh_config(a, s, *key_id);
  auto lease = elect_instance(a, s, *directory, mesh);
  if (!lease) return std::unexpected(std::move(lease.error()));
  GiveBackOnFailure give_back{*lease, value, *directory};

  if (!a.canonical_bootstrap_peers.empty())
    if (auto seeded = reseed_canonical_bootstrap_peers(*directory, a.canonical_bootstrap_peers); !seeded)
      return runtime_error(seeded.error().text());

  auto events = std::make_shared<EdgeEvents>(1024);
  auto reachability =
      std::make_shared<ReachabilityTracker>(EdgeConfig::make_default().reachability_window_secs);
  if (auto opened = open_transport_keystore(a, *key_id, mesh); !opened)
    return std::unexpected(std::move(opened.error()));

  // A shared-instance client binds nothing: the serving process owns the sockets.
  const bool binds_mesh =
      std::ranges::none_of(mesh.shared_instances, [](const MeshSharedInstance& l) { return !l.server; });
  std::shared_ptr<MeshTransport> mesh_transport;
  if (!a.disable_mesh) {
    auto started = start_mesh_transport(a, s, std::move(mesh), identities, views, directory, events,
                                        reachability, *lease, value);
    if (!started) return std::unexpected(std::move(started.error()));
    mesh_transport = std::move(*started);
  }
  auto https_bound = std::make_shared<ListenerBound>();
  auto https = start_https_transport(s, *key_id, views, value, https_bound);
  if (!https) return std::unexpected(std::move(https.error()));

  auto edge = build_edge_core({a, s, capsules, identities, events, reachability, mesh_transport, *https});
  if (!edge) return std::unexpected(std::move(edge.error()));
  value.edge = std::move(*edge);
  if (mesh_transport && binds_mesh) value.listen_addresses.mesh = address_text(s.listen_addr);

  // The C interface reaches the most recently started edge.
  cabi::install_edge_slot(value.edge);

  if (mesh_transport || *https)
    if (auto started = start_edge_tasks(value, *https, *https_bound); !started)
      return std::unexpected(std::move(started.error()));
  give_back.started = true;
  return value;
}

}  // namespace morva::edge::ffi
