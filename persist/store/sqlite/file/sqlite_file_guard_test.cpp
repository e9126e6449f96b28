// The guard against a second SQLite library in the process, seen as that library sees it: its
// classic record locks on the database's shared-lock range and on the -shm dead-man switch are
// refused while the connection is open, even from this very process, and granted once it closed;
// the guarded connection itself still writes and checkpoints; nothing is guarded without a log;
// a file another library already holds open is refused before this one opens it; and the
// library's own locks are its process's, apart from a forked child's.
#include "persist/store/sqlite/file/sqlite_file_guard.hpp"

#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace morva::persist::store {
namespace {
namespace sqlite_file_guard_cases {

constexpr off_t SHARED_FIRST = 0x40000000 + 2;
constexpr off_t SHARED_SIZE = 510;
constexpr off_t SHM_DMS_BYTE = 128;

// What another library does before it deletes the log (closing) or resets the index (opening):
// a classic write lock, on a descriptor of its own. True when granted (and then released).
bool other_library_takes(const std::string& path, off_t start, off_t length) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  const bool granted = ::fcntl(fd, F_SETLK, &lock) == 0;
  ::close(fd);  // drops every classic lock of the process on the file, as the other library's close does
  return granted;
}

SqliteDb opened(const std::string& path, std::string_view mode) {
  auto db = SqliteDb::open(path);
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(db->execute_script(std::string("PRAGMA journal_mode = ") + std::string(mode) +
                                 "; CREATE TABLE IF NOT EXISTS t (n INTEGER);")
                  .has_value());
  return std::move(*db);
}

TEST(SqliteFileGuard, RefusesAnotherLibrarysExclusiveLocksUntilTheConnectionCloses) {
  testing::TempDir dir;
  const std::string path = dir.file("store.db");
  {
    std::optional<SqliteDb> db(opened(path, "WAL"));
    auto guarded = guard_connection(*db);
    ASSERT_TRUE(guarded.has_value()) << guarded.error().message;
    ASSERT_TRUE(guard_connection(*db).has_value()) << "a second call keeps the guard";

    EXPECT_FALSE(other_library_takes(path, SHARED_FIRST, SHARED_SIZE))
        << "the exclusive lock that deletes the log";
    EXPECT_FALSE(other_library_takes(path + "-shm", SHM_DMS_BYTE, 1)) << "the lock that resets the index";
    // The other library's close dropped this library's own classic locks; the guard's stay, and
    // this connection goes on writing and checkpointing through its -shm.
    ASSERT_TRUE(db->execute_script("INSERT INTO t VALUES (1); PRAGMA wal_checkpoint(TRUNCATE);").has_value());
    EXPECT_FALSE(other_library_takes(path, SHARED_FIRST, SHARED_SIZE));
    ASSERT_TRUE(db->execute_script("INSERT INTO t VALUES (2);").has_value());
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    db.reset();
  }
  EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << "the last close checkpointed and removed the log";
  EXPECT_TRUE(other_library_takes(path, SHARED_FIRST, SHARED_SIZE));

  auto reread = SqliteDb::open(path);
  ASSERT_TRUE(reread.has_value());
  auto count = reread->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.has_value() && count->step().value_or(false));
  EXPECT_EQ(count->column_int64(0), 2);
}

TEST(SqliteFileGuard, NothingIsHeldWithoutAWriteAheadLog) {
  testing::TempDir dir;
  const std::string path = dir.file("rollback.db");
  SqliteDb rollback = opened(path, "DELETE");
  ASSERT_TRUE(guard_connection(rollback).has_value());
  EXPECT_TRUE(other_library_takes(path, SHARED_FIRST, SHARED_SIZE))
      << "a rollback journal writes under that lock";
  ASSERT_TRUE(rollback.execute_script("INSERT INTO t VALUES (1);").has_value());

  auto memory = SqliteDb::open(":memory:");
  ASSERT_TRUE(memory.has_value());
  EXPECT_TRUE(guard_connection(*memory).has_value());
}

