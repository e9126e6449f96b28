// The construction of the process's engine. The slot's lock is taken with the interpreter lock
// released and then held to the end; the backend open and the signer set-up run with the
// interpreter lock released again (a constructor in another thread may be waiting for the slot).
//
// Argument checks that need no database (the local-key pairing, cache_mode, max_cache_bytes and
// disk_pressure) run after the DSN scheme check and before anything is opened or created, so a
// bad argument leaves no migrated database and no keyring file behind. They also come before the
// configuration-mismatch refusal and the attach to a held engine of the same configuration.
#include "persist/ffi/engine_construction.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/process_exit.hpp"
#include "base/python/args.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/python/ref.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/ffi/bridge.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/engine_open.hpp"
#include "persist/ffi/engine_slot.hpp"
#include "persist/ffi/error_mapping.hpp"
#include "persist/ffi/exceptions.hpp"
#include "persist/ffi/ingest/scrubber_bridge.hpp"
#include "persist/store/open/disk_pressure_settings.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/postgres_backend.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>
#include <unistd.h>

namespace morva::persist::ffi {

namespace {

using python::fail;
using python::Failure;
using python::PyErrorValue;
using python::Ref;

constexpr std::string_view TARGET = ERROR_LOG_TARGET;

constexpr python::Signature CONSTRUCTOR{
    python::Method{
        .class_name = "Engine",
        .name = "__new__",
        .returns = "None",
        .summary =
            "The process-singleton handle to the persistence pipeline. The async runtime and the backend\n"
            "pool are built exactly once per process: constructing Engine(...) again with the same\n"
            "configuration returns a cheap handle to the existing engine, and a different configuration\n"
            "raises EngineConfigMismatch. close() gives deterministic teardown; using a closed engine\n"
            "raises EngineClosed, and using one across fork() raises EngineUsedAcrossFork.\n"
            "Paths take a str or an os.PathLike.",
        .raises_doc =
            "TypeError: an argument of the wrong type (\"scrubber must be callable\" for a scrubber that is "
            "neither None nor callable)\n"
            "EngineConfigMismatch: an engine with another dsn or signing_key_id is open in this process\n"
            "Refused (ValueError): \"dsn_scheme_unrecognized\", a DSN of no known scheme (the detail names "
            "it, its password masked)\n"
            "Refused (ValueError): \"invalid_argument\", a disk_pressure key it does not read or a value the "
            "monitor cannot use (the detail names it); \"engine_open_invalid_argument\", a SQLite DSN with a "
            "query or a user part (never made part of the path)\n"
            "ValueError: a setting out of its range, or a key id without its path\n"
            "PersistError: the database or the keyring could not be opened",
        .kind = python::MethodKind::constructor,
    },
    python::arg<python::Text>(
        "dsn",
        "\"sqlite:///<path>\" (the path alone: no query, no user), \"sqlite::memory:\", "
        "\"postgresql://...\" or libpq's \"host=... dbname=...\"\n(the engine migrates its "
        "schema)"),
    python::arg<python::Text>(
        "signing_key_id",
        "alias of the keyring signer, the node's own key: the TPM's when the machine has one, else an ECDSA\n"
        "P-256 key kept in $MORVA_DATA_DIR/<signing_key_id>.p256.key (made on first open; keep that\n"
        "directory on persistent storage)"),
    python::arg<python::OptionalCallable>(
        "scrubber",
        "a callable that removes personal content from trace batches above the \"generic\" level: it takes\n"
        "the batch as a dict and returns (scrubbed batch dict, count of fields changed). None stores such\n"
        "batches as received and logs a warning for each",
        "None")
        .typed("Callable[[dict[str, Any]], tuple[dict[str, Any], int]] | None"),
    python::arg<python::OptionalText>(
        "local_key_id",
        "key id of the Ed25519 key that signs what this node emits (records, envelopes; the edge signs with\n"
        "it); given with local_key_path or not at all",
        "None"),
    python::arg<python::OptionalPath>("local_key_path", "the 32-byte seed file of that key", "None"),
    python::arg<python::OptionalText>(
        "local_pqc_key_id",
        "key id of the ML-DSA-65 key, the post-quantum half of the local key's hybrid signatures; needs\n"
        "local_key_id",
        "None"),
    python::arg<python::OptionalPath>("local_pqc_key_path", "the 32-byte seed file of that key", "None"),
    python::arg<python::Bool>(
        "pqc_sweep_on_init",
        "on PostgreSQL with a post-quantum key, add the missing ML-DSA-65 halves to this node's stored rows\n"
        "once at start",
        "True"),
    python::arg<python::Bool>("replication_sweeper_enabled",
                              "run the blob eviction sweeper when the storage budget is bounded", "True"),
    python::arg<python::OptionalText>(
        "cache_mode",
        "the node's storage role, \"proxy\", \"cache\" or \"server\" (overrides MORVA_PERSIST_CACHE_MODE)",
        "None"),
    python::arg<python::OptionalText>(
        "max_cache_bytes", "storage budget as a size text such as \"10GiB\" (MORVA_PERSIST_CACHE_BYTES)",
        "None"),
    python::arg<python::OrNone<python::U32>>("cache_ttl_seconds",
                                             "in proxy mode, the TTL that sets the sweep interval", "None"),
    python::arg<python::Object>(
        "disk_pressure",
        "overrides of the disk-pressure monitor (warn_free_bytes, crit_free_bytes, stop_free_bytes,\n"
        "host_at_risk_bytes: sizes; poll_interval: whole seconds, at least 1; monitor_path: an existing "
        "path);\n"
        "another key is refused",
        "None")
        .typed("dict[str, Any] | None")};

constexpr std::string_view CONFIG_MISMATCH =
    "Engine already constructed in this process with a different config (the note names what differs). A "
    "process "
    "hosts exactly one persist engine — attach to the existing one, or close() it before constructing a "
    "differently-configured engine.";

// What a construction asks for.
struct Construction {
  std::string dsn;
  std::string signing_key_id;
  PyObject* scrubber = nullptr;  // borrowed from the call
  std::optional<std::string> local_key_id;
  std::optional<std::string> local_key_path;
  std::optional<std::string> local_pqc_key_id;
  std::optional<std::string> local_pqc_key_path;
  bool pqc_sweep_on_init = true;
  bool replication_sweeper_enabled = true;
  std::optional<std::string> cache_mode;
  std::optional<std::string> max_cache_bytes;
  std::optional<std::uint32_t> cache_ttl_seconds;
  PyObject* disk_pressure = nullptr;  // borrowed; null for None
};

// The checks that need neither the database nor the keyring; the request to open the engine.
struct CheckedSettings {
  EngineOpenRequest request;
  std::optional<engine::CacheMode> cache;
};

Failure open_failure(EngineOpenError error);

std::expected<CheckedSettings, Failure> check_settings(const Construction& a) {
  CheckedSettings out;
  EngineOpenRequest& r = out.request;
  r.dsn = a.dsn;
  r.signing_key_id = a.signing_key_id;
  r.local_key_id = a.local_key_id;
  r.local_key_path = a.local_key_path;
  r.local_pqc_key_id = a.local_pqc_key_id;
  r.local_pqc_key_path = a.local_pqc_key_path;
  r.pqc_sweep_on_init = a.pqc_sweep_on_init;
  r.replication_sweeper_enabled = a.replication_sweeper_enabled;
  r.cache_mode = a.cache_mode;
  r.max_cache_bytes = a.max_cache_bytes;
  r.cache_ttl_seconds = a.cache_ttl_seconds;
  // The pairing and cache checks come before the dict is read, as they always did.
  auto cache = check_engine_request(r);
  if (!cache) return fail(open_failure(std::move(cache.error())));
  out.cache = *cache;
  if (a.disk_pressure != nullptr) {
    auto overrides = read_disk_pressure_overrides(a.disk_pressure);
    MORVA_TRY(overrides);
    r.disk_overrides = std::move(*overrides);
    auto checked = check_engine_request(r);
    if (!checked) return fail(open_failure(std::move(checked.error())));
  }
  return out;
}

PyErrorValue setup_error(std::string message) {
  std::string detail = message;
  return PyErrorValue::lazy(&engine_setup_error_class, std::move(message))
      .with_token("engine_setup", std::move(detail));
}

// A server that is down or busy, or a wait that ran out (another process's start-up holding the
// lock): constructing again later can succeed, unlike a setting that is wrong.
bool open_may_pass_later(std::string_view message) {
  if (message.find(store::DSN_REFUSED_MARK) != std::string_view::npos) return false;  // its settings' names
  // A read-only server, whether the open's writes met it or libpq's target_session_attrs did (a
  // connect failure, below): one that may be promoted or unfenced.
  if (message.find(store::SERVER_TAKES_NO_WRITES_MARK) != std::string_view::npos) return true;
  const BackendCause cause = backend_cause(message);
  return cause == BackendCause::server_gone || cause == BackendCause::commit_cut ||
         cause == BackendCause::commit_timeout || cause == BackendCause::statement_timeout ||
         message.find(BOOTSTRAP_LOCK_HELD) != std::string_view::npos ||
         message.find("timeout") != std::string_view::npos ||
         message.find("timed out") != std::string_view::npos;
}

Failure open_failure(EngineOpenError error) {
  if (error.local_signer) return local_signer_error_to_py(*error.local_signer);
  switch (error.kind) {
    case EngineOpenError::Kind::Setup:
      if (open_may_pass_later(error.message))
        return mapped_error_to_py(backend_failure("engine_open_backend", error.message));
      return setup_error(std::move(error.message));
    case EngineOpenError::Kind::Value: {
      // A setting the caller must change (a ValueError): the text stays the sentence.
      std::string detail = error.message;
      return PyErrorValue::lazy(&refused_class, std::move(error.message))
          .with_token("engine_open_invalid_argument", std::move(detail));
    }
    case EngineOpenError::Kind::Runtime:
      break;
  }
  return PyErrorValue::runtime_error(std::move(error.message));
}

// Everything from the runtime on; the slot's lock is held by the caller.
std::expected<std::shared_ptr<EngineCell>, Failure> build_cell(const Construction& a,
                                                               CheckedSettings settings,
                                                               std::string fingerprint) {
  auto started = Runtime::start({});
  if (!started) return fail(setup_error("failed to build the async runtime: " + started.error().message()));
  std::shared_ptr<Runtime> runtime = std::move(*started);
  if (a.scrubber != nullptr) settings.request.scrubber = std::make_shared<PyScrubber>(a.scrubber);

  std::expected<OpenedEngine, EngineOpenError> opened;
  {
    const python::GilRelease released;
    opened = open_engine(settings.request, settings.cache, runtime);
    // A failed open's runtime goes here, its workers joined without the interpreter lock, which
    // a worker ending a task that logs to Python may be waiting for.
    if (!opened) runtime.reset();
  }
  if (!opened) return std::unexpected(open_failure(std::move(opened.error())));

  auto cell = std::make_shared<EngineCell>();
  cell->fingerprint = std::move(fingerprint);
  cell->pid = static_cast<std::uint32_t>(::getpid());
  cell->handles = std::move(opened->handles);
  cell->replication = opened->replication;
  cell->eviction = std::move(opened->eviction);
  const std::lock_guard lock(cell->disk_mutex);
  cell->disk_monitor = std::move(opened->disk_monitor);
  cell->disk_loop = std::move(opened->disk_loop);
  return cell;
}

// Which of the settings two fingerprints hold differ: "differs from the running engine's:
// local_key_id, local_key_path".
std::string differing_settings(std::string_view held, std::string_view wanted) {
  constexpr std::pair<std::string_view, std::string_view> NAMES[] = {{"dsn", "dsn"},
                                                                     {"sk", "signing_key_id"},
                                                                     {"lk", "local_key_id"},
                                                                     {"lkp", "local_key_path"},
                                                                     {"lpk", "local_pqc_key_id"},
                                                                     {"lpkp", "local_pqc_key_path"}};
  const auto field = [](std::string_view print, std::string_view name) {
    for (std::size_t at = 0; at <= print.size();) {
      const std::size_t end = std::min(print.find('\0', at), print.size());
      const std::string_view item = print.substr(at, end - at);
      if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=')
        return item.substr(name.size() + 1);
      at = end + 1;
    }
    return std::string_view();
  };
  std::string names;
  for (const auto& [key, name] : NAMES) {
    if (field(held, key) == field(wanted, key)) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return "differs from the running engine's: " + names;
}

// A None argument reads as not given.
PyObject* unless_none(PyObject* object) { return object == Py_None ? nullptr : object; }

python::Outcome construct(PyTypeObject* subtype, std::string dsn, std::string signing_key_id,
                          PyObject* scrubber, std::optional<std::string> local_key_id,
                          std::optional<std::string> local_key_path,
                          std::optional<std::string> local_pqc_key_id,
                          std::optional<std::string> local_pqc_key_path, bool pqc_sweep_on_init,
                          bool replication_sweeper_enabled, std::optional<std::string> cache_mode,
                          std::optional<std::string> max_cache_bytes,
                          std::optional<std::uint32_t> cache_ttl_seconds, PyObject* disk_pressure) {
  const Construction a{std::move(dsn),
                       std::move(signing_key_id),
                       unless_none(scrubber),
                       std::move(local_key_id),
                       std::move(local_key_path),
                       std::move(local_pqc_key_id),
                       std::move(local_pqc_key_path),
                       pqc_sweep_on_init,
                       replication_sweeper_enabled,
                       std::move(cache_mode),
                       std::move(max_cache_bytes),
                       cache_ttl_seconds,
                       unless_none(disk_pressure)};
  std::string fingerprint = config_fingerprint(
      a.dsn, a.signing_key_id,
      LocalKeyConfig{a.local_key_id, a.local_key_path, a.local_pqc_key_id, a.local_pqc_key_path});

  EngineSlot& slot = engine_singleton();
  std::unique_lock<std::mutex> lock;
  {
    const python::GilRelease released;
    lock = slot.lock();
  }
  // Whatever leaves this function drops the closed cell it replaces only after the slot's lock.
  std::shared_ptr<EngineCell>& held = slot.cell(lock);
  // A wrong argument is reported as itself, whether or not an engine holds the slot.
  if (dsn_scheme(a.dsn) == DsnScheme::Unknown)
    return fail(
        mapped_error_to_py(refusal(ErrorClass::Refused, DSN_SCHEME_TOKEN, unrecognized_dsn_text(a.dsn))));
  auto settings = check_settings(a);
  MORVA_TRY(settings);
  const bool attaching = held && !held->closed->load() && held->fingerprint == fingerprint;
  if (attaching) {
    PyEngine attached = PyEngine::of(*held);
    lock.unlock();
    return new_engine_object(subtype, std::move(attached));
  }
  // An open engine of another configuration refuses only while a handle holds it; one whose last
  // handle went without close() is replaced once the new one is built.
  // A forked child holds its parent's engine: what it must do comes first.
  if (held && !held->closed->load() && !held->lease.expired() && process::is_other_process(held->pid))
    return fail(PyErrorValue::lazy(&engine_config_mismatch_class, std::string(CONFIG_MISMATCH))
                    .with_note(std::string(FORKED_CHILD_NOTE))
                    .with_token("engine_config_mismatch", std::string(FORKED_CHILD_NOTE)));
  if (held && !held->closed->load() && !held->lease.expired())
    return fail(
        PyErrorValue::lazy(&engine_config_mismatch_class, std::string(CONFIG_MISMATCH))
            .with_note(differing_settings(held->fingerprint, fingerprint))
            .with_token("engine_config_mismatch", differing_settings(held->fingerprint, fingerprint)));

  auto built = build_cell(a, std::move(*settings), std::move(fingerprint));
  if (!built) {
    lock.unlock();
    return std::unexpected(std::move(built.error()));
  }
  PyEngine handle = PyEngine::of(**built);
  std::shared_ptr<EngineCell> replaced = std::exchange(held, std::move(*built));
  lock.unlock();
  if (replaced) {
    const python::GilRelease released;
    release_taken(std::move(replaced));
  }
  return new_engine_object(subtype, std::move(handle));
}

}  // namespace

PyObject* engine_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) noexcept {
  return python::constructor_slot<CONSTRUCTOR, &construct>(subtype, args, kwargs);
}

namespace {

// The file a key path names, so that two spellings of one file are one configuration.
std::string resolved_path(std::optional<std::string_view> path) {
  if (!path) return {};
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::path(*path), ec);
  return ec ? std::string(*path) : resolved.string();
}

}  // namespace

