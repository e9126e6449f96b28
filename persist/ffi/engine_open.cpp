// The engine's opening steps (engine_open.hpp).
#include "persist/ffi/engine_open.hpp"

#include "base/encoding.hpp"
#include "base/fork_pause.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/version.hpp"
#include "morva-keyring/platform/factory.hpp"
#include "morva-keyring/storage/secure_blob_storage.hpp"
#include "persist/engine/pqc_sweep.hpp"
#include "persist/engine/store_watch.hpp"
#include "persist/ffi/error_mapping.hpp"
#include "persist/store/directory/attestation_emission.hpp"
#include "persist/store/open/backend_open.hpp"
#include "persist/store/open/local_identity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace morva::persist::ffi {

namespace {

// Log target shared by the log events below, taken from the error log's own target.
constexpr std::string_view TARGET = ERROR_LOG_TARGET;

// Leaves the third member, the original signer error, empty. The two places that do carry one
// build EngineOpenError directly.
std::unexpected<EngineOpenError> open_error(EngineOpenError::Kind kind, std::string message) {
  return std::unexpected(EngineOpenError{kind, std::move(message), std::nullopt});
}

// ---- bootstrap lock ----

struct BootstrapLock {
  // -1 means no descriptor is held. A lock in that state still counts as success:
  // acquire_bootstrap_lock returns it when the start-up goes on without the advisory lock.
  int fd = -1;
  BootstrapLock() = default;
  explicit BootstrapLock(int descriptor) : fd(descriptor) {}
  // Leaves -1 in the source, so exactly one object closes the descriptor when the lock moves into
  // the std::expected that is returned.
  BootstrapLock(BootstrapLock&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  // Assigning over a held lock would have to close the old descriptor first; deleting it leaves
  // the destructor as the one place of release. With the move constructor declared, the type
  // cannot be copied either.
  BootstrapLock& operator=(BootstrapLock&&) = delete;
  ~BootstrapLock() {
    if (fd >= 0) ::close(fd);  // releases the flock
  }
};

// Creates the missing directories of `dir` private to this user (0700 before the umask).
std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  // Ends the recursion at the first ancestor that exists. A failed status query counts as "not a
  // directory", and the mkdir below then reports the real reason.
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  // Parents first: with only /a present, /a/b/c recurses down to /a, then makes /a/b and /a/b/c on
  // the way back. The root is its own parent, hence the comparison that stops an endless
  // recursion.
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto failed = create_private_dirs(parent)) return failed;
  }
  // EEXIST is accepted because another process may create the same directory between the check
  // above and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

