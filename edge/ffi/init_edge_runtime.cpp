#include "edge/ffi/init_edge_runtime.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/python/ref.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "edge/bootstrap.hpp"
#include "edge/cabi/edge_slot.hpp"
#include "edge/detector/dispatch.hpp"
#include "edge/edge.hpp"
#include "edge/ffi/capsule_acquisition.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_settings.hpp"
#include "edge/ffi/engine_detection_sink.hpp"
#include "edge/ffi/engine_verifier.hpp"
#include "edge/ffi/shared_instance.hpp"
#include "edge/transport/https_settings.hpp"
#include "edge/transport/https_transport.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "edge/transport/store_outbound_queue.hpp"
#include "mesh-std/driver/mesh_node.hpp"
#include "mesh-std/interfaces/task_support.hpp"
#include "morva-verify-core/key_id.hpp"
#include "persist/engine/queue/outbound_queue_of.hpp"
#include "persist/store/directory/local_signer.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::edge::ffi {

namespace {

using python::fail;
using python::Failure;
using python::Outcome;
using python::PyErrorValue;
using python::Ref;

constexpr const char* INIT_DOC =
    "init_edge_runtime(engine, identity_path, listen_addr=\"0.0.0.0:4242\", bootstrap_peers=..., "
    "announce_interval_seconds=300, local_epoch=0, hybrid_policy=\"strict\", "
    "soft_freshness_window_seconds=60, "
    "agent_mode=\"proxy\", canonical_bootstrap_peers=None, https_listen_addr=None, https_tls_cert_path=None, "
    "https_tls_key_path=None, https_mtls_required=False, https_bearer_secret=None, "
    "https_dev_self_signed=False, "
    "disable_mesh=False, disk_budget_bytes=None, trust_recursion_depth=None, local_instance_name=None, "
    "local_instance_role=\"auto\", agent_occurrence_key_id=None, transport_identity_keyring_dir=None, "
    "enable_transport=False, transport_binding_enforcement=\"require_transport_binding\")\n--\n\n"
    "Starts an edge on `engine` and returns its Edge; it runs until its last reference goes. Each call\n"
    "starts another edge of its own (its own transports and listeners), also in one process: give\n"
    "each its own identity_path and listen addresses.\n"
    "\n"
    "  engine: the morva_persist.Engine whose keys, directory and queues the edge uses.\n"
    "  identity_path: directory of the mesh transport's identity and storage (str or os.PathLike).\n"
    "  listen_addr: the mesh listen address, \"host:port\" (port 0 picks one).\n"
    "  bootstrap_peers: \"host:port\" texts of mesh peers to connect to at start (default none).\n"
    "  announce_interval_seconds: seconds between the mesh announces of this node.\n"
    "  local_epoch: the mesh transport's epoch value.\n"
    "  hybrid_policy: \"strict\", \"ed25519_fallback\" or \"soft_freshness\", how hybrid signatures\n"
    "    on inbound envelopes are judged; soft_freshness_window_seconds is the last one's window.\n"
    "  agent_mode: \"client\", \"proxy\" or \"server\"; chooses the disk budget and trust depth defaults.\n"
    "  canonical_bootstrap_peers: federation peers (mappings) seeded into the directory at start.\n"
    "  https_listen_addr: give the edge an HTTPS transport listening there; https_tls_cert_path and\n"
    "    https_tls_key_path name its certificate and key files (or https_dev_self_signed=True makes a\n"
    "    development certificate), https_mtls_required asks for client certificates, and\n"
    "    https_bearer_secret (bytes) turns on bearer-token authorization.\n"
    "  disable_mesh: no mesh transport (the edge then needs HTTPS).\n"
    "  disk_budget_bytes, trust_recursion_depth: override agent_mode's defaults.\n"
    "  local_instance_name, local_instance_role (\"auto\", \"server\", \"client\"): share one mesh\n"
    "    instance between processes of this machine.\n"
    "  agent_occurrence_key_id: this agent's key id; its mesh destination is recorded in the directory.\n"
    "  transport_identity_keyring_dir: keep the mesh identity in a platform keystore there.\n"
    "  enable_transport: relay for others: the node forwards packets and answers path requests for\n"
    "    the network, not only for its own destinations.\n"
    "  transport_binding_enforcement: \"advisory\", \"warn_only\" or \"require_transport_binding\", how\n"
    "    announces whose transport key is not bound to their federation key are treated.";

constexpr std::array<std::string_view, 25> INIT_PARAMS = {
    "engine",
    "identity_path",
    "listen_addr",
    "bootstrap_peers",
    "announce_interval_seconds",
    "local_epoch",
    "hybrid_policy",
    "soft_freshness_window_seconds",
    "agent_mode",
    "canonical_bootstrap_peers",
    "https_listen_addr",
    "https_tls_cert_path",
    "https_tls_key_path",
    "https_mtls_required",
    "https_bearer_secret",
    "https_dev_self_signed",
    "disable_mesh",
    "disk_budget_bytes",
    "trust_recursion_depth",
    "local_instance_name",
    "local_instance_role",
    "agent_occurrence_key_id",
    "transport_identity_keyring_dir",
    "enable_transport",
    "transport_binding_enforcement",
};
constexpr python::Signature INIT_SIGNATURE{"", "init_edge_runtime", INIT_PARAMS, 2};

// Test builds only (MORVA_TEST_HOOKS): the replay window in seconds from
// MORVA_EDGE_TEST_REPLAY_WINDOW_SECS (1 to 86400, decimal digits), so that a two-process test can
// keep a receiver offline for longer than its window without waiting minutes. None when unset or
// invalid, and always in other builds.
std::optional<std::uint64_t> test_replay_window_secs() {
#if defined(MORVA_TEST_HOOKS)
  const char* value = std::getenv("MORVA_EDGE_TEST_REPLAY_WINDOW_SECS");  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint64_t secs = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    secs = secs * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (secs < 1 || secs > 86'400) return std::nullopt;
  return secs;
#else
  return std::nullopt;
#endif
}

// The binding layer's conversion error as "argument '<name>': {error}", its class kept.
Failure argument_error(Failure failure, std::string_view name) {
  auto* error = std::get_if<PyErrorValue>(&failure);
  if (error == nullptr) return failure;
  auto made = std::move(*error).materialize();
  if (!made) return std::move(made.error());
  PyObject* value = made->value();
  if (value == nullptr) return std::move(*made);
  Ref shown = Ref::steal(PyObject_Str(value));
  Py_ssize_t size = 0;
  const char* utf8 = shown ? PyUnicode_AsUTF8AndSize(shown.get(), &size) : nullptr;
  if (utf8 == nullptr) PyErr_Clear();
  // The converters of base/python name the parameter themselves (and add its note).
  if (utf8 != nullptr && std::string_view(utf8, static_cast<std::size_t>(size))
                             .starts_with(fmt::format("argument '{}': ", name)))
    return std::move(*made);
  std::string message = fmt::format("argument '{}': {}", name,
                                    utf8 != nullptr ? std::string_view(utf8, static_cast<std::size_t>(size))
                                                    : std::string_view("conversion failed"));
  if (PyErr_GivenExceptionMatches(value, PyExc_OverflowError) != 0)
    return PyErrorValue::overflow_error(std::move(message));
  if (PyErr_GivenExceptionMatches(value, PyExc_ValueError) != 0)
    return PyErrorValue::value_error(std::move(message));
  return PyErrorValue::type_error(std::move(message));
}

template <class T>
std::expected<T, Failure> named(std::expected<T, Failure> converted, std::string_view name) {
  if (converted) return converted;
  return std::unexpected(argument_error(std::move(converted.error()), name));
}

std::expected<std::string, Failure> text_arg(PyObject* object, std::string_view name,
                                             std::string_view fallback) {
  if (object == nullptr) return std::string(fallback);
  auto text = named(python::extract_string_arg(object, name), name);
  MORVA_TRY(text);
  return std::string(*text);
}

// A path (str or os.PathLike); an absent one is "".
std::expected<std::string, Failure> path_arg(PyObject* object, std::string_view name) {
  if (object == nullptr) return std::string();
  return named(python::extract_path_arg(object, name), name);
}

std::expected<std::optional<std::string>, Failure> optional_text_arg(PyObject* object,
                                                                     std::string_view name) {
  auto text = named(python::extract_optional_string_arg(object, name), name);
  MORVA_TRY(text);
  if (!*text) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**text));
}

