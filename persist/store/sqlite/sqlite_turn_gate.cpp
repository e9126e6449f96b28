// The side file's locks and futex word.
#include "persist/store/sqlite/sqlite_turn_gate.hpp"

#include "base/fork_pause.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace morva::persist::store {
namespace {

// The byte whose read locks are the registered waits; the word lies at the file's start, and the
// time of the last bump (monotonic_ms) after it.
constexpr off_t WAITING_BYTE = 64;
constexpr off_t FILE_BYTES = 8;

struct flock waiting_byte(short type) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = WAITING_BYTE;
  lock.l_len = 1;
  return lock;
}

// Milliseconds of the system's monotonic clock, the same in every process (wrapping).
std::uint32_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1'000'000);
}

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// The gates found unusable in this process, each told once; held by the forking thread across a
// fork, since a forked child's first open makes gates.
std::mutex& told_mutex() {
  static auto* mutex = new std::mutex;  // NOLINT: used up to the process's last moment
  return *mutex;
}
[[maybe_unused]] const int told_across_fork =
    pthread_atfork([] { told_mutex().lock(); }, [] { told_mutex().unlock(); }, [] { told_mutex().unlock(); });

// A side file that cannot be made or used: one WARNING per path, saying what it costs and what to do.
void tell_unusable(const std::string& path, const std::string& why) {
  {
    static auto* told = new std::set<std::string>;  // NOLINT: as the mutex
    const std::lock_guard held(told_mutex());
    if (!told->insert(path).second) return;
  }
  log::log_event("morva_persist::store::sqlite", log::LogLevel::Warn,
                 fmt::format("the store's turn gate {} cannot be used ({}): this process's bulk writes hand "
                             "no turns to other processes' writers, and its writers wait for the write lock "
                             "without it, polling, as an older build's do; remove what is in its place (the "
                             "store makes it anew, a regular file of its own user, mode 0600) or give it to "
                             "the user the store runs as",
                             path, why),
                 {{"file", path}});
}

}  // namespace

SqliteTurnGate::SqliteTurnGate(const std::string& file) : owner_(::getpid()) {
  if (file.empty()) return;
  const std::string path = file + "-turns";
  // Made as the store's own files are: its owner's alone. A store on a file this process may
  // only read waits without it, as it did before.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  writable_ = fd_ >= 0;
  const int made_error = errno;
  if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    tell_unusable(path, os_error_text(made_error));
    return;
  }
  struct stat st{};
  // The word is mapped only where the file holds it (a page past the file's end faults); every
  // opener that may writes its bytes first, and none ever shortens it.
  const bool sized = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) &&
                     (st.st_size >= FILE_BYTES || (writable_ && ::ftruncate(fd_, FILE_BYTES) == 0));
  // Mapped through a description of its own: a mapping holds its description open, and a child
  // forked with the mapping would keep the locks of the one they are taken on.
  const int map_fd =
      sized ? ::open(path.c_str(), (writable_ ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW) : -1;
  void* mapped = map_fd >= 0 ? ::mmap(nullptr, FILE_BYTES, PROT_READ | (writable_ ? PROT_WRITE : 0),
                                      MAP_SHARED, map_fd, 0)
                             : MAP_FAILED;
  if (map_fd >= 0) ::close(map_fd);
  if (mapped == MAP_FAILED) {
    const int error = errno;
    tell_unusable(path, !S_ISREG(st.st_mode) ? std::string("not a regular file")
                        : !sized             ? "it cannot be sized: " + os_error_text(error)
                                             : "it cannot be mapped: " + os_error_text(error));
    ::close(fd_);
    fd_ = -1;
    return;
  }
  word_ = static_cast<std::atomic<std::uint32_t>*>(mapped);
  seen_ = word_->load(std::memory_order_acquire);
  fork_pause::child_closes(fd_);  // a child would otherwise share this description's lock
}

SqliteTurnGate::~SqliteTurnGate() {
  if (fd_ < 0 || owner_ != ::getpid()) return;  // a forked child's copy: its descriptor is closed
  done();
  ::munmap(static_cast<void*>(word_), FILE_BYTES);
  fork_pause::child_closes_no_more(fd_);
  ::close(fd_);
}

bool SqliteTurnGate::usable() const { return fd_ >= 0 && owner_ == ::getpid(); }

void SqliteTurnGate::wait(std::chrono::steady_clock::duration at_most) {
  if (!usable()) {
    std::this_thread::sleep_for(at_most);
    return;
  }
  if (!registered_) {
    struct flock lock = waiting_byte(F_RDLCK);
    registered_ = ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
    // A turn that ended between the failed try and the lock did not see this wait: tried again
    // at once, then woken by the next turn's end.
    seen_ = word_->load(std::memory_order_acquire);
    if (registered_) return;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at_most).count();
  const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // Returns at once when a turn ended since the last look (the word moved).
  if (futex(word_, FUTEX_WAIT, seen_, &timeout) != 0 && errno != EAGAIN && errno != ETIMEDOUT &&
      errno != EINTR)
    std::this_thread::sleep_for(at_most);  // no futex on this mapping: the poll as before
  seen_ = word_->load(std::memory_order_acquire);
}

void SqliteTurnGate::done() {
  if (!registered_ || !usable()) return;
  struct flock lock = waiting_byte(F_UNLCK);
  (void)::fcntl(fd_, F_OFD_SETLK, &lock);
  registered_ = false;
}

bool SqliteTurnGate::others_waiting() const {
  if (!usable()) return false;
  struct flock lock = waiting_byte(F_WRLCK);
  return ::fcntl(fd_, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool SqliteTurnGate::wake_others() const {
  if (!writable_ || !others_waiting()) return false;
  wake_all();
  return true;
}

bool SqliteTurnGate::wake_after_commit() const {
  if (!writable_ || !usable()) return false;
  std::atomic<std::uint32_t>& last = word_[1];
  const std::uint32_t now = monotonic_ms();
  std::uint32_t seen = last.load(std::memory_order_relaxed);
  if (now - seen < static_cast<std::uint32_t>(COMMIT_WAKE_EVERY.count()) || !others_waiting()) return false;
  if (!last.compare_exchange_strong(seen, now, std::memory_order_relaxed)) return false;
  wake_all();
  return true;
}

void SqliteTurnGate::wake_all() const {
  word_[1].store(monotonic_ms(), std::memory_order_relaxed);
  word_->fetch_add(1, std::memory_order_acq_rel);
  (void)futex(word_, FUTEX_WAKE, INT_MAX, nullptr);
}

void SqliteTurnGate::wait_for_others() const {
  const auto until = std::chrono::steady_clock::now() +
                     (stalled_.load(std::memory_order_relaxed) ? STALLED_BOUND : HANDOVER_BOUND);
  bool waiting = others_waiting();
  auto woken = std::chrono::steady_clock::now();
  while (waiting && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    waiting = others_waiting();
    // The woken writers take the lock one after another; each that found it taken again sleeps
    // its back-off (up to 100 ms), which no commit of theirs cuts short: woken again, so the
    // lock passes from one to the next as each gives it back.
    if (const auto now = std::chrono::steady_clock::now();
        waiting && writable_ && now - woken >= REWAKE_EVERY) {
      woken = now;
      wake_all();
    }
  }
  stalled_.store(waiting, std::memory_order_relaxed);
}

}  // namespace morva::persist::store
