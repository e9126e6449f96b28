// The store's log checkpoints: a commit on the store's connection leaves the log in it (copying it
// into the database syncs the file, and the lock would be held for that), the release of the lock
// wakes a checkpoint thread once past its bound (one per file, none in memory), and the log stays
// bounded: over many ingests, beside a second
// store on the file, and across processes killed at any instant; a reader whose snapshot keeps
// the copies from finishing holds no writer.
#include "base/encoding.hpp"
#include "base/test_child.hpp"
#include "base/test_temp_dir.hpp"
#include "base/test_wait.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/store/bulk_rows_test_support.hpp"
#include "persist/store/open/backend_open.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_bulk_turns.hpp"
#include "persist/store/sqlite/sqlite_log_lines_test_support.hpp"
#include "persist/store/sqlite/sqlite_turn_gate.hpp"
#include "persist/store/sqlite/sqlite_write_hold.hpp"
#include "persist/store/traces/trace_batch_write.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The cut of a log's file fails (EIO, as on a failing device) where a test asks it to, its tries
// counted; every other truncate goes through.
namespace cut_failures {
std::atomic<const char*> failing{nullptr};  // the log file whose cuts fail
std::atomic<int> tried{0};
}  // namespace cut_failures

extern "C" int truncate(const char* file, off_t length) noexcept {
  using Real = int (*)(const char*, off_t);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "truncate"));
  const char* failing = cut_failures::failing.load();
  if (failing != nullptr && std::strcmp(file, failing) == 0) {
    ++cut_failures::tried;
    errno = EIO;
    return -1;
  }
  return real(file, length);
}

// The syncs of every file take this long more where a test asks it to: a disk under load, where
// each of the checkpoint's syncs waits behind others' writes.
namespace slow_syncs {
std::atomic<int> delay_ms{0};

template <class Real>
int delayed(const char* name, int fd) {
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name));
  if (const int ms = delay_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return real(fd);
}
}  // namespace slow_syncs

extern "C" int fsync(int fd) { return slow_syncs::delayed<int (*)(int)>("fsync", fd); }
extern "C" int fdatasync(int fd) { return slow_syncs::delayed<int (*)(int)>("fdatasync", fd); }

