// The queue's sweeps over thousands of rows on both backends, past SQLite's statement journal
// spill (120 KiB) and page cache (2 MB): each changes exactly the rows that are due, in one call,
// and says how many.
#include "base/log.hpp"
#include "base/test_rows.hpp"
#include "persist/store/bulk_rows_test_support.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/queue/outbound_queue.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// The queue over one of `b`'s backends, its clock at NOW.
std::shared_ptr<OutboundQueue> queue_on(DualBackends& b, bool pg) {
  if (pg)
    return postgres_outbound_queue(std::shared_ptr<PostgresBackend>(std::shared_ptr<void>(), b.postgres()),
                                   [] { return NOW; });
  return sqlite_outbound_queue(std::shared_ptr<SqliteBackend>(std::shared_ptr<void>(), &b.sqlite()),
                               [] { return NOW; });
}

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
    auto queue = queue_on(b, pg);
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

// Runs of rows that share one enqueue time (older builds' coarse times, a coarse clock) across
// many turns, due and not due side by side, times out of rowid order: each sweep changes every due
// row once and says so, and leaves the rest as they were.
struct RowGroup {
  std::int64_t count;
  std::int64_t age;               // seconds before now the group's rows were enqueued (and delivered)
  bool every_third_kept = false;  // every third row of the group waits far longer: not due
};

struct SameTimeCase {
  const char* name;
  bool ack;  // the acknowledgement sweep over awaiting rows; else the time-to-live over pending ones
  std::vector<RowGroup> groups;  // filled in this order, so in rowid order
};

bool group_due(const SameTimeCase& c, const RowGroup& g) { return g.age > (c.ack ? 60 : 3600); }

const std::vector<SameTimeCase>& same_time_cases() {
  static const std::vector<SameTimeCase> cases = {
      {"one time, every row due, time to live", false, {{DUE, 7200}}},
      {"one time, every row due, acknowledgement", true, {{DUE, 600}}},
      {"one time, none due, time to live", false, {{DUE, 600}}},
      {"one time, none due, acknowledgement", true, {{DUE, 30}}},
      {"one time, due and kept side by side, time to live", false, {{DUE, 7200, true}}},
      {"one time, due and kept side by side, acknowledgement", true, {{DUE, 600, true}}},
      {"runs of a few times out of rowid order, time to live",
       false,
       {{2000, 600}, {3000, 7200, true}, {1, 9000}, {2500, 5000}, {700, 9000, true}}},
      {"runs of a few times out of rowid order, acknowledgement",
       true,
       {{2000, 30}, {3000, 600, true}, {1, 900}, {2500, 300}, {700, 900, true}}},
  };
  return cases;
}

class SameTimeSweeps : public ::testing::TestWithParam<SameTimeCase> {};