// One reading of the kernel's lock table for the flock on `st`'s file.
std::optional<long> flock_holder_in_table(const struct stat& st) {
  // If the table cannot be opened, the loop reads no line and the holder is simply reported as
  // unknown.
  std::ifstream table("/proc/locks");
  std::string line;
  while (std::getline(table, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234567 0 EOF"
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    // Lines that do not parse are skipped like those of other lock kinds, so an odd entry never
    // ends the search.
    if (!(fields >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    // Device numbers are hexadecimal and the inode decimal: "08:01:1234567" gives major 8, minor
    // 1, inode 1234567. All three must match, since an inode number is unique only within its file
    // system.
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
    if (inode == st.st_ino && major_number == major(st.st_dev) && minor_number == minor(st.st_dev))
      return pid;
  }
  return std::nullopt;
}

// The pid holding a flock on the file open as `fd`, from the kernel's lock table; none when the
// table does not say (another mount namespace, or the holder let go meanwhile). The table is read
// in pieces that shift as other locks come and go, so a busy machine can leave a line out of one
// reading: a few readings are taken before the holder is called unknown.
std::optional<long> flock_holder_pid(int fd) {
  struct stat st{};
  // The file is identified by device and inode from the open descriptor, not by its path, which
  // could meanwhile name another file.
  if (::fstat(fd, &st) != 0) return std::nullopt;
  for (int reading = 0; reading < 5; ++reading) {
    if (auto pid = flock_holder_in_table(st)) return pid;
  }
  return std::nullopt;
}

// Without the interpreter lock. The error is the system error's text, or the bounded wait's.
std::expected<BootstrapLock, std::string> acquire_bootstrap_lock() {
  // Has three outcomes: a held lock, an empty lock where locking is impossible here (logged as a
  // warning, start-up goes on), and an error when the wait runs out or flock fails in some other
  // way.
  const std::filesystem::path path = bootstrap_lock_path();
  const std::string shown = path.string();
  if (auto failed = create_private_dirs(path.parent_path())) {
    log::log_event(TARGET, log::LogLevel::Warn,
                   "bootstrap lock dir creation failed — proceeding without advisory lock",
                   {{"lock_path", shown}, {"error", failed.message()}});
    return BootstrapLock{};
  }
  // O_CLOEXEC matters because a flock belongs to the open file description: a program started by
  // exec that inherited the descriptor would keep the lock alive after this process closed it.
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and that takes
  // the same warning path as other open failures.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::log_event(TARGET, log::LogLevel::Warn,
                   "bootstrap lock file open failed — proceeding without advisory lock",
                   {{"lock_path", shown}, {"error", std::string(std::strerror(errno))}});
    return BootstrapLock{};
  }
  // Takes ownership of the descriptor before the first attempt, so each return below closes it,
  // whether or not the flock was obtained.
  BootstrapLock lock(fd);
  // Another process's start-up holds the lock for seconds at most; one that holds it longer is
  // stuck, and waiting for it for ever would hang this start-up with it.
  const auto deadline = std::chrono::steady_clock::now() + BOOTSTRAP_LOCK_WAIT;
  int rc = 0;
  for (;;) {
    // Non-blocking, because a plain LOCK_EX could wait without limit. The deadline is looked at
    // only after a failed attempt, so at least one attempt is made even if the time is already up.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
    // Leaves the loop on success or on an error that waiting cannot cure. A lock held elsewhere
    // and an interrupted call are both retried until the deadline.
    if (rc == 0 || (errno != EWOULDBLOCK && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Used only to word the message. The holder may let go between the failed attempt and this
      // lookup, which then yields "an unknown process".
      const std::optional<long> holder = flock_holder_pid(fd);
      return std::unexpected(
          fmt::format("{} {} {} after {} s; another engine start-up on this data directory has not finished: "
                      "construct the Engine again once it has",
                      shown, BOOTSTRAP_LOCK_HELD,
                      holder ? fmt::format("pid {}", *holder) : std::string("an unknown process"),
                      std::chrono::duration_cast<std::chrono::seconds>(BOOTSTRAP_LOCK_WAIT).count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (rc != 0) {
    // Saved at once, because the logging calls that follow may overwrite errno.
    const int error = errno;
    // These codes are taken to mean that flock is not available here, so the engine opens unlocked
    // instead of refusing to start. Other codes become an error.
    if (error == EPERM || error == ENOSYS || error == EOPNOTSUPP) {
      log::log_event(TARGET, log::LogLevel::Warn,
                     "bootstrap flock unsupported on this platform — proceeding without advisory lock",
                     {{"lock_path", shown}, {"os_error", error}});
      // The empty lock returned here holds nothing; the local one closes the descriptor on the way
      // out.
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
  // One pause fewer than there are attempts: attempt 1 is followed by pauses[0], attempt 3 by
  // pauses[2]. A complete failure therefore spends 1.7 s sleeping, besides the time of the calls
  // themselves.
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
    // Overwritten on each failure, so the caller gets the last attempt's error; the earlier ones
    // appear only in the log.
    last = signer.error().message();
    // Leaves before the sleep: a pause after the last attempt would be wasted, and pauses[3] is
    // out of range.
    if (attempt == 4) break;
    log::log_event(TARGET, log::LogLevel::Warn, "morva-persist: signer init transient failure, retrying",
                   {{"attempt", attempt}, {"error", last}});
    std::this_thread::sleep_for(pauses[static_cast<std::size_t>(attempt - 1)]);
  }
  return std::unexpected("morva-keyring: " + last);
}

// The lock lives until this function returns, so all signer attempts and their pauses happen while
// it is held, and it is released before the rest of the opening goes on. Other start-ups on the
// same data directory wait that long.
std::expected<keyring::SharedHardwareSigner, std::string> engine_open_blocking(const std::string& key_id) {
  auto lock = acquire_bootstrap_lock();
  if (!lock) return std::unexpected("bootstrap lock: " + lock.error());
  return init_keyring_signer(key_id);
}

// Tests presence, not value: a variable set to "0" or to nothing counts as set.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

// A purely textual prefix test. The trailing slashes keep whole directory names apart: "/tmp/seed"
// matches, "/tmpdata/seed" and "/home/u/tmp/seed" do not.
bool seed_path_looks_ephemeral(std::string_view path) {
  // Home directories persist (the keyring's default directory is under one).
  return std::ranges::any_of(std::initializer_list<std::string_view>{"/tmp/", "/var/tmp/", "/var/cache/"},
                             [&](std::string_view prefix) { return path.starts_with(prefix); });
}

namespace {

// Only logs; no kind of storage makes the open fail. MORVA_PERSIST_KEYRING_PATH_OK turns the
// ephemeral-path and user-scope warnings into info events, but has no effect on the in-memory
// warning.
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
          const bool ephemeral = seed_path_looks_ephemeral(path);
          if (ephemeral && !path_ok) {
            log::log_event(
                TARGET, log::LogLevel::Warn,
                "morva-persist: SoftwareSigner seed path looks ephemeral. /tmp, /var/tmp and /var/cache "
                "(like a container's writable layer) are wiped on restart, which churns the deployment "
                "identity (the one key that signs, "
                "identifies and binds this node changes). Mount a persistent volume and set "
                "MORVA_DATA_DIR=<volume-mount-point>. Suppress this "
                "warning with MORVA_PERSIST_KEYRING_PATH_OK=1 once you've verified the path is on persistent "
                "storage.",
                {{"signing_key_id", key_id}, {"path", path}});
          } else {
            // "suppressed" is true only for a path that looks ephemeral and was accepted through
            // the variable, so the log still shows that a warning was held back.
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

// Prefers the local signer's emitter id, then the id derived from the keyring signer, and falls
// back on the configured signing_key_id if the derivation fails. It reads handles.local_signer, so
// that has to be set beforehand.
std::string self_key_id_of(const engine::EngineHandles& handles,
                           const keyring::HardwareSigner& keyring_signer) {
  if (handles.local_signer) return store::emitter_key_id(*handles.local_signer);
  auto derived = store::local_derived_key_id(keyring_signer);
  return derived ? *derived : handles.signing_key_id;
}

// Runs `operation` with `runtime` as the calling thread's runtime (the backend's blocking calls
// need one).
template <class Operation>
std::expected<std::invoke_result_t<Operation&>, std::string> driven(Runtime& runtime, Operation&& operation) {
  // The scope lasts until the operation has returned. Operations that return a std::expected give
  // a nested result: the outer error means the runtime could not be entered, the inner one is the
  // operation's own, and callers check them in that order.
  auto scope = DriveScope::enter(runtime);
  if (!scope) return std::unexpected(scope.error().message());
  return operation();
}

// The database keeps the public key each local key id of this node (its keyring key) was first
// opened with; another key under the same id (a replaced or re-pointed seed) would silently give
// the node a new identity, so it is a Value error unless MORVA_PERSIST_ROTATE_LOCAL_IDENTITY asks
// for the rotation.
std::expected<void, EngineOpenError> bind_local_identity(const engine::EngineHandles& handles,
                                                         const keyring::HardwareSigner& keyring_signer,
                                                         Runtime& runtime) {
  using Kind = EngineOpenError::Kind;
  // Needs handles.local_signer and handles.backend to be set already: the first is dereferenced
  // below without a check, the second is visited.
  auto node_key = keyring_signer.public_key();
  if (!node_key) return open_error(Kind::Runtime, "morva-keyring: " + node_key.error().message());
  const std::string node = base64_encode(*node_key);
  const store::LocalSigner& local = *handles.local_signer;
  // The classical key is always in the list. The PQC key joins it only when the signer has both
  // the public key and an id for it, and it is added as received, without encoding here.
  std::vector<store::LocalIdentityKey> keys{{local.key_id(), base64_encode(local.public_key())}};
  auto pqc = local.local_pqc_public_key();
  // Keeps the signer error beside the text, which open_error would drop.
  if (!pqc) return std::unexpected(EngineOpenError{Kind::Value, pqc.error().message(), pqc.error()});
  if (*pqc && local.pqc_key_id()) keys.push_back({*local.pqc_key_id(), **pqc});
  const bool rotate = std::getenv(store::ROTATE_LOCAL_IDENTITY_ENV) != nullptr;
  // Three layers come back: driven's own error, then the store's result, whose error kind
  // separates a changed key from other failures.
  auto bound = driven(runtime, [&] {
    return std::visit(
        [&](const auto& backend) { return store::bind_local_identity(*backend, node, keys, rotate); },
        handles.backend);
  });
  if (!bound) return open_error(Kind::Runtime, std::move(bound.error()));
  if (*bound) return {};
  const store::LocalIdentityError& error = bound->error();
  if (error.kind == store::LocalIdentityError::Kind::Changed) {
    log::log_event(TARGET, log::LogLevel::Debug, "morva-persist: local identity changed",
                   {{"error", error.message}});
    // A changed key is a Value error, as it comes from the configuration; a store failure below is
    // a Runtime one.
    return open_error(Kind::Value, error.message);
  }
  return open_error(Kind::Runtime, error.message);
}

}  // namespace

// The name depends on the keyring data directory alone, so engines with different DSNs still share
// one lock if they share that directory.
std::filesystem::path bootstrap_lock_path() {
  return keyring::keyring_data_dir() / ".persist-bootstrap.lock";
}

// Matching is case-sensitive, and the in-memory SQLite form must match in full. The classification
// reads the text only and opens nothing.
DsnScheme dsn_scheme(std::string_view dsn) {
  if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://") ||
      store::is_postgres_keyword_dsn(dsn))
    return DsnScheme::Postgres;
  if (dsn.starts_with("sqlite://") || dsn == "sqlite::memory:") return DsnScheme::Sqlite;
  return DsnScheme::Unknown;
}

std::string unrecognized_dsn_text(std::string_view dsn) {
  // A scheme nobody reads says nothing of which query values are secrets: none is shown.
  std::string shown = store::shown_dsn(dsn);
  if (const std::size_t query = shown.find('?'); query != std::string::npos) {
    std::string masked = shown.substr(0, query);
    for (std::size_t from = query; from < shown.size();) {
      // Searching from the next character skips the "?" or "&" that starts this parameter, so the
      // loop always advances. Without a further "&", find gives npos and min cuts it to the end of
      // the text.
      const std::size_t end = std::min(shown.find('&', from + 1), shown.size());
      const std::string_view param = std::string_view(shown).substr(from, end - from);
      // The first "=" ends the name, so a value that itself contains "=" is hidden whole.
      const std::size_t equals = param.find('=');
      masked.append(equals == std::string_view::npos ? param : param.substr(0, equals + 1));
      if (equals != std::string_view::npos) masked.append("***");
      from = end;
    }
    shown = std::move(masked);
  }
  return fmt::format(
      "unrecognized dsn scheme: {} (expected `postgresql://…`, `postgres://…`, libpq's `key=value …`, "
      "`sqlite:///…`, or `sqlite::memory:`)",
      shown);
}

namespace {

// The local signer from its seed files. A seed that cannot be read is a setup failure; a
// malformed one stays the error it is.
std::expected<std::shared_ptr<const store::LocalSigner>, EngineOpenError> load_local_signer(
    const EngineOpenRequest& a) {
  // Both optionals are dereferenced unchecked: callers must have made sure that local_key_id and
  // local_key_path are present.
  store::LocalSignerConfig config{*a.local_key_id, *a.local_key_path, a.local_pqc_key_id, std::nullopt};
  if (a.local_pqc_key_path) config.pqc_key_path = *a.local_pqc_key_path;
  auto local = store::LocalSigner::from_seed_files(config);
  if (local) return std::move(*local);
  // Raised to the host, which reports it: a trace here, no second report.
  log::log_event(TARGET, log::LogLevel::Debug, "morva-persist: local signer load failed",
                 {{"error", local.error().message()}});
  // Reuses the classification of the error mapping, so the choice between Setup and Value here
  // follows the same table. The Value error also carries the original signer error.
  if (map_local_signer_error(local.error()).cls == ErrorClass::PermanentBackend)
    return open_error(EngineOpenError::Kind::Setup, local.error().message());
  return std::unexpected(
      EngineOpenError{EngineOpenError::Kind::Value, local.error().message(), local.error()});
}

}  // namespace

std::expected<std::optional<engine::CacheMode>, EngineOpenError> check_engine_request(
    const EngineOpenRequest& r) {
  using Kind = EngineOpenError::Kind;
  // Runs the checks that need no database, cheapest first, and returns the resolved cache mode
  // that open_engine expects as its argument.
  if (auto refused = store::sqlite_dsn_refusal(r.dsn)) return open_error(Kind::Value, std::move(*refused));
  // Compares presence only: one given without the other is refused, both or neither pass.
  // load_local_signer relies on this.
  if (r.local_key_id.has_value() != r.local_key_path.has_value())
    return open_error(Kind::Value, "local_key_id and local_key_path must both be provided or both omitted");
  if (!r.local_key_id && (r.local_pqc_key_id || r.local_pqc_key_path))
    return open_error(Kind::Value, "local_pqc_key_* requires local_key_id + local_key_path");
  // A seed file that does not read is its own error, even while an engine of another
  // configuration holds the process.
  if (r.local_key_id)
    if (auto local = load_local_signer(r); !local) return std::unexpected(std::move(local.error()));
  auto cache = engine::resolve_cache_settings(engine::cache_settings_from_env(engine::process_env()),
                                              {r.cache_mode, r.cache_ttl_seconds, r.max_cache_bytes});
  if (!cache) return open_error(Kind::Value, std::move(cache.error()));
  if (r.disk_overrides) {
    // A byte text that does not read is refused here too, before anything is opened.
    auto applied = engine::apply_disk_pressure_overrides(store::disk_pressure_defaults(), *r.disk_overrides);
    if (!applied) return open_error(Kind::Value, std::move(applied.error()));
  }
  return *cache;
}

std::expected<OpenedEngine, EngineOpenError> open_engine(const EngineOpenRequest& a,
                                                         std::optional<engine::CacheMode> cache,
                                                         const std::shared_ptr<Runtime>& runtime) {
  // A fork waits (a bounded time) for the open, and the migrations' fork points let it in between
  // them: no child starts with the allocator's lock held by an open half done.
  const fork_pause::Active opening;
  using Kind = EngineOpenError::Kind;
  const DsnScheme scheme = dsn_scheme(a.dsn);
  OpenedEngine out;
  engine::EngineHandles& handles = out.handles;
  handles.runtime = runtime;
  handles.signing_key_id = a.signing_key_id;

  // Backend open (migrations and the genesis seed included).
  auto opened = driven(*runtime, [&]() -> std::expected<engine::BackendDispatch, std::string> {
    // Whatever is not Postgres goes to the SQLite opener, DsnScheme::Unknown included.
    if (scheme == DsnScheme::Postgres) {
      auto pg = store::open_postgres_backend(a.dsn);
      if (!pg) return std::unexpected(pg.error().message());
      return engine::BackendDispatch(std::move(*pg));
    }
    auto lite = store::open_sqlite_backend(a.dsn, store::is_sqlite_in_memory_dsn(a.dsn));
    if (!lite) return std::unexpected(lite.error().message());
    return engine::BackendDispatch(std::move(*lite));
  });
  // Failing to enter the runtime is a Runtime error; a backend that refuses to open is a Setup
  // error. The keyring signer below is split in the same way.
  if (!opened) return open_error(Kind::Runtime, std::move(opened.error()));
  if (!*opened) return open_error(Kind::Setup, std::move(opened->error()));
  // Two dereferences, one for each layer of the nested result. The identity binding and the
  // background work further down all use this backend, so it has to be in place first.
  handles.backend = std::move(**opened);
  engine::watch_store(handles.backend);

  // Feeds only the log event below; it has no influence on which signer is opened or used.
  const bool hardware_backed = keyring::tpm_device_present();
  auto keyring_signer = driven(*runtime, [&] { return engine_open_blocking(a.signing_key_id); });
  if (!keyring_signer) return open_error(Kind::Runtime, std::move(keyring_signer.error()));
  if (!*keyring_signer) return open_error(Kind::Setup, std::move(keyring_signer->error()));
  keyring::SharedHardwareSigner signer = std::move(**keyring_signer);
  log::log_event(TARGET, log::LogLevel::Info, "morva-persist: signer initialised",
                 {{"build", morva::BUILD},
                  {"signing_key_id", a.signing_key_id},
                  {"hardware_backed", hardware_backed},
                  {"variant", hardware_backed ? "hardware" : "software"}});
  report_storage(*signer, a.signing_key_id);

  // A null scrubber in the request is replaced by NullScrubber, so handles.scrubber is never null.
  handles.scrubber = a.scrubber ? a.scrubber : std::make_shared<engine::NullScrubber>();

  if (a.local_key_id) {
    auto local = load_local_signer(a);
    if (!local) return std::unexpected(std::move(local.error()));
    handles.local_signer = std::move(*local);
    // Comes after the backend and the local signer are in the handles, and before anything is
    // started in their name: a changed identity ends the open here.
    MORVA_TRY(bind_local_identity(handles, *signer, *runtime));
  }
  // Has to come before the keyring signer is moved into the handles below, since it may still need
  // it to derive the id.
  handles.self_key_id = self_key_id_of(handles, *signer);
  // With a local signer present, a keyring key of another algorithm than Ed25519 is not used for
  // signing; the local signer stands in through an adapter. Without a local signer, the keyring
  // signer is used whatever its algorithm.
  if (handles.local_signer && signer->algorithm() != crypto::ClassicalAlgorithm::Ed25519) {
    handles.signer = std::make_shared<store::LocalSignerAdapter>(handles.local_signer);
  } else {
    // Empties the local variable, so later code must go through handles.signer.
    handles.signer = std::move(signer);
  }

  asio::io_context& io = runtime->io_context();
  const auto clock = engine::steady_loop_clock();
  // The sweep needs all of these: the request's flag, a local signer with a PQC key, and a
  // Postgres backend. An SQLite engine skips it even when the flag is set.
  if (a.pqc_sweep_on_init && handles.local_signer && handles.local_signer->has_pqc() &&
      engine::is_postgres(handles.backend)) {
    // Converts the shared pointer of whichever backend is held to the directory interface; the
    // sweep then shares ownership of the backend.
    auto directory = std::visit(
        [](const auto& shared) -> std::shared_ptr<const federation::FederationDirectory> { return shared; },
        handles.backend);
    engine::spawn_startup_pqc_sweep(io, std::move(directory), handles.local_signer->pqc_signer(),
                                    store::local_key_id(handles.local_signer.get(), handles.self_key_id));
  }

  out.replication = engine::replication_config_for(cache);
  // The slot is created even if it is not started, so out.eviction is never null in a successful
  // result. It takes the signers from the handles, which is why they are settled above.
  out.eviction = std::make_unique<engine::EvictionSlot>(
      io, clock, engine::SweeperParts{handles.backend, handles.signer, handles.local_signer},
      engine::eviction_policy_of(out.replication));
  // Without a storage budget there is nothing to evict towards, so the enabled flag alone does not
  // start the slot.
  if (a.replication_sweeper_enabled && out.replication.storage_budget_bytes != engine::NO_STORAGE_BUDGET)
    out.eviction->start();

  const engine::EnvLookup env = engine::process_env();
  // With neither overrides nor a relevant variable, no monitor is made, and disk_monitor and
  // disk_loop keep their default values.
  if (a.disk_overrides || engine::disk_pressure_env_present(env)) {
    // An SQLite engine watches the file system its file is on; an explicit monitor_path wins.
    store::DiskPressureSettings disk =
        scheme == DsnScheme::Sqlite && !store::is_sqlite_in_memory_dsn(a.dsn)
            ? store::disk_pressure_defaults_for_file(store::sqlite_path_from_dsn(a.dsn))
            : store::disk_pressure_defaults();
    // Settings are layered from weakest to strongest: the defaults, the request's overrides, then
    // the environment. Changing the order of these steps changes which one wins.
    if (a.disk_overrides) {
      auto applied = engine::apply_disk_pressure_overrides(std::move(disk), *a.disk_overrides);
      if (!applied) return open_error(Kind::Value, std::move(applied.error()));
      disk = std::move(*applied);
    }
    disk = engine::apply_disk_pressure_env(std::move(disk), env);  // a set variable wins over the dict
    auto monitor = engine::DiskPressureMonitor::create(std::move(disk));
    // Takes a first reading before the loop is spawned, so the monitor has been polled once by the
    // time the engine is returned.
    monitor->poll();
    out.disk_loop = engine::spawn_disk_pressure_loop(io, clock, monitor);
    // Moved only after the loop has been given the monitor; the other way round, the loop would
    // receive an empty pointer.
    out.disk_monitor = std::move(monitor);
  }
  return out;
}

}  // namespace morva::persist::ffi
