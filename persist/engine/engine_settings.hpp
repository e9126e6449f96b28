// The engine's settings machinery: the byte-size grammar of every byte setting, the cache mode
// and the eviction sweeper's settings it selects, and the disk-pressure settings' overrides from
// the constructor and the environment.
//
// Invariants: environment values that do not read are ignored without a message; constructor
// values that do not read are errors whose text names the setting (the Python layer raises them
// as ValueError). A byte size too large for 64 bits is refused, never saturated: the largest
// value is the "no budget" mark of the sweeper, and a typo must not turn eviction off.
// Not here: the Python argument reading (persist/ffi), the monitor (disk_pressure_monitor.hpp).
#pragma once

#include "persist/store/open/disk_pressure_settings.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace morva::persist::engine {

inline constexpr std::uint64_t NO_STORAGE_BUDGET = std::numeric_limits<std::uint64_t>::max();

// A byte size that does not read: the text as received and the reason.
struct ByteSizeError {
  std::string input;
  std::string reason;  // "empty", "no numeric component", "numeric component not a number",
                       // "must be a finite non-negative number", "unknown unit {unit}",
                       // "exceeds 18446744073709551615 bytes"
  // "invalid byte size {input}: {reason}"
  [[nodiscard]] std::string message() const;
  friend bool operator==(const ByteSizeError&, const ByteSizeError&) = default;
};

// A number (digits and full stops) with an optional unit (b, kb..pb in powers of 1000, kib..pib
// in powers of 1024, any case), white space around either; the product truncated toward zero.
[[nodiscard]] std::expected<std::uint64_t, ByteSizeError> parse_byte_size(std::string_view text);

// The value of an environment variable, none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
[[nodiscard]] EnvLookup process_env();

// The named variable through parse_byte_size; none when unset, not UTF-8 or unreadable.
[[nodiscard]] std::optional<std::uint64_t> env_byte_size(const EnvLookup& env, std::string_view name);

enum class CacheModeKind { Proxy, Cache, Server };

struct CacheMode {
  CacheModeKind kind = CacheModeKind::Server;
  std::optional<std::uint32_t> cache_ttl_seconds;  // Proxy: 60 when named
  std::optional<std::uint64_t> max_cache_bytes;    // Proxy: 100 MiB, Cache: 10 GiB when named

  // "proxy", "cache" or "server" after trimming, any ASCII case, with that mode's defaults.
  [[nodiscard]] static std::optional<CacheMode> parse(std::string_view text);
  friend bool operator==(const CacheMode&, const CacheMode&) = default;
};

// MORVA_PERSIST_CACHE_MODE / _BYTES / _TTL_SECONDS; none when all three are unset or the mode
// names no mode. A TTL or byte count that does not read is dropped.
[[nodiscard]] std::optional<CacheMode> cache_settings_from_env(const EnvLookup& env);

// The constructor's cache arguments.
struct CacheArguments {
  std::optional<std::string> cache_mode;
  std::optional<std::uint32_t> cache_ttl_seconds;
  std::optional<std::string> max_cache_bytes;
};

// The environment's setting, then the arguments over it. Errors: "invalid cache_mode {} (expected
// proxy|cache|server)", "max_cache_bytes: {ByteSizeError}".
[[nodiscard]] std::expected<std::optional<CacheMode>, std::string> resolve_cache_settings(
    std::optional<CacheMode> from_env, const CacheArguments& arguments);

// The engine-wide record of the eviction sweeper's settings and the trust threshold.
struct ReplicationConfig {
  std::chrono::nanoseconds sweep_interval = std::chrono::seconds(60);
  double trust_threshold = 0.0;
  std::uint64_t storage_budget_bytes = NO_STORAGE_BUDGET;
  double steady_state_utilization = 0.92;
  double decay_half_life_days = 30.0;
  friend bool operator==(const ReplicationConfig&, const ReplicationConfig&) = default;
};

// The defaults with the four sweeper fields chosen by the resolved cache setting (none keeps the
// defaults; Server has no budget).
[[nodiscard]] ReplicationConfig replication_config_for(const std::optional<CacheMode>& mode);

// The four byte thresholds, poll interval and path as the constructor's overrides give them; a
// byte threshold as a byte-size text or a count.
struct DiskPressureOverrides {
  using ByteValue = std::variant<std::string, std::uint64_t>;
  std::optional<ByteValue> warn_free_bytes;
  std::optional<ByteValue> crit_free_bytes;
  std::optional<ByteValue> stop_free_bytes;
  std::optional<ByteValue> host_at_risk_bytes;
  std::optional<std::uint64_t> poll_interval_seconds;
  std::optional<std::string> monitor_path;
};

// `settings` with the overrides, read in the order above; the first text that does not read is
// "disk_pressure.{key}: {ByteSizeError}".
[[nodiscard]] std::expected<store::DiskPressureSettings, std::string> apply_disk_pressure_overrides(
    store::DiskPressureSettings settings, const DiskPressureOverrides& overrides);

// `settings` with MORVA_PERSIST_DISK_{WARN,CRIT,STOP,HOST_AT_RISK}_BYTES and _POLL_INTERVAL
// (whole seconds) applied where they read.
[[nodiscard]] store::DiskPressureSettings apply_disk_pressure_env(store::DiskPressureSettings settings,
                                                                  const EnvLookup& env);

// Whether any of the five disk variables is set (to any UTF-8 value): the engine then keeps a
// monitor.
[[nodiscard]] bool disk_pressure_env_present(const EnvLookup& env);

}  // namespace morva::persist::engine
