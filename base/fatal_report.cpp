#include "base/fatal_report.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace morva::fatal {

namespace {

// Set once a fatal line was written, so that the abort after it does not add a second one.
std::atomic<bool> told{false};

void write_all(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string thread_text() {
  std::array<char, 32> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0) name[0] = '\0';
  return "thread '" + std::string(name.data()) + "' (tid " + std::to_string(::syscall(SYS_gettid)) +
         ", pid " + std::to_string(::getpid()) + ")";
}

// The exception being handled: its type and, for a std::exception, its text.
std::string current_exception_text() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "no exception";
  std::string type = "an exception of unknown type";
  if (const std::type_info* info = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
    type = status == 0 && demangled != nullptr ? demangled : info->name();
    std::free(demangled);  // NOLINT: allocated by the demangler
  }
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return type + ": " + e.what();
  } catch (...) {
    return type;
  }
}

[[noreturn]] void die(std::string_view why) noexcept {
  try {
    const std::string line =
        "morva: fatal: " + std::string(why) + ", on " + thread_text() + "; the process ends\n";
    told = true;
    write_all(line);
  } catch (...) {
    told = true;
    write_all("morva: fatal: ");
    write_all(why);
    write_all("; the process ends\n");
  }
  std::abort();
}

[[noreturn]] void on_terminate() noexcept {
  std::string why = "std::terminate";
  try {
    why = std::current_exception() ? "uncaught exception " + current_exception_text()
                                   : "std::terminate with no exception (a noexcept or thread rule broken)";
  } catch (...) {
  }
  die(why);
}

constexpr std::array<int, 5> FATAL_SIGNALS = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
std::array<struct sigaction, FATAL_SIGNALS.size()> previous{};

const char* signal_name(int sig) noexcept {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "a fatal signal";
  }
}

// Async-signal-safe: fixed texts and numbers written by hand.
void write_number(long value) noexcept {
  std::array<char, 24> digits{};
  std::size_t at = digits.size();
  const bool negative = value < 0;
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[--at] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && at > 1);
  if (negative) digits[--at] = '-';
  write_all(std::string_view(digits.data() + at, digits.size() - at));
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  std::size_t slot = 0;
  while (slot < FATAL_SIGNALS.size() && FATAL_SIGNALS[slot] != sig) ++slot;
  // An abort after a fatal line already written says nothing more.
  if (!(sig == SIGABRT && told.load())) {
    std::array<char, 17> name{};  // the kernel's 16 bytes and an end
    if (::prctl(PR_GET_NAME, name.data()) != 0) name[0] = '\0';
    write_all("morva: fatal signal ");
    write_all(signal_name(sig));
    write_all(" on thread '");
    write_all(std::string_view(name.data(), ::strnlen(name.data(), name.size())));
    write_all("' (tid ");
    write_number(static_cast<long>(::syscall(SYS_gettid)));
    write_all(", pid ");
    write_number(static_cast<long>(::getpid()));
    write_all("); the process ends (a core, where enabled, shows where)\n");
  }
  if (slot == FATAL_SIGNALS.size()) return;
  const struct sigaction& before = previous[slot];
  ::sigaction(sig, &before, nullptr);
  if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
    before.sa_sigaction(sig, info, context);
  } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler != nullptr) {
    before.sa_handler(sig);
  } else {
    // The default course: a fault comes again as this returns, a sent signal is sent again.
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
  }
  errno = saved_errno;
}

// The signals whose default course ends the process without a word (no core, no kernel line).
constexpr std::array<std::pair<int, const char*>, 10> ENDING_SIGNALS = {{
    {SIGHUP, "SIGHUP"},
    {SIGINT, "SIGINT"},
    {SIGQUIT, "SIGQUIT"},
    {SIGTERM, "SIGTERM"},
    {SIGPIPE, "SIGPIPE (a write to a pipe or socket whose reader is gone)"},
    {SIGXCPU, "SIGXCPU (its CPU time limit)"},
    {SIGXFSZ, "SIGXFSZ (a write past its file size limit)"},
    {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"},
    {SIGALRM, "SIGALRM"},
}};

// Async-signal-safe: names the signal and who sent it, then lets its default course end the
// process as it would have (the same exit status to the host).
void on_ending_signal(int sig, siginfo_t* info, void*) {
  const char* name = "a signal";
  for (const auto& [number, text] : ENDING_SIGNALS)
    if (number == sig) name = text;
  write_all("morva: ended by ");
  write_all(name);
  if (info != nullptr && info->si_code <= 0) {
    write_all(" sent by pid ");
    write_number(static_cast<long>(info->si_pid));
    if (info->si_pid == ::getpid()) write_all(" (this process)");
    write_all(", uid ");
    write_number(static_cast<long>(info->si_uid));
  } else if (info != nullptr) {
    write_all(" raised by the kernel for this process");
  }
  write_all(" (pid ");
  write_number(static_cast<long>(::getpid()));
  write_all("); the process ends\n");
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  // Blocked while this runs: delivered again, to its default course, as this returns.
  ::raise(sig);
}

}  // namespace

void install_reporters() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::set_terminate(&on_terminate);
    // The installing thread's (the host's main thread, as a rule) for good: never torn down, and
    // held by a static so that a leak check sees it kept.
    static SignalStack* const installer_stack =
        new SignalStack();  // NOLINT: lives as long as the thread may fault
    (void)installer_stack;
    for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
      struct sigaction action{};
      action.sa_sigaction = &on_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      ::sigaction(FATAL_SIGNALS[i], &action, &previous[i]);
    }
    // Only where the host left the default course: a handler or an ignore of the host's stays.
    for (const auto& [sig, name] : ENDING_SIGNALS) {
      struct sigaction before{};
      if (::sigaction(sig, nullptr, &before) != 0) continue;
      if ((before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL) continue;
      struct sigaction action{};
      action.sa_sigaction = &on_ending_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
      ::sigaction(sig, &action, nullptr);
    }
  });
}

SignalStack::SignalStack() noexcept {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  // Room for the handler's own frames and the host's it hands the signal to.
  const std::size_t size = std::max<std::size_t>(64 * 1024, 4 * static_cast<std::size_t>(SIGSTKSZ));
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t ours{};
  ours.ss_sp = memory;
  ours.ss_size = size;
  if (::sigaltstack(&ours, nullptr) != 0) {
    ::munmap(memory, size);
    return;
  }
  memory_ = memory;
  size_ = size;
}

SignalStack::~SignalStack() {
  if (memory_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  if (::sigaltstack(&off, nullptr) == 0) ::munmap(memory_, size_);
}

void abort_on_exception(std::string_view where) noexcept {
  std::string why(where);
  try {
    why += ": " + current_exception_text();
  } catch (...) {
  }
  die(why);
}

void abort_with(std::string_view why) noexcept { die(why); }

void tell_ending(std::string_view why) noexcept {
  try {
    write_all("morva: " + std::string(why) + ", on " + thread_text() + "\n");
  } catch (...) {
    write_all("morva: ");
    write_all(why);
    write_all("\n");
  }
}

}  // namespace morva::fatal
