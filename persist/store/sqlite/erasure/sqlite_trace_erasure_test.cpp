// An erasure on SQLite killed at any instant of its turns (a child process that dies inside a
// statement) leaves its mark; the next open of the file finishes it, so the subject is gone whole,
// with the audit row counting all of it, and what is not the subject's stays. An open that finds
// another process running erasures on the file leaves the marks to it.
#include "persist/store/sqlite/erasure/sqlite_trace_erasure.hpp"

#include "base/test_rows.hpp"
#include "base/test_temp_dir.hpp"
#include "persist/store/bulk_rows_test_support.hpp"
#include "persist/store/open/backend_open.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_write_hold.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::persist::store {
namespace {
namespace sqlite_trace_erasure_cases {

constexpr int KILLED = 77;  // the child's exit status when it died where the case says

std::int64_t count(SqliteDb& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return sqlite_read<std::int64_t>(*stmt, 0).value_or(-1);
}

void exec(SqliteDb& db, const std::string& sql, const std::vector<std::string>& params = {}) {
  auto stmt = db.prepare(sql);
  ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
  for (std::size_t i = 0; i < params.size(); ++i)
    ASSERT_TRUE(stmt->bind_text(static_cast<int>(i + 1), params[i]).has_value());
  ASSERT_TRUE(stmt->step().has_value()) << sql;
}

// die_on_call(n): ends the process on its n-th call (a kill, with nothing flushed or rolled back).
void die_on_call(sqlite3_context* context, int, sqlite3_value** argv) {
  static std::int64_t calls = 0;
  if (++calls >= sqlite3_value_int64(argv[0])) ::_exit(KILLED);
  sqlite3_result_null(context);
}

struct KillCase {
  const char* name;
  std::optional<std::string> key;  // none: every key
  std::string trigger;             // a TEMP trigger of the child's connection calling die_on_call
  std::int64_t audits;             // "trace_erasure" rows once the open finished the erasure
};

const std::vector<KillCase>& kill_cases() {
  static const std::vector<KillCase> cases = {
      {"every key, in the first turn after the mark", std::nullopt,
       "CREATE TEMP TRIGGER die BEFORE DELETE ON main.trace_events BEGIN SELECT die_on_call(1); END", 1},
      {"every key, turns in", std::nullopt,
       "CREATE TEMP TRIGGER die BEFORE DELETE ON main.trace_events BEGIN SELECT die_on_call(1500); END", 1},
      {"every key, writing the audit row of the last turn", std::nullopt,
       "CREATE TEMP TRIGGER die BEFORE INSERT ON main.hard_case_events BEGIN SELECT die_on_call(1); END", 1},
      {"one key, in the first turn after the mark", "kBig",
       "CREATE TEMP TRIGGER die BEFORE DELETE ON main.trace_events BEGIN SELECT die_on_call(1); END", 0},
      {"one key, turns in", "kBig",
       "CREATE TEMP TRIGGER die BEFORE DELETE ON main.trace_events BEGIN SELECT die_on_call(1500); END", 0},
      {"one key, deleting the calls of its last traces", "kBig",
       "CREATE TEMP TRIGGER die BEFORE DELETE ON main.trace_llm_calls WHEN old.trace_id = 'big-499' BEGIN "
       "SELECT die_on_call(1); END",
       0},
  };
  return cases;
}

// SetUp's subject "big" gone whole, with `audits` audit rows counting all of it, and "kept" all there.
void expect_big_erased_whole(SqliteDb& db, std::int64_t audits) {
  EXPECT_EQ(count(db, "SELECT count(*) FROM trace_erasures_pending"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'big'"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM trace_llm_calls WHERE trace_id LIKE 'big-%'"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'kept'"), 30);
  EXPECT_EQ(count(db, "SELECT count(*) FROM trace_llm_calls WHERE trace_id LIKE 'kept-%'"), 3);
  EXPECT_EQ(count(db,
                  "SELECT count(*) FROM hard_case_events WHERE kind = 'trace_erasure' AND detail = "
                  "'{\"agent_id_hash\":\"big\",\"detection_events_tombstoned\":0,\"trace_events\":5000,"
                  "\"trace_llm_calls\":500}'"),
            audits);
  EXPECT_EQ(count(db, "SELECT count(*) FROM hard_case_events WHERE kind = 'trace_erasure'"), audits);
}

class ErasureFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_sqlite_backend(dsn(), false);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    auto conn = (*opened)->lock();
    exec(*conn, testing::trace_event_rows(5000).sqlite, {"big", "kBig", "2026-01-02T03:04:05+00:00"});
    exec(*conn, testing::llm_call_rows(5000).sqlite, {"big", "2026-01-02T03:04:05+00:00"});
    exec(*conn, testing::trace_event_rows(30).sqlite, {"kept", "kKept", "2026-01-02T03:04:05+00:00"});
    exec(*conn, testing::llm_call_rows(30).sqlite, {"kept", "2026-01-02T03:04:05+00:00"});
  }

  [[nodiscard]] std::string dsn() const { return "sqlite:///" + dir_.file("store.db"); }

  // The erasure in a child process that dies where the case's trigger says.
  void erase_until_killed(const KillCase& c) const {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto backend = SqliteBackend::open(dir_.file("store.db"));
      if (!backend) ::_exit(1);
      {
        auto conn = (*backend)->lock();
        if (sqlite3_create_function(conn->handle(), "die_on_call", 1, SQLITE_UTF8, nullptr, die_on_call,
                                    nullptr, nullptr) != SQLITE_OK ||
            !conn->execute_script(c.trigger))
          ::_exit(2);
      }
      (void)sqlite_erase_traces(**backend, "big", c.key, false);
      ::_exit(3);  // the erasure ended: the trigger never fired
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), KILLED);
  }