TEST_P(SameTimeSweeps, EveryDueRowChangesOnceAcrossTurns) {
  const SameTimeCase& c = GetParam();
  const std::string status = c.ack ? "awaiting_ack" : "pending";
  const std::string status_after = c.ack ? "pending" : "abandoned";
  DualBackends b;
  b.on_both([&](federation::FederationDirectory& directory) {
    const bool pg = dynamic_cast<PostgresBackend*>(&directory) != nullptr;
    const std::string table = pg ? "morvalens.edge_outbound_queue" : "edge_outbound_queue";
    auto queue = queue_on(b, pg);
    b.exec_on(pg, testing::key_rows(2), {"k", ""});
    const testing::BulkSql keep_every_third{
        "UPDATE edge_outbound_queue SET ttl_seconds = 100000000, ack_timeout_seconds = CASE WHEN "
        "ack_timeout_seconds IS NOT NULL THEN 100000000 END WHERE CAST(substr(queue_id, 25) AS INTEGER) "
        "BETWEEN ?1 AND ?2 AND CAST(substr(queue_id, 25) AS INTEGER) % 3 = 0",
        "UPDATE morvalens.edge_outbound_queue SET ttl_seconds = 100000000, ack_timeout_seconds = CASE WHEN "
        "ack_timeout_seconds IS NOT NULL THEN 100000000 END WHERE right(queue_id::text, 12)::bigint "
        "BETWEEN $1::bigint AND $2::bigint AND right(queue_id::text, 12)::bigint % 3 = 0"};
    std::int64_t first = 0;
    std::int64_t due = 0;
    std::int64_t total = 0;
    for (const RowGroup& g : c.groups) {
      b.exec_on(pg, testing::queue_rows(g.count, first), {"k0", "k1", status, ago(g.age)});
      std::int64_t kept = 0;
      if (g.every_third_kept) {
        b.exec_on(pg, keep_every_third, {std::to_string(first), std::to_string(first + g.count - 1)});
        kept = (first + g.count - 1) / 3 - (first + 2) / 3 + 1;  // multiples of 3 in the range
      }
      if (group_due(c, g)) due += g.count - kept;
      total += g.count;
      first += g.count;
    }
    auto sweep = [&] {
      auto changed = c.ack ? queue->sweep_ack_timeouts() : queue->sweep_ttl_expired();
      EXPECT_TRUE(changed.has_value()) << changed.error().message();
      return changed.value_or(-1);
    };
    EXPECT_EQ(sweep(), due);
    EXPECT_EQ(b.text_on(pg, "SELECT count(*) FROM " + table + " WHERE status = '" + status_after + "'"),
              std::to_string(due));
    EXPECT_EQ(b.text_on(pg, "SELECT count(*) FROM " + table + " WHERE status = '" + status + "'"),
              std::to_string(total - due));
    EXPECT_EQ(sweep(), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, SameTimeSweeps, ::testing::ValuesIn(same_time_cases()),
                         morva::test::row_names(same_time_cases(), &SameTimeCase::name));

// The queue's skipped-row lines, for as long as it lives.
class SkippedRows final : public log::LogBackend {
 public:
  SkippedRows() { log::install_backend(*this); }
  ~SkippedRows() override { log::install_backend(log::stderr_backend()); }
  SkippedRows(const SkippedRows&) = delete;
  SkippedRows& operator=(const SkippedRows&) = delete;

  log::Severity threshold(std::string_view) override { return log::Severity::Warn; }
  void write(const log::LogRecord& record) override {
    if (record.target != "morva_persist::outbound_queue" ||
        !record.text.starts_with("outbound queue row skipped"))
      return;
    for (const auto& [name, value] : record.fields)
      if (name == "queue_id") {
        std::scoped_lock lock(mutex_);
        ids_.emplace_back(value);
      }
  }
  std::vector<std::string> ids() {
    std::scoped_lock lock(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ids_;
};

// Stored values that do not read, spread through one run of a single enqueue time longer than
// several turns: each sweep says each of them once, and changes every other due row.
TEST(SameTimeSweeps, SqliteRowsThatDoNotReadAreSaidOnceEach) {
  DualBackends b;
  auto queue = queue_on(b, false);
  b.exec_on(false, testing::key_rows(2), {"k", ""});
  for (const char* status : {"pending", "awaiting_ack"}) {
    SCOPED_TRACE(status);
    b.sqlite_exec("DELETE FROM edge_outbound_queue");
    b.exec_on(false, testing::queue_rows(DUE), {"k0", "k1", status, ago(7200)});
    b.sqlite_exec(
        "UPDATE edge_outbound_queue SET ttl_seconds = 'not a number' WHERE CAST(substr(queue_id, 25) AS "
        "INTEGER) % 97 = 0");
    const std::int64_t damaged = (DUE - 1) / 97 + 1;
    SkippedRows skipped;
    const bool ack = std::string_view(status) == "awaiting_ack";
    auto changed = ack ? queue->sweep_ack_timeouts() : queue->sweep_ttl_expired();
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    EXPECT_EQ(*changed, DUE - damaged);
    std::vector<std::string> ids = skipped.ids();
    EXPECT_EQ(static_cast<std::int64_t>(ids.size()), damaged);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a row said twice";
  }
}

// The intake's sweep drops thousands of events that waited too long and forgets thousands of
// handed messages past the retention; the recent ones of both stay.
TEST(DurableIntakeSweep, ThousandsOfEventsAndMessagesGoInOneCall) {
  DualBackends b;
  b.on_both([&](federation::FederationDirectory& directory) {
    const bool pg = dynamic_cast<PostgresBackend*>(&directory) != nullptr;
    const std::string table = pg ? "morvalens.edge_durable_intake" : "edge_durable_intake";
    auto queue = queue_on(b, pg);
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
