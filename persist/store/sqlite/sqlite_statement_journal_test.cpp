// The file layer's statement journals: the same bytes as a file would hold, in memory and after
// the move past their bound, and SQLite's statement rollback through them. Its logs: a frame in
// one write, and a log that a kill at any instant leaves whole up to its last commit.
#include "persist/store/sqlite/sqlite_statement_journal.hpp"

#include "base/test_temp_dir.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/sqlite/sqlite_statement_journal_test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::persist::store {
namespace {

struct OpenJournal {
  sqlite3_vfs* vfs;
  std::unique_ptr<unsigned char[]> space;
  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(space.get()); }
};

OpenJournal open_journal(const char* vfs_name) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(vfs_name);
  EXPECT_NE(vfs, nullptr);
  OpenJournal j{vfs, std::make_unique<unsigned char[]>(static_cast<std::size_t>(vfs->szOsFile))};
  const int flags = SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                    SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE;
  EXPECT_EQ(vfs->xOpen(vfs, nullptr, j.file(), flags, nullptr), SQLITE_OK);
  return j;
}

// Random writes (over the end, past it with a gap, inside), truncations and reads, checked after
// each step against a string holding what a file would: in memory, across the move to the file,
// and on the file.
TEST(StatementJournal, HoldsWhatAFileWouldBeforeAndAfterItsMove) {
  constexpr std::int64_t BOUND = 64 * 1024;
  const CountedStatementJournals journals(BOUND);
  OpenJournal j = open_journal("morva-counted-journals");
  const sqlite3_io_methods* io = j.file()->pMethods;
  std::mt19937 random(7);
  std::string model;
  bool moved = false;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const auto kind = random() % 8;
    if (kind == 0) {
      const auto size = static_cast<std::int64_t>(random() % (model.size() + 1));
      ASSERT_EQ(io->xTruncate(j.file(), size), SQLITE_OK);
      model.resize(static_cast<std::size_t>(size));
    } else {
      const auto amount = static_cast<int>(1 + random() % 6000);
      // Mostly near the end, as a journal grows; now and then well past it, or inside.
      const auto offset =
          static_cast<std::int64_t>(model.size() + random() % 3000) -
          (kind == 1 ? std::min<std::int64_t>(static_cast<std::int64_t>(model.size()), 5000) : 0);
      std::string bytes(static_cast<std::size_t>(amount), '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      ASSERT_EQ(io->xWrite(j.file(), bytes.data(), amount, offset), SQLITE_OK);
      if (static_cast<std::size_t>(offset + amount) > model.size())
        model.resize(static_cast<std::size_t>(offset + amount));
      model.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
    }
    moved = moved || static_cast<std::int64_t>(model.size()) > BOUND;
    sqlite3_int64 size = -1;
    ASSERT_EQ(io->xFileSize(j.file(), &size), SQLITE_OK);
    ASSERT_EQ(size, static_cast<sqlite3_int64>(model.size()));
    std::string read(model.size() + 100, 'x');
    ASSERT_EQ(io->xRead(j.file(), read.data(), static_cast<int>(read.size()), 0), SQLITE_IOERR_SHORT_READ);
    ASSERT_EQ(read.substr(0, model.size()), model);
    ASSERT_EQ(read.substr(model.size()), std::string(100, '\0')) << "a short read fills the rest with zeros";
    if (!model.empty()) {
      const auto at = static_cast<std::int64_t>(random() % model.size());
      const int amount =
          static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(model.size()) - at, 700));
      std::string part(static_cast<std::size_t>(amount), 'x');
      ASSERT_EQ(io->xRead(j.file(), part.data(), amount, at), SQLITE_OK);
      ASSERT_EQ(part, model.substr(static_cast<std::size_t>(at), part.size()));
    }
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(journals.files(), 1) << "the journal moved to a file once, when it first passed its bound";
  EXPECT_EQ(io->xClose(j.file()), SQLITE_OK);
}

std::vector<std::string> rows(SqliteDb& db) {
  std::vector<std::string> out;
  auto stmt = db.prepare("SELECT id || ':' || u || ':' || hex(v) FROM t ORDER BY id");
  EXPECT_TRUE(stmt.has_value());
  while (stmt && stmt->step().value_or(false)) out.emplace_back(stmt->column_text(0));
  return out;
}