std::expected<std::uint64_t, Failure> u64_arg(PyObject* object, std::string_view name,
                                              std::uint64_t fallback) {
  if (object == nullptr) return fallback;
  return named(python::extract_u64_arg(object, name), name);
}

std::expected<std::optional<std::uint64_t>, Failure> optional_u64_arg(PyObject* object,
                                                                      std::string_view name) {
  if (object == nullptr || object == Py_None) return std::optional<std::uint64_t>();
  auto value = u64_arg(object, name, 0);
  MORVA_TRY(value);
  return std::optional<std::uint64_t>(*value);
}

std::expected<bool, Failure> bool_arg(PyObject* object, std::string_view name) {
  if (object == nullptr) return false;
  return named(python::extract_bool_arg(object, name), name);
}

// The arguments after conversion, before the settings checks.
struct Arguments {
  PyObject* engine = nullptr;
  std::string identity_path;
  std::string listen_addr;
  std::vector<std::string> bootstrap_peers;
  std::uint64_t announce_interval_seconds = 300;
  std::uint64_t local_epoch = 0;
  std::string hybrid_policy;
  std::uint64_t soft_freshness_window_seconds = 60;
  std::string agent_mode;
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
  std::string local_instance_role;
  std::optional<std::string> agent_occurrence_key_id;
  std::optional<std::string> transport_identity_keyring_dir;
  bool enable_transport = false;
  std::string transport_binding_enforcement;
  PyObject* canonical_peers_object = nullptr;  // borrowed; read during the checks
};

