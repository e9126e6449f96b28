// The module function's body: arguments bound by name and converted, every setting checked,
// the capsules taken, then the edge started with the interpreter lock released, since start-up
// waits on the engine's runtime and none of it touches Python. The assembly is edge_startup.cpp.
#include "edge/ffi/init_edge_runtime.hpp"

#include "base/log.hpp"
#include "base/python/args.hpp"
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

constexpr python::Parameter INIT_PARAMETERS[] = {
    {"engine", "Engine", "", "the morva_persist.Engine whose keys, directory and queues the edge uses"},
    {"identity_path", "str | os.PathLike[str]", "", "directory of the mesh transport's identity and storage"},
    {"listen_addr", "str", "\"0.0.0.0:4242\"", "the mesh listen address, \"host:port\" (port 0 picks one)"},
    {"bootstrap_peers", "Sequence[str]", "()", "\"host:port\" texts of mesh peers to connect to at start"},
    {"announce_interval_seconds", "int", "300", "seconds between the mesh announces of this node"},
    {"local_epoch", "int", "0", "the mesh transport's epoch value"},
    {"hybrid_policy", "str", "\"strict\"",
     "\"strict\", \"soft\" or \"ed25519_fallback\" (also \"soft_freshness\", \"fallback\", \"Strict\", "
     "\"SoftFreshness\", \"Ed25519Fallback\"), how hybrid signatures on inbound envelopes are judged"},
    {"soft_freshness_window_seconds", "int", "60", "the window of the \"soft\" policy, in seconds"},
    {"agent_mode", "str", "\"proxy\"",
     "\"client\", \"proxy\" or \"server\"; chooses the disk budget and trust depth defaults"},
    {"canonical_bootstrap_peers", "Sequence[Any] | None", "None",
     "federation peers (mappings or objects with key_id, alias, pubkey_ed25519_base64, transport_hint, "
     "description) seeded into the directory at start"},
    {"https_listen_addr", "str | None", "None", "give the edge an HTTPS transport listening there"},
    {"https_tls_cert_path", "str | os.PathLike[str] | None", "None",
     "the HTTPS transport's certificate file"},
    {"https_tls_key_path", "str | os.PathLike[str] | None", "None", "the HTTPS transport's key file"},
    {"https_mtls_required", "bool", "False", "the HTTPS transport asks for client certificates"},
    {"https_bearer_secret", "bytes | None", "None",
     "turns on bearer-token authorization of the HTTPS transport"},
    {"https_dev_self_signed", "bool", "False",
     "the HTTPS transport makes a development certificate instead of reading one"},
    {"disable_mesh", "bool", "False", "no mesh transport (the edge then needs HTTPS)"},
    {"disk_budget_bytes", "int | None", "None", "overrides agent_mode's disk budget"},
    {"trust_recursion_depth", "int | None", "None", "overrides agent_mode's trust depth (0 to 255)"},
    {"local_instance_name", "str | None", "None",
     "share one mesh instance of this name between processes of this machine"},
    {"local_instance_role", "str", "\"auto\"",
     "\"auto\", \"server\" or \"client\": this process's part in that sharing"},
    {"agent_occurrence_key_id", "str | None", "None",
     "this agent's key id; its mesh destination is recorded in the directory"},
    {"transport_identity_keyring_dir", "str | os.PathLike[str] | None", "None",
     "keep the mesh identity in a platform keystore there"},
    {"enable_transport", "bool", "False",
     "relay for others: the node forwards packets and answers path requests for the network, not only for "
     "its own destinations"},
    {"transport_binding_enforcement", "str", "\"require_transport_binding\"",
     "\"advisory\", \"warn_only\" or \"require_transport_binding\", how announces whose transport key is not "
     "bound to their federation key are treated"},
};
constexpr python::Method INIT_METHOD{
    .class_name = "",
    .name = "init_edge_runtime",
    .parameters = INIT_PARAMETERS,
    .returns = "Edge",
    .summary =
        "Starts an edge on `engine` and returns its Edge; it runs until its last reference goes. Each call\n"
        "starts another edge of its own (its own transports and listeners), also in one process: give\n"
        "each its own identity_path and listen addresses. Paths take a str or an os.PathLike.",
    .returns_doc = "the started edge",
    .raises_doc =
        "TypeError: an argument of the wrong type, or an engine that is no morva_persist.Engine\n"
        "OverflowError: an integer argument out of its range\n"
        "ValueError: a setting out of its range or a combination the edge refuses (\"init_edge_runtime: "
        "...\", EdgeInputRefused \"invalid_argument\"), a canonical_bootstrap_peers entry that does not "
        "read\n"
        "RuntimeError: the engine lacks a capsule the edge needs; EdgeRefused \"edge_start_failed\": the "
        "edge "
        "could not start (its message)",
    .kind = python::MethodKind::function,
};