  morva::test::TempDir dir_{"morva-erasure-kill"};
};

class ErasureKilled : public ErasureFile, public ::testing::WithParamInterface<KillCase> {};

TEST_P(ErasureKilled, TheNextOpenFinishesItWhole) {
  const KillCase& c = GetParam();
  erase_until_killed(c);
  {
    // A look at the file that finishes nothing: half erased or not yet begun, none of it reads.
    auto look = SqliteBackend::open(dir_.file("store.db"));
    ASSERT_TRUE(look.has_value());
    auto db = (*look)->lock();
    EXPECT_EQ(count(*db, "SELECT count(*) FROM trace_erasures_pending"), 1);
    EXPECT_GT(count(*db, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'big'"), 0);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM trace_events_visible WHERE agent_id_hash = 'big'"), 0);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM trace_llm_calls_visible WHERE trace_id LIKE 'big-%'"), 0);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM trace_events_visible WHERE agent_id_hash = 'kept'"), 30);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM trace_llm_calls_visible WHERE trace_id LIKE 'kept-%'"), 3);
  }

  auto reopened = open_sqlite_backend(dsn(), false);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  (*reopened)->wait_aside();
  auto conn = (*reopened)->lock();
  expect_big_erased_whole(*conn, c.audits);
}

INSTANTIATE_TEST_SUITE_P(Rows, ErasureKilled, ::testing::ValuesIn(kill_cases()),
                         morva::test::row_names(kill_cases(), &KillCase::name));