std::expected<Arguments, Failure> convert(const std::array<PyObject*, 25>& slot) {
  Arguments a;
  a.engine = slot[0];
#define MORVA_TAKE(target, expr)  \
  do {                            \
    auto taken = (expr);          \
    MORVA_TRY(taken);             \
    (target) = std::move(*taken); \
  } while (false)
  MORVA_TAKE(a.identity_path, path_arg(slot[1], INIT_PARAMS[1]));
  MORVA_TAKE(a.listen_addr, text_arg(slot[2], INIT_PARAMS[2], "0.0.0.0:4242"));
  if (slot[3] != nullptr)
    MORVA_TAKE(a.bootstrap_peers, named(python::extract_vec_arg(slot[3], INIT_PARAMS[3]), INIT_PARAMS[3]));
  MORVA_TAKE(a.announce_interval_seconds, u64_arg(slot[4], INIT_PARAMS[4], 300));
  MORVA_TAKE(a.local_epoch, u64_arg(slot[5], INIT_PARAMS[5], 0));
  MORVA_TAKE(a.hybrid_policy, text_arg(slot[6], INIT_PARAMS[6], "strict"));
  MORVA_TAKE(a.soft_freshness_window_seconds, u64_arg(slot[7], INIT_PARAMS[7], 60));
  MORVA_TAKE(a.agent_mode, text_arg(slot[8], INIT_PARAMS[8], "proxy"));
  if (slot[9] != nullptr && slot[9] != Py_None) {
    if (PyUnicode_Check(slot[9]) != 0)
      return fail(PyErrorValue::type_error(
          "argument 'canonical_bootstrap_peers': a single str is not accepted where a sequence is expected"));
    if (PySequence_Check(slot[9]) == 0)
      return fail(PyErrorValue::type_error(
          fmt::format("argument 'canonical_bootstrap_peers': '{}' object is not an instance of 'Sequence'",
                      python::type_qualname(slot[9]))));
    a.canonical_peers_object = slot[9];
  }
  MORVA_TAKE(a.https_listen_addr, optional_text_arg(slot[10], INIT_PARAMS[10]));
  MORVA_TAKE(a.https_tls_cert_path,
             named(python::extract_optional_path_arg(slot[11], INIT_PARAMS[11]), INIT_PARAMS[11]));
  MORVA_TAKE(a.https_tls_key_path,
             named(python::extract_optional_path_arg(slot[12], INIT_PARAMS[12]), INIT_PARAMS[12]));
  MORVA_TAKE(a.https_mtls_required, bool_arg(slot[13], INIT_PARAMS[13]));
  if (slot[14] != nullptr && slot[14] != Py_None) {
    auto secret = named(python::extract_bytes_arg(slot[14], INIT_PARAMS[14]), INIT_PARAMS[14]);
    MORVA_TRY(secret);
    a.https_bearer_secret = Bytes(secret->begin(), secret->end());
  }
  MORVA_TAKE(a.https_dev_self_signed, bool_arg(slot[15], INIT_PARAMS[15]));
  MORVA_TAKE(a.disable_mesh, bool_arg(slot[16], INIT_PARAMS[16]));
  MORVA_TAKE(a.disk_budget_bytes, optional_u64_arg(slot[17], INIT_PARAMS[17]));
  {
    std::optional<std::uint64_t> depth;
    MORVA_TAKE(depth, optional_u64_arg(slot[18], INIT_PARAMS[18]));
    if (depth) {
      if (*depth > 255)
        return fail(PyErrorValue::overflow_error(
            "argument 'trust_recursion_depth': out of range integral type conversion attempted"));
      a.trust_recursion_depth = static_cast<std::uint8_t>(*depth);
    }
  }
  MORVA_TAKE(a.local_instance_name, optional_text_arg(slot[19], INIT_PARAMS[19]));
  MORVA_TAKE(a.local_instance_role, text_arg(slot[20], INIT_PARAMS[20], "auto"));
  MORVA_TAKE(a.agent_occurrence_key_id, optional_text_arg(slot[21], INIT_PARAMS[21]));
  MORVA_TAKE(a.transport_identity_keyring_dir,
             named(python::extract_optional_path_arg(slot[22], INIT_PARAMS[22]), INIT_PARAMS[22]));
  MORVA_TAKE(a.enable_transport, bool_arg(slot[23], INIT_PARAMS[23]));
  MORVA_TAKE(a.transport_binding_enforcement,
             text_arg(slot[24], INIT_PARAMS[24], DEFAULT_TRANSPORT_BINDING_ENFORCEMENT_TEXT));
#undef MORVA_TAKE
  return a;
}

