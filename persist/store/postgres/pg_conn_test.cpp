// Server errors keep their SQLSTATE, primary message and constraint name, and inserts are
// classified by the code alone.
#include "persist/store/postgres/pg_conn.hpp"

#include "base/test_rows.hpp"
#include "base/test_wait.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/postgres/pg_group_rows.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::store {
namespace {

using testing::PgTestDatabase;

struct MaskCase {
  const char* name;
  std::string_view text;
  std::string_view masked;
};

const std::vector<MaskCase>& mask_cases() {
  static const std::vector<MaskCase> cases = {
      {"no setting", "connection refused", "connection refused"},
      {"bare value", "host=/s password=e dbname=x", "host=/s password=*** dbname=x"},
      {"spaces round =", "password = secret user=u", "password = *** user=u"},
      {"quoted value", R"(password='a b\' c' user=u)", "password=*** user=u"},
      {"unterminated quote", "password='a b", "password=***"},
      {"a blank after =", "password= secret user=u", "password= *** user=u"},
      {"environment form", "PGPASSWORD=hunter2 psql", "PGPASSWORD=*** psql"},
      {"inside a word", "nopassword=x", "nopassword=x"},
      {"uri", "postgresql://u:pw@h:5/db?x=1", "postgresql://u:***@h:5/db?x=1"},
      {"uri without password", "postgresql://u@h/db", "postgresql://u@h/db"},
      {"uri without user part", "postgresql://h:5/db", "postgresql://h:5/db"},
      {"key's passphrase", "sslpassword=k3y host=h", "sslpassword=*** host=h"},
      {"key in upper case", "PASSWORD=pw host=h", "PASSWORD=*** host=h"},
      {"uri password with ? and #", "postgresql://u:p?w#d@h/db", "postgresql://u:***@h/db"},
  };
  return cases;
}

struct DsnMaskCase {
  const char* name;
  std::string_view dsn;
  std::string_view shown;
  std::vector<std::string_view> secrets;  // none of them may stand in what is shown
};

const std::vector<DsnMaskCase>& dsn_mask_cases() {
  static const std::vector<DsnMaskCase> cases = {
      {"mistyped scheme", "postgresq://user:password@host/db", "postgresq://user:***@host/db", {"password"}},
      {"other scheme", "mysql://root:hunter2@db:3306/x", "mysql://root:***@db:3306/x", {"hunter2"}},
      {"no scheme", "user:hunter2@host/db", "user:***@host/db", {"hunter2"}},
      {"one slash", "postgresql:/u:hunter2@h/db", "postgresql:***@h/db", {"hunter2"}},
      {"percent-encoded password",
       "postgresql://u:p%40ss%20w@h/db",
       "postgresql://u:***@h/db",
       {"p%40ss", "ss%20w"}},
      {"password with /, ? and #", "postgresql://u:a/b?c#d@h/db", "postgresql://u:***@h/db", {"a/b", "c#d"}},
      {"password with @", "postgresql://u:a@b@h/db", "postgresql://u:***@h/db", {"a@b"}},
      {"password with a blank", "postgresql://u:a b@h/db", "postgresql://u:***@h/db", {"a b"}},
      {"query password",
       "postgresql://h/db?sslmode=require&password=hunter2",
       "postgresql://h/db?sslmode=require&password=***",
       {"hunter2"}},
      {"query key percent-encoded",
       "postgresql://u@h/db?pass%77ord=hunter2&x=1",
       "postgresql://u@h/db?pass%77ord=***&x=1",
       {"hunter2"}},
      {"query passphrase", "postgres://h/db?sslpassword=k3y", "postgres://h/db?sslpassword=***", {"k3y"}},
      {"both parts",
       "postgresql://u:one@h/db?password=two",
       "postgresql://u:***@h/db?password=***",
       {"one", "two"}},
      {"key=value",
       "host=/s dbname=x password=hunter2 user=u",
       "host=/s dbname=x password=*** user=u",
       {"hunter2"}},
      {"key=value quoted",
       "host=h password='hun ter2' user=u",
       "host=h password=*** user=u",
       {"hun", "ter2"}},
      {"key=value upper case", "host=h PassWord = hunter2", "host=h PassWord = ***", {"hunter2"}},
      {"no secret", "sqlite:///var/lib/node.db", "sqlite:///var/lib/node.db", {}},
      {"url without password", "postgresql://u@h:5/db", "postgresql://u@h:5/db", {}},
  };
  return cases;
}

// A whole DSN is shown with every password masked, whatever its form, however it is spelled, and
// whatever the password holds; what names the server stays readable.
class PgDsnMasks : public ::testing::TestWithParam<DsnMaskCase> {};

TEST_P(PgDsnMasks, TheWholeDsnIsShownWithoutItsSecrets) {
  const DsnMaskCase& c = GetParam();
  const std::string shown = PgConn::mask_dsn(c.dsn);
  EXPECT_EQ(shown, c.shown);
  for (std::string_view secret : c.secrets) EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
}

INSTANTIATE_TEST_SUITE_P(Rows, PgDsnMasks, ::testing::ValuesIn(dsn_mask_cases()),
                         morva::test::row_names(dsn_mask_cases(), &DsnMaskCase::name));

// Passwords are masked where they stand as settings; the rest of the text is left as it is, so a
// password that is also a letter of the message neither garbles it nor shows where it occurs.
class PgPasswordMasks : public ::testing::TestWithParam<MaskCase> {};

TEST_P(PgPasswordMasks, PasswordsAreMaskedWhereTheyStand) {
  const MaskCase& c = GetParam();
  EXPECT_EQ(PgConn::mask_passwords(c.text), c.masked);
}

INSTANTIATE_TEST_SUITE_P(Rows, PgPasswordMasks, ::testing::ValuesIn(mask_cases()),
                         morva::test::row_names(mask_cases(), &MaskCase::name));

struct WritesCase {
  const char* name;
  std::string_view sql;
  bool writes;
};

const std::vector<WritesCase>& writes_cases() {
  static const std::vector<WritesCase> cases = {
      {"select", "SELECT count(*) FROM t", false},
      {"with_select", "WITH a AS (SELECT x FROM t) SELECT * FROM a", false},
      {"with_lower_case", "with recursive a(n) as (select 1 union all select n + 1 from a) select n from a",
       false},
      {"with_materialized", "WITH a AS MATERIALIZED (SELECT 1) SELECT * FROM a", false},
      {"with_for_update", "WITH a AS (SELECT x FROM t FOR UPDATE) SELECT * FROM a", false},
      {"with_for_no_key_update", "WITH a AS (SELECT x FROM t FOR NO KEY UPDATE SKIP LOCKED) SELECT 1", false},
      {"with_for_update_commented", "WITH a AS (SELECT x FROM t FOR /* lock */ UPDATE) SELECT 1", false},
      {"with_keywords_in_literals",
       "WITH a AS (SELECT 'INSERT', E'\\' UPDATE ', $$DELETE$$, $q$MERGE$q$) SELECT 1", false},
      {"with_keywords_as_quoted_names",
       "WITH \"insert\" AS (SELECT 1 AS \"update\") SELECT * FROM \"insert\"", false},
      {"with_keywords_in_comments",
       "WITH a AS (SELECT 1) -- then DELETE\n/* UPDATE /* nested */ INSERT */ SELECT 1", false},
      {"with_keywords_inside_words", "WITH a AS (SELECT updated_at, insert_count FROM t) SELECT * FROM a",
       false},
      {"with_parameter", "WITH a AS (SELECT $1::int AS n) SELECT n FROM a", false},
      {"with_insert", "WITH a AS (SELECT 1 AS x) INSERT INTO t SELECT x FROM a", true},
      {"with_update", "WITH a AS (SELECT 1) UPDATE t SET x = 2", true},
      {"with_delete", "WITH a AS (SELECT 1) DELETE FROM t", true},
      {"with_merge", "WITH a AS (SELECT 1 AS x) MERGE INTO t USING a ON t.x = a.x WHEN MATCHED THEN DELETE",
       true},
      {"with_writing_part", "WITH gone AS (DELETE FROM t RETURNING x) SELECT count(*) FROM gone", true},
      {"with_writing_part_lower_case", "with moved as (update t set x = 1 returning x) select * from moved",
       true},
      {"with_update_after_a_word_key", "WITH a AS (SELECT x FROM t ORDER BY key) UPDATE t SET x = 1", true},
      {"with_update_after_a_quoted_for", "WITH a AS (SELECT 1 AS \"for\") UPDATE t SET x = 1", true},
      {"with_after_a_literal_and_a_comment", "WITH a AS (SELECT 'it''s') /* -- */ INSERT INTO t VALUES (1)",
       true},
      {"with_select_into", "WITH a AS (SELECT 1 AS x) SELECT x INTO copied FROM a", true},
      {"select_into", "SELECT x INTO copied FROM t", true},
      {"leading_blanks", " \n\tWITH a AS (SELECT 1) SELECT * FROM a", false},
      {"insert", "INSERT INTO t VALUES (1)", true},
      {"create", "CREATE TABLE u (x int)", true},
      {"show", "SHOW statement_timeout", false},
      {"set", "SET statement_timeout = 0", false},
      {"begin", "BEGIN", false},
      {"read_then_write_script", "SELECT 1; DELETE FROM t", true},
      {"set_then_write_script", "SET search_path = s, public; INSERT INTO t VALUES (1)", true},
      {"show_then_read_script", "SHOW search_path; SELECT 1", false},
  };
  return cases;
}

// A statement outside a transaction block commits by itself unless it reads; a read is told by
// what it does, not by its first word: a WITH query writes when any of its parts does.
class PgStatementWrites : public ::testing::TestWithParam<WritesCase> {};

TEST_P(PgStatementWrites, ByWhatTheStatementDoes) {
  const WritesCase& c = GetParam();
  EXPECT_EQ(PgConn::writes(c.sql), c.writes) << c.sql;
}

INSTANTIATE_TEST_SUITE_P(Rows, PgStatementWrites, ::testing::ValuesIn(writes_cases()),
                         morva::test::row_names(writes_cases(), &WritesCase::name));

struct ViolationCase {
  const char* name;
  const char* sql;
  std::string_view sqlstate;
  const char* constraint;
  bool foreign_key, unique, check;
  std::string label_error;  // pg_insert_error_message with the label "organization"
};

const std::vector<ViolationCase>& violation_cases() {
  static const std::vector<ViolationCase> cases = {
      {"foreign key", "INSERT INTO child VALUES (2, 9, 1)", PG_FOREIGN_KEY_VIOLATION, "child_parent_fk", true,
       false, false,
       "invalid argument: FK constraint violated on organization insert: insert or update on table \"child\" "
       "violates foreign key constraint \"child_parent_fk\""},
      {"unique", "INSERT INTO child VALUES (1, 1, 1)", PG_UNIQUE_VIOLATION, "child_pk", false, true, false,
       "backend: insert organization: duplicate key value violates unique constraint \"child_pk\""},
      {"check", "INSERT INTO child VALUES (3, 1, 0)", PG_CHECK_VIOLATION, "child_n_positive", false, false,
       true,
       "backend: insert organization: new row for relation \"child\" violates check constraint "
       "\"child_n_positive\""},
      {"no constraint", "INSERT INTO missing VALUES (1)", "42P01", "", false, false, false,
       "backend: insert organization: relation \"missing\" does not exist"},
  };
  return cases;
}

// One database for the table, its tables made once; every row's statement is refused.
class PgIntegrityViolations : public ::testing::TestWithParam<ViolationCase> {
 protected:
  static void SetUpTestSuite() {
    db_ = std::make_unique<PgTestDatabase>();
    if (!db_->available()) return;
    conn_.emplace(db_->connect());
    auto made = conn_->execute_script(
        "CREATE TABLE parent (id int CONSTRAINT parent_pk PRIMARY KEY);"
        "CREATE TABLE child (id int CONSTRAINT child_pk PRIMARY KEY,"
        " parent int CONSTRAINT child_parent_fk REFERENCES parent (id),"
        " n int CONSTRAINT child_n_positive CHECK (n > 0));"
        "INSERT INTO parent VALUES (1); INSERT INTO child VALUES (1, 1, 1);");
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
  }
  static void TearDownTestSuite() {
    conn_.reset();
    db_.reset();
  }
  void SetUp() override { MORVA_REQUIRE_PG(*db_); }

