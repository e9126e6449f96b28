// Every wait of a session on its server is bounded and says what it waited for: a commit that a
// synchronous standby never confirms, a statement past the server's statement_timeout, a server
// that answers nothing; a session cut during a commit says the commit's outcome is unknown and
// passes on the server's own reason. The standby here is one the server waits for and that never
// comes (synchronous_standby_names names it), so every commit of a write waits until cancelled.
#include "base/test_wait.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_private_cluster_test_support.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::store {
namespace {

using namespace std::chrono_literals;
using testing::PgTestDatabase;
using testing::PrivateCluster;

constexpr const char* ABSENT_STANDBY = "-c synchronous_standby_names=absent_standby";

PgConn connected(const std::string& dsn, const PgSessionBounds& bounds = {}) {
  auto conn = PgConn::connect(dsn, std::nullopt, bounds);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message);
  return std::move(*conn);
}

std::int64_t count_rows(const std::string& dsn, const std::string& table) {
  PgConn reader = connected(dsn);
  auto rows = reader.execute("SELECT count(*) FROM " + table);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
  return rows ? std::stoll(std::string(rows->text(0, 0))) : -1;
}

// Rows of `table` once their count settles at `expected` (a cancelled commit finishes on the
// server after its session is closed), or the last count after a generous bound.
std::int64_t rows_settling_at(const std::string& dsn, const std::string& table, std::int64_t expected) {
  std::int64_t count = -1;
  for (int tries = 0; tries < 200 && count != expected; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(50ms);
    count = count_rows(dsn, table);
  }
  return count;
}

// A cluster of the test's own whose commits of writes wait on a standby that never comes, with a
// table `t` made without that wait.
class OnAnAbsentStandby : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVA_REQUIRE_PRIVATE_CLUSTER(cluster);
    PgConn setup = connected(cluster.dsn());
    ASSERT_TRUE(setup.execute_script("SET synchronous_commit = local; CREATE TABLE t (x int)").has_value());
  }
  PrivateCluster cluster{ABSENT_STANDBY};
};

struct CommitCase {
  const char* name;
  const char* before;  // run first; "" for nothing
  const char* write;   // the statement whose answer waits on the standby
  const char* waited;  // what the error says it waited for
};

class CommitWaitingOnAGoneStandby : public OnAnAbsentStandby,
                                    public ::testing::WithParamInterface<CommitCase> {};

// The commit ends at the commit time-out, with a text naming that bound and the unknown outcome;
// its session is closed, and the row the server committed locally is there (the outcome was
// indeed unknown to the caller).
TEST_P(CommitWaitingOnAGoneStandby, EndsAtTheCommitTimeOutItsOutcomeUnknown) {
  const CommitCase& c = GetParam();
  PgConn conn = connected(cluster.dsn(), PgSessionBounds{60s, 500ms, 0s});
  if (*c.before != '\0') {
    ASSERT_TRUE(conn.execute_script(c.before).has_value());
  }
  auto waited = conn.execute(c.write);
  ASSERT_FALSE(waited.has_value());
  const std::string& text = waited.error().message;
  EXPECT_TRUE(text.starts_with("commit timed out: ")) << text;
  EXPECT_NE(text.find(c.waited), std::string::npos) << text;
  EXPECT_NE(text.find("outcome is unknown"), std::string::npos) << text;
  EXPECT_FALSE(conn.is_open());
  EXPECT_FALSE(conn.execute("SELECT 1").has_value());
  EXPECT_EQ(rows_settling_at(cluster.dsn(), "t", 1), 1);
}

