// The disk-pressure monitor: it measures the bytes available on the filesystem that holds the
// engine's data, sorts them into five tiers, logs every change of tier and publishes a snapshot
// that the blob write and serve paths read; and the poll loop that re-measures it on the engine's
// runtime until the engine closes.
//
// Invariants: a failed measurement keeps the prior snapshot (logged, never raised); every
// successful one is published, tier changed or not; the snapshot's flags follow from the tier
// alone. The snapshot lock is held only to copy the snapshot in or out, never while measuring,
// so two overlapping polls may both log one transition and the last publish wins.
// Not here: the settings (engine_settings.hpp), the write gate and the Python state (persist/ffi).
#pragma once

#include "persist/engine/background_loop.hpp"
#include "persist/store/open/disk_pressure_settings.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <system_error>

namespace morva::persist::engine {

inline constexpr std::string_view DISK_PRESSURE_LOG_TARGET =
    "morva_persist::federation::replication::disk_pressure";

enum class DiskPressureTier : std::uint8_t { normal = 0, warn = 1, crit = 2, stop = 3, host_at_risk = 4 };

// "normal", "warn", "crit", "stop", "host_at_risk".
[[nodiscard]] std::string_view tier_name(DiskPressureTier tier);

// The most severe tier whose threshold `free` is at or below; normal above them all.
[[nodiscard]] DiskPressureTier classify_free_bytes(std::uint64_t free,
                                                   const store::DiskPressureSettings& settings);

struct DiskPressureSnapshot {
  std::uint64_t free_bytes = std::numeric_limits<std::uint64_t>::max();
  DiskPressureTier tier = DiskPressureTier::normal;
  bool refuses_proxy_writes = false;
  bool refuses_proxy_serves = false;
  bool force_evicts_proxy = false;

  // The snapshot of one measurement; the flags from the tier.
  [[nodiscard]] static DiskPressureSnapshot of(std::uint64_t free_bytes, DiskPressureTier tier);
  friend bool operator==(const DiskPressureSnapshot&, const DiskPressureSnapshot&) = default;
};

// Where the free bytes come from.
class FreeBytesSource {
 public:
  virtual ~FreeBytesSource() = default;
  // The bytes available to unprivileged users on the filesystem holding `path`. Thread-safe.
  [[nodiscard]] virtual std::expected<std::uint64_t, std::error_code> free_bytes(
      const std::filesystem::path& path) const = 0;
};

// statvfs: available blocks times the fragment size (the block size when that is 0); a path
// holding a NUL byte is EINVAL.
class StatvfsFreeBytes final : public FreeBytesSource {
 public:
  std::expected<std::uint64_t, std::error_code> free_bytes(const std::filesystem::path& path) const override;
};

// Shared by handle between the engine, its operations and the poll loop. Thread-safe.
class DiskPressureMonitor {
 public:
  // Over statvfs.
  [[nodiscard]] static std::shared_ptr<DiskPressureMonitor> create(store::DiskPressureSettings settings);
  [[nodiscard]] static std::shared_ptr<DiskPressureMonitor> with_source(
      store::DiskPressureSettings settings, std::shared_ptr<const FreeBytesSource> source);

  // Measures, classifies, logs a change of tier, publishes and returns the new snapshot; after a
  // failed measurement (WARN "... statvfs read failed; keeping prior tier") the last one.
  DiskPressureSnapshot poll();

  // The last published snapshot, without measuring.
  [[nodiscard]] DiskPressureSnapshot snapshot() const;

  // How many snapshots have been published.
  [[nodiscard]] std::uint64_t change_count() const;

  [[nodiscard]] const store::DiskPressureSettings& settings() const { return settings_; }

  DiskPressureMonitor(store::DiskPressureSettings settings, std::shared_ptr<const FreeBytesSource> source)
      : settings_(std::move(settings)), source_(std::move(source)) {}

 private:
  const store::DiskPressureSettings settings_;
  const std::shared_ptr<const FreeBytesSource> source_;
  mutable std::shared_mutex mutex_;  // guards snapshot_ and changes_
  DiskPressureSnapshot snapshot_;
  std::uint64_t changes_ = 0;
};

// The running poll loop's stop.
class DiskPressureLoopHandle {
 public:
  explicit DiskPressureLoopHandle(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) {}
  // Ends the loop at its next wait (kept when it is measuring). Later calls change nothing.
  void stop() const { stop_->notify(); }

 private:
  std::shared_ptr<StopSignal> stop_;
};

// The loop's pace: the configured poll interval, at least 5 seconds.
[[nodiscard]] std::chrono::nanoseconds disk_pressure_loop_interval(
    const store::DiskPressureSettings& settings);

// Starts the poll loop on `io`: one poll at once, then one per interval until stopped, when it
// logs INFO "morva-persist v6.8.0 disk-pressure: poll loop shutdown received" and releases the
// monitor. Returns at once.
[[nodiscard]] DiskPressureLoopHandle spawn_disk_pressure_loop(asio::io_context& io,
                                                              std::shared_ptr<LoopClock> clock,
                                                              std::shared_ptr<DiskPressureMonitor> monitor);

}  // namespace morva::persist::engine
