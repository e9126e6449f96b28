#include "base/fork_pause.hpp"

#include "base/fork_thread.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::fork_pause {
namespace {

using namespace std::chrono_literals;

// Allocation that keeps the allocator's locks busy on the calling thread.
void churn() {
  std::vector<std::unique_ptr<std::vector<int>>> held;
  for (int i = 0; i < 64; ++i)
    held.push_back(std::make_unique<std::vector<int>>(static_cast<std::size_t>(i * 37 + 1)));
}

// A child's exit status within a bound; a child that hung is killed and named by `what`.
int child_status(pid_t pid, const char* what) {
  int status = 0;
  const auto bound = std::chrono::steady_clock::now() + 20s;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(1ms);
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << what << ": the child hung";
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Forks `count` children that allocate and exit; each must be gone within the bound (a child
// that inherited a held allocator lock never is).
void fork_children_that_allocate(int count) {
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      churn();
      ::_exit(0);
    }
    ASSERT_EQ(child_status(pid, "a child that allocates"), 0) << "child " << i;
  }
}

TEST(ForkPause, ChildrenOfAPoolThatAllocatesExit) {
  asio::io_context io;
  std::atomic<bool> stop{false};
  std::function<void()> step = [&] {
    churn();
    if (!stop.load()) asio::post(io, step);
  };
  constexpr std::size_t THREADS = 4;
  for (std::size_t i = 0; i < THREADS; ++i) asio::post(io, step);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < THREADS; ++i) threads.emplace_back([&] { io.run(); });
  {
    const Pool pool(THREADS, [&](std::function<void()> task) { asio::post(io, std::move(task)); });
    fork_children_that_allocate(40);
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
}

// The forks start once every thread is in its loop: a std::thread's own start allocates inside
// the sanitizer's runtime, before any Active, and a fork that meets it is not covered.
TEST(ForkPause, ChildrenOfLoopThreadsThatAllocateExit) {
  constexpr int THREADS = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> looping{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&] {
      bool counted = false;
      while (!stop.load()) {
        const Active active;
        churn();
        if (!counted) looping.fetch_add(1);
        counted = true;
      }
    });
  }
  while (looping.load() < THREADS) std::this_thread::yield();
  fork_children_that_allocate(40);
  stop.store(true);
  for (std::thread& t : threads) t.join();
}

// Threads that start and end back to back, joined and detached: a fork waits for each one's
// start and end, and joins itself one that ended and that no one joins yet.
TEST(ForkPause, ChildrenOfThreadsStartingAndEndingExit) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> makers;
  for (int i = 0; i < 3; ++i) {
    makers.emplace_back([&, i] {
      while (!stop.load()) {
        std::optional<Active> making(std::in_place);  // the body and its record allocate
        Thread thread([] {
          const Active active;
          churn();
        });
        making.reset();
        if (i == 0) {
          thread.detach();
          continue;
        }
        if (i == 1) std::this_thread::sleep_for(1ms);  // ended, joined late
        thread.join();
      }
    });
  }
  fork_children_that_allocate(40);
  stop.store(true);
  for (std::thread& t : makers) t.join();
}

// A thread that holds an Active and takes another inside it (a host's call that takes a store
// connection) is not held up by a fork under way: the fork waits for its outer scope to end, and
// so never happens inside it. The child tells which it met. The thread takes its inner scope once
// the fork is likely waiting; if it is earlier, the fork simply meets no scope.
TEST(ForkPause, AnActiveInsideAnotherDoesNotWaitForTheFork) {
  for (int round = 0; round < 10; ++round) {
    std::atomic<bool> inside{false};  // the thread's outer scope is held
    std::atomic<bool> holding{false};
    std::atomic<bool> forking{false};
    std::thread thread([&] {
      {
        const Active outer;
        inside.store(true);
        holding.store(true);
        while (!forking.load()) std::this_thread::yield();
        std::this_thread::sleep_for(20ms);
        {
          const Active inner;
          churn();
        }
        inside.store(false);
      }
    });
    while (!holding.load()) std::this_thread::yield();
    forking.store(true);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(inside.load() ? 1 : 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    thread.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ": forked inside a scope";
  }
}

// A pool thread that cannot arrive (blocked on something the forking thread holds) costs the
// fork a bounded wait, not the process.
TEST(ForkPause, AThreadThatNeverArrivesDoesNotStopTheFork) {
  const Pool never(1, [](std::function<void()>) {});
  const auto started = std::chrono::steady_clock::now();
  fork_children_that_allocate(1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, PAUSE_LIMIT);
}

// A process-wide lock that another thread holds at the fork, for a whole operation or a moment,
// is the child's to take: made anew when the fork could not take it, else let go of.
TEST(ForkPause, AProcessMutexHeldAtTheForkIsTheChildsToTake) {
  {
    const Active installs_the_fork_handlers;
  }
  for (const auto fork_wait : {0ms, 100ms}) {
    ProcessMutex lock(fork_wait);
    std::atomic<bool> held{false};
    std::atomic<bool> forked{false};
    std::thread holder([&] {
      const std::lock_guard guard(lock);
      held.store(true);
      // Held past the fork for a whole operation; for a moment when the fork may wait.
      if (fork_wait == 0ms) {
        while (!forked.load()) std::this_thread::sleep_for(1ms);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    });
    while (!held.load()) std::this_thread::yield();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      lock.lock();
      lock.unlock();
      ::_exit(0);
    }
    forked.store(true);
    holder.join();
    EXPECT_EQ(child_status(pid, fork_wait == 0ms ? "held for an operation" : "held for a moment"), 0);
    // The parent's lock is as before the fork.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
  }
}

// A lock of a descriptor the parent holds at the fork ends when the parent lets go of it: the
// child's copy of the descriptor is closed, so the child can take the lock then.
TEST(ForkPause, AChildClosesItsCopyOfADescriptorThatHoldsAParentsLock) {
  {
    const Active installs_the_fork_handlers;
  }
  char path[] = "/tmp/morva-fork-pause-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  child_closes(fd);
  int released[2];
  ASSERT_EQ(::pipe(released), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(released[1]);
    char byte = 0;
    if (::read(released[0], &byte, 1) != 1) ::_exit(2);
    const int own = ::open(path, O_RDWR);
    ::_exit(own >= 0 && ::flock(own, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  ::close(released[0]);
  child_closes_no_more(fd);
  ::close(fd);
  ASSERT_EQ(::write(released[1], "x", 1), 1);
  ::close(released[1]);
  EXPECT_EQ(child_status(pid, "the child's lock"), 0) << "the child kept the parent's lock";
  ::unlink(path);
}

}  // namespace
}  // namespace morva::fork_pause