namespace morva::persist::store {
namespace {
namespace sqlite_wal_checkpoint_cases {

// A log this long is far past what the checkpoint thread lets it grow to without a reader.
constexpr int LONG_LOG_PAGES = 8 * SqliteBackend::WAL_CHECKPOINT_PAGES;

// The log's length and how much of it is in the database, from the first header of the -shm file
// (its format is SQLite's, fixed: the frame count at byte 16, the copied frames at byte 96).
struct WalIndex {
  std::uint32_t frames = 0;
  std::uint32_t copied = 0;
};

WalIndex wal_index(const std::string& db_path) {
  WalIndex out;
  const int fd = ::open((db_path + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  unsigned char header[136] = {};
  if (::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header)) {
    std::memcpy(&out.frames, header + 16, sizeof out.frames);
    std::memcpy(&out.copied, header + 96, sizeof out.copied);
  }
  ::close(fd);
  return out;
}

// Waits until the checkpoint thread copied the whole log (or 20 s went by), where the log is long
// enough to have woken it.
WalIndex wait_for_copy(const std::string& db_path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  WalIndex now = wal_index(db_path);
  while (now.copied < now.frames &&
         now.frames >= static_cast<std::uint32_t>(SqliteBackend::WAL_CHECKPOINT_PAGES) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    now = wal_index(db_path);
  }
  return now;
}

// The threads of this process.
int thread_count() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

void exec(SqliteDb& db, const std::string& sql) {
  auto done = db.execute_script(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
}

std::shared_ptr<SqliteBackend> open_store(const std::string& path) {
  auto opened = open_sqlite_backend("sqlite:///" + path, false);
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  return opened ? *opened : nullptr;
}

// One commit of `pages` pages of fresh data.
void write_pages(const SqliteBackend& backend, int pages) {
  auto conn = backend.lock();
  exec(*conn, "INSERT INTO bulk (b) VALUES (randomblob(" + std::to_string(pages * 4000) + "))");
}

// One commit of `pages` fresh pages through a statement (where a held log refuses it): "" or the
// refusal's text.
std::string try_write_pages(const SqliteBackend& backend, int pages) {
  auto conn = backend.lock();
  auto stmt = conn->prepare("INSERT INTO bulk (b) VALUES (randomblob(?1))");
  if (!stmt) return stmt.error().message;
  if (auto bound = stmt->bind_int64(1, static_cast<std::int64_t>(pages) * 4000); !bound)
    return bound.error().message;
  auto done = stmt->step();
  return done ? "" : done.error().message;
}

records::TraceEventRow ingest_event(int i) {
  return store::testing::event_beside("agent", "k", i, Timestamp::from_unix_seconds(1'900'000'000));
}

class WalCheckpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(path_);
    ASSERT_NE(store_, nullptr);
    auto conn = store_->lock();
    exec(*conn, "CREATE TABLE bulk (n INTEGER PRIMARY KEY, b BLOB)");
  }

  morva::test::TempDir dir_{"morva-wal-checkpoint"};
  std::string path_ = dir_.file("store.db");
  std::shared_ptr<SqliteBackend> store_;
};

// A commit that leaves the log past its bound copies none of it while the lock is held; giving
// the lock back has it all copied (nothing reads an older snapshot).
TEST_F(WalCheckpoints, ACommitLeavesTheCopyToTheLocksRelease) {
  wait_for_copy(path_);  // the thread idle: the migrations' log copied
  {
    auto conn = store_->lock();
    exec(*conn, "INSERT INTO bulk (b) VALUES (randomblob(" +
                    std::to_string(2 * SqliteBackend::WAL_CHECKPOINT_PAGES * 4096) + "))");
    const WalIndex held = wal_index(path_);
    EXPECT_GE(held.frames, static_cast<std::uint32_t>(2 * SqliteBackend::WAL_CHECKPOINT_PAGES));
    EXPECT_EQ(held.copied, 0u) << "the commit checkpointed the log under the lock";
  }
  const WalIndex released = wait_for_copy(path_);
  EXPECT_EQ(released.copied, released.frames);
  // Short commits copy nothing, held or released.
  write_pages(*store_, 10);
  const WalIndex short_log = wal_index(path_);
  EXPECT_LT(short_log.frames, 100u) << "the next commit restarted the copied log";
  EXPECT_EQ(short_log.copied, 0u);
}

// Many ingests, alone and beside a second store on the same file (as another process would be):
// the log stays bounded about the larger bound, where a commit copies and restarts it itself
// (the thread's copy lags by what is committed while it runs; a writer that never pauses leaves
// frames behind each pass until the thread holds the writers off for the last of them), and ends
// copied. The same over a bulk write's turns back to back, each its own commit of 60 pages, as a
// sweep's go: 200 of them write past the larger bound.
TEST_F(WalCheckpoints, TheLogStaysBoundedOverManyIngests) {
  struct Case {
    const char* name;
    bool second_store;
    bool in_turns;
  };
  const Case cases[] = {{"one store", false, false},
                        {"two stores on the file", true, false},
                        {"a bulk write in turns", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<SqliteBackend> other = c.second_store ? open_store(path_) : nullptr;
    SqliteBulkTurns turns(*store_);
    std::uint32_t longest = 0;
    for (int i = 0; i < (c.in_turns ? 200 : 600); ++i) {
      if (c.in_turns) {
        turns.start();
        write_pages(*store_, 60);
        turns.finished();
        longest = std::max(longest, wal_index(path_).frames);
        continue;
      }
      const records::TraceEventRow row = ingest_event(i + (c.second_store ? 1000 : 0));
      const SqliteBackend& writer = other && i % 2 == 1 ? *other : *store_;
      ASSERT_TRUE(insert_trace_batch(writer, std::span(&row, 1), {}).has_value());
      if (i % 10 == 0) write_pages(writer, 30);
      longest = std::max(longest, wal_index(path_).frames);
    }
    EXPECT_GT(longest, static_cast<std::uint32_t>(SqliteBackend::WAL_CHECKPOINT_PAGES / 2)) << "a weak load";
    // Room for a loaded machine: past the larger bound a commit's restart gives way to a pass of
    // the thread under way (it never waits), so the log can run on for a few commits there.
    // bench/ measures how tight the bound is held.
    EXPECT_LT(longest, static_cast<std::uint32_t>(2 * LONG_LOG_PAGES));
    const WalIndex end = wait_for_copy(path_);
    EXPECT_TRUE(end.copied == end.frames ||
                end.frames < static_cast<std::uint32_t>(SqliteBackend::WAL_CHECKPOINT_PAGES));
  }
}

// The log's file size as the file system has it (0 when there is none).
std::int64_t log_file_bytes(const std::string& db_path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(db_path + "-wal", error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

// Writers that never pause, of this process and of another: the log's file stays within 64 MiB
// while they go on (it restarts beside them), not only once they stop, however late the checkpoint
// thread's passes come: on a slow disk each pass waits out its syncs while the writers go on. Each
// case writes about eight times the bound, four on the slow disk. (Beside syncs of 40 ms it grew
// to twice the bound and more before a pass handed it over.)
TEST_F(WalCheckpoints, TheLogRestartsWhileWritersNeverPause) {
  constexpr std::int64_t BOUND = 64LL << 20;
  constexpr int PAGES = 20;
  constexpr int COMMITS = 6000;
  struct Case {
    const char* name;
    int threads;
    bool other_process;
    bool in_turns;
    int sync_ms;
  };
  const Case cases[] = {{"one writer", 1, false, false, 0},
                        {"eight threads", 8, false, false, 0},
                        {"a bulk write in turns beside a writer", 1, false, true, 0},
                        {"beside another process's writer", 1, true, false, 0},
                        {"one writer on a slow disk", 1, false, false, 40},
                        {"beside another process's writer on a slow disk", 1, true, false, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(morva::test::eventually([&] { return log_file_bytes(path_) < BOUND / 4; }))
        << "the last case's log was not cut back";
    const int commits = c.sync_ms > 0 ? COMMITS / 2 : COMMITS;
    slow_syncs::delay_ms.store(c.sync_ms);  // before the fork: the other process's syncs too
    pid_t child = -1;
    if (c.other_process) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto backend = SqliteBackend::open(path_);
        if (!backend) ::_exit(1);
        for (int i = 0; i < commits / 2 && ::getppid() != 1; ++i) write_pages(**backend, PAGES);
        ::_exit(0);
      }
    }
    std::atomic<std::int64_t> largest{0};
    std::atomic<int> left{commits};
    std::vector<std::thread> writers;
    for (int t = 0; t < c.threads; ++t)
      writers.emplace_back([&] {
        while (left.fetch_sub(1) > 0) {
          write_pages(*store_, PAGES);
          largest.store(std::max(largest.load(), log_file_bytes(path_)));
        }
      });
    if (c.in_turns) {
      SqliteBulkTurns turns(*store_);
      for (int i = 0; i < commits / 4; ++i) {
        turns.start();
        write_pages(*store_, PAGES * 3);
        turns.finished();
        largest.store(std::max(largest.load(), log_file_bytes(path_)));
      }
    }
    for (auto& writer : writers) writer.join();
    if (child > 0) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's writer failed";
    }
    slow_syncs::delay_ms.store(0);
    EXPECT_LT(largest.load(), BOUND) << "the log did not restart while the writes went on";
  }
}

// A reader keeps the log until writes are refused beside it, then ends, while writers of this
// process and of others never pause: after its end every write is taken, and the log's file grows
// no further past its bound before the log restarts beside them (the writes wait at the bound for
// the log's copy, instead of growing it while the copy runs behind them). (It grew a quarter past
// its bound and more, and was cut back seconds later; beside eight processes, whose writers a pass
// let go once it had copied the log as the pass began, still a quarter.)
TEST_F(WalCheckpoints, TheLogsFileGrowsNoFurtherAfterAReadersHold) {
  // Past the length at which writes wait for the log's restart without a reader.
  constexpr std::int64_t BOUND = 64LL << 20;
  constexpr int PAGES = 20;
  constexpr int THREADS = 4;
  constexpr std::int64_t COMMIT = PAGES * 4000;
  store_->set_log_limit_bytes(BOUND);
  struct Case {
    const char* name;
    int processes;
  };
  const Case cases[] = {{"beside another process's writer", 1}, {"beside eight processes' writers", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A few commits in flight per writer, each a little more than its rows.
    const std::int64_t slack = (THREADS + c.processes) * 3 * COMMIT;
    ASSERT_TRUE(morva::test::eventually([&] { return log_file_bytes(path_) < BOUND / 4; }))
        << "the last case's log was not cut back: " << log_file_bytes(path_) << " bytes, "
        << wal_index(path_).frames << " frames, " << wal_index(path_).copied << " copied";
    struct Shared {
      std::atomic<int> phase{0};  // 1: the reader has ended; 2: the log restarted since; 3: stop
      std::atomic<int> refused_before{0};
      std::atomic<int> refused_other{0};  // of which the other processes'
      std::atomic<int> refused_after{0};
      std::atomic<std::int64_t> largest_after{0};  // the log's file in phase 1
      std::atomic<std::int64_t> written_after{0};
    };
    void* mapped = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* shared = new (mapped) Shared;
    const auto note_size = [&] {
      const std::int64_t size = log_file_bytes(path_);
      std::int64_t seen = shared->largest_after.load();
      while (size > seen && !shared->largest_after.compare_exchange_weak(seen, size)) {
      }
    };
    // The reader begins on a log all copied and restarted: what it keeps is the log's whole length.
    wait_for_copy(path_);
    write_pages(*store_, 1);
    auto reader = SqliteDb::open(path_);
    ASSERT_TRUE(reader.has_value());
    exec(*reader, "BEGIN; SELECT count(*) FROM bulk;");

    const auto write_on = [&](const SqliteBackend& backend, bool other) {
      while (shared->phase.load() < 3 && ::getppid() != 1) {
        const int phase = shared->phase.load();
        const std::string refused = try_write_pages(backend, PAGES);
        if (!refused.empty()) {
          EXPECT_TRUE(refused.starts_with(write_hold::LOG_HELD_MARK)) << refused;
          ++(phase == 0 ? shared->refused_before : shared->refused_after);
          if (phase == 0 && other) ++shared->refused_other;
          continue;
        }
        if (phase == 0) continue;
        shared->written_after += COMMIT;
        if (phase == 1) note_size();
      }
    };
    std::vector<pid_t> children;
    for (int p = 0; p < c.processes; ++p) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto backend = SqliteBackend::open(path_);
        if (!backend) ::_exit(1);
        (*backend)->set_log_limit_bytes(BOUND);
        write_on(**backend, true);
        ::_exit(::testing::Test::HasFailure() ? 2 : 0);
      }
      children.push_back(child);
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) writers.emplace_back([&] { write_on(*store_, false); });
    // The writers of this process and of another refused: each has seen the hold.
    const bool refused = morva::test::eventually(
        [&] {
          return shared->refused_other.load() > 0 &&
                 shared->refused_before.load() > shared->refused_other.load();
        },
        std::chrono::seconds(120), std::chrono::milliseconds(1));
    const std::int64_t at_end = log_file_bytes(path_);
    exec(*reader, "COMMIT");
    shared->phase.store(1);
    // The log restarts while they go on: its length drops below a quarter of the bound.
    const bool restarted = morva::test::eventually(
        [&] {
          note_size();
          return wal_index(path_).frames < static_cast<std::uint32_t>(BOUND / 4 / 4096) &&
                 shared->written_after.load() > 0;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(1));
    shared->phase.store(2);
    const bool wrote = morva::test::eventually([&] { return shared->written_after.load() >= 2 * BOUND; },
                                               std::chrono::seconds(120), std::chrono::milliseconds(2));
    shared->phase.store(3);
    for (auto& writer : writers) writer.join();
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process's writer failed";
    }
    ASSERT_TRUE(refused) << "the writers of both processes were not refused beside the reader";
    EXPECT_TRUE(restarted) << "the log did not restart after the reader while the writes went on";
    EXPECT_TRUE(wrote) << "the writers after the reader did not write their share";
    EXPECT_EQ(shared->refused_after.load(), 0) << "writes were refused after the reader's end";
    // Refused near the bound (another process's writers stop at their own thread's verdict), and
    // no further growth after the reader.
    EXPECT_LE(shared->largest_after.load(), std::max(at_end, BOUND) + slack)
        << "the log's file grew past its bound after the reader; " << at_end << " bytes at the reader's end";
    ::munmap(mapped, sizeof(Shared));
  }
}

// Another process commits a long log and ends before anything copied it (its connection copies
// nothing at its commits, as a process killed before its thread's pass): with no write here to
// wake it, this process's thread copies the log and cuts its file back once the log has stood a
// while (the file stayed long, the log uncopied, until this process's next write).
TEST_F(WalCheckpoints, ALogLeftUncopiedByAnEndedProcessIsCopiedAndCutBack) {
  write_pages(*store_, SqliteBackend::WAL_CHECKPOINT_PAGES + 100);  // this process's thread runs
  wait_for_copy(path_);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = SqliteDb::open(path_);
    if (!db || !db->execute_script("PRAGMA wal_autocheckpoint = 0;")) ::_exit(1);
    for (int i = 0; i < 25; ++i)
      if (!db->execute_script("INSERT INTO bulk (b) VALUES (randomblob(" + std::to_string(400 * 4000) + "))"))
        ::_exit(1);
    ::_exit(0);  // no close: nothing copies it there
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's writes failed";
  const WalIndex left = wal_index(path_);
  ASSERT_GE(left.frames, static_cast<std::uint32_t>(LONG_LOG_PAGES)) << "a weak load";
  ASSERT_LT(left.copied, left.frames) << "the other process's log was copied before it ended";
  EXPECT_TRUE(morva::test::eventually([&] {
    const WalIndex now = wal_index(path_);
    return now.copied == now.frames && log_file_bytes(path_) < 4 * SqliteBackend::WAL_CHECKPOINT_PAGES * 4096;
  })) << "the log was not copied and cut back: "
      << log_file_bytes(path_) << " bytes, " << wal_index(path_).frames << " frames, "
      << wal_index(path_).copied << " copied";
}

// A cut of the log's file that fails is told once, at WARNING, saying what to do, and tried again
// only after a back-off, while the log goes on restarting inside the long file (it was tried at
// every look, 3-10 times a second, and told nowhere).
TEST_F(WalCheckpoints, AFailedCutOfTheLogsFileIsToldOnceAndBackedOff) {
  store::testing::StoreWarnings warnings;
  const std::string log_path = path_ + "-wal";
  {
    // A reader's hold leaves a long file behind it.
    auto reader = SqliteDb::open(path_);
    ASSERT_TRUE(reader.has_value());
    exec(*reader, "BEGIN; SELECT count(*) FROM bulk;");
    for (int i = 0; i < 40; ++i) write_pages(*store_, 400);
    cut_failures::failing.store(log_path.c_str());
    exec(*reader, "COMMIT");
  }
  const auto stop_failing = [] { cut_failures::failing.store(nullptr); };
  int writes = 0;
  ASSERT_TRUE(morva::test::eventually([&] {
    write_pages(*store_, 100);
    return cut_failures::tried.load() > 0 || ++writes > 2000;
  })) << "no cut was tried";
  ASSERT_GT(cut_failures::tried.load(), 0) << "no cut was tried after " << writes << " writes";
  // The writes go on: the log restarts again and again, and no look tries the cut again soon.
  int restarts = 0;
  std::uint32_t frames = wal_index(path_).frames;
  for (int i = 0; i < 2000 && restarts < 4; ++i) {
    write_pages(*store_, 200);
    const std::uint32_t now = wal_index(path_).frames;
    restarts += now < frames ? 1 : 0;
    frames = now;
  }
  const int tried = cut_failures::tried.load();
  stop_failing();
  EXPECT_EQ(restarts, 4) << "the log did not restart inside its long file";
  EXPECT_LE(tried, 2) << "the failed cut was tried at every look";
  const auto told = warnings.containing("could not be cut back");
  ASSERT_EQ(told.size(), 1u) << "told " << told.size() << " times";
  EXPECT_NE(told[0].find(log_path), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("check the file system's free space and quota"), std::string::npos) << told[0];
}

// The checkpoint thread: one for all the stores of a process on one file, started only once a
// log passed its bound, none for an in-memory store, and gone with the last store of its file.
TEST_F(WalCheckpoints, OneCheckpointThreadPerFileAndNoneInMemory) {
  store_.reset();
  const int before = thread_count();
  {
    auto memory = SqliteBackend::open_in_memory();
    ASSERT_TRUE(memory.has_value());
    {
      auto conn = (*memory)->lock();
      exec(*conn, "CREATE TABLE bulk (n INTEGER PRIMARY KEY, b BLOB)");
    }
    for (int i = 0; i < 4; ++i) write_pages(**memory, SqliteBackend::WAL_CHECKPOINT_PAGES);
    EXPECT_EQ(thread_count(), before) << "an in-memory store started a thread";
  }
  {
    std::vector<std::shared_ptr<SqliteBackend>> stores;
    for (int i = 0; i < 6; ++i) stores.push_back(open_store(path_));
    EXPECT_EQ(thread_count(), before) << "a store started a thread before its log was long";
    for (int round = 0; round < 3; ++round)
      for (const auto& store : stores) write_pages(*store, SqliteBackend::WAL_CHECKPOINT_PAGES + 10);
    EXPECT_EQ(thread_count(), before + 1);
    stores.pop_back();
    EXPECT_EQ(thread_count(), before + 1) << "the file still has stores";
  }
  EXPECT_EQ(thread_count(), before) << "the thread outlived the file's last store";
}

// A reader keeps its snapshot, and no writer waits for it: the log grows past the larger bound
// while the reader holds it, each ingest taking what it takes alone (it was the whole busy
// time-out, 30 s, a batch), and once the reader is gone the next commits copy and restart it.
TEST_F(WalCheckpoints, AReaderNeverHoldsAWriterAndTheLogRestartsAfterIt) {
  write_pages(*store_, 5);
  auto reader = SqliteDb::open(path_);
  ASSERT_TRUE(reader.has_value());
  exec(*reader, "PRAGMA busy_timeout = 30000; BEGIN; SELECT count(*) FROM bulk;");

  std::chrono::steady_clock::duration longest{};
  std::uint32_t log = 0;
  constexpr int BATCH = 50;
  for (int batch = 0; batch < 10'000 / BATCH; ++batch) {
    std::vector<records::TraceEventRow> rows;
    for (int i = 0; i < BATCH; ++i) rows.push_back(ingest_event(batch * BATCH + i));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(insert_trace_batch(*store_, rows, {}).has_value());
    write_pages(*store_, 60);
    longest = std::max(longest, std::chrono::steady_clock::now() - began);
    log = std::max(log, wal_index(path_).frames);
  }
  EXPECT_GT(log, static_cast<std::uint32_t>(LONG_LOG_PAGES))
      << "the log never reached the bound where a commit checkpoints";
  // A batch that waited for the reader waited out the whole busy time-out; one alone takes
  // milliseconds, and a third of the time-out leaves any loaded machine room.
  EXPECT_LT(longest, std::chrono::milliseconds(SqliteBackend::BUSY_TIMEOUT_MS / 3))
      << "a writer waited for the reader";

  exec(*reader, "COMMIT");
  for (int i = 0; i < 3; ++i) write_pages(*store_, 100);
  wait_for_copy(path_);
  write_pages(*store_, 100);
  EXPECT_LT(wal_index(path_).frames, static_cast<std::uint32_t>(SqliteBackend::WAL_CHECKPOINT_PAGES))
      << "the reader gone, the log is copied and restarted";
}

// Writes are refused only while a reader's snapshot keeps the log at its bound, and taken again
// by the first write after that reader ends. Another connection's long write transaction, and
// the log its commit leaves, hold nothing: no reader keeps those frames.
TEST_F(WalCheckpoints, WritesAreHeldOnlyForAReaderAndTakenAgainAtItsEnd) {
  store_->set_log_limit_bytes(SqliteBackend::MIN_LOG_LIMIT_BYTES);
  ASSERT_EQ(try_write_pages(*store_, 5), "");
  auto other = SqliteDb::open(path_);
  ASSERT_TRUE(other.has_value());
  exec(*other, "PRAGMA busy_timeout = 30000;");

  // Another connection's transactions of 16 times the bound each, while this store writes.
  std::atomic<bool> writing{true};
  std::vector<std::string> refusals;
  std::thread store_writes([&] {
    for (int i = 0; writing.load() || i < 50; ++i) {
      if (std::string refused = try_write_pages(*store_, 2); !refused.empty()) refusals.push_back(refused);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // an ingest's pace, not a bulk write's
    }
  });
  for (int round = 0; round < 3; ++round) {
    exec(*other, "BEGIN IMMEDIATE");
    for (int i = 0; i < 16; ++i) exec(*other, "INSERT INTO bulk (b) VALUES (randomblob(1000000))");
    exec(*other, "COMMIT");
  }
  writing.store(false);
  store_writes.join();
  EXPECT_TRUE(refusals.empty()) << "refused with no reader: " << refusals.front();

  // A reader's snapshot: refused once the log it keeps reaches the bound, reads going on.
  exec(*other, "BEGIN; SELECT count(*) FROM bulk;");
  std::string refused;
  for (int i = 0; i < 400 && refused.empty(); ++i) refused = try_write_pages(*store_, 50);
  ASSERT_TRUE(refused.starts_with(write_hold::LOG_HELD_MARK))
      << "never refused beside the reader: " << refused;
  EXPECT_TRUE(try_write_pages(*store_, 1).starts_with(write_hold::LOG_HELD_MARK));
  {
    auto conn = store_->lock();
    auto count = conn->prepare("SELECT count(*) FROM bulk");
    ASSERT_TRUE(count.has_value() && count->step().value_or(false)) << "a read refused";
  }
  // Its end: the very next write is taken, and so is every one after it.
  exec(*other, "COMMIT");
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(try_write_pages(*store_, 50), "") << "write " << i << " after the reader";
  const WalIndex end = wait_for_copy(path_);
  EXPECT_TRUE(end.copied == end.frames ||
              end.frames < static_cast<std::uint32_t>(SqliteBackend::WAL_CHECKPOINT_PAGES));
}

// A write transaction that reads first waits out another connection's write lock (as another
// process's) up to the busy time-out: none fails at once with "database is locked" while that
// lock comes and goes, whichever store thread asks.
TEST_F(WalCheckpoints, AnotherConnectionsWriteLockIsWaitedFor) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  const std::string key = base64_encode(*crypto::ed25519_public_from_seed(seed));
  ASSERT_TRUE(store_->add_peer_record("p1", key, "node", std::nullopt).has_value());
  auto holder = SqliteDb::open(path_);
  ASSERT_TRUE(holder.has_value());
  exec(*holder, "PRAGMA busy_timeout = 30000;");
  std::atomic<bool> updating{true};
  std::thread holds([&] {
    while (updating.load()) {
      exec(*holder, "BEGIN IMMEDIATE");
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      exec(*holder, "ROLLBACK");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  std::string first_failure;
  std::mutex failure_mutex;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        auto done = store_->update_peer_trust(
            "p1", (t + i) % 2 == 0 ? records::TrustClass::trusted : records::TrustClass::restricted);
        if (done) continue;
        const std::lock_guard held(failure_mutex);
        if (failed.fetch_add(1) == 0) first_failure = done.error().message();
      }
    });
  for (auto& thread : threads) thread.join();
  updating.store(false);
  holds.join();
  EXPECT_EQ(failed.load(), 0) << first_failure;
}

// A commit gives the file's write lock back to the writers of other connections waiting for it
// on the gate there and then: they are woken (the gate's word moves, so a wait asleep in its
// back-off ends), and the waiting write goes in after the commit.
TEST_F(WalCheckpoints, ACommitWakesTheWritersWaitingForTheLock) {
  wait_for_copy(path_);  // the thread idle: nothing of its own wakes the gate meanwhile
  const std::shared_ptr<SqliteBackend> other = open_store(path_);
  ASSERT_NE(other, nullptr);
  const SqliteTurnGate looker(path_);
  SqliteTurnGate sleeper(path_);
  std::atomic<int> sleeps{0};
  std::thread sleeping;
  std::future<void> written;
  {
    auto holder = store_->lock();
    exec(*holder, "BEGIN IMMEDIATE; INSERT INTO bulk (b) VALUES (1);");
    written = std::async(std::launch::async, [&] { write_pages(*other, 1); });
    ASSERT_TRUE(morva::test::eventually([&] { return looker.others_waiting(); }))
        << "the other connection's writer never waited at the gate";
    sleeping = std::thread([&] {
      sleeper.wait(std::chrono::minutes(10));  // registers
      sleeps = 1;
      sleeper.wait(std::chrono::minutes(10));  // asleep until the word moves
      sleeps = 2;
    });
    EXPECT_TRUE(morva::test::eventually([&] { return sleeps.load() == 1; }))
        << "the sleeper never registered";
    EXPECT_EQ(written.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the write went in beside the lock's holder";
    exec(*holder, "COMMIT");
  }  // the lock given back
  const bool woken = morva::test::eventually([&] { return sleeps.load() == 2; }, std::chrono::seconds(20));
  EXPECT_TRUE(woken) << "the commits left the writers waiting on the gate to their back-off";
  if (!woken) (void)SqliteTurnGate(path_).wake_others();
  sleeping.join();
  sleeper.done();
  ASSERT_TRUE(morva::test::ends_within(written, "the waiting write"));
  written.get();
}

// A process stopped (SIGSTOP: a debugger, a frozen container) while its writer waits for the
// file's write lock holds no snapshot: once the lock's holder commits, every frame of the log can
// be copied beside it, whichever kind of write it waits with.
TEST_F(WalCheckpoints, AStoppedWaiterForTheWriteLockHoldsNoSnapshot) {
  struct Case {
    const char* name;
    const char* write;
  };
  const Case cases[] = {{"a write statement", "INSERT INTO bulk (b) VALUES (randomblob(4000))"},
                        {"a write transaction", "BEGIN IMMEDIATE; INSERT INTO bulk (b) VALUES (1); COMMIT;"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = SqliteDb::open(path_);
    ASSERT_TRUE(holder.has_value());
    exec(*holder, "PRAGMA wal_autocheckpoint = 0; BEGIN IMMEDIATE; INSERT INTO bulk (b) VALUES (2);");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto backend = SqliteBackend::open(path_);
      if (!backend) ::_exit(1);
      auto conn = (*backend)->lock();
      ::_exit(conn->execute_script(c.write) ? 0 : 2);
    }
    const SqliteTurnGate gate(path_);
    const bool waiting = morva::test::eventually([&] { return gate.others_waiting(); });
    ::kill(child, SIGSTOP);
    exec(*holder, "COMMIT");
    // More log beside the stopped process, then a copy of all of it.
    exec(*holder, "INSERT INTO bulk (b) VALUES (randomblob(400000))");
    auto copy = holder->prepare("PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_TRUE(copy.has_value() && copy->step().value_or(false));
    const std::int64_t log = copy->column_int64(1);
    const std::int64_t copied = copy->column_int64(2);
    ::kill(child, SIGCONT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(waiting) << "the other process's writer never waited at the gate";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "its write failed after it went on";
    EXPECT_GT(log, 90);
    EXPECT_EQ(copied, log) << "the stopped waiter's snapshot kept the log from its copy";
  }
}

// Writers killed at any instant of their commits and the copies after them: every row a writer
// saw committed is there at the next open, and the next commits copy and restart the log.
// Beside a reader that lets go of a long log at a random instant before the kill, the kill also
// falls in the thread's copy after it, its cut of the log's file a slice at a time and the write
// that restarts the log.
TEST_F(WalCheckpoints, AWriterKilledAnywhereLeavesItsRowsAndTheNextCommitCopiesTheLog) {
  store_.reset();
  std::mt19937 random(20261230);
  std::int64_t acknowledged = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool beside_reader = round % 2 == 1;
    std::optional<SqliteDb> reader;
    if (beside_reader) {
      auto opened = SqliteDb::open(path_);
      ASSERT_TRUE(opened.has_value());
      reader = std::move(*opened);
      exec(*reader, "BEGIN; SELECT count(*) FROM bulk;");
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      auto backend = SqliteBackend::open(path_);
      if (!backend) ::_exit(1);
      for (;;) {
        {
          auto conn = (*backend)->lock();
          if (!conn->execute_script("INSERT INTO bulk (b) VALUES (randomblob(400000))")) ::_exit(2);
        }
        const char done = 1;
        if (::write(pipe_fds[1], &done, 1) != 1) ::_exit(3);
      }
    }
    ::close(pipe_fds[1]);
    // Killed after a random number of its commits, then a random moment later; beside a reader,
    // the reader ends after 50 commits (20 MB of log), the kill up to 300 ms after.
    const int commits = beside_reader ? 50 : std::uniform_int_distribution<int>(5, 40)(random);
    char done = 0;
    for (int i = 0; i < commits && ::read(pipe_fds[0], &done, 1) == 1; ++i) ++acknowledged;
    if (reader) {
      exec(*reader, "COMMIT");
      reader.reset();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<int>(0, beside_reader ? 300000 : 20000)(random)));
    ::kill(child, SIGKILL);
    while (::read(pipe_fds[0], &done, 1) == 1) ++acknowledged;
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
  }
  auto reopened = open_store(path_);
  ASSERT_NE(reopened, nullptr);
  {
    auto conn = reopened->lock();
    auto stmt = conn->prepare("SELECT count(*) FROM bulk");
    ASSERT_TRUE(stmt.has_value() && stmt->step().value_or(false));
    EXPECT_GE(stmt->column_int64(0), acknowledged);
    auto check = conn->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.has_value() && check->step().value_or(false));
    EXPECT_EQ(check->column_text(0), "ok");
  }
  for (int i = 0; i < 3; ++i) write_pages(*reopened, 400);
  wait_for_copy(path_);
  write_pages(*reopened, 400);
  EXPECT_LT(wal_index(path_).frames, static_cast<std::uint32_t>(SqliteBackend::WAL_CHECKPOINT_PAGES + 400));
}

// Another process's store beside the log this one makes and reads: the child's backends on the
// file (log bound MIN_LOG_LIMIT_BYTES), its checkpoint thread stopped inside its copy where asked
// (its writes into the database wait; the store's own writes into the log go on).
constexpr const char* LOG_CHILD_ENV = "MORVA_TEST_WAL_CHILD";
constexpr int OTHER_BACKENDS = 16;

struct SharedLog {
  std::atomic<int> copy_stopped{0};  // the child's checkpoint thread waits inside its copy
  std::atomic<int> copy_let_go{0};   // 1: by the end of the writes beside it; 2: by its bound
  std::atomic<int> writes{0};        // the child's writes taken
  std::atomic<int> refused{0};       // the child's write was refused for the reader
  std::atomic<std::uint32_t> uncopied_at_refusal{0};
  std::atomic<int> reader_gone{0};
  std::atomic<int> pid{0};  // the child's
};

// The child of one case ("stop-copy", "held" or "stop-in-copy", below) on the file at `path`, and what it
// shares.
class OtherProcess {
 public:
  OtherProcess(const std::string& mode, const std::string& path)
      : shared_(morva::test::map_shared<SharedLog>(dir_.file("shared"), true)),
        child_("WalCheckpointsChild.Writes",
               {std::string(LOG_CHILD_ENV) + "=" + mode + "|" + path + "|" + dir_.file("shared"),
                "MORVA_PERSIST_SQLITE_LOG_LIMIT_BYTES=" + std::to_string(SqliteBackend::MIN_LOG_LIMIT_BYTES)},
               dir_ / "child.log") {}
  [[nodiscard]] bool started() const { return shared_ != nullptr && child_.started(); }
  [[nodiscard]] SharedLog& shared() const { return *shared_; }
  // Its exit status, once it ended (within `bound` of this call).
  std::optional<int> exit(std::chrono::milliseconds bound) {
    if (!status_) status_ = child_.wait_exit(bound);
    return status_;
  }

 private:
  morva::test::TempDir dir_;
  SharedLog* shared_;
  morva::test::SelfChild child_;
  std::optional<int> status_;
};

// A log of LONG_LOG_PAGES and more, all of it copied, that no writer can restart while `reader`
// (begun on it, its snapshot at the log's end) stays open: a raw connection that never copies.
SqliteDb long_copied_log(const std::string& path, std::optional<SqliteDb>& reader) {
  auto writer = SqliteDb::open(path);
  EXPECT_TRUE(writer.has_value());
  exec(*writer, "PRAGMA busy_timeout = 30000; PRAGMA wal_autocheckpoint = 0;");
  exec(*writer, "INSERT INTO bulk (b) VALUES (randomblob(" + std::to_string(LONG_LOG_PAGES * 4000) + "))");
  reader = std::move(*SqliteDb::open(path));
  exec(*reader, "BEGIN; SELECT count(*) FROM bulk;");
  exec(*writer, "PRAGMA wal_checkpoint(PASSIVE);");
  return std::move(*writer);
}

// A writer of another process, on a log long but copied to near its end, makes no wait for its
// own checkpoint thread's copy: that thread stopped inside its copy, the writes of 16 backends of
// that process all end before the copy is let go. (Each first waited for the stopped pass.)
TEST_F(WalCheckpoints, AnotherProcesssWritersOnALogCopiedToNearItsEndWaitForNoCopy) {
  store_.reset();
  std::optional<SqliteDb> reader;
  SqliteDb writer = long_copied_log(path_, reader);
  ASSERT_FALSE(HasFailure());
  exec(writer, "INSERT INTO bulk (b) VALUES (randomblob(16000))");  // a short tail after the copy
  exec(*reader, "COMMIT");  // no reader: the tail and what follows it can be copied
  const WalIndex before = wal_index(path_);
  ASSERT_GE(before.frames, static_cast<std::uint32_t>(SqliteBackend::WAL_CHECKPOINT_PAGES));
  ASSERT_LT(before.frames - before.copied, 10u);

  OtherProcess other("stop-copy", path_);
  ASSERT_TRUE(other.started());
  EXPECT_EQ(other.exit(std::chrono::seconds(120)), std::optional<int>(0))
      << "the other process failed or did not end";
  EXPECT_EQ(other.shared().copy_let_go.load(), 1)
      << "its copy was let go by its bound, its writes waiting for it";
  EXPECT_EQ(other.shared().writes.load(), OTHER_BACKENDS);
}

// The bound holds beside writers of another process: a reader here keeps the log, the other
// process's writes are refused once what is not copied reaches the hold's level (an eighth below
// the bound, room for the writes while the log is copied after the reader; not far past it), and
// its first write after the reader's end is taken.
TEST_F(WalCheckpoints, AReaderHoldsAnotherProcesssWritersAtTheBoundAndTheirWriteAfterItIsTaken) {
  store_.reset();
  std::optional<SqliteDb> reader;
  SqliteDb writer = long_copied_log(path_, reader);
  ASSERT_FALSE(HasFailure());

  OtherProcess other("held", path_);
  ASSERT_TRUE(other.started());
  SharedLog& shared = other.shared();
  EXPECT_TRUE(morva::test::eventually([&] {
    return shared.refused.load() != 0 || other.exit(std::chrono::milliseconds(0)).has_value();
  })) << "the other process was never refused beside the reader";
  exec(*reader, "COMMIT");
  shared.reader_gone.store(1);
  EXPECT_EQ(other.exit(std::chrono::seconds(120)), std::optional<int>(0))
      << "the other process failed or did not end";
  ASSERT_EQ(shared.refused.load(), 1);
  // Refused at the bound: the thread's answer came at the wait there, not a quarter's growth later.
  constexpr std::int64_t FRAME = 4096 + 24;
  EXPECT_LT(static_cast<std::int64_t>(shared.uncopied_at_refusal.load()) * FRAME,
            SqliteBackend::MIN_LOG_LIMIT_BYTES * 3 / 2);
  EXPECT_GE(static_cast<std::int64_t>(shared.uncopied_at_refusal.load()) * FRAME,
            SqliteBackend::MIN_LOG_LIMIT_BYTES - SqliteBackend::MIN_LOG_LIMIT_BYTES / 8);
}

// A process stopped inside its checkpoint's copy keeps every other from copying the log: past the
// bound this process's writes are refused, and the refusal says it is another connection's
// checkpoint that has not ended, not a reader's snapshot (a backup). (The log grew without bound
// beside it, each pass here giving way to that checkpoint.) A checkpoint that copies is no such
// hold: WritesAreHeldOnlyForAReaderAndTakenAgainAtItsEnd's other connection copies in its commits.
TEST_F(WalCheckpoints, AProcessStoppedInsideItsCopyIsWhatTheRefusalNames) {
  store_->set_log_limit_bytes(SqliteBackend::MIN_LOG_LIMIT_BYTES);
  write_pages(*store_, 5);
  OtherProcess other("stop-in-copy", path_);
  ASSERT_TRUE(other.started());
  SharedLog& shared = other.shared();
  ASSERT_TRUE(morva::test::eventually([&] {
    return shared.copy_stopped.load() != 0 || other.exit(std::chrono::milliseconds(0)).has_value();
  })) << "the other process's checkpoint never began a copy";
  std::string refused;
  (void)morva::test::eventually(
      [&] {
        refused = try_write_pages(*store_, 10);
        return !refused.empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(1));
  ::kill(shared.pid.load(), SIGCONT);
  shared.reader_gone.store(1);
  EXPECT_EQ(other.exit(std::chrono::seconds(120)), std::optional<int>(0))
      << "the other process failed or did not end";
  ASSERT_TRUE(refused.starts_with(write_hold::LOG_HELD_MARK)) << "never refused beside it: " << refused;
  EXPECT_NE(refused.find("checkpoint"), std::string::npos) << refused;
  EXPECT_NE(refused.find("SIGCONT"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("a backup"), std::string::npos) << refused;
  EXPECT_TRUE(morva::test::eventually([&] { return try_write_pages(*store_, 1).empty(); }))
      << "writes were refused after the process went on and its copy ended";
}

// The child's side: "stop-copy" stops its checkpoint thread inside its copy after its first write,
// then writes through each of its other backends; "held" writes until refused, then once more
// after this process's reader has gone; "stop-in-copy" stops the whole process inside its
// checkpoint thread's copy (SIGSTOP), until this one lets it go on.
namespace stop_copy {
SharedLog* shared = nullptr;
pid_t main_thread = 0;
std::atomic<bool> armed{false};
sqlite3_syscall_ptr real_pwrite64 = nullptr;
sqlite3_syscall_ptr real_pwrite = nullptr;

bool stop_process = false;  // the copy stops the whole process (SIGSTOP), not only the thread

// Whether `fd` is the log's file: the checkpoint thread also writes there (a hand-over's restart),
// which is no copy.
bool is_log_file(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n)).ends_with("-wal");
}

// Only the checkpoint thread writes into the database; the store's writes go into the log.
void stop_if_copy(int fd) {
  if (!armed.load() || static_cast<pid_t>(::syscall(SYS_gettid)) == main_thread || is_log_file(fd)) return;
  if (stop_process) {
    armed.store(false);
    shared->copy_stopped.store(1);
    ::kill(::getpid(), SIGSTOP);
    return;
  }
  shared->copy_stopped.store(1);
  const bool ended = morva::test::eventually([] { return shared->writes.load() == OTHER_BACKENDS; },
                                             std::chrono::seconds(20), std::chrono::milliseconds(1));
  shared->copy_let_go.store(ended ? 1 : 2);
  armed.store(false);
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
  stop_if_copy(fd);
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(real_pwrite64)(fd, data, size, at);
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  stop_if_copy(fd);
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(real_pwrite)(fd, data, size, at);
}
void install() {
  main_thread = static_cast<pid_t>(::syscall(SYS_gettid));
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  ASSERT_NE(unix_vfs, nullptr);
  real_pwrite64 = unix_vfs->xGetSystemCall(unix_vfs, "pwrite64");
  real_pwrite = unix_vfs->xGetSystemCall(unix_vfs, "pwrite");
  ASSERT_TRUE(real_pwrite64 != nullptr || real_pwrite != nullptr);
  if (real_pwrite64 != nullptr) {
    ASSERT_EQ(
        unix_vfs->xSetSystemCall(unix_vfs, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&pwrite64)),
        SQLITE_OK);
  }
  if (real_pwrite != nullptr) {
    ASSERT_EQ(unix_vfs->xSetSystemCall(unix_vfs, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(&pwrite)),
              SQLITE_OK);
  }
}
}  // namespace stop_copy

MORVA_CHILD_TEST(WalCheckpointsChild, Writes, LOG_CHILD_ENV) {
  const std::vector<std::string> fields = morva::test::child_fields(LOG_CHILD_ENV);
  ASSERT_EQ(fields.size(), 3u);
  const std::string& path = fields[1];
  SharedLog* shared = morva::test::map_shared<SharedLog>(fields[2], false);
  ASSERT_NE(shared, nullptr);
  if (fields[0] == "held") {
    auto backend = SqliteBackend::open(path);
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    for (int i = 0; i < 400 && shared->refused.load() == 0; ++i) {
      const std::string refused = try_write_pages(**backend, 8);
      if (refused.empty()) {
        ++shared->writes;
        continue;
      }
      ASSERT_TRUE(refused.starts_with(write_hold::LOG_HELD_MARK)) << refused;
      const WalIndex now = wal_index(path);
      shared->uncopied_at_refusal.store(now.frames - now.copied);
      shared->refused.store(1);
    }
    ASSERT_EQ(shared->refused.load(), 1) << "never refused beside the reader";
    ASSERT_TRUE(morva::test::eventually([&] { return shared->reader_gone.load() != 0; }));
    EXPECT_EQ(try_write_pages(**backend, 8), "") << "the write after the reader's end";
    return;
  }
  shared->pid.store(static_cast<int>(::getpid()));
  stop_copy::shared = shared;
  stop_copy::install();
  if (HasFatalFailure()) return;
  if (fields[0] == "stop-in-copy") {
    auto backend = SqliteBackend::open(path);
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    stop_copy::stop_process = true;
    stop_copy::armed.store(true);
    // Long enough to wake its checkpoint thread, whose copy stops the process.
    ASSERT_EQ(try_write_pages(**backend, SqliteBackend::WAL_CHECKPOINT_PAGES + 100), "");
    ASSERT_TRUE(morva::test::eventually([&] { return shared->reader_gone.load() != 0; }));
    return;
  }
  std::vector<std::shared_ptr<SqliteBackend>> backends;
  for (int i = 0; i < OTHER_BACKENDS; ++i) {
    auto backend = SqliteBackend::open(path);
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    backends.push_back(*backend);
  }
  stop_copy::armed.store(true);
  ASSERT_EQ(try_write_pages(*backends[0], 8), "");
  ++shared->writes;
  ASSERT_TRUE(
      morva::test::eventually([&] { return shared->copy_stopped.load() != 0; }, std::chrono::seconds(20)))
      << "its checkpoint thread began no copy";
  for (int i = 1; i < OTHER_BACKENDS; ++i) {
    ASSERT_EQ(try_write_pages(*backends[static_cast<std::size_t>(i)], 8), "") << "backend " << i;
    ++shared->writes;
  }
}

}  // namespace sqlite_wal_checkpoint_cases
}  // namespace
}  // namespace morva::persist::store