  static inline std::unique_ptr<PgTestDatabase> db_;
  static inline std::optional<PgConn> conn_;
};

class PgPreparedStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVA_REQUIRE_PG(db_);
    conn_.emplace(db_.connect());
  }
  PgTestDatabase db_;
  std::optional<PgConn> conn_;
};

TEST_P(PgIntegrityViolations, ByCodeAndConstraint) {
  const ViolationCase& c = GetParam();
  auto done = conn_->execute(c.sql);
  ASSERT_FALSE(done.has_value());
  const PgError& e = done.error();
  EXPECT_EQ(e.sqlstate, c.sqlstate);
  EXPECT_EQ(e.constraint, c.constraint);
  EXPECT_EQ(e.is_foreign_key_violation(), c.foreign_key);
  EXPECT_EQ(e.is_unique_violation(), c.unique);
  EXPECT_EQ(e.is_check_violation(), c.check);
  EXPECT_EQ(pg_insert_error_message(e, "organization").message(), c.label_error);

  // The statement prepared once a connection is refused alike, at its preparation or its run.
  auto prepared = conn_->execute_prepared(std::string("row ") + c.name, c.sql);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().sqlstate, c.sqlstate);
  EXPECT_EQ(prepared.error().constraint, c.constraint);
  EXPECT_EQ(pg_insert_error_message(prepared.error(), "organization").message(), c.label_error);
}

