// The queue's sweeps over thousands of rows on both backends, past SQLite's statement journal
// spill (120 KiB) and page cache (2 MB): each changes exactly the rows that are due, in one call,
// and says how many.
#include "base/log.hpp"
#include "base/test_rows.hpp"
#include "persist/store/bulk_rows_test_support.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/queue/outbound_queue.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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

// The SQLite sweeps over runs of due rows with, among them, rows whose stored values each sweep
// must read as the store's decoder does: to the nanosecond, in any offset, a leap second as the
// second after it, spans and times past 64 bits of nanoseconds, and values that do not read
// (passed over, one warning each, naming the row; the rest still swept).
class QueueWarnings final : public log::LogBackend {
 public:
  QueueWarnings() { log::install_backend(*this); }
  ~QueueWarnings() override { log::install_backend(log::stderr_backend()); }
  QueueWarnings(const QueueWarnings&) = delete;
  QueueWarnings& operator=(const QueueWarnings&) = delete;

  log::Severity threshold(std::string_view) override { return log::Severity::Warn; }
  void write(const log::LogRecord& record) override {
    if (record.target != "morva_persist::outbound_queue") return;
    std::scoped_lock lock(mutex_);
    for (const auto& [key, value] : record.fields)
      if (key == "queue_id") ids_.emplace_back(value);
  }
  std::multiset<std::string> ids() {
    std::scoped_lock lock(mutex_);
    return {ids_.begin(), ids_.end()};
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ids_;
};

struct OddRow {
  const char* name;
  std::string change;        // the SET clause of its row
  std::string status_after;  // and its abandoned_reason, if any, after "/"
  bool warned = false;
};

struct OddRowsCase {
  const char* name;
  std::string status;  // of every row, enqueued (and delivered) `age` seconds before now: due unless changed
  std::int64_t age;
  std::function<std::int64_t(OutboundQueue&)> sweep;
  std::string swept;  // what a due row becomes
  std::vector<OddRow> odd;
};

// 01:00 on a day, so that a leap second at the end of the day before plus one hour is now.
const Timestamp AT = Timestamp::from_unix_seconds(21'990LL * 86'400 + 3600);
std::string set_time(std::string_view column, Timestamp t, std::int64_t plus_nanos = 0) {
  const Timestamp shifted =
      Timestamp::from_unix_nanos(static_cast<std::int64_t>(t.unix_seconds()) * 1'000'000'000 + plus_nanos);
  return fmt::format("{} = '{}'", column, sqlite_time_text(shifted));
}
Timestamp before(std::int64_t seconds) { return Timestamp::from_unix_seconds(AT.unix_seconds() - seconds); }
// A day's leap second, 60.5 at the end of the day before AT's.
constexpr std::string_view LEAP = "2030-03-16T23:59:60.500000000Z";

const std::vector<OddRowsCase>& odd_rows_cases() {
  static const std::vector<OddRowsCase> cases = {
      {"time to live",
       "pending",
       7200,
       [](OutboundQueue& q) { return q.sweep_ttl_expired().value_or(-1); },
       "abandoned/ttl_expired",
       {
           {"a time that does not read", "enqueued_at = 'yesterday'", "pending", true},
           {"a time stored as bytes", "enqueued_at = x'00'", "pending", true},
           {"a span stored as text", "ttl_seconds = 'an hour'", "pending", true},
           {"exactly its time to live", set_time("enqueued_at", before(3600)), "pending"},
           {"a nanosecond short of it", set_time("enqueued_at", before(3600), 1), "pending"},
           {"a nanosecond past it", set_time("enqueued_at", before(3600), -1), "abandoned/ttl_expired"},
           {"a nanosecond past it, written two hours east",
            fmt::format("enqueued_at = '{}'",
                        [] {
                          std::string east = to_rfc3339(Timestamp::from_unix_nanos(
                              (before(3600).unix_seconds() + 7200) * 1'000'000'000 - 1));
                          return east.substr(0, east.size() - 1) + "+02:00";
                        }()),
            "abandoned/ttl_expired"},
           {"a leap second, read as the second after it: exactly its time to live",
            "enqueued_at = '2030-03-16T23:59:60Z'", "pending"},
           {"a leap second half a second past its time to live",
            fmt::format("enqueued_at = '{}', ttl_seconds = 3599", LEAP), "abandoned/ttl_expired"},
           {"a span past 64 bits of nanoseconds", "ttl_seconds = 10000000000", "pending"},
           {"a time before 64 bits of nanoseconds", "enqueued_at = '1600-01-01T00:00:00Z'",
            "abandoned/ttl_expired"},
       }},
      {"acknowledgement wait",
       "awaiting_ack",
       600,
       [](OutboundQueue& q) { return q.sweep_ack_timeouts().value_or(-1); },
       "pending",
       {
           {"a delivery time that does not read", "transport_delivered_at = 'yesterday'", "awaiting_ack",
            true},
           {"no delivery time", "transport_delivered_at = NULL", "awaiting_ack", true},
           {"an enqueue time that does not read", "enqueued_at = 'yesterday'", "awaiting_ack", true},
           {"the same on a row not due",
            "enqueued_at = 'yesterday', " + set_time("transport_delivered_at", before(10)), "awaiting_ack",
            true},
           {"attempts stored as text", "attempt_count = 'one'", "awaiting_ack", true},
           {"no wait, whatever its times",
            "requires_ack = 0, ack_timeout_seconds = NULL, transport_delivered_at = 'yesterday'",
            "awaiting_ack"},
           {"exactly its wait", set_time("transport_delivered_at", before(60)), "awaiting_ack"},
           {"a nanosecond past its wait", set_time("transport_delivered_at", before(60), -1), "pending"},
           {"a leap second half a second past its wait",
            fmt::format("transport_delivered_at = '{}', ack_timeout_seconds = 3599", LEAP), "pending"},
           {"exactly its time to live", set_time("enqueued_at", before(3600)), "pending"},
           {"a nanosecond past its time to live", set_time("enqueued_at", before(3600), -1),
            "abandoned/ttl_expired"},
           {"its attempts spent", "attempt_count = 5", "abandoned/max_attempts"},
           {"attempts past 32 bits", "attempt_count = 4294967296", "awaiting_ack", true},
       }},
  };
  return cases;
}

class QueueSweepOddRows : public ::testing::TestWithParam<OddRowsCase> {};

TEST_P(QueueSweepOddRows, SqliteReadsEveryRowAsItsDecoderDoes) {
  const OddRowsCase& c = GetParam();
  DualBackends b;
  auto queue = sqlite_outbound_queue(std::shared_ptr<SqliteBackend>(std::shared_ptr<void>(), &b.sqlite()),
                                     [] { return AT; });
  b.exec_on(false, testing::key_rows(2), {"k", ""});
  // Over several turns (sqlite_bulk_turns.hpp), every row at one enqueue time but the odd ones.
  constexpr std::int64_t ROWS = 5000;
  b.exec_on(false, testing::queue_rows(ROWS), {"k0", "k1", c.status, sqlite_time_text(before(c.age))});
  auto id = [](std::size_t i) { return fmt::format("00000000-0000-4000-8000-{:012d}", 97 + i * 397); };
  std::multiset<std::string> warned;
  std::int64_t due = ROWS;
  for (std::size_t i = 0; i < c.odd.size(); ++i) {
    b.sqlite_exec(
        fmt::format("UPDATE edge_outbound_queue SET {} WHERE queue_id = '{}'", c.odd[i].change, id(i)));
    if (c.odd[i].warned) warned.insert(id(i));
    if (c.odd[i].status_after == c.status) --due;
  }
  QueueWarnings warnings;
  EXPECT_EQ(c.sweep(*queue), due);
  EXPECT_EQ(warnings.ids(), warned);
  for (std::size_t i = 0; i < c.odd.size(); ++i)
    EXPECT_EQ(b.text_on(false,
                        "SELECT status || coalesce('/' || abandoned_reason, '') FROM edge_outbound_queue "
                        "WHERE queue_id = '" +
                            id(i) + "'"),
              c.odd[i].status_after)
        << c.odd[i].name;
  const auto odd_swept =
      std::count_if(c.odd.begin(), c.odd.end(), [&](const OddRow& r) { return r.status_after == c.swept; });
  EXPECT_EQ(b.text_on(false,
                      "SELECT count(*) FROM edge_outbound_queue WHERE status || coalesce('/' || "
                      "abandoned_reason, '') = '" +
                          c.swept + "'"),
            std::to_string(ROWS - static_cast<std::int64_t>(c.odd.size()) + odd_swept));
  EXPECT_EQ(c.sweep(*queue), 0);
  EXPECT_EQ(warnings.ids().size(), 2 * warned.size());  // the odd rows are passed over again, as they are
}

INSTANTIATE_TEST_SUITE_P(Rows, QueueSweepOddRows, ::testing::ValuesIn(odd_rows_cases()),
                         morva::test::row_names(odd_rows_cases(), &OddRowsCase::name));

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
