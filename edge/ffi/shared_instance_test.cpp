/*
 * Runs a real LeaseHeartbeat, with its own thread and a 1 ms interval, against a directory that
 * answers from a script. Each row gives the answers, whether the lease ends up lost, and a number
 * of heartbeats. The test waits for the callback or for enough calls, destroys the heartbeat to
 * join its thread, and only then checks the totals. The directory raises the lease version on each
 * renewal, which shows whether the latest lease was kept.
 */
#include "edge/ffi/shared_instance.hpp"

#include "base/test_rows.hpp"
#include "persist/records/federation_error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morva::edge::ffi {
namespace {

using namespace std::chrono_literals;
namespace rec = persist::records;
using persist::federation::Result;

enum class Answer : std::uint8_t { Renewed, NoLease, BackendError };

// A directory whose heartbeat gives the scripted answers, then renews for ever.
class ScriptedDirectory : public persist::federation::FederationDirectory {
 public:
  explicit ScriptedDirectory(std::vector<Answer> script) : script_(script.begin(), script.end()) {}

  // The method is const in the interface, so the script, the counter and the mutex are mutable. It
  // runs on the heartbeat's thread while the test polls calls() from its own.
  Result<std::optional<rec::SharedInstanceLease>> heartbeat_shared_instance(
      const rec::SharedInstanceLease& lease) const override {
    const std::lock_guard lock(mutex_);
    ++calls_;
    const Answer answer = script_.empty() ? Answer::Renewed : script_.front();
    if (!script_.empty()) script_.pop_front();
    if (answer == Answer::BackendError)
      return std::unexpected(rec::federation::backend("database is locked"));
    if (answer == Answer::NoLease) return std::nullopt;
    rec::SharedInstanceLease renewed = lease;
    // The version grows from the lease passed in, not from a counter here, so it adds up only if
    // the heartbeat sends back the lease it last received.
    ++renewed.lease_version;
    return renewed;
  }

  int calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<Answer> script_;
  mutable int calls_ = 0;
};

rec::SharedInstanceLease held_lease() {
  rec::SharedInstanceLease lease;
  lease.instance_name = "workers";
  lease.owner_pid = 42;
  lease.owner_hostname = "host";
  lease.lease_version = 1;
  return lease;
}

// The condition is tested once more after the loop, so one that becomes true right at the deadline
// still counts.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return done();
}

struct HeartbeatCase {
  const char* name;
  std::vector<Answer> script;
  bool lost;
  int heartbeats;  // lost: the heartbeats made in all; kept: at least these before the stop
};

const std::vector<HeartbeatCase>& heartbeat_cases() {
  using enum Answer;
  static const std::vector<HeartbeatCase> cases = [] {
    const std::vector<Answer> six_errors(LeaseHeartbeat::MAX_CONSECUTIVE_ERRORS, BackendError);
    // Five errors, a renewal and a theft make seven heartbeats, the limit plus one. The renewal in
    // between shows up as version 2.
    std::vector<Answer> errors_then_stolen(LeaseHeartbeat::MAX_CONSECUTIVE_ERRORS - 1, BackendError);
    errors_then_stolen.push_back(Renewed);
    errors_then_stolen.push_back(NoLease);
    // Five errors, a renewal and five more errors are eleven answers, with ten errors in all but
    // never six in a row. The row waits for fourteen calls, so three renewals past the script
    // prove that the loop went on.
    std::vector<Answer> recovering(LeaseHeartbeat::MAX_CONSECUTIVE_ERRORS - 1, BackendError);
    recovering.push_back(Renewed);
    recovering.insert(recovering.end(), LeaseHeartbeat::MAX_CONSECUTIVE_ERRORS - 1, BackendError);
    return std::vector<HeartbeatCase>{
        {"stolen", {NoLease}, true, 1},
        {"renewed, then stolen", {Renewed, Renewed, NoLease}, true, 3},
        {"six backend errors", six_errors, true, LeaseHeartbeat::MAX_CONSECUTIVE_ERRORS},
        {"errors, a renewal, then stolen", errors_then_stolen, true,
         LeaseHeartbeat::MAX_CONSECUTIVE_ERRORS + 1},
        {"errors that recover, then a stop", recovering, false,
         2 * LeaseHeartbeat::MAX_CONSECUTIVE_ERRORS + 2},
        {"renewals, then a stop", {}, false, 3},
    };
  }();
  return cases;
}

class LeaseHeartbeatRows : public ::testing::TestWithParam<HeartbeatCase> {};

// A lease taken over by a sibling, or a heartbeat given up after six backend errors in a row, runs
// the on-lost callback exactly once; renewals, errors that recover and a stop never run it.
TEST_P(LeaseHeartbeatRows, RunsTheOnLostCallbackOnceWhenTheLeaseIsLost) {
  using enum Answer;
  const HeartbeatCase& c = GetParam();
  auto directory = std::make_shared<ScriptedDirectory>(c.script);
  // These are declared before the heartbeat, so they outlive its thread even when a failed ASSERT
  // leaves the test early.
  std::atomic<int> lost{0};
  std::atomic<std::int64_t> version_seen{0};
  std::atomic<LeaseHeartbeat*> self{nullptr};
  // current() takes the heartbeat's lock: it would hang if the callback ran under it.
  auto heartbeat = std::make_unique<LeaseHeartbeat>(directory, held_lease(), 1ms, [&] {
    while (self.load() == nullptr) std::this_thread::yield();
    // The version is stored before the count is raised, because the test stops waiting as soon as
    // the count is above zero.
    version_seen = self.load()->current().lease_version;
    ++lost;
  });
  // With a 1 ms interval the callback may fire before this assignment, which is why it spins until
  // the pointer is set.
  self = heartbeat.get();
  if (c.lost) {
    ASSERT_TRUE(wait_until([&] { return lost.load() > 0; }));
  } else {
    ASSERT_TRUE(wait_until([&] { return directory->calls() >= c.heartbeats; }));
  }
  // After this join the counts are final, so a second callback would be seen.
  heartbeat.reset();
  EXPECT_EQ(lost.load(), c.lost ? 1 : 0);
  // A kept lease may be renewed more often than the row asks before the stop arrives, so the exact
  // counts below hold only for lost ones.
  if (!c.lost) return;
  EXPECT_EQ(directory->calls(), c.heartbeats);
  const auto renewals = std::count(c.script.begin(), c.script.end(), Renewed);
  EXPECT_EQ(version_seen.load(), 1 + renewals);  // the latest lease is still the one handed back
}

INSTANTIATE_TEST_SUITE_P(Rows, LeaseHeartbeatRows, ::testing::ValuesIn(heartbeat_cases()),
                         morva::test::row_names(heartbeat_cases(), &HeartbeatCase::name));

}  // namespace
}  // namespace morva::edge::ffi
