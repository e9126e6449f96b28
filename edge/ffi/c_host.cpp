// The C host calls of morva_edge.h: an engine opened and an edge started from JSON configuration
// texts whose names and defaults are the Python `Engine`'s and `init_edge_runtime`'s, through the
// same opening and start-up code (persist/ffi/engine_open.hpp, edge/ffi/edge_startup.hpp).
#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/json/reader.hpp"
#include "base/try.hpp"
#include "edge/cabi/cabi_wire.hpp"
#include "edge/cabi/morva_edge.h"
#include "edge/ffi/edge_startup.hpp"
#include "persist/ffi/directory/directory_proxy.hpp"
#include "persist/ffi/directory_ops_capsule.hpp"
#include "persist/ffi/engine_open.hpp"
#include "persist/ffi/executor_capsule.hpp"
#include "persist/ffi/store_closing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

using morva::edge::cabi::guarded;
using morva::edge::cabi::make_buffer;
using morva::edge::cabi::UnexpectedError;
namespace json = morva::json;
namespace pffi = morva::persist::ffi;
namespace effi = morva::edge::ffi;

struct MorvaEngine {
  std::shared_ptr<morva::Runtime> runtime;
  pffi::OpenedEngine opened;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

struct MorvaEdge {
  effi::EdgeRun run;
};

namespace {

// One engine per process, as for the Python `Engine`.
std::atomic<bool> g_engine_open{false};

[[noreturn]] void refuse(std::string message) { throw UnexpectedError{std::move(message)}; }

// A configuration object read member by member; a name it does not know is refused, so a
// misspelt setting never falls back to its default.
class Config {
 public:
  Config(const char* text, std::string_view what) : what_(what) {
    if (text == nullptr) refuse(fmt::format("{}: no configuration text", what));
    auto parsed = json::parse_text(text);
    if (!parsed) refuse(fmt::format("{}: configuration is not JSON: {}", what, parsed.error().message));
    if (!parsed->is_object()) refuse(fmt::format("{}: configuration is not a JSON object", what));
    value_ = std::move(*parsed);
  }

  // Calls `read` for each member it names; then refuses any member nobody read.
  void read(const std::map<std::string_view, std::function<void(const json::Value&)>>& readers) const {
    for (const auto& member : value_.as_object()) {
      auto reader = readers.find(member.name);
      if (reader == readers.end()) refuse(fmt::format("{}: unknown setting '{}'", what_, member.name));
      if (member.value.is_null()) continue;  // null is the default, as None is in Python
      reader->second(member.value);
    }
  }