// An open that finds the file's erasing lock held (a live erasure in another process) finishes
// nothing; the open after that process ends finishes the mark.
TEST_F(ErasureFile, AnOpenBesideALiveErasureLeavesTheMarks) {
  erase_until_killed(kill_cases()[1]);
  const std::string lock_path = dir_.file("store.db") + "-erasing";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  {
    auto beside = open_sqlite_backend(dsn(), false);
    ASSERT_TRUE(beside.has_value()) << beside.error().message();
    auto conn = (*beside)->lock();
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_erasures_pending"), 1);
    EXPECT_GT(count(*conn, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'big'"), 0);
  }
  ::close(fd);
  auto after = open_sqlite_backend(dsn(), false);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  (*after)->wait_aside();
  auto conn = (*after)->lock();
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_erasures_pending"), 0);
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'big'"), 0);
}

// A write of the subject that lands between two turns (here: between the kill and the open that
// finishes the erasure) is erased whole, whether its times fall before or after the turns' cursor:
// a backdated trace is not split.
TEST_F(ErasureFile, AWriteLandingMidErasureIsErasedWhole) {
  for (const std::size_t killed : {std::size_t{1}, std::size_t{4}}) {  // every key, one key: turns in
    const KillCase& c = kill_cases()[killed];
    SCOPED_TRACE(c.name);
    erase_until_killed(c);
    {
      auto beside = SqliteBackend::open(dir_.file("store.db"));
      ASSERT_TRUE(beside.has_value());
      auto conn = (*beside)->lock();
      for (const char* ts : {"2025-06-01T00:00:00+00:00", "2026-06-01T00:00:00+00:00"}) {
        exec(*conn,
             "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 100) "
             "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, "
             "payload, signature, signing_key_id, schema_version) SELECT 'late', 'th' || n, 'THOUGHT_START', "
             "?1, 'big', 'generic', '{}', 'sig', 'kBig', 'v1' FROM g",
             {ts});
      }
    }
    auto finished = open_sqlite_backend(dsn(), false);
    ASSERT_TRUE(finished.has_value()) << finished.error().message();
    (*finished)->wait_aside();
    auto conn = (*finished)->lock();
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_erasures_pending"), 0);
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_events WHERE trace_id = 'late'"), 0);
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'big'"), 0);
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'kept'"), 30);
    // The next case's subject, as SetUp made it.
    exec(*conn, testing::trace_event_rows(5000).sqlite, {"big", "kBig", "2026-01-02T03:04:05+00:00"});
    exec(*conn, testing::llm_call_rows(5000).sqlite, {"big", "2026-01-02T03:04:05+00:00"});
  }
}

// The open does not wait for the finishing of an interrupted erasure: it returns and serves
// reads while the turns of 10^5 events run beside it, and in those reads the subject is already
// gone; the erasure then ends whole, with its audit row. A close in the middle stops the
// finishing between two turns and leaves the mark to the next open.
TEST_F(ErasureFile, AnOpenReturnsBeforeTheInterruptedErasureIsFinished) {
  {
    auto db = SqliteDb::open(dir_.file("store.db"));
    ASSERT_TRUE(db.has_value());
    exec(*db, testing::trace_event_rows(95'000).sqlite, {"big", "kMore", "2026-01-03T03:04:05+00:00"});
  }
  erase_until_killed(kill_cases()[1]);
  for (const bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "closed while finishing" : "left to finish");
    auto opened = open_sqlite_backend(dsn(), false);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    {
      auto conn = (*opened)->lock();
      EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_erasures_pending"), 1) << "the open finished it";
      EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_events_visible WHERE agent_id_hash = 'big'"), 0);
      EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_events_visible WHERE agent_id_hash = 'kept'"), 30);
    }
    if (close_first) {
      auto placeholder = SqliteDb::open(":memory:");
      ASSERT_TRUE(placeholder.has_value());
      (*opened)->replace_connection(std::move(*placeholder));
      opened->reset();
      auto look = SqliteDb::open(dir_.file("store.db"));
      ASSERT_TRUE(look.has_value());
      EXPECT_EQ(count(*look, "SELECT count(*) FROM trace_erasures_pending"), 1);
      EXPECT_GT(count(*look, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'big'"), 0);
      continue;
    }
    (*opened)->wait_aside();
    auto conn = (*opened)->lock();
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_erasures_pending"), 0);
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'big'"), 0);
    EXPECT_EQ(count(*conn,
                    "SELECT count(*) FROM hard_case_events WHERE kind = 'trace_erasure' AND detail = "
                    "'{\"agent_id_hash\":\"big\",\"detection_events_tombstoned\":0,\"trace_events\":100000,"
                    "\"trace_llm_calls\":500}'"),
              1);
  }
}

// The function `fn`, named `name`, called before each delete of an event on `backend`'s connection.
void call_before_each_delete(const SqliteBackend& backend, const std::string& name,
                             void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
  auto conn = backend.lock();
  ASSERT_EQ(
      sqlite3_create_function(conn->handle(), name.c_str(), 0, SQLITE_UTF8, nullptr, fn, nullptr, nullptr),
      SQLITE_OK);
  ASSERT_TRUE(conn->execute_script("CREATE TEMP TRIGGER call_" + name +
                                   " BEFORE DELETE ON main.trace_events BEGIN "
                                   "SELECT " +
                                   name + "(); END")
                  .has_value());
}

// fail_while_faulty(): an I/O error while `faulty` is set (each one counted), nothing otherwise.
std::atomic<bool> faulty{false};
std::atomic<int> faults{0};
void fail_while_faulty(sqlite3_context* context, int, sqlite3_value**) {
  if (faulty.load()) {
    faults.fetch_add(1);
    sqlite3_result_error_code(context, SQLITE_IOERR_WRITE);
    return;
  }
  sqlite3_result_null(context);
}

// An erasure whose turn fails on an I/O error after its mark says it is begun and will finish, not
// that the call failed; the engine that began it tries again by itself while the fault lasts, and
// finishes it whole once the fault is gone, without another call or open.
TEST_F(ErasureFile, ABegunErasureSaysSoAndItsEngineFinishesItOnceTheFaultIsGone) {
  auto opened = open_sqlite_backend(dsn(), false);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  const SqliteBackend& backend = **opened;
  ASSERT_NO_FATAL_FAILURE(call_before_each_delete(backend, "fail_while_faulty", fail_while_faulty));
  faulty = true;
  auto erased = sqlite_erase_traces(backend, "big", std::nullopt, false);
  ASSERT_FALSE(erased.has_value());
  EXPECT_TRUE(erased.error().message.starts_with(ERASURE_BEGUN_MARK)) << erased.error().message;
  EXPECT_NE(erased.error().message.find("what stopped it: disk I/O error"), std::string::npos)
      << erased.error().message;
  {
    auto conn = backend.lock();
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_erasures_pending"), 1);
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_events_visible WHERE agent_id_hash = 'big'"), 0);
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'big'"), 5000);
  }
  // Two more tries of the engine's own fail while the fault lasts (the bound only ends a hang).
  const int first = faults.load();
  for (int i = 0; i < 6000 && faults.load() < first + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(faults.load(), first + 2) << "the engine never tried the erasure again";
  faulty = false;
  backend.wait_aside();
  auto conn = backend.lock();
  expect_big_erased_whole(*conn, 1);
}

// fail_with_a_failed_sync(): the store's file has met a failed sync (as the kernel reports one),
// and the turn's delete fails on it.
void fail_with_a_failed_sync(sqlite3_context* context, int, sqlite3_value**) {
  faults.fetch_add(1);
  write_hold::note_failure(sqlite3_context_db_handle(context), SQLITE_IOERR_FSYNC);
  sqlite3_result_error_code(context, SQLITE_IOERR_FSYNC);
}

// After a failed sync the engine takes no more writes, so a begun erasure is the reopen's to
// finish: its error says so, the engine does not try it again, and the store's next open does.
TEST_F(ErasureFile, ABegunErasureAfterAFailedSyncSaysTheReopenFinishesItAndTheReopenDoes) {
  {
    auto opened = open_sqlite_backend(dsn(), false);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    const SqliteBackend& backend = **opened;
    ASSERT_NO_FATAL_FAILURE(
        call_before_each_delete(backend, "fail_with_a_failed_sync", fail_with_a_failed_sync));
    const int before = faults.load();
    auto erased = sqlite_erase_traces(backend, "big", std::nullopt, false);
    ASSERT_FALSE(erased.has_value());
    const std::string& said = erased.error().message;
    EXPECT_TRUE(said.starts_with(ERASURE_BEGUN_MARK)) << said;
    EXPECT_NE(said.find("the store's reopen finishes the rest"), std::string::npos) << said;
    EXPECT_EQ(said.find("this engine finishes"), std::string::npos) << said;
    backend.wait_aside();
    EXPECT_EQ(faults.load(), before + 1) << "the engine tried a write it cannot make again";
    auto conn = backend.lock();
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_erasures_pending"), 1);
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM trace_events_visible WHERE agent_id_hash = 'big'"), 0);
  }
  auto reopened = open_sqlite_backend(dsn(), false);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  (*reopened)->wait_aside();
  auto conn = (*reopened)->lock();
  expect_big_erased_whole(*conn, 1);
}

}  // namespace sqlite_trace_erasure_cases
}  // namespace
}  // namespace morva::persist::store