// One field of a canonical peer entry: the attribute first, then the item; a raising look-up or
// None counts as not there.
Ref peer_field(PyObject* entry, const char* field) {
  Ref value = Ref::steal(PyObject_GetAttrString(entry, field));
  if (!value) PyErr_Clear();
  if (value && value.get() != Py_None) return value;
  Ref item = Ref::steal(PyMapping_GetItemString(entry, field));
  if (!item) PyErr_Clear();
  if (item && item.get() != Py_None) return item;
  return Ref();
}

std::string not_str_text(PyObject* value) {
  return fmt::format("TypeError: '{}' object is not an instance of 'str'", python::type_qualname(value));
}

std::expected<std::optional<std::string>, std::string> peer_text(PyObject* entry, const char* field) {
  Ref value = peer_field(entry, field);
  if (!value) return std::optional<std::string>();
  if (PyUnicode_Check(value.get()) == 0) return std::unexpected(not_str_text(value.get()));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::unexpected(std::string("UnicodeEncodeError: text is not valid UTF-8"));
  }
  return std::optional<std::string>(std::string(utf8, static_cast<std::size_t>(size)));
}

std::expected<std::vector<CanonicalBootstrapPeer>, Failure> read_canonical_peers(PyObject* sequence) {
  std::vector<CanonicalBootstrapPeer> peers;
  if (sequence == nullptr) return peers;
  const Py_ssize_t count = PySequence_Size(sequence);
  if (count < 0) return fail(python::fetch_pending_error());
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref entry = Ref::steal(PySequence_GetItem(sequence, i));
    if (!entry) return fail(python::fetch_pending_error());
    CanonicalBootstrapPeer peer;
    auto key_id = peer_text(entry.get(), "key_id");
    if (!key_id)
      return fail(
          PyErrorValue::value_error(fmt::format("canonical_bootstrap_peers.key_id: {}", key_id.error())));
    if (!*key_id) return fail(PyErrorValue::value_error("canonical_bootstrap_peers: missing key_id"));
    peer.key_id = std::move(**key_id);
    const std::string shown = text::debug_str(peer.key_id);
    auto alias = peer_text(entry.get(), "alias");
    if (!alias)
      return fail(
          PyErrorValue::value_error(fmt::format("canonical_bootstrap_peers.alias: {}", alias.error())));
    peer.alias = alias->value_or("");
    auto pubkey = peer_text(entry.get(), "pubkey_ed25519_base64");
    if (!pubkey)
      return fail(PyErrorValue::value_error(
          fmt::format("canonical_bootstrap_peers[{}].pubkey_ed25519_base64: {}", shown, pubkey.error())));
    if (!*pubkey)
      return fail(PyErrorValue::value_error(
          fmt::format("canonical_bootstrap_peers[{}]: missing pubkey_ed25519_base64", shown)));
    peer.pubkey_ed25519_base64 = std::move(**pubkey);
    auto hint = peer_text(entry.get(), "transport_hint");
    if (!hint)
      return fail(PyErrorValue::value_error(
          fmt::format("canonical_bootstrap_peers[{}].transport_hint: {}", shown, hint.error())));
    peer.transport_hint = std::move(*hint);
    auto description = peer_text(entry.get(), "description");
    if (!description)
      return fail(PyErrorValue::value_error(
          fmt::format("canonical_bootstrap_peers[{}].description: {}", shown, description.error())));
    peer.description = std::move(*description);
    peers.push_back(std::move(peer));
  }
  return peers;
}

