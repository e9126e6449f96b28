// The module function's body: arguments bound and converted, every setting checked,
// the capsules taken, then the edge started with the interpreter lock released, since start-up
// waits on the engine's runtime and none of it touches Python. The assembly is edge_startup.cpp.
#include "edge/ffi/init_edge_runtime.hpp"

#include "base/log.hpp"
#include "base/python/args.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/python/ref.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "edge/bootstrap.hpp"
#include "edge/edge.hpp"
#include "edge/ffi/capsule_acquisition.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_errors.hpp"
#include "edge/ffi/edge_settings.hpp"
#include "edge/ffi/edge_startup.hpp"
#include "edge/ffi/shared_instance.hpp"
#include "edge/transport/https_settings.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/store/directory/local_signer.hpp"

#include <fmt/format.h>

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

// Test builds only (MORVA_TEST_HOOKS): a decimal number from the environment variable `name`,
// within minimum..maximum; none when unset or invalid, and always in other builds. The hooks are
// MORVA_EDGE_TEST_REPLAY_WINDOW_SECS (1 to 86400), so that a two-process test can keep a receiver
// offline for longer than its window without waiting minutes, and
// MORVA_EDGE_TEST_REPLAY_CACHE_CAPACITY (1 to 100000), so that a test fills the cache with a
// flood of hundreds rather than of a hundred thousand envelopes, and
// MORVA_EDGE_TEST_KILL_AFTER_TAKES (1 to 100000), so that a test kills a receiver between its
// take of a durable event and its answer, and MORVA_EDGE_TEST_RETRY_BASE_SECS (1 to 3600), the
// first back-off of a failed send, so that a cut can be measured beside a back-off of a minute.
std::optional<std::uint64_t> test_hook_number([[maybe_unused]] const char* name,
                                              [[maybe_unused]] std::uint64_t minimum,
                                              [[maybe_unused]] std::uint64_t maximum) {
#if defined(MORVA_TEST_HOOKS)
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number < minimum || number > maximum) return std::nullopt;
  return number;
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
  // The converters of base/python name the parameter themselves (and add its note); an error
  // they noted but do not rename (the interpreter's own encoding error) keeps its class.
  if (utf8 != nullptr && std::string_view(utf8, static_cast<std::size_t>(size))
                             .starts_with(fmt::format("argument '{}': ", name)))
    return std::move(*made);
  if (Ref notes = Ref::steal(PyObject_GetAttrString(value, "__notes__"))) return std::move(*made);
  PyErr_Clear();
  std::string message = fmt::format("argument '{}': {}", name,
                                    utf8 != nullptr ? std::string_view(utf8, static_cast<std::size_t>(size))
                                                    : std::string_view("conversion failed"));
  if (PyErr_GivenExceptionMatches(value, PyExc_OverflowError) != 0)
    return python::annotate_argument_error(PyErrorValue::overflow_error(std::move(message)), name);
  if (PyErr_GivenExceptionMatches(value, PyExc_ValueError) != 0)
    return python::annotate_argument_error(PyErrorValue::value_error(std::move(message)), name);
  return python::annotate_argument_error(PyErrorValue::type_error(std::move(message)), name);
}

template <class T>
std::expected<T, Failure> named(std::expected<T, Failure> converted, std::string_view name) {
  if (converted) return converted;
  return std::unexpected(argument_error(std::move(converted.error()), name));
}

// K, its conversion error named as `named` names it.
template <python::Kind K>
struct Named {
  using value = typename K::value;
  static constexpr std::string_view stub = K::stub;
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return named(K::convert(object, name), name);
  }
  static constexpr value omitted(std::string_view text)
    requires requires { K::omitted(text); }
  {
    return K::omitted(text);
  }
};

