// The engine's background helpers that stand on their own: when (and how often) the blob
// eviction sweeper runs, the disk-pressure reading when no monitor is installed, and the null
// scrubber's one action.
//
// Invariants: a budget of 2^64 - 1 means no sweeper; the sweeper never runs more often than once
// a second. The null scrubber changes nothing it is given.
// Not here: the sweeper loop and its task on the engine's runtime, the disk-pressure monitor,
// the scrubber interface (engine).
#pragma once

#include "persist/records/enums.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace morva::persist::store {

inline constexpr std::uint64_t NO_STORAGE_BUDGET = std::numeric_limits<std::uint64_t>::max();

struct SweeperSettings {
  std::chrono::nanoseconds interval{std::chrono::seconds(60)};
  std::uint64_t storage_budget_bytes = NO_STORAGE_BUDGET;
};

// The loop interval of a sweeper to start, or none when none should start (no settings, or no
// budget). Intervals of one second or less become exactly one second.
[[nodiscard]] std::optional<std::chrono::nanoseconds> sweeper_interval(
    const std::optional<SweeperSettings>& settings);

enum class PressureTier : std::uint8_t { normal = 0, warn, critical, stop, host_at_risk };

struct DiskPressureReading {
  std::uint64_t free_bytes = std::numeric_limits<std::uint64_t>::max();
  PressureTier tier = PressureTier::normal;
  friend bool operator==(const DiskPressureReading&, const DiskPressureReading&) = default;
};

// The reading without a monitor: all space free, tier normal, so no pressure gate triggers.
[[nodiscard]] inline DiskPressureReading unmonitored_disk_pressure() { return {}; }

// The null scrubber's scrub of a batch at `level`: at any level but generic it logs the warning
// "NullScrubber used at non-GENERIC trace level — content not scrubbed; pass Engine(scrubber=...), ..."
// (target morva_persist::scrub, field trace_level); the engine's NullScrubber calls it once. The
// batch is then stored exactly as received.
void null_scrub_notice(records::TraceLevel level);

}  // namespace morva::persist::store
