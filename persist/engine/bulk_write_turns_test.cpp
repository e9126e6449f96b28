// The SQLite store's bulk writes (an agent's erasure, the retention and archive passes, the queue's
// sweeps) beside a steady ingest on the same backend: an ingest waiting for the lock gets it
// between two turns, the bulk write still does all of its work, and the ingested rows all stay. An erasure
// stopped half-way is taken up again by the next erasure of its subject, which reports the whole erasure
// once.
#include "base/test_child.hpp"
#include "base/test_rows.hpp"
#include "base/test_temp_dir.hpp"
#include "persist/engine/grants/trace_erasure.hpp"
#include "persist/engine/maintenance/retention.hpp"
#include "persist/engine/maintenance/umbrella.hpp"
#include "persist/store/bulk_rows_test_support.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/queue/outbound_queue.hpp"
#include "persist/store/sqlite/erasure/sqlite_trace_erasure.hpp"
#include "persist/store/traces/trace_batch_write.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::persist::engine {
namespace {
namespace bulk_write_turns_cases {

using store::testing::DualBackends;

constexpr std::int64_t ROWS = 100'000;
const Timestamp NOW = Timestamp::from_unix_seconds(1'900'000'000);

std::string ago(std::int64_t seconds) {
  return store::sqlite_time_text(Timestamp::from_unix_seconds(NOW.unix_seconds() - seconds));
}

BackendDispatch dispatch(DualBackends& b) {
  return std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), &b.sqlite());
}

std::shared_ptr<store::OutboundQueue> queue(DualBackends& b) {
  return store::sqlite_outbound_queue(
      std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), &b.sqlite()), [] { return NOW; });
}

std::int64_t count(DualBackends& b, const std::string& sql) { return std::stoll(b.text_on(false, sql)); }

// The ingest's event `i` of agent "live" (a trace of its own per hundred).
records::TraceEventRow live_event(int i) { return store::testing::event_beside("live", "kLive", i, NOW); }

void fill_events(DualBackends& b) {
  b.exec_on(false, store::testing::trace_event_rows(ROWS), {"big", "kBig", "2026-01-02T03:04:05+00:00"});
  b.exec_on(false, store::testing::llm_call_rows(ROWS), {"big", "2026-01-02T03:04:05+00:00"});
}

void fill_queue(DualBackends& b, const std::string& status, std::int64_t age) {
  b.exec_on(false, store::testing::key_rows(2), {"k", ""});
  b.exec_on(false, store::testing::queue_rows(ROWS), {"k0", "k1", status, ago(age)});
}

struct BesideCase {
  const char* name;
  std::function<void(DualBackends&)> fill;
  std::function<void(DualBackends&)> bulk;  // runs it and checks its answer
  std::string left;                         // a count that must be 0 after the bulk write
};