// A prepared statement serves every later call of its name on the connection, each with its own
// parameters.
TEST_F(PgPreparedStatements, APreparedStatementRunsAgainWithNewParameters) {
  for (const auto& [given, sum] : {std::pair{"1", "2"}, std::pair{"41", "42"}}) {
    const PgParam params[] = {PgParam::text(given)};
    auto done = conn_->execute_prepared("add one", "SELECT $1::int + 1", params);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(done->text(0, 0), sum);
  }
}

// A column is found by its name exactly as the result names it (case kept, quotes and spaces
// part of the name), the first of two that share a name; any other spelling finds none. The
// names stay with the result when it is moved.
TEST_F(PgPreparedStatements, AColumnIsFoundByItsExactName) {
  auto done = conn_->execute(
      "SELECT 1 AS \"Mixed\", 2 AS mixed, 3 AS \"a \"\"b\", 4 AS mixed, 5 AS \"\"\"quoted\"\"\"");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  const PgResult result = std::move(*done);
  const std::pair<const char*, int> names[] = {
      {"Mixed", 0},      {"mixed", 1},   {"a \"b", 2}, {"\"quoted\"", 4}, {"MIXED", -1},
      {"\"Mixed\"", -1}, {"quoted", -1}, {"", -1},     {"mixe", -1},
  };
  for (const auto& [name, place] : names) EXPECT_EQ(result.column_number(name), place) << name;
}

