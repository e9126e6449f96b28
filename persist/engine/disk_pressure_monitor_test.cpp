// The disk-pressure monitor over a scripted free-space source: tiers at and around each
// threshold, the one line per change of tier, a failed read keeping the prior snapshot; and the
// poll loop on a manual clock (a poll at once, the 5-second floor, one shutdown line).
#include "persist/engine/disk_pressure_monitor.hpp"

#include "base/test_rows.hpp"
#include "morva-keyring/keyring_test_support.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <vector>

namespace morva::persist::engine {
namespace {

using Reading = std::expected<std::uint64_t, std::error_code>;

// Hands out the scripted readings in order, then repeats the last one.
class ScriptedFreeBytes final : public FreeBytesSource {
 public:
  // The script must hold at least one reading, since free_bytes takes front() without asking
  // whether the queue is empty.
  explicit ScriptedFreeBytes(std::deque<Reading> readings) : readings_(std::move(readings)) {}
  Reading free_bytes(const std::filesystem::path&) const override {
    std::lock_guard lock(mutex_);
    ++reads;
    Reading r = readings_.front();
    // The last reading stays in the queue, so a loop test can give a single value and poll any
    // number of times.
    if (readings_.size() > 1) readings_.pop_front();
    return r;
  }
  // Mutable, like the queue, because the overridden free_bytes is const. The tests read it without
  // the lock, which works because they run the io_context on their own thread.
  mutable int reads = 0;