// The mesh announce period: zero or past what the transport's clock adds is a wrong number.
using AnnounceInterval = python::Ranged<std::uint64_t, 1, MAX_ANNOUNCE_INTERVAL_SECONDS>;
static_assert(MAX_ANNOUNCE_INTERVAL_SECONDS == 4'294'967'295, "the parameter's text states it");

// The mesh listener's connections from one client address.
using ConnectionsPerClient = python::Ranged<std::uint64_t, 1, MAX_MESH_CONNECTIONS_PER_CLIENT>;
static_assert(MAX_MESH_CONNECTIONS_PER_CLIENT == 128 && DEFAULT_MESH_CONNECTIONS_PER_CLIENT == 8,
              "the parameter's text and default state them");

// Mesh peers' "host:port" texts; omitted ("()"), none.
struct PeerAddresses {
  using value = std::vector<std::string>;
  static constexpr std::string_view stub = "Sequence[str]";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return named(python::extract_vec_arg(object, name), name);
  }
  static constexpr value omitted(std::string_view text) {
    if (text != "()") python::kinds::refused_default("a default other than ()");
    return {};
  }
};

// The canonical peers' sequence, borrowed (null for None): its entries are read during the checks.
struct CanonicalPeers {
  using value = PyObject*;
  static constexpr std::string_view stub = "Sequence[Any] | None";
  static std::expected<value, Failure> convert(PyObject* peers, std::string_view name) {
    if (peers == Py_None) return nullptr;
    if (PyUnicode_Check(peers) != 0)
      return fail(python::annotate_argument_error(
          PyErrorValue::type_error("a single str is not accepted where a sequence is expected"), name));
    if (PySequence_Check(peers) == 0)
      return fail(python::annotate_argument_error(
          PyErrorValue::type_error(
              fmt::format("'{}' object is not an instance of 'Sequence'", python::type_qualname(peers))),
          name));
    return peers;
  }
  static constexpr value omitted(std::string_view text) { return python::Object::omitted(text); }
};

// 0 to 255, or None.
struct TrustDepth {
  using value = std::optional<std::uint8_t>;
  static constexpr std::string_view stub = "int | None";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return python::OrNone<python::U8>::convert(object, name);
  }
  static constexpr value omitted(std::string_view text) {
    python::kinds::expect_none(text);
    return std::nullopt;
  }
};

// The arguments after conversion, before the settings checks.
struct Arguments : EdgeStartArguments {
  PyObject* engine = nullptr;
  PyObject* canonical_peers_object = nullptr;  // borrowed; read during the checks
};

static_assert(std::string_view(DEFAULT_TRANSPORT_BINDING_ENFORCEMENT_TEXT) == "require_transport_binding",
              "transport_binding_enforcement's default is the transport's");