// Test builds only (MORVA_TEST_HOOKS): a decimal number from the environment variable `name`,
// within minimum..maximum; none when unset or invalid, and always in other builds. The hooks are
// MORVA_EDGE_TEST_REPLAY_WINDOW_SECS (1 to 86400), so that a two-process test can keep a receiver
// offline for longer than its window without waiting minutes, and
// MORVA_EDGE_TEST_REPLAY_CACHE_CAPACITY (1 to 100000), so that a test fills the cache with a
// flood of hundreds rather than of a hundred thousand envelopes.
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

std::expected<std::string, Failure> text_arg(const python::Arguments& bound, std::string_view name,
                                             std::string_view fallback) {
  PyObject* object = bound[name];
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

std::expected<std::uint64_t, Failure> u64_arg(const python::Arguments& bound, std::string_view name,
                                              std::uint64_t fallback) {
  PyObject* object = bound[name];
  if (object == nullptr) return fallback;
  return named(python::extract_u64_arg(object, name), name);
}

std::expected<std::optional<std::uint64_t>, Failure> optional_u64_arg(PyObject* object,
                                                                      std::string_view name) {
  if (object == nullptr || object == Py_None) return std::optional<std::uint64_t>();
  auto value = named(python::extract_u64_arg(object, name), name);
  MORVA_TRY(value);
  return std::optional<std::uint64_t>(*value);
}

std::expected<bool, Failure> bool_arg(PyObject* object, std::string_view name) {
  if (object == nullptr) return false;
  return named(python::extract_bool_arg(object, name), name);
}

// The arguments after conversion, before the settings checks.
struct Arguments : EdgeStartArguments {
  PyObject* engine = nullptr;
  PyObject* canonical_peers_object = nullptr;  // borrowed; read during the checks
};

// Converters of one argument with its parameter's name in the message.
template <auto Convert>
auto named_arg(PyObject* object, std::string_view name) {
  return named(Convert(object, name), name);
}

std::expected<Arguments, Failure> convert(const python::Arguments& bound) {
  Arguments a;
  a.engine = bound["engine"];
#define MORVA_TAKE(target, expr)  \
  do {                            \
    auto taken = (expr);          \
    MORVA_TRY(taken);             \
    (target) = std::move(*taken); \
  } while (false)
  MORVA_TAKE(a.identity_path, bound.get<&path_arg>("identity_path"));
  MORVA_TAKE(a.listen_addr, text_arg(bound, "listen_addr", "0.0.0.0:4242"));
  if (bound.given("bootstrap_peers"))
    MORVA_TAKE(a.bootstrap_peers, bound.get<&named_arg<&python::extract_vec_arg>>("bootstrap_peers"));
  MORVA_TAKE(a.announce_interval_seconds, u64_arg(bound, "announce_interval_seconds", 300));
  MORVA_TAKE(a.local_epoch, u64_arg(bound, "local_epoch", 0));
  MORVA_TAKE(a.hybrid_policy, text_arg(bound, "hybrid_policy", "strict"));
  MORVA_TAKE(a.soft_freshness_window_seconds, u64_arg(bound, "soft_freshness_window_seconds", 60));
  MORVA_TAKE(a.agent_mode, text_arg(bound, "agent_mode", "proxy"));
  if (PyObject* peers = bound["canonical_bootstrap_peers"]; peers != nullptr && peers != Py_None) {
    if (PyUnicode_Check(peers) != 0)
      return fail(PyErrorValue::type_error(
          "argument 'canonical_bootstrap_peers': a single str is not accepted where a sequence is expected"));
    if (PySequence_Check(peers) == 0)
      return fail(PyErrorValue::type_error(
          fmt::format("argument 'canonical_bootstrap_peers': '{}' object is not an instance of 'Sequence'",
                      python::type_qualname(peers))));
    a.canonical_peers_object = peers;
  }
  MORVA_TAKE(a.https_listen_addr, bound.get<&optional_text_arg>("https_listen_addr"));
  MORVA_TAKE(a.https_tls_cert_path,
             bound.get<&named_arg<&python::extract_optional_path_arg>>("https_tls_cert_path"));
  MORVA_TAKE(a.https_tls_key_path,
             bound.get<&named_arg<&python::extract_optional_path_arg>>("https_tls_key_path"));
  MORVA_TAKE(a.https_mtls_required, bound.get<&bool_arg>("https_mtls_required"));
  if (PyObject* secret_arg = bound["https_bearer_secret"]; secret_arg != nullptr && secret_arg != Py_None) {
    auto secret = bound.get<&named_arg<&python::extract_bytes_arg>>("https_bearer_secret");
    MORVA_TRY(secret);
    a.https_bearer_secret = Bytes(secret->begin(), secret->end());
  }
  MORVA_TAKE(a.https_dev_self_signed, bound.get<&bool_arg>("https_dev_self_signed"));
  MORVA_TAKE(a.disable_mesh, bound.get<&bool_arg>("disable_mesh"));
  MORVA_TAKE(a.disk_budget_bytes, bound.get<&optional_u64_arg>("disk_budget_bytes"));
  {
    std::optional<std::uint64_t> depth;
    MORVA_TAKE(depth, bound.get<&optional_u64_arg>("trust_recursion_depth"));
    if (depth) {
      if (*depth > 255)
        return fail(PyErrorValue::overflow_error(
            "argument 'trust_recursion_depth': out of range integral type conversion attempted"));
      a.trust_recursion_depth = static_cast<std::uint8_t>(*depth);
    }
  }
  MORVA_TAKE(a.local_instance_name, bound.get<&optional_text_arg>("local_instance_name"));
  MORVA_TAKE(a.local_instance_role, text_arg(bound, "local_instance_role", "auto"));
  MORVA_TAKE(a.agent_occurrence_key_id, bound.get<&optional_text_arg>("agent_occurrence_key_id"));
  MORVA_TAKE(a.transport_identity_keyring_dir,
             bound.get<&named_arg<&python::extract_optional_path_arg>>("transport_identity_keyring_dir"));
  MORVA_TAKE(a.enable_transport, bound.get<&bool_arg>("enable_transport"));
  MORVA_TAKE(a.transport_binding_enforcement,
             text_arg(bound, "transport_binding_enforcement", DEFAULT_TRANSPORT_BINDING_ENFORCEMENT_TEXT));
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

Outcome init_edge_runtime_body(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  auto bound = python::Arguments::bind(INIT_METHOD, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto arguments = convert(*bound);
  MORVA_TRY(arguments);
  auto settings = check_settings(*arguments);
  MORVA_TRY(settings);

  auto capsules = acquire_engine_capsules(arguments->engine);
  MORVA_TRY(capsules);
  auto local_signer = acquire_local_signer(arguments->engine);
  MORVA_TRY(local_signer);
  if (auto checked = check_edge_addresses(*arguments, *settings); !checked)
    return std::unexpected(start_failure(checked.error()));

  // The directory and transport steps wait for the engine's runtime; none of them touches Python.
  std::expected<EdgeRun, StartError> started;
  {
    const python::GilRelease released;
    started = start_edge(*arguments, *settings, *capsules, *local_signer);
  }
  if (!started) return std::unexpected(start_failure(std::move(started.error())));
  PyEdgeValue value = python_edge(std::move(*started), arguments->engine);
  auto type = persist::ffi::engine_type();
  MORVA_TRY(type);
  if (PyObject_TypeCheck(arguments->engine, *type) == 0) return new_edge_object(std::move(value));
  auto engine = persist::ffi::alive_engine(arguments->engine);
  MORVA_TRY(engine);
  // Engine.close() closes this edge first, as Edge.close() would, and stops its workers.
  value.engine_link = std::make_shared<EngineLink>(
      (*engine)->consumers,
      [closed = value.closed, shutdown = value.shutdown, lease = value.shared_instance] {
        closed->store(true);
        if (lease) lease->take_and_release(SharedInstanceCleanup::Caller::Close);
        shutdown->set(true);
      });
  return new_edge_object(std::move(value));
}

PyMethodDef g_init_def = python::fastcall_method<&init_edge_runtime_body>(INIT_METHOD);

}  // namespace

PyMethodDef* init_edge_runtime_def() { return &g_init_def; }

}  // namespace morva::edge::ffi
