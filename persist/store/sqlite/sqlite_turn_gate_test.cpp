// The turn gate's registrations and wake-ups across connections and processes: a wait is seen by
// every other gate on the file while it lasts, a turn's end wakes it, and neither a killed waiter
// nor a forked child's copy of a waiting gate leaves a registration behind or takes one away. A
// side file that cannot be made is told once.
#include "persist/store/sqlite/sqlite_turn_gate.hpp"

#include "base/fork_pause.hpp"
#include "base/test_temp_dir.hpp"
#include "persist/store/sqlite/sqlite_log_lines_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace morva::persist::store {
namespace {
namespace sqlite_turn_gate_cases {

using namespace std::chrono_literals;

// Waits until `done` holds, failing by name past a bound.
template <class Done>
::testing::AssertionResult eventually(Done done, const char* what) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return ::testing::AssertionFailure() << "never: " << what;
    std::this_thread::sleep_for(1ms);
  }
  return ::testing::AssertionSuccess();
}

// Where the side file cannot be made (something else in its place), the gate works as none and
// says so once a process, at WARNING, naming the file; other files' gates are told on their own.
TEST(SqliteTurnGate, ASideFileThatCannotBeMadeIsToldOnce) {
  struct Case {
    const char* name;
    void (*put)(const std::string& side);
  };
  const Case cases[] = {
      {"a directory", [](const std::string& side) { std::filesystem::create_directory(side); }},
      {"a symlink",
       [](const std::string& side) { std::filesystem::create_symlink(side + "-elsewhere", side); }},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file(std::string(c.name).substr(2) + ".db");
    c.put(file + "-turns");
    store::testing::StoreWarnings warnings;
    SqliteTurnGate first(file);
    SqliteTurnGate second(file);
    first.wait(1ms);  // sleeps as asked: nothing to register on
    EXPECT_FALSE(second.others_waiting());
    const auto told = warnings.containing(file + "-turns");
    ASSERT_EQ(told.size(), 1u) << "told " << told.size() << " times";
    EXPECT_NE(told[0].find("remove what is in its place"), std::string::npos) << told[0];
  }
}

TEST(SqliteTurnGate, AWaitIsSeenWhileItLastsAndATurnsEndWakesIt) {
  test::TempDir dir;
  const std::string file = dir.file("store.db");
  SqliteTurnGate waiter(file);
  const SqliteTurnGate bulk(file);
  EXPECT_FALSE(bulk.others_waiting());
  EXPECT_FALSE(bulk.wake_others()) << "nobody waits";

  std::atomic<int> woken{0};
  std::thread waiting([&] {
    waiter.wait(10min);  // registers, and returns at once to try again
    woken = 1;
    waiter.wait(10min);  // sleeps until the turn's end
    woken = 2;
  });
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }, "the registering call returned"));
  EXPECT_TRUE(bulk.others_waiting());
  EXPECT_FALSE(waiter.others_waiting()) << "a gate's own wait is not another's";
  // Another connection's gate in this process sees it as another process's would.
  EXPECT_TRUE(SqliteTurnGate(file).others_waiting());
  EXPECT_TRUE(bulk.wake_others());
  ASSERT_TRUE(eventually([&] { return woken.load() == 2; }, "the turn's end woke the wait"));
  waiting.join();
  EXPECT_TRUE(bulk.others_waiting()) << "the wait lasts until the connection is given back";
  waiter.done();
  EXPECT_FALSE(bulk.others_waiting());
  bulk.wait_for_others();  // returns at once: none registered
}

// Writers woken at a turn's end that find the lock taken again by one of them sleep again; the
// turns' wait wakes them again, so each comes in as the lock frees and the wait ends with none
// registered, not at its bound with them asleep in their back-off.
TEST(SqliteTurnGate, TheTurnsWaitWakesAgainTheWritersThatLostTheLock) {
  test::TempDir dir;
  const std::string file = dir.file("store.db");
  const SqliteTurnGate bulk(file);
  constexpr int SLEEPS = 3;  // the wake-ups a writer sleeps through before it has the lock
  SqliteTurnGate waiter(file);
  std::atomic<bool> registered{false};
  std::atomic<bool> finished{false};
  std::thread waiting([&] {
    waiter.wait(10min);  // registers
    registered = true;
    for (int i = 0; i < SLEEPS; ++i) waiter.wait(10min);  // the lock taken again each time
    // Had the lock, and gave the connection back.
    waiter.done();
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return registered.load(); }, "the writer registered"));
  ASSERT_TRUE(bulk.wake_others());
  bulk.wait_for_others();
  EXPECT_FALSE(bulk.others_waiting()) << "the wait ran to its bound, the writer still asleep";
  EXPECT_TRUE(eventually([&] { return (void)bulk.wake_others(), finished.load(); }, "the writer went on"));
  waiting.join();
}

TEST(SqliteTurnGate, AKilledWaiterLeavesNoRegistrationAndAForkedCopyTakesNoneAway) {
  test::TempDir dir;
  const std::string file = dir.file("store.db");
  const SqliteTurnGate bulk(file);
  {
    const fork_pause::Active installs_the_fork_handlers;
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t waiter = ::fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    SqliteTurnGate gate(file);
    gate.wait(1ms);
    (void)::write(ready[1], "r", 1);
    for (;;) gate.wait(10min);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_TRUE(bulk.others_waiting()) << "the other process's wait";
  ::kill(waiter, SIGKILL);
  ASSERT_EQ(::waitpid(waiter, nullptr, 0), waiter);
  EXPECT_FALSE(bulk.others_waiting()) << "a killed waiter's registration went with it";

  // A waiter killed while a child it forked lives on: the child closed its copy of the gate's
  // descriptor at the fork, so the wait ends with the waiter.
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    SqliteTurnGate gate(file);
    gate.wait(1ms);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::pause();
      ::_exit(0);
    }
    (void)::write(ready[1], &grandchild, sizeof grandchild);
    for (;;) gate.wait(10min);
  }
  pid_t grandchild = -1;
  ASSERT_EQ(::read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  EXPECT_TRUE(bulk.others_waiting());
  ::kill(parent, SIGKILL);
  ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the waiter's child lives on";
  EXPECT_FALSE(bulk.others_waiting()) << "the waiter's child kept its wait";
  ::kill(grandchild, SIGKILL);

  // This process waits, then forks: the child's copy of the gate neither ends the wait (done, its
  // end) nor keeps it after the parent's done.
  SqliteTurnGate mine(file);
  mine.wait(1ms);
  ASSERT_TRUE(bulk.others_waiting());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    mine.done();
    const bool still = SqliteTurnGate(file).others_waiting();
    (void)::write(ready[1], still ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y') << "the child's done took the parent's wait away";
  EXPECT_TRUE(bulk.others_waiting());
  mine.done();
  EXPECT_FALSE(bulk.others_waiting()) << "the live child's copy keeps the parent's wait";
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(SqliteTurnGate, AGateWithoutAFileHandsNothingOver) {
  SqliteTurnGate none("");
  none.wait(1ms);
  none.wait(1ms);  // sleeps as asked, registers nowhere
  EXPECT_FALSE(none.others_waiting());
  EXPECT_FALSE(none.wake_others());
  none.done();
}

}  // namespace sqlite_turn_gate_cases
}  // namespace
}  // namespace morva::persist::store
