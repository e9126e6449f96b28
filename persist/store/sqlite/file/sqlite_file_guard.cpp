// The two open-file-description read locks of SqliteFileGuard. The byte offsets are SQLite's
// unix file format (os_unix.c): the shared-lock range is 510 bytes from PENDING_BYTE + 2, where
// PENDING_BYTE is 0x40000000; the -shm lock bytes begin at 120, eight of them, and the
// dead-man switch is the byte after them.
#include "persist/store/sqlite/file/sqlite_file_guard.hpp"

#include "base/os_error.hpp"
#include "base/try.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace morva::persist::store {
namespace {

constexpr off_t PENDING_BYTE = 0x40000000;
constexpr off_t SHARED_FIRST = PENDING_BYTE + 2;
constexpr off_t SHARED_SIZE = 510;
constexpr off_t SHM_DMS_BYTE = 120 + 8;

// Another library's exclusive lock lasts one checkpoint or one -shm reset.
constexpr auto LOCK_WAIT = std::chrono::seconds(2);
constexpr auto LOCK_RETRY = std::chrono::milliseconds(5);

// Guards this library holds, per file: a classic lock of this process on a file in here may be
// this library's own.
// Neither table is ever destroyed: connections may still close while the process exits.
std::mutex held_mutex;
std::map<SqliteFileGuard::FileId, int>& held_files() {
  static auto* files = new std::map<SqliteFileGuard::FileId, int>;  // NOLINT: guarded by held_mutex
  return *files;
}

// The guard of each guarded connection, dropped by the connection's closer.
std::mutex connections_mutex;
std::map<const sqlite3*, SqliteFileGuard>& guarded_connections() {
  static auto* guards =
      new std::map<const sqlite3*, SqliteFileGuard>;  // NOLINT: guarded by connections_mutex
  return *guards;
}

std::optional<SqliteFileGuard::FileId> file_id(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return SqliteFileGuard::FileId{static_cast<unsigned long long>(st.st_dev),
                                 static_cast<unsigned long long>(st.st_ino)};
}

// True when a classic record lock of this very process conflicts with a write lock on the range
// (open-file-description locks report no process; other processes' locks report theirs).
bool locked_by_this_process(const std::string& path, off_t start, off_t length) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return false;
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = start;
  probe.l_len = length;
  probe.l_pid = 0;
  if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK && probe.l_pid == ::getpid();
}

std::expected<UniqueFd, SqliteError> read_locked(const std::string& path, off_t start, off_t length) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return std::unexpected(SqliteError{0, 0, "open " + path + ": " + os_error_text(errno)});
  const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
  for (;;) {
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    lock.l_pid = 0;  // open-file-description locks require it
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) return fd;
    const int error = errno;
    if ((error != EAGAIN && error != EACCES && error != EINTR) ||
        std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(SqliteError{
          0, 0,
          "read lock on " + path +
              " (held exclusively by another SQLite library or process): " + os_error_text(error)});
    }
    std::this_thread::sleep_for(LOCK_RETRY);
  }
}

// ---- the library's locks as open-file-description locks ----

// Per file, the description that owns every lock this library takes on it, and the library's
// descriptors of the file seen so far; the description closes, dropping its locks, when the last
// of them closes. Never destroyed: connections may still close while the process exits.
//
// The owner is a description this process opened itself, the file opened again through its
// descriptor. A duplicate of the descriptor would be no good: a forked child shares its parent's
// descriptions, and so would hold the very locks its parent takes. For the same reason a child
// drops the owners it inherited before its first lock (the parent's copies keep the parent's
// locks); it takes its own, and its locks meet its parent's as another process's do.
struct LockOwner {
  int fd = -1;
  std::set<int> users;
};
std::mutex owners_mutex;
std::map<SqliteFileGuard::FileId, LockOwner>& lock_owners() {
  static auto* owners = new std::map<SqliteFileGuard::FileId, LockOwner>;  // NOLINT: guarded by owners_mutex
  return *owners;
}
// A descriptor seen before keeps its file and that file's owner until description_close: every
// descriptor SQLite closes goes through it, so a lock needs no fstat of its descriptor.
struct SeenFd {
  SqliteFileGuard::FileId file;
  int owner = -1;
};
std::map<int, SeenFd>& owner_of_fd() {
  static auto* by_fd = new std::map<int, SeenFd>;  // NOLINT: guarded by owners_mutex
  return *by_fd;
}

