// The connection's statement cache: one compiled statement per text, handed back reset and with
// its bindings cleared, never lent to two users at once, bounded, never keeping a failed text, and
// found by the text's bytes wherever the caller keeps them.
#include "persist/store/sqlite/sqlite_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace morva::persist::store {
namespace {

class StatementCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteDb::open(":memory:");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(
        db_->execute_script("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3);").has_value());
  }

  // Statements alive on the connection (cached or borrowed).
  int live_statements() const {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_->handle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(db_->handle(), s))
      ++count;
    return count;
  }

  // The rows `stmt` returns from where it stands.
  static std::vector<std::int64_t> rest_of(SqliteStatement& stmt) {
    std::vector<std::int64_t> out;
    while (auto row = stmt.step()) {
      if (!*row) break;
      out.push_back(stmt.column_int64(0));
    }
    return out;
  }

  std::optional<SqliteDb> db_;
};

constexpr std::string_view ALL_ROWS = "SELECT n FROM t ORDER BY n";

TEST_F(StatementCache, ReusesOneStatementResetAndUnbound) {
  for (int round = 0; round < 3; ++round) {
    auto stmt = db_->cached("SELECT ?1");
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
    // The previous round bound 7 and stepped without resetting: both are undone on return.
    auto row = stmt->step();
    ASSERT_TRUE(row.has_value() && *row);
    EXPECT_TRUE(stmt->column_is_null(0)) << "round " << round;
    stmt->reset();
    ASSERT_TRUE(stmt->bind_int64(1, 7).has_value());
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->column_int64(0), 7);
  }
  EXPECT_EQ(live_statements(), 1);

  {
    auto half = db_->cached(ALL_ROWS);
    ASSERT_TRUE(half.has_value());
    ASSERT_TRUE(half->step().value());  // left on the first row
  }
  auto again = db_->cached(ALL_ROWS);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(rest_of(*again), (std::vector<std::int64_t>{1, 2, 3}));
}

// A plan that could read a bound value (a LIMIT, a LIKE pattern) would have SQLite compile the
// statement again after each new binding; cached statements and the transaction control are
// compiled once however their values change.
TEST_F(StatementCache, AStatementIsCompiledOnceWhateverItsValues) {
  const std::vector<std::string_view> texts = {"SELECT n FROM t ORDER BY n LIMIT ?1",
                                               "SELECT n FROM t WHERE n LIKE ?1 ORDER BY n"};
  for (std::int64_t round = 1; round <= 3; ++round) {
    for (std::string_view text : texts) {
      auto stmt = db_->cached(text);
      ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
      ASSERT_TRUE(stmt->bind_int64(1, round).has_value());
      EXPECT_FALSE(rest_of(*stmt).empty()) << text;
    }
    ASSERT_TRUE(db_->execute_cached("BEGIN IMMEDIATE").has_value());
    ASSERT_TRUE(db_->execute_cached("COMMIT").has_value());
  }
  EXPECT_EQ(live_statements(), 4);
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_->handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(db_->handle(), s))
    EXPECT_EQ(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0), 0) << sqlite3_sql(s);
}

TEST_F(StatementCache, ABorrowedStatementIsNeverLentTwice) {
  {
    auto outer = db_->cached(ALL_ROWS);
    ASSERT_TRUE(outer.has_value());
    ASSERT_TRUE(outer->step().value());
    EXPECT_EQ(outer->column_int64(0), 1);
    {
      // The same text while the first is in use: a statement of its own, from the start.
      auto inner = db_->cached(ALL_ROWS);
      ASSERT_TRUE(inner.has_value());
      EXPECT_EQ(rest_of(*inner), (std::vector<std::int64_t>{1, 2, 3}));
      EXPECT_EQ(live_statements(), 2);
    }
    EXPECT_EQ(rest_of(*outer), (std::vector<std::int64_t>{2, 3}));
  }
  // Both went back; the slot keeps one.
  EXPECT_EQ(live_statements(), 1);
}

TEST_F(StatementCache, ATextRewrittenWhereItLayRunsItsOwnStatement) {
  // One buffer holding one text and then others of the same length: each runs as written.
  std::string text = "SELECT 1";
  for (const char digit : {'1', '2', '1', '3', '2'}) {
    text.back() = digit;
    auto stmt = db_->cached(text);
    ASSERT_TRUE(stmt.has_value()) << text;
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->column_int64(0), digit - '0') << text;
  }
  EXPECT_EQ(live_statements(), 3);
}

TEST_F(StatementCache, RefusedTextsAreNotKeptAndTheCacheIsBounded) {
  for (std::string_view bad : {std::string_view("SELEC n FROM t"), std::string_view("SELECT 1; SELECT 2")}) {
    EXPECT_FALSE(db_->cached(bad).has_value()) << bad;
    EXPECT_FALSE(db_->cached(bad).has_value()) << bad;  // and again, not from a slot
  }
  EXPECT_EQ(live_statements(), 0);

  const std::size_t texts = SqliteDb::STATEMENT_CACHE_CAPACITY + 5;
  for (std::size_t i = 0; i < texts; ++i) {
    auto stmt = db_->cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->column_int64(0), static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(live_statements(), static_cast<int>(SqliteDb::STATEMENT_CACHE_CAPACITY));
  // A text past the bound still runs, compiled for the one use.
  auto late = db_->cached("SELECT " + std::to_string(texts - 1));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(live_statements(), static_cast<int>(SqliteDb::STATEMENT_CACHE_CAPACITY) + 1);
}

// A read by name finds the column where the statement has it now: after a schema change between
// two runs of one borrowed statement, SQLite prepares it again with the table's new columns.
TEST_F(StatementCache, AColumnReadByNameFollowsTheStatementPreparedAgain) {
  ASSERT_TRUE(
      db_->execute_script("CREATE TABLE p (a INTEGER, b INTEGER); INSERT INTO p VALUES (1, 2);").has_value());
  auto stmt = db_->cached("SELECT * FROM p");
  ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_index("b"), 1);
  EXPECT_EQ(stmt->column_index("c"), -1);
  EXPECT_EQ(stmt->column_int64(stmt->column_index("b")), 2);
  stmt->reset();
  ASSERT_TRUE(db_->execute_script("DROP TABLE p; CREATE TABLE p (c INTEGER, b INTEGER, a INTEGER); INSERT "
                                  "INTO p VALUES (30, 20, 10);")
                  .has_value());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_index("a"), 2);
  EXPECT_EQ(stmt->column_index("c"), 0);
  EXPECT_EQ(stmt->column_int64(stmt->column_index("b")), 20);
}

// A new database (and so its WAL and shared-memory files, which take its mode) is its owner's
// alone, whatever the umask; an existing file keeps the mode it has.
TEST(SqliteDbFiles, ANewDatabaseIsCreatedPrivate) {
  char pattern[] = "/tmp/morva-sqlite-mode-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const mode_t old_mask = ::umask(0);
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  {
    auto db = SqliteDb::open((dir / "new.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().message;
    ASSERT_TRUE(
        db->execute_script("PRAGMA journal_mode=WAL; CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1);")
            .has_value());
    EXPECT_EQ(mode_of(dir / "new.db"), 0600u);
    EXPECT_EQ(mode_of(dir / "new.db-wal"), 0600u);
  }
  const int fd = ::open((dir / "old.db").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    auto db = SqliteDb::open((dir / "old.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().message;
    ASSERT_TRUE(db->execute_script("CREATE TABLE t (n INTEGER);").has_value());
  }
  EXPECT_EQ(mode_of(dir / "old.db"), 0640u);
  ::umask(old_mask);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morva::persist::store
