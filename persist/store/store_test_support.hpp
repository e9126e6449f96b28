// Fixtures shared by this layer's tests: a scratch directory, a SQLite connection opened the way
// the backend opens one (pragmas first), the literal rows of the decoder tests, and a throw-away
// PostgreSQL database per test, created on the cluster that MORVA_TEST_PG_DSN names and dropped
// afterwards. Test code only.
#pragma once

#include "base/test_must.hpp"
#include "base/test_temp_dir.hpp"
#include "base/time.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace morva::persist::store::testing {

inline constexpr const char* SQLITE_PRAGMAS =
    "PRAGMA foreign_keys = ON;\nPRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\nPRAGMA "
    "busy_timeout = 30000;";

using TempDir = morva::test::TempDir;

// A connection as the SQLite backend makes one: foreign keys on before anything else runs. The
// busy timeout goes first here: switching a new file to WAL takes a lock, and two connections
// opening the same new file at once would otherwise see "database is locked" at once.
inline SqliteDb open_sqlite(const std::string& path) {
  SqliteDb db = morva::test::must(SqliteDb::open(path), "opening " + path);
  morva::test::must(db.execute_script(std::string("PRAGMA busy_timeout = 30000;\n") + SQLITE_PRAGMAS),
                    "the pragmas of " + path);
  return db;
}

// A literal row for the decoder tests: "SELECT {expr} AS {name}, ..." gives one row of exactly
// these columns, so a case states only the columns it changes.
struct LiteralColumn {
  std::string name;
  std::string expr;  // in `changes`, empty leaves the column out
};
using LiteralColumns = std::vector<LiteralColumn>;

// `base` with each of `changes` applied: replaces the expression of a column of that name (or,
// with an empty one, leaves the column out); a name `base` lacks is appended.
inline LiteralColumns with_changes(LiteralColumns base, const LiteralColumns& changes) {
  for (const LiteralColumn& c : changes) {
    auto it = std::ranges::find(base, c.name, &LiteralColumn::name);
    if (it == base.end())
      base.push_back(c);
    else if (c.expr.empty())
      base.erase(it);
    else
      it->expr = c.expr;
  }
  return base;
}

inline std::string literal_select(const LiteralColumns& columns) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i)
    sql += (i ? ", " : "") + columns[i].expr + " AS " + columns[i].name;
  return sql;
}

// An in-memory SQLite database, without the backend's pragmas.
inline SqliteDb open_memory_sqlite() {
  return morva::test::must(SqliteDb::open(":memory:"), "an in-memory database");
}

// The clock's current second plus `delta` seconds.
inline Timestamp seconds_from_now(std::int64_t delta) {
  return Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() + delta);
}

// A database of its own on the test cluster, so tests can run in parallel; dropped at the end.
class PgTestDatabase {
 public:
  PgTestDatabase() {
    const char* dsn = std::getenv("MORVA_TEST_PG_DSN");
    if (dsn == nullptr || *dsn == '\0') return;
    dsn_ = dsn;
    static std::atomic<int> counter{0};
    std::random_device rd;
    name_ = "morva_t_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
            std::to_string(rd() % 100000);
    auto admin = PgConn::connect(dsn_);
    if (!admin) {
      error_ = admin.error().message;
      return;
    }
    // The name is made here of [a-z0-9_] only; CREATE DATABASE takes no parameters.
    auto created = admin->execute("CREATE DATABASE " + name_);
    if (!created) error_ = created.error().message;
  }
  ~PgTestDatabase() {
    if (name_.empty() || !error_.empty()) return;
    if (auto admin = PgConn::connect(dsn_))
      (void)admin->execute("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  [[nodiscard]] bool available() const { return !dsn_.empty() && error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }

  // A key=value connection string for this database (the cluster's DSN with its dbname replaced).
  [[nodiscard]] std::string dsn() const { return dsn_ + " dbname=" + name_; }

  [[nodiscard]] PgConn connect() const {
    return morva::test::must(PgConn::connect(dsn_, name_), "a connection to the test database");
  }

 private:
  std::string dsn_;
  std::string name_;
  std::string error_;
};

}  // namespace morva::persist::store::testing

// Skips a Postgres test when no test cluster is configured; fails it when the cluster is broken.
#define MORVA_REQUIRE_PG(db)                                                                                \
  do {                                                                                                      \
    if (std::getenv("MORVA_TEST_PG_DSN") == nullptr || *std::getenv("MORVA_TEST_PG_DSN") == '\0')           \
      GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: no PostgreSQL test cluster (scripts/test starts one)"; \
    ASSERT_TRUE((db).available()) << "test database: " << (db).error();                                     \
  } while (false)