// Set in a forked child (the tables are its parent's); read and cleared under owners_mutex.
bool owners_inherited = false;
// Registered at load, before fork_pause's handlers, so those run first and the library's threads
// have stopped by the time this one takes the lock.
[[maybe_unused]] const int owners_across_fork =
    pthread_atfork([] { owners_mutex.lock(); }, [] { owners_mutex.unlock(); },
                   [] {
                     owners_inherited = true;
                     owners_mutex.unlock();
                   });

// Under owners_mutex.
void forget_inherited_owners() {
  if (!owners_inherited) return;
  owners_inherited = false;
  for (const auto& [file, owner] : lock_owners()) ::close(owner.fd);
  lock_owners().clear();
  owner_of_fd().clear();
}

int open_owner(int fd) {
  const int mode = ::fcntl(fd, F_GETFL);
  if (mode < 0) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(self.c_str(), (mode & O_ACCMODE) | O_CLOEXEC | O_NOCTTY);
  if (own >= 0) return own;
  // No /proc, or the file no longer opens for this process: a duplicate, as good but in a child.
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int lock_owner_fd(int fd) {
  {
    const std::lock_guard lock(owners_mutex);
    forget_inherited_owners();
    if (auto seen = owner_of_fd().find(fd); seen != owner_of_fd().end()) return seen->second.owner;
  }
  const auto id = file_id(fd);
  if (!id) return -1;
  const std::lock_guard lock(owners_mutex);
  forget_inherited_owners();
  auto& owners = lock_owners();
  auto it = owners.find(*id);
  if (it == owners.end()) {
    const int own = open_owner(fd);
    if (own < 0) return -1;
    it = owners.emplace(*id, LockOwner{own, {}}).first;
  }
  it->second.users.insert(fd);
  owner_of_fd()[fd] = SeenFd{*id, it->second.fd};
  return it->second.fd;
}

extern "C" int description_fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);  // as the C library's own fcntl reads it
  va_end(args);
  int ofd_cmd = 0;
  switch (cmd) {
    case F_SETLK:
      ofd_cmd = F_OFD_SETLK;
      break;
    case F_SETLKW:
      ofd_cmd = F_OFD_SETLKW;
      break;
    case F_GETLK:
      ofd_cmd = F_OFD_GETLK;
      break;
    default:
      return ::fcntl(fd, cmd, arg);
  }
  auto* request = static_cast<struct flock*>(arg);
  request->l_pid = 0;  // open-file-description locks require it
  const int owner = lock_owner_fd(fd);
  if (owner < 0) return -1;
  return ::fcntl(owner, ofd_cmd, request);
}

extern "C" int description_close(int fd) {
  int released = -1;
  {
    const std::lock_guard lock(owners_mutex);
    forget_inherited_owners();
    auto& by_fd = owner_of_fd();
    if (auto seen = by_fd.find(fd); seen != by_fd.end()) {
      auto& owners = lock_owners();
      if (auto it = owners.find(seen->second.file); it != owners.end()) {
        it->second.users.erase(fd);
        if (it->second.users.empty()) {
          released = it->second.fd;
          owners.erase(it);
        }
      }
      by_fd.erase(seen);
    }
  }
  if (released >= 0) ::close(released);
  return ::close(fd);
}

// ---- a forked child's own SQLite state ----

// SQLite's unix layer keeps, per file, this process's lock state and the -shm mapping with their
// mutexes, found again by the file's device and inode number. A child copies them as the fork
// found them: a mutex a parent thread held never wakes, and a lock one of the parent's
// connections held looks held to the child's own. So every forked process shows SQLite its files
// under inode numbers of its own generation: its connections make state of their own, and the
// copies are never touched (the parent's connections are never closed there, see SqliteDb). The
// library's process-wide mutexes are taken around the fork, so that none is copied held; where a
// thread keeps one past FORK_QUIET_WAIT, the child refuses SQLite altogether.
constexpr auto FORK_QUIET_WAIT = std::chrono::seconds(2);
constexpr std::array STATIC_MUTEXES = {
    SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_MEM,  SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_PRNG,
    SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM, SQLITE_MUTEX_STATIC_APP1, SQLITE_MUTEX_STATIC_APP2,
    SQLITE_MUTEX_STATIC_APP3, SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_VFS2, SQLITE_MUTEX_STATIC_VFS3};