INSTANTIATE_TEST_SUITE_P(Rows, PgIntegrityViolations, ::testing::ValuesIn(violation_cases()),
                         morva::test::row_names(violation_cases(), &ViolationCase::name));

// A few statements as one pipeline.
class Selects final : public PgConn::PipelineSource {
 public:
  [[nodiscard]] std::size_t size() const override { return 8; }
  [[nodiscard]] PgConn::PipelineCommand command(std::size_t /*index*/) override {
    return {nullptr, "SELECT 1", {}};
  }
};

// A pipeline that meets a session the server ended leaves no connection in pipeline mode: the
// borrower's next call on it fails as a server gone, and the pool would drop it. Where the cut
// meets the pipeline varies (a refused send, or the server's last message read), so it is met a
// few times.
TEST_F(PgPreparedStatements, APipelineCutByTheServerLeavesNoPipelineMode) {
  PgConn side = db_.connect();
  for (int round = 0; round < 4; ++round) {
    PgConn conn = db_.connect();
    auto pid = conn.execute("SELECT pg_backend_pid()::text");
    ASSERT_TRUE(pid.has_value()) << pid.error().message;
    const PgParam params[] = {PgParam::text(pid->text(0, 0))};
    auto ended = side.execute("SELECT pg_terminate_backend($1::int)", params);
    ASSERT_TRUE(ended.has_value()) << ended.error().message;
    // pg_terminate_backend only signals: wait (bounded) until the session is gone.
    for (int i = 0; i < 500; ++i) {
      auto left = side.execute("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", params);
      ASSERT_TRUE(left.has_value()) << left.error().message;
      if (left->text(0, 0) == "0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Selects selects;
    auto cut = conn.run_pipeline(selects);
    ASSERT_FALSE(cut.has_value());
    auto again = conn.execute("SELECT 1");
    ASSERT_FALSE(again.has_value());
    const std::string& said = again.error().message;
    EXPECT_EQ(said.find("pipeline mode"), std::string::npos) << round << ": " << said;
    EXPECT_NE(said.find("no connection to the server"), std::string::npos) << round << ": " << said;
    EXPECT_FALSE(conn.is_open());
  }
}

struct RowsCase {
  const char* name;
  const char* sql;
  int take;                      // rows the sink takes before it says no more (-1: all)
  std::vector<std::string> got;  // column 0 of each row handed over, in order
  std::string_view sqlstate;     // the call's failure; empty when it succeeds
};

const std::vector<RowsCase>& rows_cases() {
  // Rows of 100 kB each leave the server before the one after them is made.
  static const std::vector<RowsCase> cases = {
      {"every row", "SELECT n::text FROM generate_series(1, 5) AS n", -1, {"1", "2", "3", "4", "5"}, ""},
      {"no rows", "SELECT n::text FROM generate_series(1, 0) AS n", -1, {}, ""},
      {"sink stops",
       "SELECT n::text, repeat('x', 100000) FROM generate_series(1, 50) AS n",
       2,
       {"1", "2"},
       ""},
      {"failure after rows",
       "SELECT n::text, repeat('x', 100000), 1 / (4 - n) FROM generate_series(1, 6) AS n",
       -1,
       {"1", "2", "3"},
       "22012"},
      {"failure at once", "SELECT x FROM missing", -1, {}, "42P01"},
      {"write that commits",
       "INSERT INTO t SELECT n FROM generate_series(1, 3) AS n RETURNING x::text",
       -1,
       {"1", "2", "3"},
       ""},
  };
  return cases;
}

class PgRowsAsTheyArrive : public ::testing::TestWithParam<RowsCase> {};

// Each row is handed over as it arrives, in order, until the sink says no more; a failure after
// some rows were handed over is the statement's own error, as execute's; whatever ended the call,
// the session is left idle and usable for its next command.
TEST_P(PgRowsAsTheyArrive, HandsEachRowOverAndLeavesTheSessionUsable) {
  const RowsCase& c = GetParam();
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  PgConn conn = db.connect();
  ASSERT_TRUE(conn.execute("CREATE TABLE t (x int)").has_value());
  std::vector<std::string> got;
  auto done = conn.execute_rows(c.sql, {}, [&](const PgResult& result, int row) {
    got.emplace_back(result.text(row, 0));
    return c.take < 0 || static_cast<int>(got.size()) < c.take;
  });
  EXPECT_EQ(got, c.got);
  if (c.sqlstate.empty()) {
    EXPECT_TRUE(done.has_value()) << done.error().message;
  } else {
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().sqlstate, c.sqlstate) << done.error().message;
  }
  EXPECT_TRUE(conn.is_open());
  EXPECT_FALSE(conn.in_transaction());
  auto next = conn.execute("SELECT count(*)::text FROM t");
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next->text(0, 0), c.name == std::string_view("write that commits") ? "3" : "0");
}

