// The file layer's statement journals: the same bytes as a file would hold, in memory and after
// the move past their bound, and SQLite's statement rollback through them. Its logs: whole up to
// their last commit after a kill at any instant.
#include "persist/store/sqlite/file/sqlite_statement_journal.hpp"

#include "base/test_temp_dir.hpp"
#include "persist/store/sqlite/file/sqlite_statement_journal_test_support.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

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

// A writer killed at any instant after it said what it committed leaves a log that opens whole:
// every row it committed, in order, none of a commit it did not finish. Its commits are of every
// size the store makes, into a table indexed as the store's are: one row, a few large ones, and
// some larger than the page cache, which spill to the log before their commit.
TEST(WriteAheadLog, AWriterKilledAtAnyInstantLeavesItsCommitsWhole) {
  test::TempDir dir;
  std::mt19937 random(7);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir.file("killed" + std::to_string(round) + ".db");
    {
      auto made = SqliteDb::open(path);
      ASSERT_TRUE(made.has_value()) << made.error().message;
      ASSERT_TRUE(
          made->execute_script("PRAGMA journal_mode = WAL; "
                               "CREATE TABLE t (id INTEGER PRIMARY KEY, commit_no INTEGER, "
                               "k INTEGER UNIQUE, v BLOB); "
                               "CREATE INDEX t_commit ON t (commit_no, k); CREATE INDEX t_v ON t (v);")
              .has_value());
    }
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(told[0]);
      auto db = SqliteDb::open(path);
      if (!db || !db->execute_script("PRAGMA synchronous = NORMAL; PRAGMA cache_size = 16;")) ::_exit(2);
      std::int64_t next = 1;
      for (std::int32_t commit = 1;; ++commit) {
        const std::int64_t rows = commit % 7 == 0 ? 1500 : commit % 3 == 0 ? 40 : 1;
        const std::string sql = "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(next) +
                                " UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                std::to_string(next + rows - 1) + ") INSERT INTO t SELECT i, " +
                                std::to_string(commit) + ", (i * 7919) % 1000003, randomblob(" +
                                std::to_string(commit % 5 == 0 ? 9000 : 150) + ") FROM n";
        if (!db->execute_script(sql)) ::_exit(3);
        next += rows;
        if (::write(told[1], &commit, sizeof commit) != sizeof commit) ::_exit(4);
      }
    }
    ::close(told[1]);
    // Killed once it has said a random number of commits were made: wherever its next one is.
    const int wanted = std::uniform_int_distribution<int>(1, 60)(random);
    std::int32_t committed = 0;
    while (committed < wanted) ASSERT_EQ(::read(told[0], &committed, sizeof committed), sizeof committed);
    ::kill(child, SIGKILL);
    ::close(told[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);

    auto db = SqliteDb::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    auto check = db->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.has_value() && check->step().value_or(false));
    EXPECT_EQ(check->column_text(0), "ok");
    const std::int64_t rows = scalar(*db, "SELECT count(*) FROM t");
    EXPECT_EQ(scalar(*db, "SELECT max(id) FROM t"), rows) << "a commit lost before a later one";
    EXPECT_GE(scalar(*db, "SELECT max(commit_no) FROM t"), committed) << "a commit it said it made is lost";
  }
}

// A transaction larger than its page cache spills frames to the log before its commit and writes
// some of them again in place; the commit then rewrites the checksums of those frames, header by
// header, the last of them the commit frame's. A writer that dies the instant its commit returns,
// or after a second connection committed behind it and copied the log into the database, leaves
// every row it was told was committed, in a file that checks whole.
TEST(WriteAheadLog, ACommitThatRewroteItsSpilledFramesIsWholeWhenItsWriterDiesAtOnce) {
  struct Case {
    const char* name;
    bool then_another_commit_and_copy;
  };
  const Case cases[] = {{"killed after its commit", false},
                        {"killed after a later commit was copied into the database", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("spilled.db");
    {
      auto made = SqliteDb::open(path);
      ASSERT_TRUE(made.has_value()) << made.error().message;
      ASSERT_TRUE(made->execute_script("PRAGMA journal_mode = WAL; "
                                       "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER UNIQUE, v BLOB); "
                                       "CREATE INDEX t_v ON t (v);")
                      .has_value());
    }
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(told[0]);
      auto db = SqliteDb::open(path);
      if (!db) ::_exit(2);
      // A cache of a few pages: the transaction's pages go to the log before its commit, and its
      // random keys change those pages again after.
      if (!db->execute_script(
              "PRAGMA synchronous = NORMAL; PRAGMA cache_size = 8; PRAGMA wal_autocheckpoint = 0; "
              "BEGIN; "
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
              "INSERT INTO t SELECT i, (i * 7919) % 3001, randomblob(200) FROM n; "
              "UPDATE t SET v = randomblob(200) WHERE id % 3 = 0; "
              "COMMIT;"))
        ::_exit(3);
      if (c.then_another_commit_and_copy) {
        auto other = SqliteDb::open(path);
        if (!other ||
            !other->execute_script("INSERT INTO t VALUES (5000, -1, x'01'); PRAGMA wal_checkpoint(PASSIVE);"))
          ::_exit(4);
      }
      const char done = 'c';
      if (::write(told[1], &done, 1) != 1) ::_exit(5);
      ::pause();
      ::_exit(0);
    }
    ::close(told[1]);
    char done = 0;
    ASSERT_EQ(::read(told[0], &done, 1), 1) << "the writer failed before its commit returned";
    ::close(told[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    auto db = SqliteDb::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    auto check = db->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.has_value() && check->step().value_or(false));
    EXPECT_EQ(check->column_text(0), "ok");
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM t WHERE id <= 3000"), 3000);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM t WHERE id = 5000"), c.then_another_commit_and_copy ? 1 : 0);
  }
}

}  // namespace
}  // namespace morva::persist::store