std::atomic<bool> sqlite_started{false};      // use_description_locks ran: the library is initialised
std::atomic<unsigned> fork_generation{0};     // forks between the first process and this one
std::atomic<bool> sqlite_copied_busy{false};  // this process was forked with a SQLite mutex held
bool quiet_at_fork = false;                   // the forking thread holds every static mutex

ino_t own_inode(ino_t inode) {
  const unsigned generation = fork_generation.load(std::memory_order_relaxed) % 255;
  // High bits no inode number of a local file system reaches.
  return generation == 0 ? inode : inode ^ (static_cast<ino_t>(generation) << 56);
}

extern "C" int generation_stat(const char* path, struct stat* st) {
  const int rc = ::stat(path, st);
  if (rc == 0) st->st_ino = own_inode(st->st_ino);
  return rc;
}

extern "C" int generation_fstat(int fd, struct stat* st) {
  const int rc = ::fstat(fd, st);
  if (rc == 0) st->st_ino = own_inode(st->st_ino);
  return rc;
}

void quiet_sqlite_before_fork() {
  quiet_at_fork = false;
  if (!sqlite_started.load(std::memory_order_acquire)) return;
  // Never waiting on one while holding another: the library's own order among them is not ours.
  const auto deadline = std::chrono::steady_clock::now() + FORK_QUIET_WAIT;
  for (;;) {
    std::size_t taken = 0;
    while (taken < STATIC_MUTEXES.size() &&
           sqlite3_mutex_try(sqlite3_mutex_alloc(STATIC_MUTEXES[taken])) == SQLITE_OK)
      ++taken;
    if (taken == STATIC_MUTEXES.size()) {
      quiet_at_fork = true;
      return;
    }
    while (taken > 0) sqlite3_mutex_leave(sqlite3_mutex_alloc(STATIC_MUTEXES[--taken]));
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void release_sqlite_after_fork() {
  if (!quiet_at_fork) return;
  for (const int id : STATIC_MUTEXES) sqlite3_mutex_leave(sqlite3_mutex_alloc(id));
}

// After owners_across_fork: its prepare runs after this one's (the library calls fcntl and close
// holding its mutexes, so owners_mutex comes after them).
[[maybe_unused]] const int sqlite_across_fork = pthread_atfork(
    [] {
      quiet_sqlite_before_fork();
      held_mutex.lock();
      connections_mutex.lock();
    },
    [] {
      connections_mutex.unlock();
      held_mutex.unlock();
      release_sqlite_after_fork();
    },
    [] {
      connections_mutex.unlock();
      held_mutex.unlock();
      if (sqlite_started.load(std::memory_order_relaxed) && !quiet_at_fork)
        sqlite_copied_busy.store(true, std::memory_order_relaxed);
      release_sqlite_after_fork();
      fork_generation.fetch_add(1, std::memory_order_relaxed);
    });

}  // namespace

void use_description_locks() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || unix_vfs->xSetSystemCall == nullptr) return;
    // The unix VFS variants share one table of system calls.
    (void)unix_vfs->xSetSystemCall(unix_vfs, "fcntl",
                                   reinterpret_cast<sqlite3_syscall_ptr>(&description_fcntl));
    (void)unix_vfs->xSetSystemCall(unix_vfs, "close",
                                   reinterpret_cast<sqlite3_syscall_ptr>(&description_close));
    (void)unix_vfs->xSetSystemCall(unix_vfs, "stat", reinterpret_cast<sqlite3_syscall_ptr>(&generation_stat));
    (void)unix_vfs->xSetSystemCall(unix_vfs, "fstat",
                                   reinterpret_cast<sqlite3_syscall_ptr>(&generation_fstat));
    sqlite_started.store(true, std::memory_order_release);
  });
}