INSTANTIATE_TEST_SUITE_P(Rows, PgRowsAsTheyArrive, ::testing::ValuesIn(rows_cases()),
                         morva::test::row_names(rows_cases(), &RowsCase::name));

// Three rows from the first statement of a pipeline.
class ThreeRows final : public PgConn::PipelineSource {
 public:
  [[nodiscard]] std::size_t size() const override { return 2; }
  [[nodiscard]] PgConn::PipelineCommand command(std::size_t index) override {
    return {nullptr, index == 0 ? "SELECT n::text FROM generate_series(1, 3) AS n" : "SELECT 'next'", {}};
  }
};

// libpq keeps single-row mode set after a read in it into the first statement of the next
// pipeline: a write that commits by itself under a commit time-out (sent in a pipeline of its own)
// and a pipeline's first statement each still answer all their rows in one result.
TEST(PgRowsThenAPipeline, TheStatementAfterARowByRowReadAnswersWhole) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  auto opened = PgConn::connect(
      db.dsn(), std::nullopt,
      PgSessionBounds{std::chrono::seconds(60), std::chrono::seconds(10), std::chrono::seconds(0)});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  PgConn conn = std::move(*opened);
  ASSERT_TRUE(conn.execute("CREATE TABLE t (x int)").has_value());
  const auto read_row_by_row = [&] {
    int rows = 0;
    auto read = conn.execute_rows("SELECT n FROM generate_series(1, 2) AS n", {}, [&](const PgResult&, int) {
      ++rows;
      return true;
    });
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_EQ(rows, 2);
  };

  read_row_by_row();
  auto wrote = conn.execute("INSERT INTO t SELECT n FROM generate_series(1, 3) AS n RETURNING x::text");
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message;
  ASSERT_EQ(wrote->rows(), 3);
  EXPECT_EQ(wrote->text(2, 0), "3");
  EXPECT_EQ(wrote->affected_rows(), 3u);

  read_row_by_row();
  ThreeRows commands;
  auto ran = conn.run_pipeline(commands);
  ASSERT_TRUE(ran.has_value()) << ran.error().error.message;
  ASSERT_EQ(ran->size(), 2u);
  ASSERT_EQ((*ran)[0].rows(), 3);
  EXPECT_EQ((*ran)[0].text(2, 0), "3");
  EXPECT_EQ((*ran)[1].text(0, 0), "next");
}