TEST(SqliteFileGuard, AFileHeldExclusivelyIsRefusedWithTheReason) {
  testing::TempDir dir;
  const std::string path = dir.file("store.db");
  // An open-file-description write lock stands for another library in a checkpoint that never ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = SHARED_FIRST;
  lock.l_len = SHARED_SIZE;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  auto refused = SqliteFileGuard::hold(path);
  ::close(fd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with(
      "read lock on " + path + " (held exclusively by another SQLite library or process): "))
      << refused.error().message;
}

TEST(SqliteFileGuard, AFileAnotherLibraryHoldsOpenIsRefusedBeforeTheOpen) {
  testing::TempDir dir;
  const std::string path = dir.file("store.db");
  EXPECT_TRUE(SqliteFileGuard::check_before_open(path).has_value()) << "no file yet";
  {
    SqliteDb created = opened(path, "WAL");
  }

  // Another library's idle WAL connection: a classic read lock on the shared-lock range.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock{};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = SHARED_FIRST;
  lock.l_len = SHARED_SIZE;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  auto refused = SqliteBackend::open(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().message(),
      "backend: sqlite open: " + path +
          " is open through another SQLite library in this process (such as the host's sqlite3 module): two "
          "SQLite libraries on one file break each other's locks and lose writes; close that library's "
          "connections to the file before the store opens it");
  ::close(fd);

  // This library's own connections are told apart: a second store on a file the first guards opens.
  auto first = SqliteBackend::open(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = SqliteBackend::open(path);
  ASSERT_TRUE(second.has_value()) << second.error().message();
}

// Another library in this process writing the same file: its classic lock on the log's write
// byte conflicts with this library's, both ways, as another process's would; so the two never
// append to the log at once.
TEST(SqliteFileGuard, AnotherLibrarysWriteLockConflictsWithThisLibrarysOwn) {
  constexpr off_t SHM_WRITE_BYTE = 120;
  testing::TempDir dir;
  const std::string path = dir.file("store.db");
  SqliteDb db = opened(path, "WAL");
  ASSERT_TRUE(
      db.execute_script("PRAGMA busy_timeout = 0; BEGIN IMMEDIATE; INSERT INTO t VALUES (1);").has_value());
  EXPECT_FALSE(other_library_takes(path + "-shm", SHM_WRITE_BYTE, 1)) << "while this library writes";
  ASSERT_TRUE(db.execute_script("COMMIT;").has_value());

  const int fd = ::open((path + "-shm").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = SHM_WRITE_BYTE;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0) << "granted once this library's transaction ended";
  auto refused = db.execute_script("INSERT INTO t VALUES (2);");
  ASSERT_FALSE(refused.has_value()) << "while the other library writes";
  EXPECT_EQ(refused.error().code, SQLITE_BUSY) << refused.error().message;
  ::close(fd);
  EXPECT_TRUE(db.execute_script("INSERT INTO t VALUES (3);").has_value());
}

// A descriptor number the kernel hands out again, after a connection closed, locks the file it
// now names: the lock layer forgets a descriptor as it closes.
TEST(SqliteFileGuard, ADescriptorNumberUsedAgainLocksItsNewFile) {
  constexpr off_t SHM_WRITE_BYTE = 120;
  testing::TempDir dir;
  for (int round = 0; round < 3; ++round) {
    const std::string path = dir.file("store" + std::to_string(round) + ".db");
    SqliteDb db = opened(path, "WAL");
    ASSERT_TRUE(
        db.execute_script("PRAGMA busy_timeout = 0; BEGIN IMMEDIATE; INSERT INTO t VALUES (1);").has_value());
    EXPECT_FALSE(other_library_takes(path + "-shm", SHM_WRITE_BYTE, 1)) << "round " << round;
    ASSERT_TRUE(db.execute_script("COMMIT;").has_value());
    EXPECT_TRUE(other_library_takes(path + "-shm", SHM_WRITE_BYTE, 1)) << "round " << round;
  }
}

// A forked child is another process: a connection it opens on its parent's file waits for the
// parent's write lock as any other process's would, whether the parent took it before the fork or
// after.
TEST(SqliteFileGuard, AForkedChildsConnectionWaitsForItsParentsWriteLock) {
  for (const bool locked_before_fork : {true, false}) {
    SCOPED_TRACE(locked_before_fork ? "locked before the fork" : "locked after it");
    testing::TempDir dir;
    const std::string path = dir.file("store.db");
    SqliteDb db = opened(path, "WAL");
    ASSERT_TRUE(db.execute_script("PRAGMA busy_timeout = 0; INSERT INTO t VALUES (0);").has_value());
    const auto lock = [&db] {
      return db.execute_script("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);").has_value();
    };
    if (locked_before_fork) {
      ASSERT_TRUE(lock());
    }
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(4);
      auto other = SqliteDb::open(path);
      if (!other) ::_exit(3);
      auto begun = other->execute_script("PRAGMA busy_timeout = 0; BEGIN IMMEDIATE;");
      ::_exit(begun ? 1 : begun.error().code == SQLITE_BUSY ? 0 : 2);
    }
    if (!locked_before_fork) {
      EXPECT_TRUE(lock());
    }
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(go[0]);
    ::close(go[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child took the write lock its parent holds";
    ASSERT_TRUE(db.execute_script("COMMIT;").has_value());
  }
}

// A child forked while a parent thread holds one of SQLite's process-wide mutexes past the fork's
// wait for it cannot use SQLite (that mutex never wakes there): its open is refused at once, with
// what to do instead, rather than hanging.
TEST(SqliteFileGuard, AChildForkedWhileAParentThreadHoldsASqliteMutexIsRefusedItsOpen) {
  testing::TempDir dir;
  const std::string path = dir.file("store.db");
  SqliteDb db = opened(path, "WAL");
  std::atomic<bool> held{false};
  std::atomic<bool> forked{false};
  std::thread holder([&] {
    sqlite3_mutex* mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP3);
    sqlite3_mutex_enter(mutex);
    held = true;
    while (!forked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sqlite3_mutex_leave(mutex);
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const pid_t child = ::fork();  // after the fork's bounded wait for the mutex
  if (child == 0) {
    auto other = SqliteDb::open(path);
    ::_exit(other ? 1 : other.error().message.find("spawn or forkserver") != std::string::npos ? 0 : 2);
  }
  forked = true;
  holder.join();
  ASSERT_GE(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened on a copied held mutex; 2: refused with another text";
  EXPECT_TRUE(SqliteDb::open(path).has_value()) << "the parent itself opens as before";
}

// Two connections of this library on one file share their locks as the library expects of one
// process: each writes, and the last close still checkpoints and removes the log.
TEST(SqliteFileGuard, ConnectionsOfThisLibraryShareTheirLocks) {
  testing::TempDir dir;
  const std::string path = dir.file("store.db");
  {
    std::optional<SqliteDb> first(opened(path, "WAL"));
    std::optional<SqliteDb> second(opened(path, "WAL"));
    ASSERT_TRUE(first->execute_script("INSERT INTO t VALUES (1);").has_value());
    ASSERT_TRUE(second->execute_script("INSERT INTO t VALUES (2);").has_value());
    first.reset();
    ASSERT_TRUE(second->execute_script("INSERT INTO t VALUES (3);").has_value());
    second.reset();
  }
  EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << "the last close checkpointed and removed the log";
  EXPECT_TRUE(other_library_takes(path, SHARED_FIRST, SHARED_SIZE)) << "no lock outlives the connections";
  auto reread = SqliteDb::open(path);
  ASSERT_TRUE(reread.has_value());
  auto count = reread->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.has_value() && count->step().value_or(false));
  EXPECT_EQ(count->column_int64(0), 3);
}

}  // namespace sqlite_file_guard_cases
}  // namespace
}  // namespace morva::persist::store