// The checked settings: what the assembly builds from.
struct Settings {
  std::optional<HttpsInitParams> https;
  LocalInstanceRole role = LocalInstanceRole::Auto;
  EdgeConfig config;
  TransportBindingEnforcement enforcement = DEFAULT_TRANSPORT_BINDING_ENFORCEMENT;
  asio::ip::tcp::endpoint listen_addr;
  std::vector<asio::ip::tcp::endpoint> bootstrap_addrs;
};

std::expected<Settings, Failure> check_settings(Arguments& a) {
  Settings s;
  std::optional<ByteView> secret;
  if (a.https_bearer_secret) secret = ByteView(*a.https_bearer_secret);
  auto https = HttpsInitParams::parse(a.https_listen_addr, a.https_tls_cert_path, a.https_tls_key_path,
                                      a.https_mtls_required, secret, a.https_dev_self_signed);
  if (!https) return fail(PyErrorValue::value_error(https.error().message()));
  s.https = std::move(*https);
  if (!s.https && a.disable_mesh)
    return fail(
        PyErrorValue::value_error("disable_mesh=True requires https_listen_addr to be set (an edge with no "
                                  "transports cannot send or receive)"));
  auto role = parse_local_instance_role(a.local_instance_role);
  if (!role) return fail(PyErrorValue::value_error(role.error()));
  s.role = *role;
  if (a.local_instance_name && a.disable_mesh)
    return fail(
        PyErrorValue::value_error("local_instance_name is set but disable_mesh=True — shared-instance mode "
                                  "is a Mesh-transport configuration "
                                  "and has no effect without Mesh"));
  auto mode = parse_agent_mode(a.agent_mode);
  if (!mode) return fail(PyErrorValue::value_error(mode.error()));
  auto peers = read_canonical_peers(a.canonical_peers_object);
  MORVA_TRY(peers);
  a.canonical_bootstrap_peers = std::move(*peers);
  auto policy = parse_hybrid_policy(a.hybrid_policy, a.soft_freshness_window_seconds);
  if (!policy) return fail(PyErrorValue::value_error(policy.error()));
  s.config = edge_config_for(*mode, a.disk_budget_bytes, a.trust_recursion_depth, std::move(*policy));
  if (auto window = test_replay_window_secs()) s.config.replay_window_secs = *window;
  auto enforcement = parse_transport_binding_enforcement(a.transport_binding_enforcement);
  if (!enforcement) return fail(PyErrorValue::value_error(enforcement.error()));
  s.enforcement = *enforcement;
  return s;
}