constexpr python::Signature INIT_EDGE_RUNTIME{
    python::Method{
        .class_name = "",
        .name = "init_edge_runtime",
        .returns = "Edge",
        .summary =
            "Starts an edge on `engine` and returns its Edge; it runs until its last reference goes. Each "
            "call\n"
            "starts another edge of its own (its own transports and listeners), also in one process: give\n"
            "each its own identity_path and listen addresses. Every edge of one Engine signs with that\n"
            "engine's key: they are one node on more addresses (a restart, another listener), not two\n"
            "nodes, and an envelope from one to another is addressed to the node itself and never\n"
            "delivered. Two nodes need two processes, each with its own Engine. Paths take a str or an\n"
            "os.PathLike.",
        .returns_doc = "the started edge",
        .raises_doc =
            "TypeError: an argument of the wrong type, or an engine that is no morva_persist.Engine\n"
            "morva_persist.Refused (ValueError): \"invalid_argument\", an integer argument outside its field "
            "(\"<name> must not be negative "
            "(got -1)\", \"<name> must be at most <max> (got <value>)\")\n"
            "ValueError: a setting out of its range or a combination the edge refuses (\"init_edge_runtime: "
            "...\", EdgeInputRefused \"invalid_argument\"), a canonical_bootstrap_peers entry that does not "
            "read\n"
            "RuntimeError: the engine lacks a capsule the edge needs; EdgeRefused \"edge_start_failed\": the "
            "edge "
            "could not start (its message)",
        .kind = python::MethodKind::function,
    },
    python::arg<python::Object>("engine",
                                "the morva_persist.Engine whose keys, directory and queues the edge uses")
        .typed("Engine"),
    python::arg<Named<python::Path>>(
        "identity_path",
        "file of the mesh transport's identity (64 bytes, made owner-only when absent; a directory "
        "fails the start); the node's mesh storage is the directory mesh_storage beside it"),
    python::arg<Named<python::Text>>(
        "listen_addr",
        "the mesh listen address, \"ip:port\": an IPv4 address or an IPv6 one in brackets, no host "
        "name (nothing is resolved: \"localhost:0\" is \"invalid socket address syntax\"); port 0 picks one",
        "\"0.0.0.0:4242\""),
    python::arg<PeerAddresses>(
        "bootstrap_peers",
        "\"ip:port\" texts of mesh peers to connect to at start, IP addresses only as "
        "for listen_addr (\"bootstrap_peers entry {} parse: invalid socket address syntax\")",
        "()"),
    python::arg<Named<AnnounceInterval>>("announce_interval_seconds",
                                         "seconds between the mesh announces of this node, 1 to 4294967295",
                                         "300"),
    python::arg<Named<python::U64>>("local_epoch", "the mesh transport's epoch value", "0"),
    python::arg<Named<python::Text>>(
        "hybrid_policy",
        "\"strict\", \"soft\" or \"ed25519_fallback\" (also \"soft_freshness\", \"fallback\", \"Strict\", "
        "\"SoftFreshness\", \"Ed25519Fallback\"), how hybrid signatures on inbound envelopes are judged",
        "\"strict\""),
    python::arg<Named<python::U64>>("soft_freshness_window_seconds",
                                    "the window of the \"soft\" policy, in seconds", "60"),
    python::arg<Named<python::Text>>(
        "agent_mode", "\"client\", \"proxy\" or \"server\"; chooses the disk budget and trust depth defaults",
        "\"proxy\""),
    python::arg<CanonicalPeers>(
        "canonical_bootstrap_peers",
        "federation peers (mappings or objects with key_id, alias, pubkey_ed25519_base64, "
        "transport_hint, description and no other member: another is refused invalid_argument) seeded into "
        "the directory at start",
        "None"),
    python::arg<Named<python::OptionalText>>("https_listen_addr",
                                             "give the edge an HTTPS transport listening there, \"ip:port\" "
                                             "as for listen_addr",
                                             "None"),
    python::arg<Named<python::OptionalPath>>("https_tls_cert_path", "the HTTPS transport's certificate file",
                                             "None"),
    python::arg<Named<python::OptionalPath>>("https_tls_key_path", "the HTTPS transport's key file", "None"),
    python::arg<Named<python::Bool>>("https_mtls_required",
                                     "the HTTPS transport asks for client certificates", "False"),
    python::arg<Named<python::OptionalBytes>>(
        "https_bearer_secret",
        "turns on bearer-token authorization of POST /edge/inbound (not with https_mtls_required): "
        "each request carries \"Authorization: Bearer <JWT>\" and these bytes, exactly, in the header "
        "X-Edge-Bearer-Secret. The JWT is a compact JWS signed with Ed25519 (header alg \"EdDSA\", kid: "
        "the signer's federation key id, a key registered here and in force) with the claims aud (this "
        "edge's key id, Edge.signer_key_id()), iss (equal to kid), sub, iat and exp (integer Unix "
        "seconds, exp - iat at most 300, judged with 60 s of clock skew); a refusal is 401 and its body "
        "says what was expected",
        "None"),
    python::arg<Named<python::Bool>>(
        "https_dev_self_signed", "the HTTPS transport makes a development certificate instead of reading one",
        "False"),
    python::arg<Named<python::Bool>>("disable_mesh", "no mesh transport (the edge then needs HTTPS)",
                                     "False"),
    python::arg<Named<python::OrNone<python::U64>>>("disk_budget_bytes", "overrides agent_mode's disk budget",
                                                    "None"),
    python::arg<TrustDepth>("trust_recursion_depth", "overrides agent_mode's trust depth (0 to 255)", "None"),
    python::arg<Named<python::OptionalText>>(
        "local_instance_name", "share one mesh instance of this name between processes of this machine",
        "None"),
    python::arg<Named<python::Text>>(
        "local_instance_role", "\"auto\", \"server\" or \"client\": this process's part in that sharing",
        "\"auto\""),
    python::arg<Named<python::OptionalText>>(
        "agent_occurrence_key_id", "this agent's key id; its mesh destination is recorded in the directory",
        "None"),
    python::arg<Named<python::OptionalPath>>("transport_identity_keyring_dir",
                                             "keep the mesh identity in a platform keystore there", "None"),
    python::arg<Named<python::Bool>>(
        "enable_transport",
        "relay for others: the node forwards packets and answers path requests for the "
        "network, not only for its own destinations",
        "False"),
    python::arg<Named<python::Text>>(
        "transport_binding_enforcement",
        "\"advisory\", \"warn_only\" or \"require_transport_binding\", how announces "
        "whose transport key is not bound to their federation key are treated",
        "\"require_transport_binding\""),
    python::arg<Named<ConnectionsPerClient>>(
        "max_connections_per_client",
        "connections the mesh listener holds from one client address, 1 to 128; one more is reset at "
        "once and logged. Raise it where more nodes reach this edge from one address (one host, a NAT)",
        "8")};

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
    MORVA_TRY(python::refuse_unknown_members(entry.get(), fmt::format("canonical_bootstrap_peers[{}]", i),
                                             CANONICAL_PEER_FIELDS));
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

