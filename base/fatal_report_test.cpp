// A process this library ends says why on standard error, whatever ended it: an exception that
// escaped a native thread, a fatal signal, a cleanup that threw.
#include "base/fatal_report.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <stdexcept>
#include <thread>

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

void aborts() {
  install_reporters();
  std::abort();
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
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(row.ends(), row.says);
  }
}

}  // namespace
}  // namespace morva::fatal
