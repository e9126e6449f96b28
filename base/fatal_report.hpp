// The last words of a process this library ends: a line on standard error that says why (the
// exception or signal, the thread), written straight to the descriptor, never through the logger,
// whose backend may be the host's and wait for the host's lock. The process then ends as it would
// have (abort: a core where cores are on, SIGABRT as the host's exit status).
#pragma once

#include <cstddef>
#include <string_view>

namespace morva::fatal {

// Once a process (later calls do nothing): a terminate handler that names the uncaught exception
// and the thread it escaped on, and handlers of the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) that name the signal and the thread, then give it to the handler that was there before
// (the host's) or to its default course; and, for the signals whose default course ends a process
// without a word (SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, ...) where the host left that course, a line
// naming the signal and its sender before the course goes on (the same exit status). SIGKILL (the
// OOM killer's among others: the kernel's log names it) and an _exit() say nothing here; the exit
// status is the host's to read.
void install_reporters();

// A stack of its own for the fatal signals' handler on the thread that makes it, while it lives,
// when the thread has none: a thread that overflows its stack says so as any other fault does,
// instead of ending without a word. The library's threads make one each (fork_pause::Thread).
class SignalStack {
 public:
  SignalStack() noexcept;
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

// Ends the process from a `catch` that cannot go on (a destructor's cleanup that threw): names
// `where` and the exception being handled.
[[noreturn]] void abort_on_exception(std::string_view where) noexcept;

// Ends the process saying `why`.
[[noreturn]] void abort_with(std::string_view why) noexcept;

// The line alone, for a process that ends otherwise (an exit() the host did not make).
void tell_ending(std::string_view why) noexcept;

}  // namespace morva::fatal