  [[nodiscard]] std::string text(const json::Value& v, std::string_view name) const {
    if (!v.is_string()) refuse(fmt::format("{}: '{}' must be a string", what_, name));
    return std::string(v.as_string());
  }
  [[nodiscard]] bool flag(const json::Value& v, std::string_view name) const {
    if (!v.is_bool()) refuse(fmt::format("{}: '{}' must be true or false", what_, name));
    return v.as_bool();
  }
  // An integer of the setting's own range; the refusal names that range and the value given.
  [[nodiscard]] std::uint64_t count(const json::Value& v, std::string_view name, std::uint64_t min = 0,
                                    std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const {
    auto n = v.is_number() ? v.as_u64() : std::nullopt;
    if (!n || *n < min || *n > max)
      refuse(fmt::format("{}: '{}' must be an integer from {} to {} (got {})", what_, name, min, max,
                         json::write_compact(v)));
    return *n;
  }
  // An object's members, each of `known` or refused by name.
  void known_members(const json::Value& v, std::string_view where,
                     std::span<const std::string_view> known) const {
    for (const auto& member : v.as_object()) {
      if (std::find(known.begin(), known.end(), member.name) != known.end()) continue;
      refuse(fmt::format("{}: {}: {}", what_, where, json::unknown_field_message(member.name, known)));
    }
  }

 private:
  std::string_view what_;
  json::Value value_;
};

pffi::EngineOpenRequest engine_request(const char* text) {
  const Config config(text, "morva_engine_open");
  pffi::EngineOpenRequest r;
  bool dsn = false;
  bool key = false;
  auto text_into = [&](std::string& target, std::string_view name, bool* seen) {
    return [&config, &target, name, seen](const json::Value& v) {
      target = config.text(v, name);
      *seen = true;
    };
  };
  auto optional_text = [&](std::optional<std::string>& target, std::string_view name) {
    return [&config, &target, name](const json::Value& v) { target = config.text(v, name); };
  };
  config.read({
      {"dsn", text_into(r.dsn, "dsn", &dsn)},
      {"signing_key_id", text_into(r.signing_key_id, "signing_key_id", &key)},
      {"local_key_id", optional_text(r.local_key_id, "local_key_id")},
      {"local_key_path", optional_text(r.local_key_path, "local_key_path")},
      {"local_pqc_key_id", optional_text(r.local_pqc_key_id, "local_pqc_key_id")},
      {"local_pqc_key_path", optional_text(r.local_pqc_key_path, "local_pqc_key_path")},
      {"pqc_sweep_on_init",
       [&](const json::Value& v) { r.pqc_sweep_on_init = config.flag(v, "pqc_sweep_on_init"); }},
      {"replication_sweeper_enabled",
       [&](const json::Value& v) {
         r.replication_sweeper_enabled = config.flag(v, "replication_sweeper_enabled");
       }},
      {"cache_mode", optional_text(r.cache_mode, "cache_mode")},
      {"max_cache_bytes", optional_text(r.max_cache_bytes, "max_cache_bytes")},
      {"cache_ttl_seconds",
       [&](const json::Value& v) {
         r.cache_ttl_seconds = static_cast<std::uint32_t>(
             config.count(v, "cache_ttl_seconds", 0, std::numeric_limits<std::uint32_t>::max()));
       }},
  });
  if (!dsn || !key) refuse("morva_engine_open: 'dsn' and 'signing_key_id' are required");
  return r;
}

effi::EdgeStartArguments edge_arguments(const char* text) {
  const Config config(text, "morva_edge_start");
  effi::EdgeStartArguments a;
  bool identity = false;
  auto text_into = [&](std::string& target, std::string_view name) {
    return [&config, &target, name](const json::Value& v) { target = config.text(v, name); };
  };
  auto optional_text = [&](std::optional<std::string>& target, std::string_view name) {
    return [&config, &target, name](const json::Value& v) { target = config.text(v, name); };
  };
  auto flag = [&](bool& target, std::string_view name) {
    return [&config, &target, name](const json::Value& v) { target = config.flag(v, name); };
  };
  auto count = [&](std::uint64_t& target, std::string_view name) {
    return [&config, &target, name](const json::Value& v) { target = config.count(v, name); };
  };
  std::size_t peer_index = 0;
  auto peer = [&](const json::Value& v) {
    if (!v.is_object()) refuse("morva_edge_start: each canonical_bootstrap_peers entry must be an object");
    config.known_members(v, fmt::format("canonical_bootstrap_peers[{}]", peer_index++),
                         effi::CANONICAL_PEER_FIELDS);
    morva::edge::CanonicalBootstrapPeer p;
    const json::Value* key_id = v.find("key_id");
    const json::Value* pubkey = v.find("pubkey_ed25519_base64");
    if (key_id == nullptr) refuse("canonical_bootstrap_peers: missing key_id");
    p.key_id = config.text(*key_id, "key_id");
    if (pubkey == nullptr)
      refuse(fmt::format("canonical_bootstrap_peers[{}]: missing pubkey_ed25519_base64", p.key_id));
    p.pubkey_ed25519_base64 = config.text(*pubkey, "pubkey_ed25519_base64");
    if (const json::Value* alias = v.find("alias")) p.alias = config.text(*alias, "alias");
    if (const json::Value* hint = v.find("transport_hint"))
      p.transport_hint = config.text(*hint, "transport_hint");
    if (const json::Value* note = v.find("description")) p.description = config.text(*note, "description");
    a.canonical_bootstrap_peers.push_back(std::move(p));
  };
  config.read({
      {"identity_path",
       [&](const json::Value& v) {
         a.identity_path = config.text(v, "identity_path");
         identity = true;
       }},
      {"listen_addr", text_into(a.listen_addr, "listen_addr")},
      {"max_connections_per_client",
       [&](const json::Value& v) {
         a.max_connections_per_client =
             config.count(v, "max_connections_per_client", 1, morva::edge::MAX_MESH_CONNECTIONS_PER_CLIENT);
       }},
      {"bootstrap_peers",
       [&](const json::Value& v) {
         if (!v.is_array()) refuse("morva_edge_start: 'bootstrap_peers' must be an array of strings");
         for (const auto& entry : v.as_array())
           a.bootstrap_peers.push_back(config.text(entry, "bootstrap_peers"));
       }},
      {"announce_interval_seconds",
       [&](const json::Value& v) {
         a.announce_interval_seconds =
             config.count(v, "announce_interval_seconds", 1, morva::edge::MAX_ANNOUNCE_INTERVAL_SECONDS);
       }},
      {"local_epoch", count(a.local_epoch, "local_epoch")},
      {"hybrid_policy", text_into(a.hybrid_policy, "hybrid_policy")},
      {"soft_freshness_window_seconds",
       count(a.soft_freshness_window_seconds, "soft_freshness_window_seconds")},
      {"agent_mode", text_into(a.agent_mode, "agent_mode")},
      {"canonical_bootstrap_peers",
       [&](const json::Value& v) {
         if (!v.is_array()) refuse("morva_edge_start: 'canonical_bootstrap_peers' must be an array");
         for (const auto& entry : v.as_array()) peer(entry);
       }},
      {"https_listen_addr", optional_text(a.https_listen_addr, "https_listen_addr")},
      {"https_tls_cert_path", optional_text(a.https_tls_cert_path, "https_tls_cert_path")},
      {"https_tls_key_path", optional_text(a.https_tls_key_path, "https_tls_key_path")},
      {"https_mtls_required", flag(a.https_mtls_required, "https_mtls_required")},
      {"https_bearer_secret",
       [&](const json::Value& v) {
         const std::string secret = config.text(v, "https_bearer_secret");
         a.https_bearer_secret = morva::to_bytes(secret);
       }},
      {"https_dev_self_signed", flag(a.https_dev_self_signed, "https_dev_self_signed")},
      {"disable_mesh", flag(a.disable_mesh, "disable_mesh")},
      {"disk_budget_bytes",
       [&](const json::Value& v) { a.disk_budget_bytes = config.count(v, "disk_budget_bytes"); }},
      {"trust_recursion_depth",
       [&](const json::Value& v) {
         a.trust_recursion_depth =
             static_cast<std::uint8_t>(config.count(v, "trust_recursion_depth", 0, 255));
       }},
      {"local_instance_name", optional_text(a.local_instance_name, "local_instance_name")},
      {"local_instance_role", text_into(a.local_instance_role, "local_instance_role")},
      {"agent_occurrence_key_id", optional_text(a.agent_occurrence_key_id, "agent_occurrence_key_id")},
      {"transport_identity_keyring_dir",
       optional_text(a.transport_identity_keyring_dir, "transport_identity_keyring_dir")},
      {"enable_transport", flag(a.enable_transport, "enable_transport")},
      {"transport_binding_enforcement",
       text_into(a.transport_binding_enforcement, "transport_binding_enforcement")},
  });
  if (!identity) refuse("morva_edge_start: 'identity_path' is required");
  return a;
}

[[noreturn]] void refuse_start(const effi::StartError& error) {
  refuse(fmt::format("morva_edge_start: {}", error.message));
}

// What the edge takes from the engine, made as the engine's capsules make them for Python.
effi::EngineCapsules capsules_of(const MorvaEngine& engine) {
  const morva::persist::engine::EngineHandles& handles = engine.opened.handles;
  effi::EngineCapsules out;
  out.runtime = handles.runtime;
  out.executor =
      effi::SharedExecutor(pffi::new_async_executor(handles.runtime), [](const pffi::AsyncExecutor* held) {
        pffi::release_capsule_handle(const_cast<pffi::AsyncExecutor*>(held));
      });
  auto directory = std::visit(
      [](const auto& held) -> std::shared_ptr<const morva::persist::federation::FederationDirectory> {
        return held;
      },
      handles.backend);
  std::shared_ptr<pffi::OpCapsuleHandle> ops(
      pffi::new_directory_ops_handle(directory, engine.closed),
      [](pffi::OpCapsuleHandle* held) { pffi::release_capsule_handle(held); });
  if (!ops) refuse("morva_edge_start: the directory operations could not be made");
  pffi::DirectoryProxyOptions options;
  options.capsule_keepalive = ops;
  auto proxy = pffi::make_directory_proxy(out.executor, ops->data, ops->vtable, std::move(options));
  if (!proxy)
    refuse(fmt::format("morva_edge_start: the directory proxy failed: {}", proxy.error().message()));
  out.directory = std::move(*proxy);
  out.backend = handles.backend;
  out.keyring = {handles.signer, handles.local_signer ? handles.local_signer->pqc_signer() : nullptr,
                 handles.signing_key_id};
  return out;
}

void close_engine(MorvaEngine* engine) {
  engine->closed->store(true);
  if (engine->opened.eviction) engine->opened.eviction->close();
  if (engine->opened.disk_loop) engine->opened.disk_loop->stop();
  pffi::refuse_store_work(engine->opened.handles.backend);
  delete engine;
  g_engine_open.store(false);
}

}  // namespace

extern "C" {

MorvaEngine* morva_engine_open(const char* config_json, MorvaEdgeCallStatus* status) {
  return guarded<MorvaEngine*>(status, [&]() -> MorvaEngine* {
    pffi::EngineOpenRequest request = engine_request(config_json);
    if (pffi::dsn_scheme(request.dsn) == pffi::DsnScheme::Unknown)
      refuse("morva_engine_open: " + pffi::unrecognized_dsn_text(request.dsn));
    auto cache = pffi::check_engine_request(request);
    if (!cache) refuse("morva_engine_open: " + cache.error().message);
    if (g_engine_open.exchange(true))
      refuse("morva_engine_open: an engine is already open in this process; close it first");
    auto runtime = morva::Runtime::start({});
    if (!runtime) {
      g_engine_open.store(false);
      refuse("morva_engine_open: failed to build the async runtime: " + runtime.error().message());
    }
    auto opened = pffi::open_engine(request, *cache, *runtime);
    if (!opened) {
      g_engine_open.store(false);
      refuse("morva_engine_open: " + opened.error().message);
    }
    auto engine = std::make_unique<MorvaEngine>();
    engine->runtime = std::move(*runtime);
    engine->opened = std::move(*opened);
    return engine.release();
  });
}

void morva_engine_close(MorvaEngine* engine) {
  if (engine != nullptr) close_engine(engine);
}

MorvaEdge* morva_edge_start(MorvaEngine* engine, const char* config_json, MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdge*>(status, [&]() -> MorvaEdge* {
    if (engine == nullptr) refuse("morva_edge_start: no engine");
    effi::EdgeStartArguments arguments = edge_arguments(config_json);
    effi::EdgeStartSettings settings;
    if (auto checked = effi::check_edge_modes(arguments, settings); !checked) refuse_start(checked.error());
    if (auto checked = effi::check_edge_policies(arguments, settings); !checked)
      refuse_start(checked.error());
    const effi::EngineCapsules capsules = capsules_of(*engine);
    if (auto checked = effi::check_edge_addresses(arguments, settings); !checked)
      refuse_start(checked.error());
    auto started = effi::start_edge(arguments, settings, capsules, engine->opened.handles.local_signer);
    if (!started) refuse_start(started.error());
    return new MorvaEdge{std::move(*started)};
  });
}

MorvaEdgeByteBuffer morva_edge_signer_key_id(const MorvaEdge* edge, MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    if (edge == nullptr) refuse("morva_edge_signer_key_id: no edge");
    return make_buffer(std::string_view(edge->run.edge->signer_key_id()));
  });
}

MorvaEdgeByteBuffer morva_edge_mesh_dest_hash_hex(const MorvaEdge* edge, MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    if (edge == nullptr) refuse("morva_edge_mesh_dest_hash_hex: no edge");
    const auto& mesh = edge->run.edge->mesh_transport();
    if (!mesh) return make_buffer(std::string_view());
    return make_buffer(std::string_view(morva::hex_encode(mesh->named_destination().bytes)));
  });
}

void morva_edge_stop(MorvaEdge* edge) {
  if (edge == nullptr) return;
  edge->run.finalise();
  delete edge;
}

}  // extern "C"
