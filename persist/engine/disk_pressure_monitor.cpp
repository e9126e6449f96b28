// Tiers, the statvfs source, one poll and the poll loop.
#include "persist/engine/disk_pressure_monitor.hpp"

#include "base/log.hpp"

#include <cerrno>
#include <mutex>
#include <string>
#include <sys/statvfs.h>

namespace morva::persist::engine {
namespace {

using log::LogLevel;

// The tests compare this text, EASED, LOOP_SHUTDOWN and the tier messages in log_transition word
// for word, so a change of wording here must be made there too.
constexpr std::string_view READ_FAILED =
    "morva-persist v6.8.0 disk-pressure: statvfs read failed; keeping prior tier";
constexpr std::string_view EASED = "morva-persist v6.8.0 disk-pressure: pressure EASED";
constexpr std::string_view LOOP_SHUTDOWN = "morva-persist v6.8.0 disk-pressure: poll loop shutdown received";

// Used only to fill the "action" field of a log line: the configured action is reported here, not
// carried out. The snapshot's flags come from the tier and ignore these settings. normal leaves
// the switch and reports LogOnly.
store::TierAction action_of(DiskPressureTier tier, const store::DiskPressureSettings& s) {
  switch (tier) {
    case DiskPressureTier::warn:
      return s.warn_action;
    case DiskPressureTier::crit:
      return s.crit_action;
    case DiskPressureTier::stop:
      return s.stop_action;
    case DiskPressureTier::host_at_risk:
      return s.host_at_risk_action;
    case DiskPressureTier::normal:
      break;
  }
  return store::TierAction::LogOnly;
}

// Writes at most one line per poll, however many tiers were crossed: normal straight to stop logs
// STOP alone, without WARN or CRIT. The comparisons rely on the enum values rising with severity.
void log_transition(DiskPressureTier from, const DiskPressureSnapshot& now,
                    const store::DiskPressureSettings& s) {
  if (now.tier == from) return;
  // Any move down logs EASED, even when the new tier is still a pressure tier: stop to warn says
  // EASED from_tier=stop tier=warn, not WARN.
  if (now.tier < from) {
    log::log_event(
        DISK_PRESSURE_LOG_TARGET, LogLevel::Info, EASED,
        {{"free_bytes", now.free_bytes}, {"from_tier", tier_name(from)}, {"tier", tier_name(now.tier)}});
    return;
  }
  // Only warn lowers the level below Error. The normal case returns without logging and cannot be
  // reached by a rise, since no tier lies below normal.
  LogLevel level = LogLevel::Error;
  std::string_view message;
  switch (now.tier) {
    case DiskPressureTier::warn:
      level = LogLevel::Warn;
      message = "morva-persist v6.8.0 disk-pressure: WARN — host disk low";
      break;
    case DiskPressureTier::crit:
      message = "morva-persist v6.8.0 disk-pressure: CRIT — force-evicting proxy content";
      break;
    case DiskPressureTier::stop:
      message = "morva-persist v6.8.0 disk-pressure: STOP — refusing proxy accept + serve";
      break;
    case DiskPressureTier::host_at_risk:
      message = "morva-persist v6.8.0 disk-pressure: HOST AT RISK — substrate read-mostly";
      break;
    case DiskPressureTier::normal:
      return;
  }
  log::log_event(DISK_PRESSURE_LOG_TARGET, level, message,
                 {{"free_bytes", now.free_bytes},
                  {"tier", tier_name(now.tier)},
                  {"action", store::tier_action_name(action_of(now.tier, s))}});
}

}  // namespace

std::string_view tier_name(DiskPressureTier tier) {
  switch (tier) {
    case DiskPressureTier::normal:
      return "normal";
    case DiskPressureTier::warn:
      return "warn";
    case DiskPressureTier::crit:
      return "crit";
    case DiskPressureTier::stop:
      return "stop";
    case DiskPressureTier::host_at_risk:
      return "host_at_risk";
  }
  return "normal";
}

// The order of the tests decides the tier, so the most severe comes first and wins when thresholds
// overlap. With warn at 1 GiB and crit at 2 GiB, a reading of 1.5 GiB is crit, because crit is
// tested before warn. The bounds are inclusive, so with thresholds of 0 a reading of 0 is still
// host_at_risk.
DiskPressureTier classify_free_bytes(std::uint64_t free, const store::DiskPressureSettings& s) {
  if (free <= s.host_at_risk_bytes) return DiskPressureTier::host_at_risk;
  if (free <= s.stop_free_bytes) return DiskPressureTier::stop;
  if (free <= s.crit_free_bytes) return DiskPressureTier::crit;
  if (free <= s.warn_free_bytes) return DiskPressureTier::warn;
  return DiskPressureTier::normal;
}

// The flags build up with the enum's numeric order: crit (2) only evicts, stop (3) and
// host_at_risk (4) evict and refuse both writes and serves. A tier inserted into the enum shifts
// what these comparisons cover.
DiskPressureSnapshot DiskPressureSnapshot::of(std::uint64_t free_bytes, DiskPressureTier tier) {
  const bool refuses = tier >= DiskPressureTier::stop;
  return {free_bytes, tier, refuses, refuses, tier >= DiskPressureTier::crit};
}

std::expected<std::uint64_t, std::error_code> StatvfsFreeBytes::free_bytes(
    const std::filesystem::path& path) const {
  const std::string& native = path.native();
  // statvfs takes a C string that ends at the first NUL, so "/tmp\0x" would otherwise measure /tmp
  // and report success for another path.
  if (native.find('\0') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  struct statvfs st{};
  if (::statvfs(native.c_str(), &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // f_bavail leaves out the blocks reserved for privileged users. The cast comes before the
  // product so that it is formed in 64 bits: 2,000,000 blocks of 4096 bytes are 8,192,000,000,
  // more than 32 bits hold.
  return static_cast<std::uint64_t>(st.f_bavail) * unit;
}

std::shared_ptr<DiskPressureMonitor> DiskPressureMonitor::create(store::DiskPressureSettings settings) {
  return with_source(std::move(settings), std::make_shared<StatvfsFreeBytes>());
}

std::shared_ptr<DiskPressureMonitor> DiskPressureMonitor::with_source(
    store::DiskPressureSettings settings, std::shared_ptr<const FreeBytesSource> source) {
  return std::make_shared<DiskPressureMonitor>(std::move(settings), std::move(source));
}

DiskPressureSnapshot DiskPressureMonitor::poll() {
  // Copied before the measurement, as the tier to compare with. Before the first successful poll
  // it is the default snapshot (normal), so a first reading in normal logs nothing and a first
  // reading in warn logs WARN.
  const DiskPressureSnapshot prior = snapshot();
  auto free = source_->free_bytes(settings_.monitor_path);
  if (!free) {
    log::log_event(DISK_PRESSURE_LOG_TARGET, LogLevel::Warn, READ_FAILED,
                   {{"error", free.error().message()}, {"path", settings_.monitor_path}});
    // Neither snapshot_ nor changes_ is touched, so change_count tells a failed poll from a
    // successful one that read the same value.
    return prior;
  }
  const DiskPressureSnapshot next = DiskPressureSnapshot::of(*free, classify_free_bytes(*free, settings_));
  log_transition(prior.tier, next, settings_);
  {
    // Snapshot and count change under one exclusive lock, so no reader sees free bytes from one
    // measurement beside the tier of another.
    std::unique_lock lock(mutex_);
    snapshot_ = next;
    ++changes_;
  }
  return next;
}

DiskPressureSnapshot DiskPressureMonitor::snapshot() const {
  std::shared_lock lock(mutex_);
  return snapshot_;
}

std::uint64_t DiskPressureMonitor::change_count() const {
  std::shared_lock lock(mutex_);
  return changes_;
}

std::chrono::nanoseconds disk_pressure_loop_interval(const store::DiskPressureSettings& settings) {
  const std::chrono::nanoseconds configured = settings.poll_interval;
  // 1 s, 0 and a negative interval all become 5 s; 30 s stays. The template argument is spelled
  // out because the operands are of different duration types, from which std::max cannot deduce
  // one.
  return std::max<std::chrono::nanoseconds>(configured, std::chrono::seconds(5));
}

DiskPressureLoopHandle spawn_disk_pressure_loop(asio::io_context& io, std::shared_ptr<LoopClock> clock,
                                                std::shared_ptr<DiskPressureMonitor> monitor) {
  auto stop = std::make_shared<StopSignal>();
  // Must be read before the monitor is moved into `shared`, which leaves `monitor` null.
  const auto interval = disk_pressure_loop_interval(monitor->settings());
  // The monitor lives in the loop's handlers and is released with them when the loop ends.
  auto shared = std::make_shared<std::shared_ptr<DiskPressureMonitor>>(std::move(monitor));
  // Both handlers hold the same outer pointer, so the reset in the shutdown handler drops the
  // monitor for the poll handler as well, even while the handlers themselves still exist. A poll
  // after that reset would go through a null pointer, so the shutdown handler has to be the last
  // to run.
  start_periodic_loop(io, std::move(clock), stop,
                      {interval, true, [shared] { (void)(*shared)->poll(); },
                       [shared] {
                         log::log_event(DISK_PRESSURE_LOG_TARGET, LogLevel::Info, LOOP_SHUTDOWN);
                         shared->reset();
                       }});
  return DiskPressureLoopHandle(std::move(stop));
}

}  // namespace morva::persist::engine
