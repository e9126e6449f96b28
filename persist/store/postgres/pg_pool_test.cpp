// The pooled-connection retry (attempts, back-off, final text) and the pool's return rules: a
// connection comes back clean, an open transaction rolled back.
#include "persist/store/postgres/pg_pool.hpp"

#include "base/test_rows.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_private_cluster_test_support.hpp"
#include "persist/store/store_refusal.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::persist::store {
namespace {

using testing::PgTestDatabase;
using testing::PrivateCluster;

struct RetryCase {
  const char* name;
  int failures_before_success;  // the attempt that succeeds is this + 1
  std::vector<long> expected_sleeps_ms;
  std::string expected_error;  // "" = a value comes back
};

const std::vector<RetryCase>& retry_cases() {
  static const std::vector<RetryCase> cases = {
      {"first attempt succeeds", 0, {}, ""},
      {"fourth attempt succeeds after 50 + 100 + 150 ms", 3, {50, 100, 150}, ""},
      {"four failures", 4, {50, 100, 150}, "backend: pool get (after 4 attempts): refused #4"},
  };
  return cases;
}

class PoolGetRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(PoolGetRetry, AttemptsAndBackOff) {
  const RetryCase& c = GetParam();
  int attempt = 0;
  std::vector<long> sleeps;
  auto got = get_with_retry<int>(
      PostgresBackend::POOL_GET_ATTEMPTS,
      [&]() -> std::expected<int, PgError> {
        ++attempt;
        if (attempt <= c.failures_before_success)
          return std::unexpected(PgError{"", "refused #" + std::to_string(attempt)});
        return attempt;
      },
      [&](std::chrono::milliseconds pause) { sleeps.push_back(static_cast<long>(pause.count())); });
  EXPECT_EQ(sleeps, c.expected_sleeps_ms);
  EXPECT_EQ(got ? std::string() : got.error().message(), c.expected_error);
  if (got) {
    EXPECT_EQ(*got, c.failures_before_success + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PoolGetRetry, ::testing::ValuesIn(retry_cases()),
                         morva::test::row_names(retry_cases(), &RetryCase::name));

// A connect that waits out its time-out is not tried again past the bound; ones refused at once are.
TEST(PoolGetRetry, NoTryStartsPastTheConnectBoundAfterTheFirst) {
  using namespace std::chrono_literals;
  const auto tries_with = [](std::chrono::milliseconds each_waits, std::chrono::milliseconds bound) {
    int attempts = 0;
    auto got = get_with_retry<int>(
        PostgresBackend::POOL_GET_ATTEMPTS,
        [&]() -> std::expected<int, PgError> {
          ++attempts;
          std::this_thread::sleep_for(each_waits);
          return std::unexpected(PgError{"", "timeout expired"});
        },
        [](std::chrono::milliseconds) {}, bound);
    EXPECT_FALSE(got);
    return std::pair{attempts, got ? std::string() : got.error().message()};
  };
  EXPECT_EQ(tries_with(250ms, 200ms),
            std::pair(1, std::string("backend: pool get (after 1 attempt): timeout expired")));
  EXPECT_EQ(tries_with(0ms, 10'000ms).first, PostgresBackend::POOL_GET_ATTEMPTS);
  EXPECT_EQ(tries_with(0ms, 0ms).first, PostgresBackend::POOL_GET_ATTEMPTS);  // no bound
}

// The sessions of the test database besides the watcher's own, once the count settles at
// `expected` (a closed client's session leaves the server's list shortly after it closes), or
// the last count after a generous bound.
std::int64_t sessions_settling_at(PgConn& watcher, std::int64_t expected) {
  std::int64_t count = -1;
  for (int tries = 0; tries < 300; ++tries) {
    auto r = watcher.execute(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
        "pg_backend_pid()");
    EXPECT_TRUE(r.has_value());
    if (!r) return -1;
    count = std::stoll(std::string(r->text(0, 0)));
    if (count == expected) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return count;
}

// A closed store keeps no session: idle connections end at the close, a lent one when it comes
// back, and nothing is lent again (so the database can be dropped while the backend lives on).
TEST(PgPool, AClosedStoreEndsEverySession) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  auto backend = PostgresBackend::connect(db.dsn());
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  std::optional<PooledConnection> lent;
  {
    auto first = (*backend)->pool_get();
    auto second = (*backend)->pool_get();
    ASSERT_TRUE(first.has_value() && second.has_value());
    lent = std::move(*first);
  }
  PgConn watcher = db.connect();
  EXPECT_EQ(sessions_settling_at(watcher, 2), 2);
  refuse_new_work(**backend, "engine closed");
  EXPECT_EQ(sessions_settling_at(watcher, 1), 1);
  lent.reset();
  EXPECT_EQ(sessions_settling_at(watcher, 0), 0);
  auto after = (*backend)->pool_get();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "backend: engine closed");
  EXPECT_EQ(sessions_settling_at(watcher, 0), 0);
}

TEST(PgPool, ReturnedConnectionIsCleanAndReused) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  auto pool = PgPool::create(db.dsn(), PgPool::Settings{1, std::chrono::milliseconds(2000)});
  {
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    ASSERT_TRUE((*conn)->execute("CREATE TABLE t (x int)").has_value());
    ASSERT_TRUE((*conn)->execute_script("BEGIN; INSERT INTO t VALUES (1)").has_value());
    ASSERT_TRUE((*conn)->in_transaction());
  }
  EXPECT_EQ(pool->idle_count(), 1u);
  auto conn = pool->get();
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_FALSE((*conn)->in_transaction());
  auto rows = (*conn)->execute("SELECT count(*) FROM t");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->text(0, 0), "0");
}

TEST(PgPool, FullPoolTimesOut) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  auto pool = PgPool::create(db.dsn(), PgPool::Settings{1, std::chrono::milliseconds(50)});
  auto held = pool->get();
  ASSERT_TRUE(held.has_value()) << held.error().message;
  auto second = pool->get();
  EXPECT_EQ(second ? std::string() : second.error().message, "timed out waiting for a connection");
}

// The listener hears how each connect ended, and only connects: an idle session lent again is
// none. How the engine learns that its server stopped answering, and that it answers again.
TEST(PgPool, ItsListenerHearsEachConnectAndNothingElse) {
  std::vector<std::string> heard;
  const auto listen = [&heard](const PgError* failed) {
    heard.push_back(failed != nullptr ? failed->message : std::string("made"));
  };
  auto nowhere = PgPool::create("host=/nonexistent/morva-socket-dir dbname=postgres user=morva", {});
  nowhere->on_connects(listen);
  EXPECT_FALSE(nowhere->get().has_value());
  ASSERT_EQ(heard.size(), 1U);
  EXPECT_NE(heard[0].find("/nonexistent/morva-socket-dir"), std::string::npos) << heard[0];

  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  heard.clear();
  auto pool = PgPool::create(db.dsn(), {});
  pool->on_connects(listen);
  ASSERT_TRUE(pool->get().has_value());  // made, then back to the idle list
  ASSERT_TRUE(pool->get().has_value());  // the idle one again
  EXPECT_EQ(heard, std::vector<std::string>{"made"});
}

TEST(PgPool, BackendPoolGetReachesTheDatabase) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  auto backend = PostgresBackend::connect(db.dsn());
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  auto conn = (*backend)->pool_get();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_TRUE((*conn)->execute("SELECT 1").has_value());
}

