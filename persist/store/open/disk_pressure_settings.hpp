// The settings of the engine's disk-pressure monitor: the path it measures, its pace, the four
// free-space thresholds and what each tier's log line names as its action. The defaults here; the
// caller's overrides and the environment are applied by the engine's settings code.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace morva::persist::store {

// What a tier's entry line names; it labels the line and does nothing else.
enum class TierAction { LogOnly, RejectProxyWrites, RejectProxyAll, ForceEvictProxy, All };

// "LogOnly", "RejectProxyWrites", ... as the log lines show them.
[[nodiscard]] std::string_view tier_action_name(TierAction action);

struct DiskPressureSettings {
  std::filesystem::path monitor_path;
  std::chrono::seconds poll_interval{30};
  std::uint64_t warn_free_bytes = 2'147'483'648;   // 2 GiB
  std::uint64_t crit_free_bytes = 1'073'741'824;   // 1 GiB
  std::uint64_t stop_free_bytes = 524'288'000;     // 500 MiB
  std::uint64_t host_at_risk_bytes = 209'715'200;  // 200 MiB
  // Key ids admitted past a refusing tier besides the engine's own; none admits no other.
  std::shared_ptr<const std::function<bool(std::string_view)>> proxy_exemption;
  TierAction warn_action = TierAction::LogOnly;
  TierAction crit_action = TierAction::ForceEvictProxy;
  TierAction stop_action = TierAction::RejectProxyAll;
  TierAction host_at_risk_action = TierAction::All;
};

// monitor_path: MORVA_DATA_DIR as given when it is set and not blank after trimming white space,
// else the current directory, else ".". Reads the environment; any thread.
[[nodiscard]] DiskPressureSettings disk_pressure_defaults();

// The defaults of an engine whose database is the file `database_file`: the monitor watches the
// file system that file is on (its directory, made absolute), since that is the space a write
// takes, wherever MORVA_DATA_DIR or the current directory are.
[[nodiscard]] DiskPressureSettings disk_pressure_defaults_for_file(
    const std::filesystem::path& database_file);

}  // namespace morva::persist::store
