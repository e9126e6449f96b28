// The queue's sweeps over thousands of rows on both backends, past SQLite's statement journal
// spill (120 KiB) and page cache (2 MB): each changes exactly the rows that are due, in one call,
// and says how many.
#include "base/test_rows.hpp"
#include "persist/store/bulk_rows_test_support.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/queue/outbound_queue.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace outbound_queue_sweeps_cases {

using testing::DualBackends;

const Timestamp NOW = Timestamp::from_unix_seconds(1'900'000'000);
std::string ago(std::int64_t seconds) {
  return sqlite_time_text(Timestamp::from_unix_seconds(NOW.unix_seconds() - seconds));
}

constexpr std::int64_t DUE = 5000;

struct SweepCase {
  const char* name;
  std::string status;  // of the rows filled: DUE of them `due_age` seconds old, 50 fresh
  std::int64_t due_age;
  std::function<std::int64_t(OutboundQueue&)> sweep;  // its count
  std::string status_after;                           // of the due rows
};

const std::vector<SweepCase>& sweep_cases() {
  static const std::vector<SweepCase> cases = {
      {"time to live passed: abandoned", "pending", 7200,
       [](OutboundQueue& q) { return q.sweep_ttl_expired().value_or(-1); }, "abandoned"},
      {"claims ended: pending again", "sending", 600,
       [](OutboundQueue& q) { return q.sweep_expired_claims().value_or(-1); }, "pending"},
      {"acknowledgement wait passed: tried again", "awaiting_ack", 600,
       [](OutboundQueue& q) { return q.sweep_ack_timeouts().value_or(-1); }, "pending"},
  };
  return cases;
}

class QueueSweeps : public ::testing::TestWithParam<SweepCase> {};

TEST_P(QueueSweeps, ThousandsOfDueRowsChangeInOneCallAndFreshOnesStay) {
  const SweepCase& c = GetParam();
  DualBackends b;
  b.on_both([&](federation::FederationDirectory& directory) {
    const bool pg = dynamic_cast<PostgresBackend*>(&directory) != nullptr;
    const std::string table = pg ? "morvalens.edge_outbound_queue" : "edge_outbound_queue";
    auto queue =
        pg ? postgres_outbound_queue(std::shared_ptr<PostgresBackend>(std::shared_ptr<void>(), b.postgres()),
                                     [] { return NOW; })
           : sqlite_outbound_queue(std::shared_ptr<SqliteBackend>(std::shared_ptr<void>(), &b.sqlite()),
                                   [] { return NOW; });
    b.exec_on(pg, testing::key_rows(2), {"k", ""});
    b.exec_on(pg, testing::queue_rows(DUE), {"k0", "k1", c.status, ago(c.due_age)});
    b.exec_on(pg, testing::queue_rows(50, DUE), {"k0", "k1", c.status, ago(-600)});
    EXPECT_EQ(c.sweep(*queue), DUE);
    EXPECT_EQ(b.text_on(pg, "SELECT count(*) FROM " + table + " WHERE status = '" + c.status_after + "'"),
              std::to_string(DUE));
    EXPECT_EQ(b.text_on(pg, "SELECT count(*) FROM " + table + " WHERE status = '" + c.status + "'"), "50");
    EXPECT_EQ(c.sweep(*queue), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, QueueSweeps, ::testing::ValuesIn(sweep_cases()),
                         morva::test::row_names(sweep_cases(), &SweepCase::name));

// The acknowledgement sweep on a queue emptied and filled again, planned and run before the
// statistics catch up (the last ones taken of the emptied table): its updates join nothing, so no
// plan can read the whole queue once for each timed-out row, and each of its reads of the table
// stays within the rows there are.
TEST(QueueSweeps, PostgresAckSweepOverARefilledQueueJoinsNothing) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto queue = postgres_outbound_queue(std::shared_ptr<PostgresBackend>(std::shared_ptr<void>(), pg),
                                       [] { return NOW; });
  b.exec_on(true, testing::key_rows(2), {"k", ""});
  b.exec_on(true, testing::queue_rows(DUE), {"k0", "k1", "awaiting_ack", ago(600)});
  EXPECT_EQ(queue->sweep_ack_timeouts().value_or(-1), DUE);
  b.pg_exec("DELETE FROM morvalens.edge_outbound_queue");
  b.pg_exec("ANALYZE morvalens.edge_outbound_queue");
  b.exec_on(true, testing::queue_rows(DUE), {"k0", "k1", "awaiting_ack", ago(600)});
  b.exec_on(true, testing::queue_rows(50, DUE), {"k0", "k1", "awaiting_ack", ago(-600)});

  {
    // The pool hands out the connection returned last: the one the sweep prepared its statement on.
    auto conn = pg->pool_get();
    ASSERT_TRUE(conn.has_value());
    auto prepared = (*conn)->execute(
        "SELECT statement FROM pg_prepared_statements WHERE statement LIKE '%ack_timeout_seconds%'");
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    ASSERT_EQ(prepared->rows(), 1);
    const std::string sweep(prepared->text(0, 0));
    const PgParam params[] = {PgParam::text(ago(0)), PgParam::text(ago(-60))};
    auto plan = (*conn)->execute("EXPLAIN " + sweep, params);
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    std::string text;
    for (int line = 0; line < plan->rows(); ++line) text += std::string(plan->text(line, 0)) + "\n";
    for (std::string_view join : {"Nested Loop", "Hash Join", "Merge Join"})
      EXPECT_EQ(text.find(join), std::string::npos) << text;
    for (const testing::PgPlanScan& scan :
         testing::pg_executed_scans(**conn, sweep, params, "edge_outbound_queue"))
      EXPECT_LE(scan.rows_read, DUE + 50) << scan.node_type << " " << scan.index;
  }

  EXPECT_EQ(queue->sweep_ack_timeouts().value_or(-1), DUE);
  EXPECT_EQ(b.text_on(true, "SELECT count(*) FROM morvalens.edge_outbound_queue WHERE status = 'pending'"),
            std::to_string(DUE));
}

// The intake's sweep drops thousands of events that waited too long and forgets thousands of
// handed messages past the retention; the recent ones of both stay.
TEST(DurableIntakeSweep, ThousandsOfEventsAndMessagesGoInOneCall) {
  DualBackends b;
  b.on_both([&](federation::FederationDirectory& directory) {
    const bool pg = dynamic_cast<PostgresBackend*>(&directory) != nullptr;
    const std::string table = pg ? "morvalens.edge_durable_intake" : "edge_durable_intake";
    auto queue =
        pg ? postgres_outbound_queue(std::shared_ptr<PostgresBackend>(std::shared_ptr<void>(), b.postgres()),
                                     [] { return NOW; })
           : sqlite_outbound_queue(std::shared_ptr<SqliteBackend>(std::shared_ptr<void>(), &b.sqlite()),
                                   [] { return NOW; });
    b.exec_on(pg, testing::intake_rows(DUE), {"s", ago(7200), "waiting"});
    b.exec_on(pg, testing::intake_rows(DUE, DUE), {"s", ago(86'400 * 2), "handed"});
    b.exec_on(pg, testing::intake_rows(50, 2 * DUE), {"s", ago(10), "waiting"});
    auto dropped = queue->sweep_durable_intake("edge-a", 86'400, 3600);
    ASSERT_TRUE(dropped.has_value()) << dropped.error().message();
    EXPECT_EQ(dropped->size(), static_cast<std::size_t>(DUE));
    EXPECT_EQ(b.text_on(pg, "SELECT count(*) FROM " + table), std::to_string(DUE + 50));
    EXPECT_EQ(b.text_on(pg, "SELECT count(*) FROM " + table + " WHERE payload IS NOT NULL"), "50");
  });
}

}  // namespace outbound_queue_sweeps_cases
}  // namespace
}  // namespace morva::persist::store