std::optional<std::string> sqlite_unusable_after_fork() {
  if (!sqlite_copied_busy.load(std::memory_order_relaxed)) return std::nullopt;
  return "this process was forked while a thread of its parent held one of SQLite's process-wide locks "
         "for longer than the fork waits, and SQLite cannot be used in it: open the store in a process "
         "started with the spawn or forkserver method (multiprocessing.get_context(\"spawn\")), or fork "
         "while no thread of the parent is inside a store call";
}

std::expected<SqliteFileGuard, SqliteError> SqliteFileGuard::hold(const std::string& db_path) {
  auto db = read_locked(db_path, SHARED_FIRST, SHARED_SIZE);
  MORVA_TRY(db);
  auto shm = read_locked(db_path + "-shm", SHM_DMS_BYTE, 1);
  MORVA_TRY(shm);
  auto id = file_id(db->get());
  if (!id) return std::unexpected(SqliteError{0, 0, "stat " + db_path + ": " + os_error_text(errno)});
  return SqliteFileGuard(std::move(*db), std::move(*shm), *id);
}

std::expected<void, SqliteError> SqliteFileGuard::check_before_open(const std::string& db_path) {
  UniqueFd fd(::open(db_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return {};
  const auto id = file_id(fd.get());
  if (!id) return {};
  const std::lock_guard lock(held_mutex);
  if (held_files().contains(*id)) return {};
  if (locked_by_this_process(db_path, SHARED_FIRST, SHARED_SIZE) ||
      locked_by_this_process(db_path + "-shm", SHM_DMS_BYTE, 1)) {
    return std::unexpected(SqliteError{
        0, 0,
        db_path + " is open through another SQLite library in this process (such as the host's sqlite3 "
                  "module): two SQLite libraries on one file break each other's locks and lose writes; "
                  "close that library's connections to the file before the store opens it"});
  }
  return {};
}

SqliteFileGuard::SqliteFileGuard(UniqueFd db, UniqueFd shm, FileId file)
    : db_(std::move(db)), shm_(std::move(shm)), file_(file), counted_(true) {
  const std::lock_guard lock(held_mutex);
  ++held_files()[file_];
}

SqliteFileGuard::SqliteFileGuard(SqliteFileGuard&& other) noexcept
    : db_(std::move(other.db_)),
      shm_(std::move(other.shm_)),
      file_(other.file_),
      counted_(std::exchange(other.counted_, false)) {}

SqliteFileGuard::~SqliteFileGuard() {
  if (!counted_) return;
  const std::lock_guard lock(held_mutex);
  auto& files = held_files();
  if (auto it = files.find(file_); it != files.end() && --it->second == 0) files.erase(it);
}

std::expected<void, SqliteError> guard_connection(SqliteDb& db) {
  {
    const std::lock_guard lock(connections_mutex);
    if (guarded_connections().contains(db.handle())) return {};
  }
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (file == nullptr || *file == '\0') return {};  // in memory or temporary: no other library reaches it
  // The mode the connection runs in; then a read, which maps the -shm and takes this library's own
  // locks first, so the guard never stands in the way of its first open.
  auto mode = db.prepare("PRAGMA journal_mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto row = mode->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || strcasecmp(std::string(mode->column_text(0)).c_str(), "wal") != 0) return {};
  auto read = db.prepare("SELECT count(*) FROM sqlite_schema");
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto stepped = read->step(); !stepped) return std::unexpected(std::move(stepped.error()));
  read->reset();
  auto guard = SqliteFileGuard::hold(file);
  if (!guard)
    return std::unexpected(SqliteError{
        0, 0, "cannot guard the write-ahead log against another SQLite library: " + guard.error().message});
  const std::lock_guard lock(connections_mutex);
  guarded_connections().emplace(db.handle(), std::move(*guard));
  return {};
}

void release_connection_guard(sqlite3* db) {
  std::optional<SqliteFileGuard> released;  // destroyed after the lock is let go
  const std::lock_guard lock(connections_mutex);
  auto& guards = guarded_connections();
  if (auto it = guards.find(db); it != guards.end()) {
    released.emplace(std::move(it->second));
    guards.erase(it);
  }
}

}  // namespace morva::persist::store