// A statement that fails after changing every page of its table is rolled back alone through its
// journal, whether the journal stayed in memory or moved to its file part-way; the transaction
// goes on and commits.
TEST(StatementJournal, AStatementFailingAfterChangingEveryPageIsRolledBackAlone) {
  struct Case {
    const char* name;
    std::int64_t bound;
    bool moves;
  };
  const Case cases[] = {
      {"in memory", STATEMENT_JOURNAL_MEMORY, false},
      {"moved to its file part-way", 256 * 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const CountedStatementJournals journals(c.bound);
    auto opened = SqliteDb::open(dir.file("journal.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    SqliteDb& db = *opened;
    ASSERT_TRUE(
        db.execute_script("PRAGMA journal_mode = WAL; "
                          "CREATE TABLE t (id INTEGER PRIMARY KEY, u INTEGER UNIQUE, v BLOB); "
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                          "INSERT INTO t SELECT i, i, randomblob(600) FROM n;")
            .has_value());
    std::vector<std::string> expected = rows(db);
    const int before = journals.files();

    ASSERT_TRUE(db.execute_script("BEGIN; INSERT INTO t VALUES (100000, -1, x'00');").has_value());
    // The last row's new u is the first row's: the statement fails once it has changed every page.
    auto failed =
        db.execute_script("UPDATE t SET v = randomblob(600), u = CASE id WHEN 3000 THEN 1 ELSE u END");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is_unique_violation()) << failed.error().message;
    expected.emplace_back("100000:-1:00");
    EXPECT_EQ(rows(db), expected);
    ASSERT_TRUE(db.execute_script("COMMIT").has_value());
    EXPECT_EQ(rows(db), expected);

    auto check = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.has_value() && check->step().value_or(false));
    EXPECT_EQ(check->column_text(0), "ok");
    EXPECT_EQ(journals.files() - before, c.moves ? 1 : 0);
  }
}

std::int64_t scalar(SqliteDb& db, const char* sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.has_value() && stmt->step().value_or(false)) << sql;
  return stmt ? stmt->column_int64(0) : -1;
}

// A commit of many pages writes each frame, header and page, at once: its log takes one write a
// frame and one for its own header; another connection reads every row back.
TEST(WriteAheadLog, EachFrameReachesTheLogInOneWrite) {
  test::TempDir dir;
  const CountedStatementJournals layer;
  const std::string path = dir.file("log.db");
  auto opened = SqliteDb::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  SqliteDb& db = *opened;
  ASSERT_TRUE(
      db.execute_script("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                        "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB); PRAGMA wal_checkpoint(TRUNCATE);")
          .has_value());
  const long before = CountedStatementJournals::log_writes();
  ASSERT_TRUE(
      db.execute_script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                        "INSERT INTO t SELECT i, randomblob(900) FROM n;")
          .has_value());
  const long writes = CountedStatementJournals::log_writes() - before;
  auto frames = db.prepare("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(frames.has_value() && frames->step().value_or(false));
  const std::int64_t logged = frames->column_int64(1);
  EXPECT_GT(logged, 400);
  EXPECT_EQ(writes, logged + 1);

  auto other = SqliteDb::open(path);
  ASSERT_TRUE(other.has_value()) << other.error().message;
  EXPECT_EQ(scalar(*other, "SELECT count(*) FROM t WHERE length(v) = 900"), 2000);
  EXPECT_EQ(scalar(*other, "SELECT sum(id) FROM t"), 2000 * 2001 / 2);
}

// A writer killed at any instant leaves a log that opens whole: every row it committed, in order,
// none of a commit it did not finish.
TEST(WriteAheadLog, AWriterKilledAtAnyInstantLeavesItsCommitsWhole) {
  test::TempDir dir;
  std::mt19937 random(7);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir.file("killed" + std::to_string(round) + ".db");
    {
      auto made = SqliteDb::open(path);
      ASSERT_TRUE(made.has_value()) << made.error().message;
      ASSERT_TRUE(made->execute_script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                                       "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB);")
                      .has_value());
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto db = SqliteDb::open(path);
      if (!db) ::_exit(2);
      for (int i = 1;; ++i) {
        // Each commit a few pages: a row, and a large one every few.
        const std::string sql = "INSERT INTO t VALUES (" + std::to_string(i) + ", randomblob(" +
                                std::to_string(i % 5 == 0 ? 20000 : 300) + "))";
        if (!db->execute_script(sql)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 40000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);

    auto db = SqliteDb::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    auto check = db->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.has_value() && check->step().value_or(false));
    EXPECT_EQ(check->column_text(0), "ok");
    const std::int64_t rows = scalar(*db, "SELECT count(*) FROM t");
    EXPECT_GT(rows, 0);
    EXPECT_EQ(scalar(*db, "SELECT max(id) FROM t"), rows);
  }
}

}  // namespace
}  // namespace morva::persist::store