std::string config_fingerprint(std::string_view dsn, std::string_view signing_key_id,
                               const LocalKeyConfig& local) {
  std::string out = "dsn=";
  out += dsn;
  out += '\0';
  out += "sk=";
  out += signing_key_id;
  out += '\0';
  out += "lk=";
  out += local.key_id.value_or("");
  out += '\0';
  out += "lkp=";
  out += resolved_path(local.key_path);
  out += '\0';
  out += "lpk=";
  out += local.pqc_key_id.value_or("");
  out += '\0';
  out += "lpkp=";
  out += resolved_path(local.pqc_key_path);
  return out;
}

// The members the disk-pressure dict takes, in the order they are read.
constexpr std::array<std::string_view, 6> DISK_PRESSURE_KEYS = {"warn_free_bytes", "crit_free_bytes",
                                                                "stop_free_bytes", "host_at_risk_bytes",
                                                                "poll_interval",   "monitor_path"};

// The thresholds the overrides give over the defaults must nest: the tier of a free-space figure
// is the first of host_at_risk, stop, crit, warn it falls under, so a warning below the critical
// threshold would never be the tier.
std::expected<void, Failure> check_threshold_order(const engine::DiskPressureOverrides& overrides) {
  auto applied = engine::apply_disk_pressure_overrides(store::disk_pressure_defaults(), overrides);
  if (!applied) return {};  // a byte text that does not read is refused by the open with its own text
  const std::pair<std::string_view, std::uint64_t> order[] = {
      {"warn_free_bytes", applied->warn_free_bytes},
      {"crit_free_bytes", applied->crit_free_bytes},
      {"stop_free_bytes", applied->stop_free_bytes},
      {"host_at_risk_bytes", applied->host_at_risk_bytes}};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    if (order[i].second >= order[i + 1].second) continue;
    return fail(python::argument_refused(fmt::format("disk_pressure.{} must be at least {} {} (got {})",
                                                     order[i].first, order[i + 1].first, order[i + 1].second,
                                                     order[i].second)));
  }
  return {};
}