// The directory's select decodes rows as they arrive: a row that does not decode ends the
// listing with its decoder's error unless the statement itself fails, whose failure is told first
// (as when the rows were decoded only once the whole answer had come); the session is usable after.
TEST_F(PgPreparedStatements, ASelectsFirstFailureIsTheStatementsThenTheRowsDecoder) {
  struct Case {
    const char* sql;
    std::string error;  // empty: the rows 1, 2, 3
  };
  const Case cases[] = {
      {"SELECT n FROM generate_series(1, 3) AS n", ""},
      {"SELECT n FROM generate_series(1, 5) AS n", "backend: row 4 refused"},
      {"SELECT n, 1 / (6 - n) FROM generate_series(1, 7) AS n", "backend: listing: division by zero"},
  };
  for (const Case& c : cases) {
    auto listed = pg_select_rows_on(
        *conn_, c.sql, std::span<const PgParam>(), "listing",
        [](PgRow row) -> federation::Result<std::int32_t> {
          auto n = pg_read<std::int32_t>(row, "n");
          if (!n || *n > 3)
            return std::unexpected(records::federation::backend(fmt::format("row {} refused", n ? *n : 0)));
          return *n;
        });
    if (c.error.empty()) {
      ASSERT_TRUE(listed.has_value()) << c.sql << ": " << listed.error().message();
      EXPECT_EQ(*listed, (std::vector<std::int32_t>{1, 2, 3}));
    } else {
      ASSERT_FALSE(listed.has_value()) << c.sql;
      EXPECT_EQ(listed.error().message(), c.error) << c.sql;
    }
    auto next = conn_->execute("SELECT 1");
    EXPECT_TRUE(next.has_value()) << c.sql;
  }
}

