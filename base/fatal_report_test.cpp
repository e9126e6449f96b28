// A process this library ends says why on standard error, whatever ended it: an exception that
// escaped a native thread, a fatal signal, a cleanup that threw.
#include "base/fatal_report.hpp"

#include "base/fork_thread.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace morva::fatal {
namespace {

void escapes_a_thread() {
  install_reporters();
  std::thread([] {
    pthread_setname_np(pthread_self(), "doomed");
    throw std::runtime_error("boom");
  }).join();
}

void faults() {
  install_reporters();
  std::thread([] {
    pthread_setname_np(pthread_self(), "faulting");
    std::raise(SIGSEGV);
  }).join();
}

void cleanup_throws() {
  install_reporters();
  try {
    throw std::logic_error("half torn down");
  } catch (...) {
    abort_on_exception("a cleanup threw");
  }
}

// Deep enough to overflow any thread's stack; the frame's bytes kept, so no call is folded away.
// A depth it never reaches stops it, as far as the compiler knows.
[[gnu::noinline]] int descend(int depth, int limit) {
  volatile char frame[4096] = {};
  frame[static_cast<std::size_t>(depth) % sizeof frame] = static_cast<char>(depth);
  if (depth == limit) return frame[0];
  return descend(depth + 1, limit) + frame[0];
}

void overflows_a_library_thread() {
  install_reporters();
  fork_pause::Thread([] {
    pthread_setname_np(pthread_self(), "overflowing");
    (void)descend(0, -1);
  }).join();
}

void aborts() {
  install_reporters();
  std::abort();
}

// A write to a pipe whose reader is gone, in a host that left SIGPIPE's default course.
void writes_to_a_closed_pipe() {
  install_reporters();
  int ends[2];
  if (::pipe(ends) != 0) std::_Exit(2);
  ::close(ends[0]);
  const char byte = 'x';
  (void)::write(ends[1], &byte, 1);
  std::_Exit(3);  // not reached: the signal ends the process
}

// SIGTERM from another process (a supervisor, a shell).
void terminated_from_outside() {
  install_reporters();
  const pid_t self = ::getpid();
  if (::fork() == 0) {
    ::kill(self, SIGTERM);
    std::_Exit(0);
  }
  for (;;) ::pause();
}

// A host that handles a signal itself keeps its handler: nothing of ours is said.
void host_handles_its_own() {
  struct sigaction host{};
  host.sa_handler = [](int) {
    const char text[] = "host took SIGUSR1";
    (void)::write(STDERR_FILENO, text, sizeof text - 1);
    std::_Exit(7);
  };
  sigemptyset(&host.sa_mask);
  ::sigaction(SIGUSR1, &host, nullptr);
  install_reporters();
  std::raise(SIGUSR1);
  std::_Exit(3);
}

// Signals whose default course ends a process without a word: each says what ended it and who
// sent it, and the process ends as it would have (the same status to its parent).
TEST(FatalReport, ASignalThatEndsAProcessSilentlyIsNamedWithItsSender) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* name;
    void (*ends)();
    std::function<bool(int)> status;
    const char* says;
  };
  for (const Row& row : {
           Row{"a write to a pipe whose reader is gone", &writes_to_a_closed_pipe,
               ::testing::KilledBySignal(SIGPIPE),
               "morva: ended by SIGPIPE \\(a write to a pipe or socket whose reader is gone\\) sent by "
               "pid [0-9]+ \\(this process\\), uid [0-9]+ \\(pid [0-9]+\\); the process ends"},
           Row{"SIGTERM from another process", &terminated_from_outside, ::testing::KilledBySignal(SIGTERM),
               "morva: ended by SIGTERM sent by pid [0-9]+, uid [0-9]+ \\(pid [0-9]+\\); the process ends"},
           Row{"a host's own handler", &host_handles_its_own, ::testing::ExitedWithCode(7),
               "^host took SIGUSR1$"},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(row.ends(), row.status, row.says);
  }
}

TEST(FatalReport, AProcessThatEndsSaysWhyAndOnWhichThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* name;
    void (*ends)();
    const char* says;
  };
  for (const Row& row : {
           Row{"an exception escapes a native thread", &escapes_a_thread,
               "morva: fatal: uncaught exception std::runtime_error: boom, on thread 'doomed'"},
           Row{"a fatal signal", &faults, "morva: fatal signal SIGSEGV on thread 'faulting'"},
           Row{"a cleanup that cannot go on", &cleanup_throws,
               "morva: fatal: a cleanup threw: std::logic_error: half torn down, on thread"},
           Row{"an abort of a dependency", &aborts, "morva: fatal signal SIGABRT on thread"},
           Row{"a library thread that overflows its stack", &overflows_a_library_thread,
               "morva: fatal signal SIGSEGV on thread 'overflowing'"},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(row.ends(), row.says);
  }
}

}  // namespace
}  // namespace morva::fatal