// A value as a refusal shows it: its repr, "?" where even that fails.
std::string shown_value(PyObject* value) {
  Ref shown = Ref::steal(PyObject_Repr(value));
  const char* text = shown ? PyUnicode_AsUTF8AndSize(shown.get(), nullptr) : nullptr;
  if (text == nullptr) PyErr_Clear();
  return text != nullptr ? text : "?";
}

std::expected<engine::DiskPressureOverrides, Failure> read_disk_pressure_overrides(PyObject* disk_pressure) {
  if (!PyDict_Check(disk_pressure))
    return fail(PyErrorValue::value_error("disk_pressure must be a dict of overrides"));
  MORVA_TRY(python::refuse_unknown_members(disk_pressure, "disk_pressure", DISK_PRESSURE_KEYS));
  engine::DiskPressureOverrides out;
  using Slot = std::optional<engine::DiskPressureOverrides::ByteValue> engine::DiskPressureOverrides::*;
  constexpr std::pair<const char*, Slot> byte_keys[] = {
      {"warn_free_bytes", &engine::DiskPressureOverrides::warn_free_bytes},
      {"crit_free_bytes", &engine::DiskPressureOverrides::crit_free_bytes},
      {"stop_free_bytes", &engine::DiskPressureOverrides::stop_free_bytes},
      {"host_at_risk_bytes", &engine::DiskPressureOverrides::host_at_risk_bytes},
  };
  for (const auto& [key, member] : byte_keys) {
    PyObject* value = PyDict_GetItemString(disk_pressure, key);  // borrowed
    if (value == nullptr || value == Py_None) continue;
    const std::string name = fmt::format("disk_pressure.{}", key);
    if (PyUnicode_Check(value)) {
      auto text = python::extract_string_arg(value, name);
      MORVA_TRY(text);
      out.*member = std::string(*text);
      continue;
    }
    if (PyFloat_Check(value) || PyIndex_Check(value) == 0)
      return fail(python::argument_refused(
          fmt::format("disk_pressure.{} must be a byte string or int (got {})", key, shown_value(value))));
    // An int outside 0 to 2^64-1 is the one refusal of a wrong number, naming the key.
    auto count = python::extract_unsigned_arg(value, name, std::numeric_limits<std::uint64_t>::max());
    MORVA_TRY(count);
    out.*member = *count;
  }
  if (PyObject* value = PyDict_GetItemString(disk_pressure, "poll_interval");
      value != nullptr && value != Py_None) {
    if (PyFloat_Check(value) || PyIndex_Check(value) == 0)
      return fail(
          python::argument_refused(fmt::format("disk_pressure.poll_interval must be a whole number of "
                                               "seconds, at least 1 (got {})",
                                               shown_value(value))));
    auto seconds = python::extract_unsigned_arg(value, "disk_pressure.poll_interval",
                                                std::numeric_limits<std::uint64_t>::max());
    MORVA_TRY(seconds);
    if (*seconds == 0)
      return fail(python::argument_refused("disk_pressure.poll_interval must be at least 1 (got 0)"));
    out.poll_interval_seconds = *seconds;
  }
  if (PyObject* value = PyDict_GetItemString(disk_pressure, "monitor_path");
      value != nullptr && value != Py_None) {
    auto path = python::extract_path_arg(value, "disk_pressure.monitor_path");
    MORVA_TRY(path);
    // The monitor measures the file system that holds the path: one that is not there measures
    // nothing, and every poll would fail quietly.
    if (::access(path->c_str(), F_OK) != 0)
      return fail(python::argument_refused(fmt::format(
          "disk_pressure.monitor_path must be an existing path (got {})", text::debug_str(*path))));
    out.monitor_path = std::move(*path);
  }
  MORVA_TRY(check_threshold_order(out));
  return out;
}

const python::Method& engine_constructor() { return CONSTRUCTOR.method; }

}  // namespace morva::persist::ffi
