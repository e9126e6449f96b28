// The construction of the process's engine. The slot's lock is taken with the interpreter lock
// released and then held to the end; the backend open and the signer set-up run with the
// interpreter lock released again (a constructor in another thread may be waiting for the slot).
//
// Argument checks that need no database (the local-key pairing, cache_mode, max_cache_bytes and
// disk_pressure) run after the DSN scheme check and before anything is opened or created, so a
// bad argument leaves no migrated database and no keyring file behind. They also come before the
// configuration-mismatch refusal: only a construction that attaches to the held engine (same
// configuration) ignores them.
#include "persist/ffi/engine_construction.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "morva-keyring/platform/factory.hpp"
#include "morva-keyring/storage/secure_blob_storage.hpp"
#include "persist/engine/pqc_sweep.hpp"
#include "persist/ffi/bridge.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/engine_slot.hpp"
#include "persist/ffi/error_mapping.hpp"
#include "persist/ffi/exceptions.hpp"
#include "persist/ffi/ingest/scrubber_bridge.hpp"
#include "persist/store/directory/attestation_emission.hpp"
#include "persist/store/open/backend_open.hpp"
#include "persist/store/open/local_identity.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace morva::persist::ffi {

namespace {

using call::optional_text;
using python::fail;
using python::Failure;
using python::PyErrorValue;

constexpr std::string_view TARGET = ERROR_LOG_TARGET;

constexpr python::Parameter PARAMETERS[] = {
    {"dsn", "str", "",
     "\"sqlite:///<path>\", \"sqlite::memory:\" or \"postgresql://...\" (the engine migrates its schema)"},
    {"signing_key_id", "str", "",
     "alias of the keyring signer, the node's own key: the TPM's when the machine has one, else an ECDSA\n"
     "P-256 key kept in $MORVA_DATA_DIR/<signing_key_id>.p256.key (made on first open; keep that\n"
     "directory on persistent storage)"},
    {"scrubber", "Callable[[dict[str, Any]], tuple[dict[str, Any], int]] | None", "None",
     "a callable that removes personal content from trace batches above the \"generic\" level: it takes\n"
     "the batch as a dict and returns (scrubbed batch dict, count of fields changed). None stores such\n"
     "batches as received and logs a warning for each"},
    {"local_key_id", "str | None", "None",
     "key id of the Ed25519 key that signs what this node emits (records, envelopes; the edge signs with\n"
     "it); given with local_key_path or not at all"},
    {"local_key_path", "str | os.PathLike[str] | None", "None", "the 32-byte seed file of that key"},
    {"local_pqc_key_id", "str | None", "None",
     "key id of the ML-DSA-65 key, the post-quantum half of the local key's hybrid signatures; needs\n"
     "local_key_id"},
    {"local_pqc_key_path", "str | os.PathLike[str] | None", "None", "the 32-byte seed file of that key"},
    {"pqc_sweep_on_init", "bool", "True",
     "on PostgreSQL with a post-quantum key, add the missing ML-DSA-65 halves to this node's stored rows\n"
     "once at start"},
    {"replication_sweeper_enabled", "bool", "True",
     "run the blob eviction sweeper when the storage budget is bounded"},
    {"cache_mode", "str | None", "None",
     "the node's storage role, \"proxy\", \"cache\" or \"server\" (overrides MORVA_PERSIST_CACHE_MODE)"},
    {"max_cache_bytes", "str | None", "None",
     "storage budget as a size text such as \"10GiB\" (MORVA_PERSIST_CACHE_BYTES)"},
    {"cache_ttl_seconds", "int | None", "None", "in proxy mode, the TTL that sets the sweep interval"},
    {"disk_pressure", "dict[str, Any] | None", "None",
     "overrides of the disk-pressure monitor (warn_free_bytes, crit_free_bytes, stop_free_bytes,\n"
     "host_at_risk_bytes, poll_interval, monitor_path)"},
};
constexpr python::Method CONSTRUCTOR{
    .class_name = "Engine",
    .name = "__new__",
    .parameters = PARAMETERS,
    .returns = "None",
    .summary =
        "The process-singleton handle to the persistence pipeline. The async runtime and the backend\n"
        "pool are built exactly once per process: constructing Engine(...) again with the same\n"
        "configuration returns a cheap handle to the existing engine, and a different configuration\n"
        "raises EngineConfigMismatch. close() gives deterministic teardown; using a closed engine\n"
        "raises EngineClosed, and using one across fork() raises EngineUsedAcrossFork.\n"
        "Paths take a str or an os.PathLike.",
    .raises_doc =
        "EngineConfigMismatch: an engine with another dsn or signing_key_id is open in this process\n"
        "ValueError: a setting out of its range, or a key id without its path\n"
        "PersistError: the database or the keyring could not be opened",
    .kind = python::MethodKind::constructor,
};

constexpr std::string_view CONFIG_MISMATCH =
    "Engine already constructed in this process with a different config (DSN / signing-key-id). A process "
    "hosts exactly one persist engine — attach to the existing one, or close() it before constructing a "
    "differently-configured engine.";

struct Arguments {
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

bool is_none(PyObject* object) { return object == nullptr || object == Py_None; }

std::expected<Arguments, Failure> convert(PyObject* args, PyObject* kwargs) {
  auto bound = python::Arguments::bind_tuple(CONSTRUCTOR, args, kwargs);
  MORVA_TRY(bound);
  const python::Arguments& a = *bound;
  Arguments out;
  auto dsn = a.get<&python::extract_string_arg>("dsn");
  MORVA_TRY(dsn);
  out.dsn = *dsn;
  auto key = a.get<&python::extract_string_arg>("signing_key_id");
  MORVA_TRY(key);
  out.signing_key_id = *key;
  if (!is_none(a["scrubber"])) out.scrubber = a["scrubber"];
  auto local_key_id = a.get<&optional_text>("local_key_id");
  MORVA_TRY(local_key_id);
  out.local_key_id = std::move(*local_key_id);
  auto local_key_path = a.get<&python::extract_optional_path_arg>("local_key_path");
  MORVA_TRY(local_key_path);
  out.local_key_path = std::move(*local_key_path);
  auto local_pqc_key_id = a.get<&optional_text>("local_pqc_key_id");
  MORVA_TRY(local_pqc_key_id);
  out.local_pqc_key_id = std::move(*local_pqc_key_id);
  auto local_pqc_key_path = a.get<&python::extract_optional_path_arg>("local_pqc_key_path");
  MORVA_TRY(local_pqc_key_path);
  out.local_pqc_key_path = std::move(*local_pqc_key_path);
  for (auto [name, flag] : {std::pair{"pqc_sweep_on_init", &out.pqc_sweep_on_init},
                            std::pair{"replication_sweeper_enabled", &out.replication_sweeper_enabled}}) {
    if (!a.given(name)) continue;
    auto value = a.get<&python::extract_bool_arg>(name);
    MORVA_TRY(value);
    *flag = *value;
  }
  auto mode = a.get<&optional_text>("cache_mode");
  MORVA_TRY(mode);
  out.cache_mode = std::move(*mode);
  auto bytes = a.get<&optional_text>("max_cache_bytes");
  MORVA_TRY(bytes);
  out.max_cache_bytes = std::move(*bytes);
  if (!is_none(a["cache_ttl_seconds"])) {
    auto ttl = a.get<&python::extract_u32_arg>("cache_ttl_seconds");
    MORVA_TRY(ttl);
    out.cache_ttl_seconds = *ttl;
  }
  if (!is_none(a["disk_pressure"])) out.disk_pressure = a["disk_pressure"];
  return out;
}

// The checks that need neither the database nor the keyring.
struct CheckedSettings {
  std::optional<engine::CacheMode> cache;
  std::optional<engine::DiskPressureOverrides> disk_overrides;
};

std::expected<CheckedSettings, Failure> check_settings(const Arguments& a) {
  if (a.local_key_id.has_value() != a.local_key_path.has_value())
    return fail(
        PyErrorValue::value_error("local_key_id and local_key_path must both be provided or both omitted"));
  if (!a.local_key_id && (a.local_pqc_key_id || a.local_pqc_key_path))
    return fail(PyErrorValue::value_error("local_pqc_key_* requires local_key_id + local_key_path"));
  CheckedSettings out;
  auto cache = engine::resolve_cache_settings(engine::cache_settings_from_env(engine::process_env()),
                                              {a.cache_mode, a.cache_ttl_seconds, a.max_cache_bytes});
  if (!cache) return fail(PyErrorValue::value_error(std::move(cache.error())));
  out.cache = *cache;
  if (a.disk_pressure != nullptr) {
    auto overrides = read_disk_pressure_overrides(a.disk_pressure);
    MORVA_TRY(overrides);
    // A byte text that does not read is refused here too, before anything is opened.
    auto applied = engine::apply_disk_pressure_overrides(store::disk_pressure_defaults(), *overrides);
    if (!applied) return fail(PyErrorValue::value_error(std::move(applied.error())));
    out.disk_overrides = std::move(*overrides);
  }
  return out;
}

// ---- bootstrap lock ----

struct BootstrapLock {
  int fd = -1;
  BootstrapLock() = default;
  explicit BootstrapLock(int descriptor) : fd(descriptor) {}
  BootstrapLock(BootstrapLock&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  BootstrapLock& operator=(BootstrapLock&&) = delete;
  ~BootstrapLock() {
    if (fd >= 0) ::close(fd);  // releases the flock
  }
};

// Creates the missing directories of `dir` private to this user (0700 before the umask).
std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto failed = create_private_dirs(parent)) return failed;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

// The pid holding a flock on the file open as `fd`, from the kernel's lock table; none when the
// table does not say (another mount namespace, or the holder let go meanwhile).
std::optional<long> flock_holder_pid(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::ifstream table("/proc/locks");
  std::string line;
  while (std::getline(table, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234567 0 EOF"
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    if (!(fields >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
    if (inode == st.st_ino && major_number == major(st.st_dev) && minor_number == minor(st.st_dev))
      return pid;
  }
  return std::nullopt;
}

// Without the interpreter lock. The error is the system error's text, or the bounded wait's.
std::expected<BootstrapLock, std::string> acquire_bootstrap_lock() {
  const std::filesystem::path path = bootstrap_lock_path();
  const std::string shown = path.string();
  if (auto failed = create_private_dirs(path.parent_path())) {
    log::log_event(TARGET, log::LogLevel::Warn,
                   "bootstrap lock dir creation failed — proceeding without advisory lock",
                   {{"lock_path", shown}, {"error", failed.message()}});
    return BootstrapLock{};
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::log_event(TARGET, log::LogLevel::Warn,
                   "bootstrap lock file open failed — proceeding without advisory lock",
                   {{"lock_path", shown}, {"error", std::string(std::strerror(errno))}});
    return BootstrapLock{};
  }
  BootstrapLock lock(fd);
  // Another process's start-up holds the lock for seconds at most; one that holds it longer is
  // stuck, and waiting for it for ever would hang this start-up with it.
  const auto deadline = std::chrono::steady_clock::now() + BOOTSTRAP_LOCK_WAIT;
  int rc = 0;
  for (;;) {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
    if (rc == 0 || (errno != EWOULDBLOCK && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::optional<long> holder = flock_holder_pid(fd);
      return std::unexpected(
          fmt::format("{} is still held by {} after {} s; another engine start-up on this data directory has "
                      "not finished",
                      shown, holder ? fmt::format("pid {}", *holder) : std::string("an unknown process"),
                      std::chrono::duration_cast<std::chrono::seconds>(BOOTSTRAP_LOCK_WAIT).count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (rc != 0) {
    const int error = errno;
    if (error == EPERM || error == ENOSYS || error == EOPNOTSUPP) {
      log::log_event(TARGET, log::LogLevel::Warn,
                     "bootstrap flock unsupported on this platform — proceeding without advisory lock",
                     {{"lock_path", shown}, {"os_error", error}});
      return BootstrapLock{};
    }
    return std::unexpected(std::string(std::strerror(error)));
  }
  log::log_event(TARGET, log::LogLevel::Debug, "morva-persist: bootstrap flock acquired",
                 {{"lock_path", shown}});
  return lock;
}

// The keyring signer, tried four times with pauses of 200 ms, 500 ms and 1 s.
std::expected<keyring::SharedHardwareSigner, std::string> init_keyring_signer(const std::string& key_id) {
  constexpr std::array<std::chrono::milliseconds, 3> pauses = {
      std::chrono::milliseconds(200), std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
  std::string last;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto signer = keyring::get_platform_signer(key_id);
    if (signer) {
      if (attempt > 1)
        log::log_event(TARGET, log::LogLevel::Info, "morva-persist: signer recovered after retry",
                       {{"attempt", attempt}});
      return keyring::SharedHardwareSigner(std::move(*signer));
    }
    last = signer.error().message();
    if (attempt == 4) break;
    log::log_event(TARGET, log::LogLevel::Warn, "morva-persist: signer init transient failure, retrying",
                   {{"attempt", attempt}, {"error", last}});
    std::this_thread::sleep_for(pauses[static_cast<std::size_t>(attempt - 1)]);
  }
  return std::unexpected("morva-keyring: " + last);
}

std::expected<keyring::SharedHardwareSigner, std::string> engine_open_blocking(const std::string& key_id) {
  auto lock = acquire_bootstrap_lock();
  if (!lock) return std::unexpected("bootstrap lock: " + lock.error());
  return init_keyring_signer(key_id);
}

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

void report_storage(const keyring::HardwareSigner& signer, const std::string& key_id) {
  const bool path_ok = env_set("MORVA_PERSIST_KEYRING_PATH_OK");
  std::visit(
      [&](const auto& where) {
        using T = std::decay_t<decltype(where)>;
        if constexpr (std::is_same_v<T, keyring::StorageHardware>) {
          log::log_event(TARGET, log::LogLevel::Info, "morva-persist: signer storage = hardware",
                         {{"signing_key_id", key_id},
                          {"hardware_type", keyring::to_string(where.hardware_type)},
                          {"blob_path", where.blob_path ? where.blob_path->string() : std::string("none")}});
        } else if constexpr (std::is_same_v<T, keyring::StorageSoftwareFile>) {
          const std::string path = where.path.string();
          bool ephemeral = false;
          for (std::string_view prefix : {"/tmp/", "/home/", "/root/", "/var/tmp/", "/var/cache/"})
            ephemeral = ephemeral || path.starts_with(prefix);
          if (ephemeral && !path_ok) {
            log::log_event(
                TARGET, log::LogLevel::Warn,
                "morva-persist: SoftwareSigner seed path looks ephemeral. Container writable layers / /tmp / "
                "/home "
                "are wiped on restart, which churns the deployment identity (the one key that signs, "
                "identifies and binds this node changes). Mount a persistent volume and set "
                "MORVA_DATA_DIR=<volume-mount-point>. Suppress this "
                "warning with MORVA_PERSIST_KEYRING_PATH_OK=1 once you've verified the path is on persistent "
                "storage.",
                {{"signing_key_id", key_id}, {"path", path}});
          } else {
            log::log_event(
                TARGET, log::LogLevel::Info, "morva-persist: signer storage = software_file",
                {{"signing_key_id", key_id}, {"path", path}, {"suppressed", ephemeral && path_ok}});
          }
        } else if constexpr (std::is_same_v<T, keyring::StorageSoftwareOsKeyring>) {
          if (where.scope == keyring::KeyringScope::User && !path_ok) {
            log::log_event(
                TARGET, log::LogLevel::Warn,
                "morva-persist: signer storage = OS keyring (USER scope). User-session-scoped entries "
                "disappear at "
                "logout / session end and are NOT suitable for keys whose scores accumulate over time. "
                "Reconfigure morva-keyring for system-scope storage, or move to filesystem-backed seed on a "
                "persistent volume. Suppress with MORVA_PERSIST_KEYRING_PATH_OK=1 once audited.",
                {{"signing_key_id", key_id}, {"backend", where.backend}});
          } else {
            log::log_event(TARGET, log::LogLevel::Info, "morva-persist: signer storage = OS keyring",
                           {{"signing_key_id", key_id},
                            {"backend", where.backend},
                            {"scope", keyring::to_string(where.scope)}});
          }
        } else {
          log::log_event(TARGET, log::LogLevel::Warn,
                         "morva-persist: signer storage = IN-MEMORY ONLY. The key dies with the process; "
                         "deployment identity "
                         "churns on every restart. This signer variant is for dev/test only — production "
                         "deployments MUST "
                         "use Hardware, SoftwareFile (persistent), or SoftwareOsKeyring (system scope).",
                         {{"signing_key_id", key_id}});
        }
      },
      signer.storage_descriptor());
}

std::string self_key_id_of(const engine::EngineHandles& handles,
                           const keyring::HardwareSigner& keyring_signer) {
  if (handles.local_signer) return store::emitter_key_id(*handles.local_signer);
  auto derived = store::local_derived_key_id(keyring_signer);
  return derived ? *derived : handles.signing_key_id;
}

// The database keeps the public key each local key id of this node (its keyring key) was first
// opened with; another key under the same id (a replaced or re-pointed seed) would silently give
// the node a new identity, so it
// is ValueError unless MORVA_PERSIST_ROTATE_LOCAL_IDENTITY asks for the rotation. Called with the
// interpreter lock held; the database work runs without it.
std::expected<void, Failure> bind_local_identity(const engine::EngineHandles& handles,
                                                 const keyring::HardwareSigner& keyring_signer,
                                                 const std::shared_ptr<Runtime>& runtime) {
  auto node_key = keyring_signer.public_key();
  if (!node_key) return fail(PyErrorValue::runtime_error("morva-keyring: " + node_key.error().message()));
  const std::string node = base64_encode(*node_key);
  const store::LocalSigner& local = *handles.local_signer;
  std::vector<store::LocalIdentityKey> keys{{local.key_id(), base64_encode(local.public_key())}};
  auto pqc = local.local_pqc_public_key();
  if (!pqc) return fail(local_signer_error_to_py(pqc.error()));
  if (*pqc && local.pqc_key_id()) keys.push_back({*local.pqc_key_id(), **pqc});
  const bool rotate = std::getenv(store::ROTATE_LOCAL_IDENTITY_ENV) != nullptr;
  auto bound = run_blocking(runtime, [&] {
    return std::visit(
        [&](const auto& backend) { return store::bind_local_identity(*backend, node, keys, rotate); },
        handles.backend);
  });
  if (!bound) return fail(std::move(bound.error()));
  if (*bound) return {};
  const store::LocalIdentityError& error = bound->error();
  if (error.kind == store::LocalIdentityError::Kind::Changed) {
    log::log_event(TARGET, log::LogLevel::Error, "morva-persist: local identity changed",
                   {{"error", error.message}});
    return fail(PyErrorValue::value_error(error.message));
  }
  return fail(PyErrorValue::runtime_error(error.message));
}

enum class Scheme { Postgres, Sqlite, Unknown };

PyErrorValue setup_error(std::string message) {
  return PyErrorValue::lazy(&engine_setup_error_class, std::move(message));
}

Scheme scheme_of(std::string_view dsn) {
  if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://")) return Scheme::Postgres;
  if (dsn.starts_with("sqlite://") || dsn == "sqlite::memory:") return Scheme::Sqlite;
  return Scheme::Unknown;
}

// Everything from the runtime on; the slot's lock is held by the caller.
std::expected<std::shared_ptr<EngineCell>, Failure> build_cell(const Arguments& a, Scheme scheme,
                                                               CheckedSettings settings,
                                                               std::string fingerprint) {
  auto started = Runtime::start({});
  if (!started) return fail(setup_error("failed to build the async runtime: " + started.error()));
  std::shared_ptr<Runtime> runtime = std::move(*started);

  auto cell = std::make_shared<EngineCell>();
  cell->fingerprint = std::move(fingerprint);
  cell->pid = static_cast<std::uint32_t>(::getpid());
  engine::EngineHandles& handles = cell->handles;
  handles.runtime = runtime;
  handles.signing_key_id = a.signing_key_id;

  // Backend open (migrations and the genesis seed included), without the interpreter lock.
  auto opened = run_blocking(runtime, [&]() -> std::expected<engine::BackendDispatch, std::string> {
    if (scheme == Scheme::Postgres) {
      auto pg = store::open_postgres_backend(a.dsn);
      MORVA_TRY(pg);
      return engine::BackendDispatch(std::move(*pg));
    }
    auto lite = store::open_sqlite_backend(a.dsn, store::is_sqlite_in_memory_dsn(a.dsn));
    MORVA_TRY(lite);
    return engine::BackendDispatch(std::move(*lite));
  });
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) return fail(setup_error(std::move(opened->error())));
  handles.backend = std::move(**opened);

  const bool hardware_backed = keyring::tpm_device_present();
  auto keyring_signer = run_blocking(runtime, [&] { return engine_open_blocking(a.signing_key_id); });
  if (!keyring_signer) return fail(std::move(keyring_signer.error()));
  if (!*keyring_signer) return fail(setup_error(std::move(keyring_signer->error())));
  keyring::SharedHardwareSigner signer = std::move(**keyring_signer);
  log::log_event(TARGET, log::LogLevel::Info, "morva-persist: signer initialised",
                 {{"signing_key_id", a.signing_key_id},
                  {"hardware_backed", hardware_backed},
                  {"variant", hardware_backed ? "hardware" : "software"}});
  report_storage(*signer, a.signing_key_id);

  if (a.scrubber != nullptr) {
    handles.scrubber = std::make_shared<PyScrubber>(a.scrubber);
  } else {
    handles.scrubber = std::make_shared<engine::NullScrubber>();
  }

  if (a.local_key_id) {
    store::LocalSignerConfig config{*a.local_key_id, *a.local_key_path, a.local_pqc_key_id, std::nullopt};
    if (a.local_pqc_key_path) config.pqc_key_path = *a.local_pqc_key_path;
    auto local = store::LocalSigner::from_seed_files(config);
    if (!local) {
      log::log_event(TARGET, log::LogLevel::Error, "morva-persist: local signer load failed",
                     {{"error", local.error().message()}});
      // A seed that cannot be read is a setup failure; a malformed one stays the ValueError it is.
      if (map_local_signer_error(local.error()).cls == ErrorClass::RuntimeError)
        return fail(setup_error(local.error().message()));
      return fail(local_signer_error_to_py(local.error()));
    }
    handles.local_signer = std::move(*local);
    MORVA_TRY(bind_local_identity(handles, *signer, runtime));
  }
  handles.self_key_id = self_key_id_of(handles, *signer);
  if (handles.local_signer && signer->algorithm() != crypto::ClassicalAlgorithm::Ed25519) {
    handles.signer = std::make_shared<store::LocalSignerAdapter>(handles.local_signer);
  } else {
    handles.signer = std::move(signer);
  }

  asio::io_context& io = runtime->io_context();
  const auto clock = engine::steady_loop_clock();
  if (a.pqc_sweep_on_init && handles.local_signer && handles.local_signer->has_pqc() &&
      engine::is_postgres(handles.backend)) {
    auto directory = std::visit(
        [](const auto& shared) -> std::shared_ptr<const federation::FederationDirectory> { return shared; },
        handles.backend);
    engine::spawn_startup_pqc_sweep(io, std::move(directory), handles.local_signer->pqc_signer(),
                                    store::local_key_id(handles.local_signer.get(), handles.self_key_id));
  }

  cell->replication = engine::replication_config_for(settings.cache);
  cell->eviction = std::make_unique<engine::EvictionSlot>(
      io, clock, engine::SweeperParts{handles.backend, handles.signer, handles.local_signer},
      engine::eviction_policy_of(cell->replication));
  if (a.replication_sweeper_enabled && cell->replication.storage_budget_bytes != engine::NO_STORAGE_BUDGET)
    cell->eviction->start();

  const engine::EnvLookup env = engine::process_env();
  if (settings.disk_overrides || engine::disk_pressure_env_present(env)) {
    // An SQLite engine watches the file system its file is on; an explicit monitor_path wins.
    store::DiskPressureSettings disk =
        scheme == Scheme::Sqlite && !store::is_sqlite_in_memory_dsn(a.dsn)
            ? store::disk_pressure_defaults_for_file(store::sqlite_path_from_dsn(a.dsn))
            : store::disk_pressure_defaults();
    if (settings.disk_overrides) {
      auto applied = engine::apply_disk_pressure_overrides(std::move(disk), *settings.disk_overrides);
      if (!applied) return fail(PyErrorValue::value_error(std::move(applied.error())));
      disk = std::move(*applied);
    }
    disk = engine::apply_disk_pressure_env(std::move(disk), env);  // a set variable wins over the dict
    auto monitor = engine::DiskPressureMonitor::create(std::move(disk));
    monitor->poll();
    const std::lock_guard lock(cell->disk_mutex);
    cell->disk_loop = engine::spawn_disk_pressure_loop(io, clock, monitor);
    cell->disk_monitor = std::move(monitor);
  }
  return cell;
}

python::Outcome construct_body(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  auto converted = convert(args, kwargs);
  MORVA_TRY(converted);
  const Arguments& a = *converted;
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
  const bool attaching = held && !held->closed->load() && held->fingerprint == fingerprint;
  if (attaching) {
    PyEngine attached = PyEngine::of(*held);
    lock.unlock();
    return new_engine_object(subtype, std::move(attached));
  }

  // A wrong argument is reported as itself, even while another engine holds the slot.
  const Scheme scheme = scheme_of(a.dsn);
  if (scheme == Scheme::Unknown)
    return fail(PyErrorValue::value_error(fmt::format(
        "unrecognized dsn scheme: {} (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or "
        "`sqlite::memory:`)",
        a.dsn)));
  auto settings = check_settings(a);
  MORVA_TRY(settings);
  // An open engine of another configuration refuses only while a handle holds it; one whose last
  // handle went without close() is replaced once the new one is built.
  if (held && !held->closed->load() && !held->lease.expired())
    return fail(PyErrorValue::lazy(&engine_config_mismatch_class, std::string(CONFIG_MISMATCH)));

  auto built = build_cell(a, scheme, std::move(*settings), std::move(fingerprint));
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

python::Outcome construct_engine(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return construct_body(subtype, args, kwargs);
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

std::filesystem::path bootstrap_lock_path() {
  return keyring::keyring_data_dir() / ".persist-bootstrap.lock";
}

std::expected<engine::DiskPressureOverrides, Failure> read_disk_pressure_overrides(PyObject* disk_pressure) {
  if (!PyDict_Check(disk_pressure))
    return fail(PyErrorValue::value_error("disk_pressure must be a dict of overrides"));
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
    if (PyUnicode_Check(value)) {
      auto text = python::extract_string_arg(value, key);
      MORVA_TRY(text);
      out.*member = std::string(*text);
      continue;
    }
    PyObject* index = PyNumber_Check(value) && !PyFloat_Check(value) ? PyNumber_Index(value) : nullptr;
    if (index != nullptr) {
      const unsigned long long count = PyLong_AsUnsignedLongLong(index);
      Py_DECREF(index);
      if (!(count == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr)) {
        out.*member = static_cast<std::uint64_t>(count);
        continue;
      }
    }
    PyErr_Clear();
    return fail(PyErrorValue::value_error(fmt::format("disk_pressure.{} must be a byte string or int", key)));
  }
  if (PyObject* value = PyDict_GetItemString(disk_pressure, "poll_interval");
      value != nullptr && value != Py_None) {
    if (!PyFloat_Check(value)) {
      if (PyObject* index = PyNumber_Index(value); index != nullptr) {
        const unsigned long long seconds = PyLong_AsUnsignedLongLong(index);
        Py_DECREF(index);
        if (!(seconds == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr))
          out.poll_interval_seconds = static_cast<std::uint64_t>(seconds);
      }
    }
    PyErr_Clear();
  }
  if (PyObject* value = PyDict_GetItemString(disk_pressure, "monitor_path");
      value != nullptr && PyUnicode_Check(value)) {
    auto text = python::extract_string_arg(value, "monitor_path");
    MORVA_TRY(text);
    out.monitor_path = std::string(*text);
  }
  return out;
}

const python::Method& engine_constructor() { return CONSTRUCTOR; }

}  // namespace morva::persist::ffi