INSTANTIATE_TEST_SUITE_P(Writes, CommitWaitingOnAGoneStandby,
                         ::testing::Values(CommitCase{"commit", "BEGIN; INSERT INTO t VALUES (1)", "COMMIT",
                                                      "commit_timeout (0.5 s)"},
                                           CommitCase{"write_by_itself", "", "INSERT INTO t VALUES (1)",
                                                      "commit_timeout (0.5 s)"},
                                           CommitCase{"with_writing_part", "",
                                                      "WITH put AS (INSERT INTO t VALUES (1) RETURNING x) "
                                                      "SELECT * FROM put",
                                                      "commit_timeout (0.5 s)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The commands of a pipeline, each SQL text with no parameters.
class PipelinedTexts : public PgConn::PipelineSource {
 public:
  explicit PipelinedTexts(std::vector<const char*> texts) : texts_(std::move(texts)) {}
  [[nodiscard]] std::size_t size() const override { return texts_.size(); }
  [[nodiscard]] PgConn::PipelineCommand command(std::size_t index) override {
    return {.prepared = nullptr, .sql = texts_[index], .values = {}};
  }

 private:
  std::vector<const char*> texts_;
};

struct PipelineCase {
  const char* name;
  std::vector<const char*> commands;
  std::size_t failed;  // the command the time-out is told of: the COMMIT, or the last one
};

class PipelineWaitingOnAGoneStandby : public OnAnAbsentStandby,
                                      public ::testing::WithParamInterface<PipelineCase> {};

// The commit of a pipeline, a COMMIT among its commands or its sync point's implicit one, ends at
// the commit time-out, not a statement's: every command before it was answered first.
TEST_P(PipelineWaitingOnAGoneStandby, EndsAtTheCommitTimeOut) {
  const PipelineCase& c = GetParam();
  PgConn conn = connected(cluster.dsn(), PgSessionBounds{60s, 500ms, 0s});
  PipelinedTexts commands(c.commands);
  auto ran = conn.run_pipeline(commands);
  ASSERT_FALSE(ran.has_value());
  const std::string& text = ran.error().error.message;
  EXPECT_TRUE(text.starts_with("commit timed out: ")) << text;
  EXPECT_NE(text.find("commit_timeout (0.5 s)"), std::string::npos) << text;
  EXPECT_EQ(ran.error().command, c.failed);
  EXPECT_FALSE(conn.is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Pipelines, PipelineWaitingOnAGoneStandby,
    ::testing::Values(PipelineCase{"implicit", {"INSERT INTO t VALUES (2)", "INSERT INTO t VALUES (3)"}, 1},
                      PipelineCase{"explicit", {"BEGIN", "INSERT INTO t VALUES (2)", "COMMIT"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

class FastShutdownDuringACommit : public OnAnAbsentStandby,
                                  public ::testing::WithParamInterface<CommitCase> {};

// A fast shutdown while a commit waits: the server's own reason (a warning it sends before it
// goes, with its detail) is passed on, and the cut is told as one during a commit, whose outcome
// is unknown. The shutdown is made once the server shows the commit waiting.
TEST_P(FastShutdownDuringACommit, PassesOnTheServersReason) {
  const CommitCase& c = GetParam();
  PgConn conn = connected(cluster.dsn(), PgSessionBounds{60s, 60s, 0s});
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    PgConn watcher = connected(cluster.dsn());
    for (int tries = 0; tries < 600; ++tries) {
      auto waiting = watcher.execute("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
      if (waiting && waiting->text(0, 0) != "0") break;
      std::this_thread::sleep_for(50ms);
    }
    stopped = cluster.control("stop -m fast");
  });
  if (*c.before != '\0') {
    ASSERT_TRUE(conn.execute_script(c.before).has_value());
  }
  auto committed = conn.execute(c.write);
  stopper.join();
  ASSERT_TRUE(stopped.load());
  ASSERT_FALSE(committed.has_value());
  const std::string& text = committed.error().message;
  EXPECT_TRUE(text.starts_with("the connection was cut during a commit, whose outcome is unknown: ")) << text;
  EXPECT_NE(text.find("terminating connection due to administrator command"), std::string::npos) << text;
  EXPECT_NE(text.find("committed locally"), std::string::npos) << text;
  ASSERT_TRUE(cluster.control("start"));
}

INSTANTIATE_TEST_SUITE_P(Writes, FastShutdownDuringACommit,
                         ::testing::Values(CommitCase{"commit", "BEGIN; INSERT INTO t VALUES (1)", "COMMIT",
                                                      ""},
                                           CommitCase{"write_by_itself", "", "INSERT INTO t VALUES (1)", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server's own statement_timeout ends a long statement, and the text names the setting.
TEST(PgSessionBounds, AStatementPastStatementTimeoutSaysSo) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  auto conn = PgConn::connect(db.dsn(), std::nullopt, PgSessionBounds{300ms, 0ms, 0s});
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto slept = conn->execute("SELECT pg_sleep(30)");
  ASSERT_FALSE(slept.has_value());
  EXPECT_EQ(slept.error().sqlstate, "57014");
  EXPECT_TRUE(
      slept.error().message.starts_with("statement timed out on the server (statement_timeout 0.3 s)"))
      << slept.error().message;
  EXPECT_TRUE(conn->execute("SELECT 1").has_value()) << "the session itself stays usable";
  // The same when the rows are taken as they arrive, some of them already handed over.
  int handed = 0;
  auto streamed = conn->execute_rows(
      "SELECT n, repeat('x', 100000), pg_sleep(CASE WHEN n = 3 THEN 30 ELSE 0 END) FROM generate_series(1, "
      "4) AS n",
      {}, [&](const PgResult&, int) { return ++handed > 0; });
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(handed, 2);
  EXPECT_EQ(streamed.error().message, slept.error().message);
  EXPECT_TRUE(conn->execute("SELECT 1").has_value()) << "the session itself stays usable";
}

// `rows_stopped`: execute_rows, the server stopped once the first row was handed over.
enum class SentBy : std::uint8_t { execute, rows, rows_stopped, script, pipeline };

struct UnansweredCase {
  const char* name;
  SentBy sent_by;  // execute_script is the simple-query protocol
  const char* read;
  std::size_t comment_bytes = 0;  // a comment after the read, more than the socket holds unread
  const char* before = "";        // run first, on the server still running
};

class AServerThatAnswersNothing : public ::testing::TestWithParam<UnansweredCase> {};

// A server that answers nothing at all (its process stopped) is given up on by the client past
// statement_timeout and a grace: the text says what was waited for, and the session is closed. A
// read waits for no commit, whatever its first word, so it is never told as a commit of unknown
// outcome. A statement larger than the socket takes is bounded the same, a write's too: its send
// waits on the server as its answer does, and a write not yet sent whole has committed nothing.
// A server that stops amid a read's rows is given up on alike.
TEST_P(AServerThatAnswersNothing, IsGivenUpOnAsAStatement) {
  const UnansweredCase& c = GetParam();
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  auto conn = PgConn::connect(db.dsn(), std::nullopt, PgSessionBounds{200ms, 200ms, 0s});
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto pid = conn->execute("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid.has_value());
  const long server = std::stol(std::string(pid->text(0, 0)));
  if (*c.before != '\0') {
    ASSERT_TRUE(conn->execute_script(c.before).has_value());
  }
  std::string sql = c.read;
  if (c.comment_bytes > 0) sql += "\n-- " + std::string(c.comment_bytes, 'x');
  std::atomic<bool> stopped = c.sent_by != SentBy::rows_stopped;
  if (stopped) {
    ASSERT_TRUE(PrivateCluster::signal(server, "STOP"));
  }
  auto answering = std::async(std::launch::async, [&]() -> std::expected<void, PgError> {
    if (c.sent_by == SentBy::pipeline) {
      PipelinedTexts commands({sql.c_str()});
      auto ran = conn->run_pipeline(commands);
      if (!ran) return std::unexpected(ran.error().error);
      return {};
    }
    if (c.sent_by == SentBy::rows || c.sent_by == SentBy::rows_stopped) {
      auto done = conn->execute_rows(sql, {}, [&](const PgResult&, int) {
        return stopped.exchange(true) || PrivateCluster::signal(server, "STOP");
      });
      if (!done) return std::unexpected(done.error());
      return {};
    }
    auto done = c.sent_by == SentBy::script ? conn->execute_script(sql) : conn->execute(sql);
    if (!done) return std::unexpected(done.error());
    return {};
  });
  const bool ended = morva::test::ends_within(answering, "the call on a stopped server", 60s);
  EXPECT_TRUE(PrivateCluster::signal(server, "CONT"));
  auto answered = answering.get();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(stopped.load()) << "no row came before the stop";
  ASSERT_FALSE(answered.has_value());
  EXPECT_TRUE(
      answered.error().message.starts_with("statement timed out: the server gave no answer within "
                                           "statement_timeout (0.2 s)"))
      << answered.error().message;
  EXPECT_FALSE(conn->is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, AServerThatAnswersNothing,
    ::testing::Values(
        UnansweredCase{"select", SentBy::execute, "SELECT 1"},
        UnansweredCase{"with_read", SentBy::execute, "WITH a AS (SELECT 1 AS x) SELECT x FROM a"},
        UnansweredCase{"select_by_rows", SentBy::rows, "SELECT 1"},
        UnansweredCase{"large_select_by_rows", SentBy::rows, "SELECT 1", 16 << 20},
        // Rows of 1 MB, more than the socket holds: the server is still sending when it stops.
        UnansweredCase{"stopped_amid_rows", SentBy::rows_stopped,
                       "SELECT n, repeat('x', 1000000) FROM generate_series(1, 64) AS n"},
        UnansweredCase{"with_read_script", SentBy::script, "WITH a AS (SELECT 1 AS x) SELECT x FROM a"},
        UnansweredCase{"with_locking_read_script", SentBy::script,
                       "WITH a AS (SELECT 1 AS x FOR UPDATE) SELECT x FROM a"},
        UnansweredCase{"large_select", SentBy::execute, "SELECT 1", 16 << 20},
        UnansweredCase{"large_select_script", SentBy::script, "SELECT 1", 16 << 20},
        UnansweredCase{"large_select_pipelined", SentBy::pipeline, "SELECT 1", 16 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Writes, AServerThatAnswersNothing,
                         ::testing::Values(UnansweredCase{"large_insert_by_itself", SentBy::execute,
                                                          "INSERT INTO big VALUES (1)", 16 << 20,
                                                          "CREATE TEMP TABLE big (x int)"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morva::persist::store