// `requested` with port 0 replaced by a port free on its address now, so the host can be told
// the port the listener takes. The probe socket is closed before the listener binds (with
// SO_REUSEADDR); another process taking the port in between makes the start fail, never a
// listener on an unknown port.
std::expected<asio::ip::tcp::endpoint, std::string> with_free_port(const asio::ip::tcp::endpoint& requested) {
  if (requested.port() != 0) return requested;
  asio::io_context probe_context;
  asio::ip::tcp::acceptor probe(probe_context);
  asio::error_code ec;
  probe.open(requested.protocol(), ec);
  if (!ec) probe.bind(requested, ec);
  asio::ip::tcp::endpoint bound;
  if (!ec) bound = probe.local_endpoint(ec);
  if (ec)
    return std::unexpected(
        fmt::format("no free port on {}: {}", requested.address().to_string(), ec.message()));
  return bound;
}

std::string address_text(const asio::ip::tcp::endpoint& endpoint) {
  return mesh::iface::endpoint_text(endpoint.address(), endpoint.port());
}

// The address checks made during assembly (also with the mesh disabled).
std::expected<void, Failure> check_addresses(const Arguments& a, Settings& s) {
  auto listen = parse_socket_address(a.listen_addr);
  if (!listen) return fail(PyErrorValue::value_error(fmt::format("listen_addr parse: {}", listen.error())));
  s.listen_addr = *listen;
  if (!a.disable_mesh) {
    auto free = with_free_port(s.listen_addr);
    if (!free) return fail(PyErrorValue::runtime_error("listen_addr " + free.error()));
    s.listen_addr = *free;
  }
  if (s.https) {
    auto free = with_free_port(s.https->listen_addr);
    if (!free) return fail(PyErrorValue::runtime_error("https_listen_addr " + free.error()));
    s.https->listen_addr = *free;
  }
  auto peers = parse_bootstrap_peers(a.bootstrap_peers);
  if (!peers) return fail(PyErrorValue::value_error(peers.error()));
  s.bootstrap_addrs = std::move(*peers);
  return {};
}