const std::vector<BesideCase>& beside_cases() {
  static const std::vector<BesideCase> cases = {
      {"erasure of one agent's events over every key", fill_events,
       [](DualBackends& b) {
         auto r = grants::delete_traces_for_agent_id_hash(dispatch(b), "big");
         ASSERT_TRUE(r.has_value()) << r.error().message();
         EXPECT_EQ(r->trace_events, static_cast<std::uint64_t>(ROWS));
         EXPECT_EQ(r->trace_llm_calls, static_cast<std::uint64_t>(ROWS / 10));
       },
       "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'big'"},
      {"erasure of one agent's events under one key", fill_events,
       [](DualBackends& b) {
         auto r = grants::delete_traces_for_agent(dispatch(b), "big", "kBig", false);
         ASSERT_TRUE(r.has_value()) << r.error().message();
         EXPECT_EQ(r->trace_events_deleted, static_cast<std::uint64_t>(ROWS));
         EXPECT_EQ(r->trace_llm_calls_deleted, static_cast<std::uint64_t>(ROWS / 10));
       },
       "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'big'"},
      {"retention pass over the events", fill_events,
       [](DualBackends& b) {
         ASSERT_TRUE(maintenance::set_retention(dispatch(b), "trace_events",
                                                {86'400, "ts", std::nullopt, std::nullopt, 60})
                         .has_value());
         auto r = maintenance::run_retention(dispatch(b), *parse_rfc3339("2026-03-01T12:00:00Z"));
         ASSERT_TRUE(r.has_value()) << r.error().message();
         ASSERT_EQ(r->size(), 1u);
         EXPECT_EQ((*r)[0].rows_deleted, static_cast<std::uint64_t>(ROWS));
       },
       "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'big'"},
      {"archive pass over expired telemetry",
       [](DualBackends& b) {
         b.exec_on(false,
                   store::testing::sqlite_series(ROWS) +
                       "INSERT INTO morvagraph_telemetry_metrics (metric_id, metric_name, tenant_id, value, "
                       "labels, observed_at, expires_at) SELECT 'm' || n, 'cpu', 't', n, '{\"l\":\"' || "
                       "hex(randomblob(300)) || '\"}', ?1, ?1 FROM g",
                   "", {"2020-01-01T00:00:00+00:00"});
       },
       [](DualBackends& b) {
         auto r = maintenance::maintenance_archive_expired(
             dispatch(b), store::ArchiveWindow{store::ArchiveWindow::SubstrateDefault{}});
         ASSERT_TRUE(r.has_value()) << r.error().message();
         EXPECT_EQ(r->per_module.at("telemetry"), static_cast<std::uint64_t>(ROWS));
       },
       "SELECT count(*) FROM morvagraph_telemetry_metrics"},
      {"time-to-live sweep", [](DualBackends& b) { fill_queue(b, "pending", 7200); },
       [](DualBackends& b) { EXPECT_EQ(queue(b)->sweep_ttl_expired().value_or(-1), ROWS); },
       "SELECT count(*) FROM edge_outbound_queue WHERE status <> 'abandoned'"},
      {"sweep of ended claims", [](DualBackends& b) { fill_queue(b, "sending", 600); },
       [](DualBackends& b) { EXPECT_EQ(queue(b)->sweep_expired_claims().value_or(-1), ROWS); },
       "SELECT count(*) FROM edge_outbound_queue WHERE status <> 'pending'"},
      {"sweep of acknowledgement waits", [](DualBackends& b) { fill_queue(b, "awaiting_ack", 600); },
       [](DualBackends& b) { EXPECT_EQ(queue(b)->sweep_ack_timeouts().value_or(-1), ROWS); },
       "SELECT count(*) FROM edge_outbound_queue WHERE status <> 'pending'"},
  };
  return cases;
}

class BulkWriteBesideIngest : public ::testing::TestWithParam<BesideCase> {};

// The commits on the store's connection in their order: an ingest's, or a bulk turn's with
// whether a thread was waiting for the lock as it committed (the hook runs holding the lock).
struct CommitOrder {
  const store::SqliteBackend* backend = nullptr;
  std::thread::id ingest;
  std::mutex mutex;
  std::vector<char> commits;  // 'i' ingest, 'W' turn with a waiter, 't' turn without

  static int hook(void* context) {
    auto& order = *static_cast<CommitOrder*>(context);
    const bool ingest = std::this_thread::get_id() == order.ingest;
    const char what = ingest ? 'i' : order.backend->waiting_for_lock() > 0 ? 'W' : 't';
    const std::lock_guard held(order.mutex);
    order.commits.push_back(what);
    return 0;
  }
};

TEST_P(BulkWriteBesideIngest, AnIngestWaitingAtATurnsEndGetsTheLockBeforeTheNextTurnAndTheBulkWriteIsWhole) {
  const BesideCase& c = GetParam();
  DualBackends b;
  c.fill(b);
  CommitOrder order;
  order.backend = &b.sqlite();
  std::atomic<bool> bulk_done{false};
  int ingested = 0;
  std::thread ingest([&] {
    while (!bulk_done.load()) {
      const records::TraceEventRow row = live_event(ingested);
      auto stored = store::insert_trace_batch(b.sqlite(), std::span(&row, 1), {});
      EXPECT_TRUE(stored.has_value()) << stored.error().message();
      ++ingested;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  order.ingest = ingest.get_id();
  {
    auto conn = b.sqlite().lock();  // set while no one writes: the ingest's first call waits here
    sqlite3_commit_hook(conn->handle(), &CommitOrder::hook, &order);
  }
  c.bulk(b);
  bulk_done.store(true);
  ingest.join();
  sqlite3_commit_hook(b.sqlite().lock()->handle(), nullptr, nullptr);
  // However loaded the machine, a thread waiting as a turn commits is let in before the turn
  // after it: after a 'W' the bulk write commits at most once more (a commit outside its turns,
  // an erasure's mark, leads straight into its first turn) before the ingest does. The old single
  // transaction kept the ingest out for the whole bulk write; a hand-over bounded in time let
  // turn after turn in first.
  const std::string commits(order.commits.begin(), order.commits.end());
  EXPECT_NE(commits.find('W'), std::string::npos) << "no turn committed with the ingest waiting: " << commits;
  for (std::size_t at = commits.find('W'); at != std::string::npos; at = commits.find('W', at + 1)) {
    const std::size_t in = commits.find('i', at);
    const std::size_t before = (in == std::string::npos ? commits.size() : in) - at - 1;
    EXPECT_LE(before, 1u) << "turns went before the waiting ingest after commit " << at << ": "
                          << commits.substr(at, 80);
  }
  EXPECT_EQ(count(b, c.left), 0);
  EXPECT_EQ(count(b, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'live'"), ingested);
}

INSTANTIATE_TEST_SUITE_P(Rows, BulkWriteBesideIngest, ::testing::ValuesIn(beside_cases()),
                         morva::test::row_names(beside_cases(), &BesideCase::name));

// The same beside another process's ingest on the file: the commits of both in their order, in a
// file both map (each appends in its commit hook, holding the file's write lock).
constexpr const char* CHILD_ENV = "MORVA_TEST_TURNS_CHILD";

struct SharedOrder {
  const store::SqliteBackend* backend = nullptr;  // the bulk writer's, in its own process
  std::atomic<std::uint32_t> size{0};
  std::atomic<int> ready{0};  // the child has stored its first row
  std::atomic<int> stop{0};
  std::atomic<int> ingested{0};
  std::array<char, 1 << 16> commits{};  // 'i' the child's ingest, 'W' / 't' a turn as in CommitOrder

  void add(char what) {
    const std::uint32_t at = size.fetch_add(1);
    if (at < commits.size()) commits[at] = what;
  }
  static int turn(void* context) {
    auto& order = *static_cast<SharedOrder*>(context);
    order.add(order.backend->writers_waiting_elsewhere() ? 'W' : 't');
    return 0;
  }
  static int ingest(void* context) {
    static_cast<SharedOrder*>(context)->add('i');
    return 0;
  }
  [[nodiscard]] std::string text() const {
    return {commits.data(), std::min<std::size_t>(size.load(), commits.size())};
  }
};

SharedOrder* map_order(const std::string& path, bool create) {
  return morva::test::map_shared<SharedOrder>(path, create);
}

// The bulk cases a host runs beside another process's writers (the queue's sweeps are the edge's own).
std::vector<BesideCase> other_process_cases() {
  std::vector<BesideCase> cases(beside_cases().begin(), beside_cases().begin() + 4);
  return cases;
}

class BulkWriteBesideAnotherProcess : public ::testing::TestWithParam<BesideCase> {};

// Runs `c`'s bulk write beside the child's ingest ("store": the store's own call; "plain": an
// insert on a connection with SQLite's own busy handler, as a build without the gate waits); the
// commits of both in their order.
std::string beside_child(DualBackends& b, const BesideCase& c, const std::string& mode, SharedOrder*& order) {
  morva::test::TempDir dir;
  order = map_order(dir.file("order"), true);
  EXPECT_NE(order, nullptr);
  if (order == nullptr) return {};
  morva::test::SelfChild child(
      "BulkWriteBesideAnotherProcess.Ingests",
      {std::string(CHILD_ENV) + "=" + mode + "|" + b.sqlite_path() + "|" + dir.file("order")},
      dir / "child.log");
  EXPECT_TRUE(child.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (order->ready.load() == 0) {
    if (std::chrono::steady_clock::now() > deadline || child.wait_exit(std::chrono::milliseconds(5))) {
      ADD_FAILURE() << "the other process stored no row";
      return {};
    }
  }
  order->backend = &b.sqlite();
  {
    auto conn = b.sqlite().lock();
    sqlite3_commit_hook(conn->handle(), &SharedOrder::turn, order);
  }
  c.bulk(b);
  order->stop.store(1);
  const auto exit = child.wait_exit(std::chrono::seconds(60));
  sqlite3_commit_hook(b.sqlite().lock()->handle(), nullptr, nullptr);
  EXPECT_EQ(exit, std::optional<int>(0)) << "the other process's ingest failed or did not end";
  return order->text();
}

TEST_P(BulkWriteBesideAnotherProcess, ItsIngestWaitingAtATurnsEndGoesBeforeTheNextTurn) {
  const BesideCase& c = GetParam();
  DualBackends b;
  c.fill(b);
  SharedOrder* order = nullptr;
  const std::string commits = beside_child(b, c, "store", order);
  ASSERT_FALSE(HasFailure());
  // As for a thread of this process: after a turn that commits while the other process waits,
  // the bulk write commits at most once more before the other process's ingest does.
  EXPECT_NE(commits.find('W'), std::string::npos) << "no turn committed with the ingest waiting: " << commits;
  for (std::size_t at = commits.find('W'); at != std::string::npos; at = commits.find('W', at + 1)) {
    const std::size_t in = commits.find('i', at);
    const std::size_t before = (in == std::string::npos ? commits.size() : in) - at - 1;
    EXPECT_LE(before, 1u) << "turns went before the other process's waiting ingest after commit " << at
                          << ": " << commits.substr(at, 80);
  }
  EXPECT_EQ(count(b, c.left), 0);
  EXPECT_EQ(count(b, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'live'"),
            order->ingested.load());
}

INSTANTIATE_TEST_SUITE_P(Rows, BulkWriteBesideAnotherProcess, ::testing::ValuesIn(other_process_cases()),
                         morva::test::row_names(other_process_cases(), &BesideCase::name));

// A process that waits as a build without the gate does (SQLite's own busy handler) still writes
// beside the turns, every write of it taken, only without the hand-over.
TEST(BulkWriteBesideAnOlderProcess, ItsWritesAllLandBesideTheTurns) {
  DualBackends b;
  const BesideCase& c = beside_cases()[2];  // the retention pass
  c.fill(b);
  b.sqlite_exec("CREATE TABLE plain_writes (n INTEGER)");
  SharedOrder* order = nullptr;
  const std::string commits = beside_child(b, c, "plain", order);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(commits.find('W'), std::string::npos) << "it registered no wait: " << commits;
  EXPECT_NE(commits.find('i'), std::string::npos);
  EXPECT_EQ(count(b, c.left), 0);
  EXPECT_EQ(count(b, "SELECT count(*) FROM plain_writes"), order->ingested.load());
}

MORVA_CHILD_TEST(BulkWriteBesideAnotherProcess, Ingests, CHILD_ENV) {
  const std::vector<std::string> fields = morva::test::child_fields(CHILD_ENV);
  ASSERT_EQ(fields.size(), 3u);
  const std::string& path = fields[1];
  SharedOrder* order = map_order(fields[2], false);
  ASSERT_NE(order, nullptr);
  if (fields[0] == "plain") {
    auto db = store::SqliteDb::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    ASSERT_TRUE(db->execute_script("PRAGMA busy_timeout = 30000;").has_value());
    sqlite3_commit_hook(db->handle(), &SharedOrder::ingest, order);
    for (int i = 0; order->stop.load() == 0; ++i) {
      auto stored = db->execute_script("INSERT INTO plain_writes VALUES (" + std::to_string(i) + ")");
      ASSERT_TRUE(stored.has_value()) << stored.error().message;
      order->ingested.store(i + 1);
      order->ready.store(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return;
  }
  auto backend = store::SqliteBackend::open(path);
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  {
    auto conn = (*backend)->lock();
    sqlite3_commit_hook(conn->handle(), &SharedOrder::ingest, order);
  }
  for (int i = 0; order->stop.load() == 0; ++i) {
    const records::TraceEventRow row = live_event(i);
    auto stored = store::insert_trace_batch(**backend, std::span(&row, 1), {});
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    order->ingested.store(i + 1);
    order->ready.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// An erasure whose turn fails half-way (a trigger refuses one event's delete) fails the call, saying
// it is begun, and keeps its mark; the engine goes on from there by itself once the fault is gone,
// and the one audit row counts the whole erasure, the failed call's turns and its own together.
using Counts = std::expected<std::vector<std::uint64_t>, store::StoreError>;

struct ResumeCase {
  const char* name;
  std::function<Counts(const BackendDispatch&)> erase;
  std::string failure;  // the failed call's text starts so
  std::int64_t audits;  // "trace_erasure" rows after the second call
};

const std::vector<ResumeCase>& resume_cases() {
  static const std::vector<ResumeCase> cases = {
      {"every key",
       [](const BackendDispatch& b) {
         auto r = grants::delete_traces_for_agent_id_hash(b, "big");
         if (!r) return Counts(std::unexpected(r.error()));
         return Counts(std::vector<std::uint64_t>{r->trace_events, r->trace_llm_calls});
       },
       "backend: erasure tx: ", 1},
      {"one key",
       [](const BackendDispatch& b) {
         auto r = grants::delete_traces_for_agent(b, "big", "kBig", false);
         if (!r) return Counts(std::unexpected(r.error()));
         return Counts(std::vector<std::uint64_t>{r->trace_events_deleted, r->trace_llm_calls_deleted});
       },
       "backend: dsar tx: ", 0},
  };
  return cases;
}

class ErasureResumes : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ErasureResumes, AStoppedErasureIsTakenUpAndReportedWhole) {
  const ResumeCase& c = GetParam();
  DualBackends b;
  b.exec_on(false, store::testing::trace_event_rows(5000), {"big", "kBig", "2026-01-02T03:04:05+00:00"});
  b.exec_on(false, store::testing::llm_call_rows(5000), {"big", "2026-01-02T03:04:05+00:00"});
  b.exec_on(false, store::testing::trace_event_rows(30), {"kept", "kKept", "2026-01-02T03:04:05+00:00"});
  b.sqlite_exec(
      "CREATE TRIGGER stop_erasure BEFORE DELETE ON trace_events WHEN old.thought_id = 'th3000' AND "
      "old.agent_id_hash = 'big' BEGIN SELECT RAISE(ABORT, 'stopped'); END");
  auto stopped = c.erase(dispatch(b));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().message().starts_with(c.failure + std::string(store::ERASURE_BEGUN_MARK)))
      << stopped.error().message();
  // The turns before the failed one stay done; the mark stays for the next call.
  const std::int64_t left = count(b, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'big'");
  EXPECT_GT(left, 0);
  EXPECT_LT(left, 5000);
  EXPECT_EQ(count(b, "SELECT count(*) FROM trace_erasures_pending"), 1);
  b.sqlite_exec("DROP TRIGGER stop_erasure");

  b.sqlite().wait_aside();  // the engine's own retries, the first after the trigger went
  EXPECT_EQ(count(b, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'big'"), 0);
  EXPECT_EQ(count(b, "SELECT count(*) FROM trace_events WHERE agent_id_hash = 'kept'"), 30);
  EXPECT_EQ(count(b, "SELECT count(*) FROM trace_erasures_pending"), 0);
  EXPECT_EQ(count(b,
                  "SELECT count(*) FROM hard_case_events WHERE kind = 'trace_erasure' AND detail = "
                  "'{\"agent_id_hash\":\"big\",\"detection_events_tombstoned\":0,\"trace_events\":5000,"
                  "\"trace_llm_calls\":500}'"),
            c.audits);
  // Done is done: a third call finds nothing.
  auto again = c.erase(dispatch(b));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (std::vector<std::uint64_t>{0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Rows, ErasureResumes, ::testing::ValuesIn(resume_cases()),
                         morva::test::row_names(resume_cases(), &ResumeCase::name));

// Per key over many turns, with the agent's other key's events between the erased key's in time
// (and at the same times): exactly the erased key's events go, each trace's calls once it is empty.
TEST(ErasureTurns, PerKeyTurnsPassTheAgentsOtherKeyWhole) {
  DualBackends b;
  for (const auto& [key, ts] :
       std::vector<std::pair<std::string, std::string>>{{"kBig", "2026-01-01T00:00:00+00:00"},
                                                        {"kOther", "2026-01-02T00:00:00+00:00"},
                                                        {"kBig", "2026-01-03T00:00:00+00:00"},
                                                        {"kOther", "2026-01-03T00:00:00+00:00"}}) {
    // Each fill its own traces ("{agent}-{n / 10}" per key and time), one call each.
    b.exec_on(false, store::testing::trace_event_rows(3000), {"big", key, ts});
    b.sqlite_exec("UPDATE trace_events SET trace_id = trace_id || '-" + key + ts +
                  "' WHERE trace_id NOT LIKE '%-k%'");
    b.exec_on(false, store::testing::llm_call_rows(3000), {"big", ts});
    b.sqlite_exec("UPDATE trace_llm_calls SET trace_id = trace_id || '-" + key + ts +
                  "' WHERE trace_id NOT LIKE '%-k%'");
  }
  auto r = grants::delete_traces_for_agent(dispatch(b), "big", "kBig", false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->trace_events_deleted, 6000u);
  EXPECT_EQ(r->trace_llm_calls_deleted, 600u);
  EXPECT_EQ(count(b, "SELECT count(*) FROM trace_events WHERE signing_key_id = 'kBig'"), 0);
  EXPECT_EQ(count(b, "SELECT count(*) FROM trace_events WHERE signing_key_id = 'kOther'"), 6000);
  EXPECT_EQ(count(b, "SELECT count(*) FROM trace_llm_calls WHERE trace_id LIKE '%kOther%'"), 600);
}

}  // namespace bulk_write_turns_cases
}  // namespace
}  // namespace morva::persist::engine