 private:
  mutable std::mutex mutex_;
  mutable std::deque<Reading> readings_;
};

constexpr std::uint64_t GiB = 1'073'741'824;

// `settings` is a reference, and copies of a case keep pointing at the same object, so the
// settings must outlive every case made from them.
struct TierCase {
  const char* name;
  const store::DiskPressureSettings& settings;
  std::uint64_t free;
  DiskPressureTier tier;
};

// Function-local statics are built on first call, which the suite registration makes during static
// initialisation, and they live on while the tests run. That keeps the references inside the cases
// valid.
const std::vector<TierCase>& tier_cases() {
  static const store::DiskPressureSettings defaults;
  // With all four thresholds at 0 only a reading of 0 meets `free <= threshold`, and it meets
  // host_at_risk first; a single free byte is already normal.
  static const store::DiskPressureSettings zeros = [] {
    store::DiskPressureSettings s;
    s.warn_free_bytes = s.crit_free_bytes = s.stop_free_bytes = s.host_at_risk_bytes = 0;
    return s;
  }();
  // Crit is set above warn, so 1.5 GiB lies below crit but above warn. The row holds
  // classify_free_bytes to testing crit first rather than sorting the thresholds.
  static const store::DiskPressureSettings misordered = [] {
    store::DiskPressureSettings s;
    s.warn_free_bytes = GiB;
    s.crit_free_bytes = 2 * GiB;
    return s;
  }();
  // The rows on the defaults put warn at 2 GiB, crit at 1 GiB, stop at 500 MiB and host_at_risk at
  // 200 MiB. Each reading equals its threshold, which pins the inclusive bound; one byte above
  // warn shows where normal begins.
  static const std::vector<TierCase> cases = {
      {"at the warn threshold", defaults, 2'147'483'648, DiskPressureTier::warn},
      {"one above it", defaults, 2'147'483'649, DiskPressureTier::normal},
      {"at the crit threshold", defaults, GiB, DiskPressureTier::crit},
      {"at the stop threshold", defaults, 524'288'000, DiskPressureTier::stop},
      {"exactly host_at_risk", defaults, 209'715'200, DiskPressureTier::host_at_risk},
      {"thresholds 0, any positive reading", zeros, 1, DiskPressureTier::normal},
      {"thresholds 0, a reading of 0", zeros, 0, DiskPressureTier::host_at_risk},
      {"misordered: 1.5 GiB is crit", misordered, GiB + GiB / 2, DiskPressureTier::crit},
  };
  return cases;
}

class DiskPressureTierRows : public ::testing::TestWithParam<TierCase> {};

TEST_P(DiskPressureTierRows, Classification) {
  const TierCase& c = GetParam();
  EXPECT_EQ(classify_free_bytes(c.free, c.settings), c.tier) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, DiskPressureTierRows, ::testing::ValuesIn(tier_cases()),
                         morva::test::row_names(tier_cases(), &TierCase::name));

// Crit and stop are the two edges where flags change: crit evicts without refusing, stop does
// both, and warn sets no flag at all.
TEST(DiskPressureTiers, SnapshotOfEachTier) {
  EXPECT_EQ(DiskPressureSnapshot::of(5, DiskPressureTier::crit),
            (DiskPressureSnapshot{5, DiskPressureTier::crit, false, false, true}));
  EXPECT_EQ(DiskPressureSnapshot::of(5, DiskPressureTier::stop),
            (DiskPressureSnapshot{5, DiskPressureTier::stop, true, true, true}));
  EXPECT_EQ(DiskPressureSnapshot::of(5, DiskPressureTier::warn),
            (DiskPressureSnapshot{5, DiskPressureTier::warn, false, false, false}));
}

// Each row depends on the ones before it, since the line written follows from the prior tier: 2
// GiB logs EASED when it follows stop and WARN when it follows normal. Rows therefore cannot be
// reordered or removed on their own.
TEST(DiskPressureMonitor, TransitionsAndTheirLines) {
  struct Step {
    Reading reading;
    DiskPressureTier tier;  // after the poll
    std::uint64_t free;     // after the poll
    const char* line;       // the one line the poll writes, or null
  };
  const auto err = std::make_error_code(std::errc::io_error);
  // The first read fails before anything was published, so the default UINT64_MAX and normal must
  // remain. 400,000,000 lies between the host_at_risk and stop thresholds and jumps from normal
  // over warn and crit with one line. The second failure must keep stop and its free bytes, not
  // fall back to the defaults.
  const Step steps[] = {
      {std::unexpected(err), DiskPressureTier::normal, UINT64_MAX,
       "morva-persist v6.8.0 disk-pressure: statvfs read failed; keeping prior tier error="},
      {10 * GiB, DiskPressureTier::normal, 10 * GiB, nullptr},
      {9 * GiB, DiskPressureTier::normal, 9 * GiB, nullptr},  // same tier: no line, free bytes current
      {400'000'000, DiskPressureTier::stop, 400'000'000,
       "morva-persist v6.8.0 disk-pressure: STOP — refusing proxy accept + serve free_bytes=400000000 "
       "tier=stop "
       "action=RejectProxyAll"},
      {std::unexpected(err), DiskPressureTier::stop, 400'000'000,
       "morva-persist v6.8.0 disk-pressure: statvfs read failed; keeping prior tier"},
      {2 * GiB, DiskPressureTier::warn, 2 * GiB,
       "morva-persist v6.8.0 disk-pressure: pressure EASED free_bytes=2147483648 from_tier=stop tier=warn"},
      {GiB, DiskPressureTier::crit, GiB,
       "morva-persist v6.8.0 disk-pressure: CRIT — force-evicting proxy content free_bytes=1073741824 "
       "tier=crit "
       "action=ForceEvictProxy"},
      {100, DiskPressureTier::host_at_risk, 100,
       "morva-persist v6.8.0 disk-pressure: HOST AT RISK — substrate read-mostly free_bytes=100 "
       "tier=host_at_risk action=All"},
      {10 * GiB, DiskPressureTier::normal, 10 * GiB,
       "morva-persist v6.8.0 disk-pressure: pressure EASED free_bytes=10737418240 from_tier=host_at_risk "
       "tier=normal"},
      {2 * GiB, DiskPressureTier::warn, 2 * GiB,
       "morva-persist v6.8.0 disk-pressure: WARN — host disk low free_bytes=2147483648 tier=warn "
       "action=LogOnly"},
  };
  std::deque<Reading> script;
  for (const Step& s : steps) script.push_back(s.reading);
  store::DiskPressureSettings settings;
  settings.monitor_path = "/data";
  auto monitor = DiskPressureMonitor::with_source(settings, std::make_shared<ScriptedFreeBytes>(script));
  // A monitor that has not measured yet shows the default snapshot, which refuses nothing.
  EXPECT_EQ(monitor->snapshot(), DiskPressureSnapshot{});
  keyring::testing::LogCapture logs({DISK_PRESSURE_LOG_TARGET});
  std::uint64_t published = 0;
  for (const Step& s : steps) {
    // Cleared per step, so the count checked below belongs to this poll alone.
    logs.clear();
    const DiskPressureSnapshot got = monitor->poll();
    EXPECT_EQ(got, monitor->snapshot());
    EXPECT_EQ(got.tier, s.tier);
    EXPECT_EQ(got.free_bytes, s.free);
    // Failed reads do not count: of the ten steps two fail, so the count ends at 8, although two
    // of those eight polls log nothing.
    if (s.reading) ++published;
    EXPECT_EQ(monitor->change_count(), published);
    const auto events = logs.events();
    if (s.line == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(events.empty()) << events.front().text;
      continue;
    }
    // ASSERT rather than EXPECT, because the next statement indexes events[0].
    ASSERT_EQ(events.size(), 1u) << s.line;
    EXPECT_TRUE(events[0].text.starts_with(s.line)) << events[0].text;
  }
}

TEST(StatvfsFreeBytes, ReadsAndRefuses) {
  StatvfsFreeBytes source;
  EXPECT_TRUE(source.free_bytes(std::filesystem::temp_directory_path()).has_value());
  // The explicit length 6 keeps the NUL and the "x" after it; without it the string would end at
  // "/tmp", a path that can be read.
  EXPECT_EQ(source.free_bytes(std::string("/tmp\0x", 6)).error(),
            std::make_error_code(std::errc::invalid_argument));
  EXPECT_EQ(source.free_bytes("/no/such/dir/here").error(),
            std::make_error_code(std::errc::no_such_file_or_directory));
}

struct PollIntervalCase {
  const char* name;
  std::chrono::seconds configured;
  std::chrono::seconds paced;
};

const std::vector<PollIntervalCase>& poll_interval_cases() {
  using std::chrono::seconds;
  // `configured` goes into the settings and `paced` is the interval the loop must really keep; 1 s
  // and 0 lie under the floor, 5 s is exactly on it.
  static const std::vector<PollIntervalCase> cases = {{"1 s measures every 5 s", seconds(1), seconds(5)},
                                                      {"0 measures every 5 s", seconds(0), seconds(5)},
                                                      {"5 s stays", seconds(5), seconds(5)},
                                                      {"30 s stays", seconds(30), seconds(30)}};
  return cases;
}

class DiskPressureLoopRows : public ::testing::TestWithParam<PollIntervalCase> {};

// Drives the loop by hand: the manual clock moves only through advance, and io.poll runs whatever
// has become ready. No real time passes.
TEST_P(DiskPressureLoopRows, PollsAtOnceThenEachIntervalUntilStopped) {
  using std::chrono::seconds;
  const PollIntervalCase& c = GetParam();
  asio::io_context io;
  auto clock = std::make_shared<ManualLoopClock>();
  auto source = std::make_shared<ScriptedFreeBytes>(std::deque<Reading>{10 * GiB});
  store::DiskPressureSettings settings;
  settings.poll_interval = c.configured;
  auto monitor = DiskPressureMonitor::with_source(settings, source);
  // The test's own reference is moved into the loop below, so this weak pointer expires only when
  // the loop has let go of the monitor.
  std::weak_ptr<DiskPressureMonitor> watched = monitor;
  keyring::testing::LogCapture logs({DISK_PRESSURE_LOG_TARGET});
  auto handle = spawn_disk_pressure_loop(io, clock, std::move(monitor));
  io.poll();
  EXPECT_EQ(source->reads, 1);  // measured at once
  // Stops one second short of the interval, at 4 s for a pace of 5 s, where no second read may
  // happen; the further second completes it and brings the read.
  clock->advance(c.paced - seconds(1));
  // An io_context that has run out of work counts as stopped, and poll would then return without
  // running anything until restart is called.
  io.restart();
  io.poll();
  EXPECT_EQ(source->reads, 1);
  clock->advance(seconds(1));
  io.restart();
  io.poll();
  EXPECT_EQ(source->reads, 2);
  handle.stop();
  handle.stop();
  io.restart();
  io.poll();
  // Three more intervals after the stop would bring further reads if a timer were still running.
  clock->advance(c.paced * 3);
  io.restart();
  io.poll();
  EXPECT_EQ(source->reads, 2);
  EXPECT_TRUE(watched.expired());  // released when the loop ended
  int shutdowns = 0;
  for (const auto& e : logs.events()) {
    shutdowns += e.text == "morva-persist v6.8.0 disk-pressure: poll loop shutdown received";
  }
  EXPECT_EQ(shutdowns, 1);
  // The constant 10 GiB reading keeps the tier at normal, so no transition line adds to the
  // shutdown line.
  EXPECT_EQ(logs.events().size(), 1u);  // nothing on the timer path
}

INSTANTIATE_TEST_SUITE_P(Rows, DiskPressureLoopRows, ::testing::ValuesIn(poll_interval_cases()),
                         morva::test::row_names(poll_interval_cases(), &PollIntervalCase::name));

// A stop that arrives before the loop has run still lets the first measurement happen, then leaves
// no timer behind.
TEST(DiskPressureLoop, StopBeforeTheFirstWaitMeasuresOnce) {
  asio::io_context io;
  auto clock = std::make_shared<ManualLoopClock>();
  auto source = std::make_shared<ScriptedFreeBytes>(std::deque<Reading>{10 * GiB});
  auto handle = spawn_disk_pressure_loop(io, clock, DiskPressureMonitor::with_source({}, source));
  handle.stop();  // before the task has run its first measurement
  io.poll();
  clock->advance(std::chrono::seconds(60));
  io.restart();
  io.poll();
  EXPECT_EQ(source->reads, 1);
  EXPECT_EQ(clock->pending_timers(), 0u);
}

}  // namespace
}  // namespace morva::persist::engine