// The federation key id, from the keyring signer's Ed25519 key.
std::expected<std::string, std::string> federation_key_id(const persist::ffi::KeyringSignerHandle& keyring) {
  auto pubkey = keyring.signer->public_key();
  if (!pubkey)
    return std::unexpected(fmt::format(
        "init_edge_runtime: federation pubkey read for derive_key_id failed: {}", pubkey.error().message()));
  if (pubkey->size() != 32)
    return std::unexpected(fmt::format(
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

MeshTransportConfig mesh_config(const Arguments& a, const Settings& s, const std::string& key_id) {
  MeshTransportConfig mesh = MeshTransportConfig::make(a.identity_path, key_id);
  mesh.bootstrap_peers = s.bootstrap_addrs;
  mesh.listen_addr = s.listen_addr;
  mesh.announce_interval = std::chrono::seconds(a.announce_interval_seconds);
  mesh.local_epoch = a.local_epoch;
  mesh.enable_transport = a.enable_transport;
  return mesh;
}

// The shared-instance election: the lease won (none for a fixed role or a lost election), and the
// mesh told whether it serves the instance.
std::expected<std::optional<persist::records::SharedInstanceLease>, std::string> elect_instance(
    const Arguments& a, const Settings& s, const persist::federation::FederationDirectory& directory,
    MeshTransportConfig& mesh) {
  std::optional<persist::records::SharedInstanceLease> lease;
  if (!a.local_instance_name || a.disable_mesh) return lease;
  bool server = s.role == LocalInstanceRole::Server;
  if (s.role == LocalInstanceRole::Auto) {
    auto elected = elect_shared_instance(directory, *a.local_instance_name, LeaseOwner::of_this_process());
    if (!elected) return std::unexpected(std::move(elected.error()));
    lease = std::move(*elected);
    server = lease.has_value();
  }
  mesh.shared_instance = MeshSharedInstance{*a.local_instance_name, server};
  return lease;
}

// A lease won at election goes back at once when a later step fails: siblings need not wait out
// the staleness window, and no heartbeat is left renewing it.
struct GiveBackOnFailure {
  const std::optional<persist::records::SharedInstanceLease>& lease;
  PyEdgeValue& value;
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
std::expected<void, std::string> open_transport_keystore(const Arguments& a, const std::string& key_id,
                                                         MeshTransportConfig& mesh) {
  if (!a.transport_identity_keyring_dir) return {};
  auto keystore = keyring::BlobTransportKeystore::platform(key_id, *a.transport_identity_keyring_dir);
  if (!keystore)
    return std::unexpected(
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
std::expected<std::shared_ptr<MeshTransport>, std::string> start_mesh_transport(
    const Arguments& a, const Settings& s, MeshTransportConfig mesh, const Identities& identities,
    const StoreViews& views, const std::shared_ptr<const persist::federation::FederationDirectory>& directory,
    const std::shared_ptr<EdgeEvents>& events, const std::shared_ptr<ReachabilityTracker>& reachability,
    const std::optional<persist::records::SharedInstanceLease>& lease, PyEdgeValue& value) {
  mesh.hybrid_policy = s.config.hybrid_policy;
  mesh.federation_signer = identities.transport;
  mesh.rooting = std::make_shared<DirectoryRooting>(views.directory);
  mesh.events = events;
  mesh.reachability = reachability;
  mesh.blackhole_rules = views.blackhole_rules;
  mesh.transport_binding_enforcement = s.enforcement;
  auto created = MeshTransport::create(std::move(mesh));
  if (!created) return std::unexpected("MeshTransport::new: " + created.error().message());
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

std::expected<std::shared_ptr<HttpsTransport>, std::string> start_https_transport(const Settings& s,
                                                                                  const std::string& key_id,
                                                                                  const StoreViews& views,
                                                                                  PyEdgeValue& value) {
  if (!s.https) return nullptr;
  value.listen_addresses.https = address_text(s.https->listen_addr);
  auto made = assemble_https_transport(*s.https, key_id, views.directory);
  if (!made) return std::unexpected(std::move(made.error()));
  value.dev_cert = std::move(made->dev_dir);
  return std::move(made->transport);
}

// The parts the edge core is built from.
struct CoreParts {
  const Arguments& arguments;
  const Settings& settings;
  const EngineCapsules& capsules;
  const Identities& identities;
  std::shared_ptr<EdgeEvents> events;
  std::shared_ptr<ReachabilityTracker> reachability;
  std::shared_ptr<MeshTransport> mesh;
  std::shared_ptr<HttpsTransport> https;
};

std::expected<std::shared_ptr<Edge>, std::string> build_edge_core(const CoreParts& p) {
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
  if (!built) return std::unexpected("Edge::build: " + built.error().message());
  return std::move(*built);
}

// The transport runtime, the listeners and the outbound workers.
std::expected<void, std::string> start_edge_tasks(PyEdgeValue& value) {
  auto runtime = Runtime::start({.workers = 2, .thread_name = "morva-edge-transport"});
  if (!runtime)
    return std::unexpected("init_edge_runtime: failed to build edge-side transport runtime: " +
                           runtime.error());
  value.transport_runtime = std::move(*runtime);
  const std::lock_guard lock(value.tasks->mutex);
  value.tasks->listeners = spawn_listeners(value.edge, *value.transport_runtime);
  value.tasks->workers = spawn_outbound_workers(value.edge, *value.transport_runtime, value.shutdown);
  return {};
}

// Start-up after the caller's checks and capsules, one step a call; the `Edge` value goes out.
// The directory and transport steps run with the interpreter lock released: the directory proxy
// waits for the engine's runtime, and none of them touches Python.
std::expected<PyEdgeValue, Failure> assemble(const Arguments& a, Settings& s, EngineCapsules capsules,
                                             std::shared_ptr<const persist::store::LocalSigner> local) {
  auto runtime_error = [](std::string text) { return fail(PyErrorValue::runtime_error(std::move(text))); };
  auto key_id = federation_key_id(capsules.keyring);
  if (!key_id) return runtime_error(std::move(key_id.error()));
  const Identities identities = edge_identities(*key_id, capsules.keyring, local);

  PyEdgeValue value;
  value.executor = capsules.executor;
  value.engine_runtime = capsules.runtime;
  value.engine = python::Ref::borrow(a.engine);

  const python::GilRelease released;
  const auto& directory = capsules.directory;
  const StoreViews views = store_views(capsules.backend);
  MeshTransportConfig mesh = mesh_config(a, s, *key_id);
  auto lease = elect_instance(a, s, *directory, mesh);
  if (!lease) return runtime_error(std::move(lease.error()));
  GiveBackOnFailure give_back{*lease, value, *directory};

  if (!a.canonical_bootstrap_peers.empty())
    if (auto seeded = reseed_canonical_bootstrap_peers(*directory, a.canonical_bootstrap_peers); !seeded)
      return runtime_error(std::move(seeded.error()));

  auto events = std::make_shared<EdgeEvents>(1024);
  auto reachability =
      std::make_shared<ReachabilityTracker>(EdgeConfig::make_default().reachability_window_secs);
  if (auto opened = open_transport_keystore(a, *key_id, mesh); !opened)
    return runtime_error(std::move(opened.error()));

  // A shared-instance client binds nothing: the serving process owns the sockets.
  const bool binds_mesh = !mesh.shared_instance || mesh.shared_instance->server;
  std::shared_ptr<MeshTransport> mesh_transport;
  if (!a.disable_mesh) {
    auto started = start_mesh_transport(a, s, std::move(mesh), identities, views, directory, events,
                                        reachability, *lease, value);
    if (!started) return runtime_error(std::move(started.error()));
    mesh_transport = std::move(*started);
  }
  auto https = start_https_transport(s, *key_id, views, value);
  if (!https) return runtime_error(std::move(https.error()));

  auto edge = build_edge_core({a, s, capsules, identities, events, reachability, mesh_transport, *https});
  if (!edge) return runtime_error(std::move(edge.error()));
  value.edge = std::move(*edge);
  if (mesh_transport && binds_mesh) value.listen_addresses.mesh = address_text(s.listen_addr);

  // The C interface reaches the most recently started edge.
  cabi::install_edge_slot(value.edge);

  if (mesh_transport || *https)
    if (auto started = start_edge_tasks(value); !started) return runtime_error(std::move(started.error()));
  give_back.started = true;
  return value;
}

Outcome init_edge_runtime_body(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  std::array<PyObject*, 25> slot{};
  MORVA_TRY(python::bind_fastcall(INIT_SIGNATURE, args, nargs, kwnames, slot));
  auto arguments = convert(slot);
  MORVA_TRY(arguments);
  auto settings = check_settings(*arguments);
  MORVA_TRY(settings);

  auto capsules = acquire_engine_capsules(arguments->engine);
  MORVA_TRY(capsules);
  auto local_signer = acquire_local_signer(arguments->engine);
  MORVA_TRY(local_signer);
  MORVA_TRY(check_addresses(*arguments, *settings));

  auto assembled = assemble(*arguments, *settings, std::move(*capsules), std::move(*local_signer));
  MORVA_TRY(assembled);
  return new_edge_object(std::move(*assembled));
}

PyMethodDef g_init_def = python::fastcall_method<&init_edge_runtime_body>("init_edge_runtime", INIT_DOC);

}  // namespace

PyMethodDef* init_edge_runtime_def() { return &g_init_def; }

}  // namespace morva::edge::ffi