// A setting refused is EdgeInputRefused (a ValueError, as it was); a start that failed is
// EdgeRefused (a RuntimeError): both carry their token and what to do.
Failure start_failure(StartError error) {
  if (error.kind == StartError::Kind::Value)
    return edge_call_failure("invalid_argument", std::move(error.message));
  return edge_call_failure("edge_start_failed", std::move(error.message));
}

std::expected<EdgeStartSettings, Failure> check_settings(Arguments& a) {
  EdgeStartSettings s;
  if (auto checked = check_edge_modes(a, s); !checked) return std::unexpected(start_failure(checked.error()));
  auto peers = read_canonical_peers(a.canonical_peers_object);
  MORVA_TRY(peers);
  a.canonical_bootstrap_peers = std::move(*peers);
  a.replay_window_secs = test_hook_number("MORVA_EDGE_TEST_REPLAY_WINDOW_SECS", 1, 86'400);
  a.replay_cache_capacity = test_hook_number("MORVA_EDGE_TEST_REPLAY_CACHE_CAPACITY", 1, 100'000);
  a.kill_after_durable_takes = test_hook_number("MORVA_EDGE_TEST_KILL_AFTER_TAKES", 1, 100'000);
  a.outbound_retry_base_secs = test_hook_number("MORVA_EDGE_TEST_RETRY_BASE_SECS", 1, 3'600);
  if (auto checked = check_edge_policies(a, s); !checked)
    return std::unexpected(start_failure(checked.error()));
  return s;
}

// The Python edge: the started edge's parts and the Engine object it was given.
PyEdgeValue python_edge(EdgeRun run, PyObject* engine) {
  PyEdgeValue value;
  value.edge = std::move(run.edge);
  value.executor = std::move(run.executor);
  value.engine_runtime = std::move(run.engine_runtime);
  value.engine = python::Ref::borrow(engine);
  value.shared_instance = std::move(run.shared_instance);
  value.transport_runtime = std::move(run.transport_runtime);
  value.tasks = std::move(run.tasks);
  value.shutdown = std::move(run.shutdown);
  value.pid = run.pid;
  value.listen_addresses = std::move(run.listen_addresses);
  return value;
}

Outcome init_edge_runtime(
    PyObject* engine, std::string identity_path, std::string listen_addr,
    std::vector<std::string> bootstrap_peers, std::uint64_t announce_interval_seconds,
    std::uint64_t local_epoch, std::string hybrid_policy, std::uint64_t soft_freshness_window_seconds,
    std::string agent_mode, PyObject* canonical_peers, std::optional<std::string> https_listen_addr,
    std::optional<std::string> https_tls_cert_path, std::optional<std::string> https_tls_key_path,
    bool https_mtls_required, std::optional<std::span<const std::uint8_t>> https_bearer_secret,
    bool https_dev_self_signed, bool disable_mesh, std::optional<std::uint64_t> disk_budget_bytes,
    std::optional<std::uint8_t> trust_recursion_depth, std::optional<std::string> local_instance_name,
    std::string local_instance_role, std::optional<std::string> agent_occurrence_key_id,
    std::optional<std::string> transport_identity_keyring_dir, bool enable_transport,
    std::string transport_binding_enforcement, std::uint64_t max_connections_per_client) {
  Arguments arguments;
  static_cast<EdgeStartArguments&>(arguments) = EdgeStartArguments{
      .identity_path = std::move(identity_path),
      .listen_addr = std::move(listen_addr),
      .bootstrap_peers = std::move(bootstrap_peers),
      .announce_interval_seconds = announce_interval_seconds,
      .local_epoch = local_epoch,
      .hybrid_policy = std::move(hybrid_policy),
      .soft_freshness_window_seconds = soft_freshness_window_seconds,
      .agent_mode = std::move(agent_mode),
      .canonical_bootstrap_peers = {},
      .https_listen_addr = std::move(https_listen_addr),
      .https_tls_cert_path = std::move(https_tls_cert_path),
      .https_tls_key_path = std::move(https_tls_key_path),
      .https_mtls_required = https_mtls_required,
      .https_bearer_secret = https_bearer_secret ? std::optional<Bytes>(Bytes(https_bearer_secret->begin(),
                                                                              https_bearer_secret->end()))
                                                 : std::nullopt,
      .https_dev_self_signed = https_dev_self_signed,
      .disable_mesh = disable_mesh,
      .disk_budget_bytes = disk_budget_bytes,
      .trust_recursion_depth = trust_recursion_depth,
      .local_instance_name = std::move(local_instance_name),
      .local_instance_role = std::move(local_instance_role),
      .agent_occurrence_key_id = std::move(agent_occurrence_key_id),
      .transport_identity_keyring_dir = std::move(transport_identity_keyring_dir),
      .enable_transport = enable_transport,
      .transport_binding_enforcement = std::move(transport_binding_enforcement),
      .max_connections_per_client = max_connections_per_client,
      .replay_window_secs = std::nullopt,
      .replay_cache_capacity = std::nullopt,
      .kill_after_durable_takes = std::nullopt,
      .outbound_retry_base_secs = std::nullopt,
  };
  arguments.engine = engine;
  arguments.canonical_peers_object = canonical_peers;
  auto settings = check_settings(arguments);
  MORVA_TRY(settings);

  auto capsules = acquire_engine_capsules(arguments.engine);
  MORVA_TRY(capsules);
  auto local_signer = acquire_local_signer(arguments.engine);
  MORVA_TRY(local_signer);
  if (auto checked = check_edge_addresses(arguments, *settings); !checked)
    return std::unexpected(start_failure(checked.error()));

  // The directory and transport steps wait for the engine's runtime; none of them touches Python.
  std::expected<EdgeRun, StartError> started;
  {
    const python::GilRelease released;
    started = start_edge(arguments, *settings, *capsules, *local_signer);
  }
  if (!started) return std::unexpected(start_failure(std::move(started.error())));
  PyEdgeValue value = python_edge(std::move(*started), arguments.engine);
  auto type = persist::ffi::engine_type();
  MORVA_TRY(type);
  if (PyObject_TypeCheck(arguments.engine, *type) == 0) return new_edge_object(std::move(value));
  auto alive = persist::ffi::alive_engine(arguments.engine);
  MORVA_TRY(alive);
  // Engine.close() closes this edge first, as Edge.close() would, and stops its workers.
  value.engine_link = std::make_shared<EngineLink>(
      (*alive)->consumers, [closed = value.closed, shutdown = value.shutdown, lease = value.shared_instance,
                            core = std::weak_ptr<Edge>(value.edge)] {
        closed->store(true);
        if (auto edge = core.lock()) edge->stop_listening();
        if (lease) lease->take_and_release(SharedInstanceCleanup::Caller::Close);
        shutdown->set(true);
      });
  return new_edge_object(std::move(value));
}

PyMethodDef g_init_def = python::def<INIT_EDGE_RUNTIME, &init_edge_runtime>();

}  // namespace

PyMethodDef* init_edge_runtime_def() { return &g_init_def; }

}  // namespace morva::edge::ffi
