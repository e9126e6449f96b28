// The default settings of the engine's disk-pressure monitor, before the constructor applies the
// caller's overrides. The monitor itself lives with the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace morva::persist::store {

struct DiskPressureSettings {
  std::filesystem::path monitor_path;
  std::chrono::seconds poll_interval{30};
  std::uint64_t warn_free_bytes = 2'147'483'648;  // 2 GiB
  std::uint64_t crit_free_bytes = 1'073'741'824;  // 1 GiB
  std::uint64_t stop_free_bytes = 524'288'000;    // 500 MiB
  std::uint64_t host_at_risk_bytes = 209'715'200;  // 200 MiB
};

// monitor_path: MORVA_DATA_DIR as given when it is set and not blank after trimming white space,
// else the current directory, else ".". Reads the environment; any thread.
[[nodiscard]] DiskPressureSettings disk_pressure_defaults();

}  // namespace morva::persist::store
