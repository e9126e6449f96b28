// Opening the process's engine without the interpreter: the steps of an `Engine(...)`
// construction after its arguments are read (backend open with its migrations, the keyring signer
// under the cross-process bootstrap lock, the local signer and its identity binding, the sweeper
// and the disk-pressure loop). The Python constructor and the C host call (morva_edge.h) both run
// this one path. Call without the interpreter lock.
#pragma once

#include "base/runtime.hpp"
#include "persist/engine/disk_pressure_monitor.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/engine/engine_settings.hpp"
#include "persist/engine/eviction_sweeper.hpp"
#include "persist/engine/ingest/scrubber.hpp"
#include "persist/store/directory/local_signer.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::ffi {

// The bootstrap lock file: ".persist-bootstrap.lock" in the keyring's data directory
// (MORVA_DATA_DIR when set, else the user's own data directory), never a shared /tmp path.
[[nodiscard]] std::filesystem::path bootstrap_lock_path();

// How long a construction waits for another process's start-up to give the bootstrap lock back
// before it raises a Transient "engine_open_backend" whose note reads "bootstrap lock: {path} is
// still held by pid {pid} ..." (the start-up that holds it ends, and a construction then passes).
inline constexpr std::chrono::seconds BOOTSTRAP_LOCK_WAIT{10};
inline constexpr std::string_view BOOTSTRAP_LOCK_HELD = "is still held by";

// A software key file whose directory is wiped on restart (/tmp, /var/tmp, /var/cache): its engine
// warns at open, since a new key is a new node.
[[nodiscard]] bool seed_path_looks_ephemeral(std::string_view path);

enum class DsnScheme : std::uint8_t { Postgres, Sqlite, Unknown };
[[nodiscard]] DsnScheme dsn_scheme(std::string_view dsn);
// The refusal of a DSN of no known scheme: "unrecognized dsn scheme: {dsn, its passwords and
// every query value masked} (expected ...)".
[[nodiscard]] std::string unrecognized_dsn_text(std::string_view dsn);

// An engine's settings once read: the same names as the `Engine` parameters.
struct EngineOpenRequest {
  std::string dsn;
  std::string signing_key_id;
  std::optional<std::string> local_key_id;
  std::optional<std::string> local_key_path;
  std::optional<std::string> local_pqc_key_id;
  std::optional<std::string> local_pqc_key_path;
  bool pqc_sweep_on_init = true;
  bool replication_sweeper_enabled = true;
  std::optional<std::string> cache_mode;
  std::optional<std::string> max_cache_bytes;
  std::optional<std::uint32_t> cache_ttl_seconds;
  std::optional<engine::DiskPressureOverrides> disk_overrides;
  std::shared_ptr<engine::Scrubber> scrubber;  // null: batches above `generic` are stored as received
};

// Setup: the engine-setup error (a backend, keyring or seed file that does not open); Value: a
// setting or key that does not read; Runtime: anything else. A local signer's own error is kept
// for its caller's mapping.
struct EngineOpenError {
  enum class Kind : std::uint8_t { Setup, Value, Runtime };
  Kind kind = Kind::Runtime;
  std::string message;
  std::optional<store::LocalSignerError> local_signer;
};

// The checks that need neither the database nor the keyring (the local-key pairing, the cache
// settings against the environment's, a disk-pressure byte text): the storage role they give.
[[nodiscard]] std::expected<std::optional<engine::CacheMode>, EngineOpenError> check_engine_request(
    const EngineOpenRequest& request);

// What an open engine is made of.
struct OpenedEngine {
  engine::EngineHandles handles;
  engine::ReplicationConfig replication;
  std::unique_ptr<engine::EvictionSlot> eviction;
  std::shared_ptr<engine::DiskPressureMonitor> disk_monitor;  // null without a monitor
  std::optional<engine::DiskPressureLoopHandle> disk_loop;
};

// Opens the engine on `runtime` (started by the caller); `cache` is check_engine_request's.
[[nodiscard]] std::expected<OpenedEngine, EngineOpenError> open_engine(
    const EngineOpenRequest& request, std::optional<engine::CacheMode> cache,
    const std::shared_ptr<Runtime>& runtime);

}  // namespace morva::persist::ffi