// The server process behind a connection.
std::string backend_pid(PgConn& conn) {
  auto pid = conn.execute("SELECT pg_backend_pid()");
  EXPECT_TRUE(pid.has_value());
  return pid ? std::string(pid->text(0, 0)) : std::string();
}

// A connection past its life is not lent again, so a new one follows where the DSN now leads; a
// young one is. Its age is compared, never a stopwatch: the pool is asked again once the life has
// passed.
TEST(PgPool, AConnectionPastItsLifeIsReplaced) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  PgPool::Settings settings{1, std::chrono::milliseconds(2000)};
  settings.max_lifetime = std::chrono::milliseconds(300);
  auto pool = PgPool::create(db.dsn(), settings);
  std::string first;
  std::chrono::steady_clock::time_point made;
  {
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    first = backend_pid(**conn);
    made = (*conn)->connected_at();
  }
  std::string again;
  {
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    again = backend_pid(**conn);
  }
  if (std::chrono::steady_clock::now() - made < settings.max_lifetime) {
    EXPECT_EQ(again, first) << "a young connection is lent again";
  }
  while (std::chrono::steady_clock::now() - made < settings.max_lifetime)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto conn = pool->get();
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_NE(backend_pid(**conn), first);
  EXPECT_GE((*conn)->connected_at(), made + settings.max_lifetime);
}