// A session the server ends while a read's rows are arriving fails as execute's does (the
// server's own word, the session closed), after the rows that came before it were handed over.
TEST_F(PgPreparedStatements, ASessionEndedAmidTheRowsFailsAsExecuteDoes) {
  constexpr const char* SLOW_SECOND =
      "SELECT n::text, repeat('x', 100000), pg_sleep(CASE WHEN n = 2 THEN 60 ELSE 0 END) "
      "FROM generate_series(1, 3) AS n";
  PgConn side = db_.connect();
  const auto ended_while_sleeping = [&](PgConn& conn, bool by_rows, std::vector<std::string>& got) {
    auto pid = conn.execute("SELECT pg_backend_pid()::text");
    EXPECT_TRUE(pid.has_value());
    const PgParam params[] = {PgParam::text(pid->text(0, 0))};
    auto ending = std::async(std::launch::async, [&] {
      const bool sleeping = morva::test::eventually([&] {
        auto at = side.execute(
            "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int AND wait_event = 'PgSleep'", params);
        return at && at->text(0, 0) == "1";
      });
      EXPECT_TRUE(sleeping) << "the session never slept at its second row";
      EXPECT_TRUE(side.execute("SELECT pg_terminate_backend($1::int)", params).has_value());
    });
    auto done = by_rows ? conn.execute_rows(SLOW_SECOND, {},
                                            [&](const PgResult& result, int row) {
                                              got.emplace_back(result.text(row, 0));
                                              return true;
                                            })
                        : conn.execute(SLOW_SECOND);
    EXPECT_TRUE(morva::test::ends_within(ending, "the session's termination"));
    return done;
  };
  std::vector<std::string> unused;
  std::vector<std::string> got;
  PgConn whole_conn = db_.connect();
  PgConn rows_conn = db_.connect();
  auto whole = ended_while_sleeping(whole_conn, false, unused);
  auto rows = ended_while_sleeping(rows_conn, true, got);
  ASSERT_FALSE(whole.has_value());
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(got, std::vector<std::string>{"1"});
  EXPECT_EQ(rows.error().sqlstate, whole.error().sqlstate);
  EXPECT_EQ(rows.error().message, whole.error().message);
  EXPECT_FALSE(rows_conn.is_open());
  EXPECT_FALSE(whole_conn.is_open());
}

// A message that reads like a violation but carries no server code is a backend fault.
TEST(PgErrors, NoReportIsBackend) {
  const PgError client{"", "server closed the connection: violates foreign key constraint"};
  EXPECT_FALSE(client.is_foreign_key_violation());
  EXPECT_EQ(pg_insert_error_message(client, "organization").message(),
            "backend: insert organization: server closed the connection: violates foreign key constraint");
}

}  // namespace
}  // namespace morva::persist::store