// A session whose server refused a write as read-only (a standby now, or a fenced primary) is not
// lent again: the next one is made anew, where target_session_attrs leads. The refusal says so.
TEST(PgPool, ASessionOnAServerThatRefusedAWriteIsNotLentAgain) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  auto pool = PgPool::create(db.dsn(), PgPool::Settings{1, std::chrono::milliseconds(2000)});
  std::string fenced;
  {
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    fenced = backend_pid(**conn);
    ASSERT_TRUE((*conn)->execute("CREATE TABLE IF NOT EXISTS fence_t (x int)").has_value());
    ASSERT_TRUE((*conn)->execute("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY").has_value());
    auto refused = (*conn)->execute("INSERT INTO fence_t VALUES (1)");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().sqlstate, PG_READ_ONLY_TRANSACTION);
    EXPECT_NE(refused.error().message.find("target_session_attrs"), std::string::npos)
        << refused.error().message;
  }
  auto conn = pool->get();
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_NE(backend_pid(**conn), fenced);
  EXPECT_TRUE((*conn)->execute("INSERT INTO fence_t VALUES (1)").has_value());
}

// With target_session_attrs=read-write, a session whose server reports itself read-only (a
// fenced primary, seen by a read alone) is not lent again; without it, the session is kept.
TEST(PgPool, ASessionOnAServerReportingItselfReadOnlyIsNotLentWhereTheDsnAsksForWrites) {
  PgTestDatabase db;
  MORVA_REQUIRE_PG(db);
  for (const bool asks : {true, false}) {
    auto pool = PgPool::create(db.dsn() + (asks ? " target_session_attrs=read-write" : ""),
                               PgPool::Settings{1, std::chrono::milliseconds(2000)});
    std::string fenced;
    {
      auto conn = pool->get();
      ASSERT_TRUE(conn.has_value()) << conn.error().message;
      fenced = backend_pid(**conn);
      ASSERT_TRUE((*conn)->execute("SET default_transaction_read_only = on").has_value());
      EXPECT_FALSE((*conn)->server_reports_writable());
    }
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_EQ(backend_pid(**conn) != fenced, asks) << (asks ? "asks for writes" : "asks nothing");
  }
}

struct RestartCase {
  const char* name;
  const char* stop;  // how the server goes down
};

class PoolAcrossServerRestart : public ::testing::TestWithParam<RestartCase> {};

// Every connection the pool holds idle is gone after the server restarts; libpq sees it only when
// a command fails, so the pool must find it before it lends one, and every call after the
// restart succeeds.
TEST_P(PoolAcrossServerRestart, NoCallFailsOnAConnectionEndedWhileIdle) {
  PrivateCluster cluster;
  MORVA_REQUIRE_PRIVATE_CLUSTER(cluster);
  constexpr std::size_t pooled = 8;
  auto pool = PgPool::create(cluster.dsn(), PgPool::Settings{pooled, std::chrono::milliseconds(5000)});
  {
    std::vector<PooledConnection> lent;
    for (std::size_t i = 0; i < pooled; ++i) {
      auto conn = pool->get();
      ASSERT_TRUE(conn.has_value()) << conn.error().message;
      ASSERT_TRUE((*conn)->execute("SELECT 1").has_value());
      lent.push_back(std::move(*conn));
    }
  }
  ASSERT_EQ(pool->idle_count(), pooled);
  ASSERT_TRUE(cluster.control(GetParam().stop));
  ASSERT_TRUE(cluster.control("start"));
  for (std::size_t call = 0; call < 2 * pooled; ++call) {
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value()) << "call " << call << ": " << conn.error().message;
    auto answered = (*conn)->execute("SELECT 1");
    EXPECT_TRUE(answered.has_value()) << "call " << call << ": " << answered.error().message;
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, PoolAcrossServerRestart,
                         ::testing::Values(RestartCase{"fast", "stop -m fast"},
                                           RestartCase{"immediate", "stop -m immediate"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morva::persist::store
