// Outbound-queue cycles per second (enqueue, claim, mark delivered) beside a raw loop of the same
// writes on the same database: one prepared INSERT of the row, one UPDATE to sending and one
// UPDATE to delivered per row, with no checks, no decoding and no transaction of its own. Each
// iteration moves one batch through both; the counters give both rates and their ratio (queue over
// raw). SQLite always; Postgres when MORVA_TEST_PG_DSN is set. BM_QueueMarksPostgres sets the
// server's CPU a delivered row with eight marks written one by one beside in one call and beside
// one a call from eight threads (its processes read from /proc, so MORVA_BENCH_PG_DATA names the
// cluster's data directory). BM_IntakeTakePastTheBoundPostgres sets the durable intake's take of a
// sender with many kept messages beside the least such a take writes.
#include "base/time.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/store/open/backend_open.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/queue/outbound_queue.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace morva;
namespace store = persist::store;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const bool QUIET = (spdlog::set_level(spdlog::level::off), true);
constexpr int BATCH = 32;

constexpr std::string_view KEY_COLUMNS =
    "(key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
    "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
    "scrub_timestamp, persist_row_hash)";

persist::records::queue_op::EnqueueOutbound envelope(int n) {
  persist::records::queue_op::EnqueueOutbound e;
  e.sender_key_id = "bench-sender";
  e.destination_key_id = "bench-peer";
  e.message_type = "Hello";
  e.edge_schema_version = "1";
  e.envelope_bytes = Bytes(512, static_cast<std::uint8_t>(n));
  e.body_sha256.fill(static_cast<std::uint8_t>(n));
  e.body_size_bytes = 512;
  e.max_attempts = 3;
  e.ttl_seconds = 3600;
  e.initial_next_attempt_after = Timestamp::from_unix_seconds(1'600'000'000);
  return e;
}

// One queue cycle for a batch: enqueue, claim, deliver; the first failure's text.
std::optional<std::string> queue_cycle(store::OutboundQueue& queue) {
  for (int i = 0; i < BATCH; ++i)
    if (auto id = queue.enqueue_outbound(envelope(i)); !id) return id.error().message();
  auto rows = queue.claim_pending_outbound(BATCH, 60, "bench");
  if (!rows) return rows.error().message();
  if (rows->size() != BATCH) return "claimed " + std::to_string(rows->size()) + " rows";
  for (const auto& row : *rows)
    if (auto done = queue.mark_transport_delivered(row.queue_id, "bench", "bench"); !done)
      return done.error().message();
  return std::nullopt;
}

void report(benchmark::State& state, double queue_seconds, double raw_seconds) {
  const double rows = static_cast<double>(state.iterations()) * BATCH;
  state.counters["queue_rows_per_s"] = rows / queue_seconds;
  state.counters["raw_rows_per_s"] = rows / raw_seconds;
  state.counters["queue_over_raw"] = raw_seconds / queue_seconds;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each iteration runs one queue cycle, then `raw` (the same rows written by hand), timed apart.
template <class Raw>
void compare_rounds(benchmark::State& state, store::OutboundQueue& queue, Raw raw) {
  double queue_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (auto failed = queue_cycle(queue)) {
      state.SkipWithError(failed->c_str());
      break;
    }
    queue_seconds += seconds_since(start);

    start = Clock::now();
    raw();
    raw_seconds += seconds_since(start);
  }
  report(state, queue_seconds, raw_seconds);
}

// ---- SQLite ----

constexpr std::string_view SQLITE_INSERT =
    "INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
    "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
    "next_attempt_after, "
    "max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds) VALUES (?1, 'bench-sender', 'bench-peer', "
    "'Hello', '1', ?2, ?3, 512, 'pending', ?4, ?4, 3, 3600, 0, NULL)";
constexpr std::string_view SQLITE_CLAIM =
    "UPDATE edge_outbound_queue SET status = 'sending', last_attempt_at = ?2, attempt_count = attempt_count "
    "+ 1, "
    "claimed_until = ?2, claimed_by = 'bench' WHERE queue_id = ?1";
constexpr std::string_view SQLITE_DELIVER =
    "UPDATE edge_outbound_queue SET status = 'delivered', transport_delivered_at = ?2, delivered_at = ?2, "
    "last_transport = 'bench', claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?1";

void BM_QueueSqlite(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("queue-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto backend = store::open_sqlite_backend((dir / "queue.db").string(), false);
  if (!backend) {
    state.SkipWithError(backend.error().message().c_str());
    return;
  }
  for (std::string_view key : {"bench-sender", "bench-peer"}) {
    auto conn = (*backend)->lock();
    auto stmt = conn->prepare(
        std::string("INSERT INTO federation_keys ") + std::string(KEY_COLUMNS) +
        " VALUES (?1, ?1, ?1, 'hybrid', 'user', 'ref', '2020-01-01T00:00:00+00:00', '{}', x'00', "
        "'sig', ?1, '2020-01-01T00:00:00+00:00', 'h')");
    (void)stmt->bind_text(1, key);
    (void)stmt->step();
  }
  auto queue = store::sqlite_outbound_queue(*backend);
  compare_rounds(state, *queue, [&] {
    auto conn = (*backend)->lock();
    auto insert = conn->cached(SQLITE_INSERT);
    const std::string now = to_rfc3339(Timestamp::now(), Rfc3339Form::utc_offset);
    std::string ids[BATCH];
    for (int i = 0; i < BATCH; ++i) {
      ids[i] = crypto::random_uuid_v4()->to_string();
      const store::SqliteValue params[] = {ids[i], Bytes(512, static_cast<std::uint8_t>(i)),
                                           Bytes(32, static_cast<std::uint8_t>(i)), now};
      (void)store::bind_values(*insert, params);
      (void)insert->step();
      insert->reset();
    }
    for (std::string_view sql : {SQLITE_CLAIM, SQLITE_DELIVER}) {
      auto update = conn->cached(sql);
      for (const auto& id : ids) {
        const store::SqliteValue params[] = {id, now};
        (void)store::bind_values(*update, params);
        (void)update->step();
        update->reset();
      }
    }
  });
  fs::remove_all(dir);
}
BENCHMARK(BM_QueueSqlite)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// ---- Postgres ----

// The database at `dsn` with the bench's two keys and none of its earlier rows; null (the state
// told why) when it cannot be opened.
std::shared_ptr<store::PostgresBackend> postgres_bench_backend(benchmark::State& state, const char* dsn) {
  auto backend = store::open_postgres_backend(dsn);
  if (!backend) {
    state.SkipWithError(backend.error().message().c_str());
    return nullptr;
  }
  auto conn = (*backend)->pool_get();
  for (std::string_view key : {"bench-sender", "bench-peer"}) {
    const store::PgParam p[] = {store::PgParam::text(key)};
    (void)(*conn)->execute(
        std::string("INSERT INTO morvalens.federation_keys ") + std::string(KEY_COLUMNS) +
            " VALUES ($1, $1, $1, 'hybrid', 'user', 'ref', now(), '{}', '\\x00', 'sig', $1, now(), 'h') "
            "ON CONFLICT DO NOTHING",
        p);
  }
  (void)(*conn)->execute("DELETE FROM morvalens.edge_outbound_queue WHERE sender_key_id = 'bench-sender'");
  return *backend;
}

// The same for the database MORVA_TEST_PG_DSN names; null (skipped) when it is not set.
std::shared_ptr<store::PostgresBackend> postgres_bench_backend(benchmark::State& state) {
  const char* dsn = std::getenv("MORVA_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    state.SkipWithError("MORVA_TEST_PG_DSN is not set");
    return nullptr;
  }
  return postgres_bench_backend(state, dsn);
}

void BM_QueuePostgres(benchmark::State& state) {
  auto backend = postgres_bench_backend(state);
  if (!backend) return;
  auto queue = store::postgres_outbound_queue(backend);
  compare_rounds(state, *queue, [&] {
    auto conn = backend->pool_get();
    const std::string now = store::pg_timestamp_text(Timestamp::now());
    std::string ids[BATCH];
    for (int i = 0; i < BATCH; ++i) {
      ids[i] = crypto::random_uuid_v4()->to_string();
      const Bytes body(512, static_cast<std::uint8_t>(i));
      const Bytes digest(32, static_cast<std::uint8_t>(i));
      const store::PgParam params[] = {store::PgParam::text(ids[i]), store::PgParam::bytes(body),
                                       store::PgParam::bytes(digest), store::PgParam::text(now)};
      (void)(*conn)->execute(
          "INSERT INTO morvalens.edge_outbound_queue (queue_id, sender_key_id, destination_key_id, "
          "message_type, "
          "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, next_attempt_after, "
          "max_attempts, ttl_seconds, requires_ack) VALUES ($1::uuid, 'bench-sender', 'bench-peer', 'Hello', "
          "'1', "
          "$2, $3, 512, 'pending', $4::timestamptz, 3, 3600, false)",
          params);
    }
    for (std::string_view sql :
         {std::string_view(
              "UPDATE morvalens.edge_outbound_queue SET status = 'sending', last_attempt_at = "
              "$2::timestamptz, attempt_count = attempt_count + 1, claimed_until = $2::timestamptz, "
              "claimed_by = 'bench' WHERE queue_id = $1::uuid"),
          std::string_view(
              "UPDATE morvalens.edge_outbound_queue SET status = 'delivered', transport_delivered_at "
              "= $2::timestamptz, delivered_at = $2::timestamptz, last_transport = 'bench', "
              "claimed_until = NULL, claimed_by = NULL WHERE queue_id = $1::uuid")}) {
      for (const auto& id : ids) {
        const store::PgParam params[] = {store::PgParam::text(id), store::PgParam::text(now)};
        (void)(*conn)->execute(sql, params);
      }
    }
  });
}
BENCHMARK(BM_QueuePostgres)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The cluster's CPU time so far in ns (every process of the server whose data directory is
// MORVA_BENCH_PG_DATA, from its schedstat), or none when that is not set.
std::optional<std::uint64_t> server_cpu_ns() {
  const char* data = std::getenv("MORVA_BENCH_PG_DATA");
  if (data == nullptr || *data == '\0') return std::nullopt;
  std::ifstream pid_file(fs::path(data) / "postmaster.pid");
  long postmaster = 0;
  if (!(pid_file >> postmaster)) return std::nullopt;
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state_char = 0;
    long parent = 0;
    rest >> state_char >> parent;
    if (std::stol(name) != postmaster && parent != postmaster) continue;
    std::ifstream sched(entry.path() / "schedstat");
    std::uint64_t ran = 0;
    if (sched >> ran) total += ran;
  }
  return total;
}

// The database of the rows that read the server's CPU, or null (the state told why) when it or the
// server's data directory is not set.
const char* server_cpu_bench_dsn(benchmark::State& state) {
  const char* dsn = std::getenv("MORVA_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0' || !server_cpu_ns()) {
    state.SkipWithError("MORVA_TEST_PG_DSN or MORVA_BENCH_PG_DATA is not set");
    return nullptr;
  }
  return dsn;
}

// The server's CPU a delivered row (its claim and its mark), the dispatcher's eight rows in flight
// marked one by one beside marked in one call, and beside marked one a call from eight threads at
// once (as Python threads mark their sends, each call on a queue object of its own), the three in
// turn on the same database. Each iteration enqueues three batches (untimed), then claims and
// marks one each way.
void BM_QueueMarksPostgres(benchmark::State& state) {
  constexpr int IN_FLIGHT = 8;
  const char* dsn = server_cpu_bench_dsn(state);
  if (dsn == nullptr) return;
  auto backend = postgres_bench_backend(state, dsn);
  if (!backend) return;
  auto queue = store::postgres_outbound_queue(backend);
  std::uint64_t one_by_one = 0, together = 0, from_threads = 0;
  for (auto _ : state) {
    for (int way = 0; way < 3; ++way) {
      for (int i = 0; i < IN_FLIGHT; ++i)
        if (auto id = queue->enqueue_outbound(envelope(i)); !id)
          return state.SkipWithError(id.error().message().c_str());
      const std::uint64_t before = *server_cpu_ns();
      auto rows = queue->claim_pending_outbound(IN_FLIGHT, 60, "bench");
      if (!rows || rows->size() != IN_FLIGHT) return state.SkipWithError("claim failed");
      if (way == 0) {
        for (const auto& row : *rows)
          if (!queue->mark_transport_delivered(row.queue_id, "bench", "bench"))
            return state.SkipWithError("mark failed");
      } else if (way == 1) {
        std::vector<store::OutboundQueue::DeliveredMark> marks;
        for (const auto& row : *rows) marks.push_back({row.queue_id, "bench"});
        for (const auto& marked : queue->mark_transport_delivered_each(marks, "bench"))
          if (!marked) return state.SkipWithError("mark failed");
      } else {
        std::atomic<int> failed = 0;
        {
          std::vector<std::jthread> senders;
          for (const auto& row : *rows)
            senders.emplace_back([&backend, &failed, &row] {
              if (!store::postgres_outbound_queue(backend)->mark_transport_delivered(row.queue_id, "bench",
                                                                                     "bench"))
                failed.fetch_add(1);
            });
        }
        if (failed.load() > 0) return state.SkipWithError("mark failed");
      }
      (way == 0 ? one_by_one : way == 1 ? together : from_threads) += *server_cpu_ns() - before;
    }
  }
  const double rows = static_cast<double>(state.iterations()) * IN_FLIGHT;
  state.counters["server_us_a_row_one_by_one"] = static_cast<double>(one_by_one) / rows / 1000;
  state.counters["server_us_a_row_together"] = static_cast<double>(together) / rows / 1000;
  state.counters["together_over_one_by_one"] =
      static_cast<double>(together) / static_cast<double>(one_by_one);
  state.counters["server_us_a_row_from_threads"] = static_cast<double>(from_threads) / rows / 1000;
  state.counters["threads_over_one_by_one"] =
      static_cast<double>(from_threads) / static_cast<double>(one_by_one);
}
BENCHMARK(BM_QueueMarksPostgres)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// The lean form of a dispatch on the same table: the claim of the 28 columns with FOR UPDATE SKIP
// LOCKED, and once the claim's sends ended one guarded mark of its rows.
constexpr std::string_view LEAN_CLAIM =
    "WITH picked AS (SELECT queue_id FROM morvalens.edge_outbound_queue WHERE status = 'pending' AND "
    "next_attempt_after <= $1::timestamptz ORDER BY next_attempt_after ASC LIMIT $2::bigint FOR UPDATE "
    "SKIP LOCKED) UPDATE morvalens.edge_outbound_queue q SET status = 'sending', last_attempt_at = "
    "$1::timestamptz, attempt_count = attempt_count + 1, claimed_until = $3::timestamptz, claimed_by = $4 "
    "FROM picked WHERE q.queue_id = picked.queue_id RETURNING q.queue_id::text, sender_key_id, "
    "destination_key_id, message_type, edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, "
    "status, enqueued_at, next_attempt_after, last_attempt_at, transport_delivered_at, delivered_at, "
    "abandoned_at, abandoned_reason, attempt_count, max_attempts, ttl_seconds, last_error_class, "
    "last_error_detail, last_transport, requires_ack, ack_timeout_seconds, ack_envelope_bytes, "
    "ack_received_at, claimed_until, claimed_by";
constexpr std::string_view LEAN_MARK =
    "UPDATE morvalens.edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE "
    "'delivered' END, transport_delivered_at = $1::timestamptz, delivered_at = CASE WHEN requires_ack THEN "
    "NULL ELSE $1::timestamptz END, last_transport = $2, claimed_until = NULL, claimed_by = NULL WHERE "
    "queue_id = ANY($3::uuid[]) AND status = 'sending' AND claimed_by = $4";

// The server's CPU a delivered row, a claim of ten and its sends on eight threads as a host
// dispatches them: the engine's queue (each thread marking its row as its send ends) beside the
// lean form (one mark once the claim's sends ended), interleaved on the same database. Each
// iteration enqueues the rows of both (untimed), then runs a claim each way.
void BM_QueueBesideLeanPostgres(benchmark::State& state) {
  constexpr int CLAIM = 10, IN_FLIGHT = 8;
  const char* dsn = server_cpu_bench_dsn(state);
  if (dsn == nullptr) return;
  auto backend = postgres_bench_backend(state, dsn);
  if (!backend) return;
  auto queue = store::postgres_outbound_queue(backend);
  auto lean = store::PgConn::connect(dsn);
  if (!lean) return state.SkipWithError(lean.error().message.c_str());
  std::uint64_t ours = 0, leans = 0;
  for (auto _ : state) {
    for (int way = 0; way < 2; ++way) {
      for (int i = 0; i < CLAIM; ++i)
        if (auto id = queue->enqueue_outbound(envelope(i)); !id)
          return state.SkipWithError(id.error().message().c_str());
      const std::uint64_t before = *server_cpu_ns();
      if (way == 0) {
        auto rows = queue->claim_pending_outbound(CLAIM, 60, "bench");
        if (!rows || rows->size() != CLAIM) return state.SkipWithError("claim failed");
        std::atomic<std::size_t> next = 0;
        std::atomic<int> failed = 0;
        {
          std::vector<std::jthread> senders;
          for (int t = 0; t < IN_FLIGHT; ++t)
            senders.emplace_back([&] {
              for (std::size_t k; (k = next.fetch_add(1)) < rows->size();)
                if (!store::postgres_outbound_queue(backend)->mark_transport_delivered((*rows)[k].queue_id,
                                                                                       "bench", "quic"))
                  failed.fetch_add(1);
            });
        }
        if (failed.load() > 0) return state.SkipWithError("mark failed");
      } else {
        const std::string now = store::pg_timestamp_text(Timestamp::now());
        const std::string until =
            store::pg_timestamp_text(Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() + 60));
        const store::PgParam claim[] = {store::PgParam::text(now),
                                        store::PgParam::text(std::to_string(CLAIM)),
                                        store::PgParam::text(until), store::PgParam::text("bench")};
        auto rows = lean->execute_prepared("bench_lean_claim", LEAN_CLAIM, claim);
        if (!rows || rows->rows() != CLAIM) return state.SkipWithError("lean claim failed");
        std::vector<std::string> ids;
        for (int r = 0; r < rows->rows(); ++r) ids.emplace_back(rows->text(r, 0));
        const store::PgParam mark[] = {store::PgParam::text(store::pg_timestamp_text(Timestamp::now())),
                                       store::PgParam::text("quic"), store::pg_text_array_param(ids),
                                       store::PgParam::text("bench")};
        auto marked = lean->execute_prepared("bench_lean_mark", LEAN_MARK, mark);
        if (!marked || marked->affected_rows() != CLAIM) return state.SkipWithError("lean mark failed");
      }
      (way == 0 ? ours : leans) += *server_cpu_ns() - before;
    }
  }
  const double rows = static_cast<double>(state.iterations()) * CLAIM;
  state.counters["server_us_a_row_ours"] = static_cast<double>(ours) / rows / 1000;
  state.counters["server_us_a_row_lean"] = static_cast<double>(leans) / rows / 1000;
  state.counters["ours_over_lean"] = static_cast<double>(ours) / static_cast<double>(leans);
}
BENCHMARK(BM_QueueBesideLeanPostgres)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// The dispatcher's claim (one row a destination, ClaimSpread) on a deep queue of three
// destinations, beside the lean claim of as many rows, interleaved on the same database: the
// server's CPU a claimed row, each claim's rows then marked (untimed). The queue is refilled
// (untimed) whenever it runs low, so every claim looks through a full scan of due rows.
void BM_QueueSpreadClaimPostgres(benchmark::State& state) {
  constexpr int DEPTH = 2000;
  const char* dsn = server_cpu_bench_dsn(state);
  if (dsn == nullptr) return;
  auto backend = postgres_bench_backend(state, dsn);
  if (!backend) return;
  const std::string_view destinations[] = {"bench-peer", "bench-sender", "bench-third"};
  {
    auto conn = backend->pool_get();
    const store::PgParam p[] = {store::PgParam::text("bench-third")};
    (void)(*conn)->execute(
        std::string("INSERT INTO morvalens.federation_keys ") + std::string(KEY_COLUMNS) +
            " VALUES ($1, $1, $1, 'hybrid', 'user', 'ref', now(), '{}', '\\x00', 'sig', $1, now(), 'h') "
            "ON CONFLICT DO NOTHING",
        p);
  }
  auto queue = store::postgres_outbound_queue(backend);
  auto lean = store::PgConn::connect(dsn);
  if (!lean) return state.SkipWithError(lean.error().message.c_str());
  int queued = 0;
  std::uint64_t spread_ns = 0, lean_ns = 0, spread_rows = 0, lean_rows = 0;
  const store::ClaimSpread one_each{.one_per_destination = true, .excluded_destinations = {}};
  for (auto _ : state) {
    state.PauseTiming();
    for (; queued < DEPTH; ++queued) {
      auto e = envelope(queued);
      e.destination_key_id = destinations[queued % 3];
      if (auto id = queue->enqueue_outbound(e); !id) return state.SkipWithError(id.error().message().c_str());
    }
    state.ResumeTiming();
    std::uint64_t before = *server_cpu_ns();
    auto rows = queue->claim_pending_outbound(8, 60, "bench", one_each);
    spread_ns += *server_cpu_ns() - before;
    if (!rows || rows->empty()) return state.SkipWithError("spread claim failed");
    spread_rows += rows->size();
    std::vector<store::OutboundQueue::DeliveredMark> marks;
    for (const auto& row : *rows) marks.push_back({row.queue_id, "quic"});
    for (const auto& marked : queue->mark_transport_delivered_each(marks, "bench"))
      if (!marked) return state.SkipWithError("mark failed");
    before = *server_cpu_ns();
    const std::string now = store::pg_timestamp_text(Timestamp::now());
    const std::string until =
        store::pg_timestamp_text(Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() + 60));
    const store::PgParam claim[] = {store::PgParam::text(now),
                                    store::PgParam::text(std::to_string(rows->size())),
                                    store::PgParam::text(until), store::PgParam::text("bench")};
    auto claimed = lean->execute_prepared("bench_lean_claim", LEAN_CLAIM, claim);
    lean_ns += *server_cpu_ns() - before;
    if (!claimed || claimed->rows() == 0) return state.SkipWithError("lean claim failed");
    lean_rows += static_cast<std::uint64_t>(claimed->rows());
    std::vector<std::string> ids;
    for (int r = 0; r < claimed->rows(); ++r) ids.emplace_back(claimed->text(r, 0));
    const store::PgParam mark[] = {store::PgParam::text(now), store::PgParam::text("quic"),
                                   store::pg_text_array_param(ids), store::PgParam::text("bench")};
    if (auto marked = lean->execute_prepared("bench_lean_mark", LEAN_MARK, mark); !marked)
      return state.SkipWithError("lean mark failed");
    queued -= static_cast<int>(rows->size()) + claimed->rows();
  }
  state.counters["server_us_a_row_spread"] =
      static_cast<double>(spread_ns) / static_cast<double>(spread_rows) / 1000;
  state.counters["server_us_a_row_lean"] =
      static_cast<double>(lean_ns) / static_cast<double>(lean_rows) / 1000;
  state.counters["spread_over_lean"] = (static_cast<double>(spread_ns) / static_cast<double>(spread_rows)) /
                                       (static_cast<double>(lean_ns) / static_cast<double>(lean_rows));
}
BENCHMARK(BM_QueueSpreadClaimPostgres)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// The least take, prepared: the look by key, the insert, the trimmed row's delete by key.
constexpr std::string_view RAW_FIND_SQL =
    "SELECT answer_queue_id FROM morvalens.edge_durable_intake WHERE receiver_key_id = 'bench-receiver' "
    "AND sender_key_id = 'bench-raw' AND message_id = $1";
constexpr std::string_view RAW_INSERT_SQL =
    "INSERT INTO morvalens.edge_durable_intake (receiver_key_id, sender_key_id, message_id, body_sha256, "
    "seq, taken_at, kind, payload) VALUES ('bench-receiver', 'bench-raw', $1, sha256($1), $2::bigint, "
    "now(), 5, '\\x')";
constexpr std::string_view RAW_TRIM_SQL =
    "DELETE FROM morvalens.edge_durable_intake WHERE receiver_key_id = 'bench-receiver' "
    "AND sender_key_id = 'bench-raw' AND seq = $1::bigint";

// The durable intake's take past its per-sender bound on Postgres (each take puts one earlier
// message beyond it and trims that one), for a sender whose 20,000 messages are kept and analysed,
// beside the least a take must write: in one transaction a look for the message by its key, the
// row's insert and the trimmed row's delete by its key, prepared, on one connection. Counters:
// takes a second both ways and their ratio.
void BM_IntakeTakePastTheBoundPostgres(benchmark::State& state) {
  auto backend = postgres_bench_backend(state);
  if (!backend) return;
  constexpr std::int64_t KEPT = 20'000;
  {
    auto conn = backend->pool_get();
    (void)(*conn)->execute(
        "DELETE FROM morvalens.edge_durable_intake WHERE receiver_key_id = 'bench-receiver'");
    (void)(*conn)->execute(
        "DELETE FROM morvalens.edge_durable_intake_senders WHERE receiver_key_id = 'bench-receiver'");
    for (std::string_view sender : {"bench-sender", "bench-raw"}) {
      const store::PgParam p[] = {store::PgParam::text(sender), store::PgParam::text(std::to_string(KEPT))};
      (void)(*conn)->execute(
          "INSERT INTO morvalens.edge_durable_intake (receiver_key_id, sender_key_id, message_id, "
          "body_sha256, seq, taken_at, kind, payload) SELECT 'bench-receiver', $1, "
          "decode(lpad(to_hex(n), 32, '0'), 'hex'), sha256(int8send(n)), n, now(), 5, NULL "
          "FROM generate_series(1, $2::bigint) AS n",
          p);
      (void)(*conn)->execute(
          "INSERT INTO morvalens.edge_durable_intake_senders (receiver_key_id, sender_key_id, last_seq) "
          "VALUES ('bench-receiver', $1, $2::bigint)",
          p);
    }
    (void)(*conn)->execute("ANALYZE morvalens.edge_durable_intake");
  }  // the connection goes back to the pool, which the queue takes from
  auto queue = store::postgres_outbound_queue(backend);
  const auto message = [](std::int64_t n) {
    store::DurableMessageId id{};
    for (int b = 0; b < 8; ++b) id[15 - b] = static_cast<std::uint8_t>(n >> (8 * b));
    id[0] = 0xbe;  // apart from the kept rows' ids
    return id;
  };
  const morva::persist::records::Sha256Bytes digest{};
  double take_seconds = 0;
  double raw_seconds = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      auto taken = queue->take_durable_message("bench-receiver", "bench-sender", message(n + i), digest,
                                               store::DurableEvent{5, {}}, 86'400, KEPT);
      if (!taken || taken->kind != store::DurableTake::Kind::Taken) {
        state.SkipWithError(taken ? "a take past the bound was not taken" : taken.error().message().c_str());
        return;
      }
    }
    take_seconds += seconds_since(start);

    start = Clock::now();
    auto conn = backend->pool_get();
    for (int i = 0; i < BATCH; ++i) {
      const store::DurableMessageId id = message(n + i);
      const Bytes key(id.begin(), id.end());
      const std::int64_t seq = KEPT + n + i + 1;
      const store::PgParam find[] = {store::PgParam::bytes(key)};
      const store::PgParam row[] = {store::PgParam::bytes(key), store::PgParam::text(std::to_string(seq))};
      const store::PgParam trim[] = {store::PgParam::text(std::to_string(seq - KEPT))};
      store::PgConn& raw = **conn;
      const bool ran = raw.execute("BEGIN") && raw.execute_prepared("bench_raw_find", RAW_FIND_SQL, find) &&
                       raw.execute_prepared("bench_raw_insert", RAW_INSERT_SQL, row) &&
                       raw.execute_prepared("bench_raw_trim", RAW_TRIM_SQL, trim) && raw.execute("COMMIT");
      if (!ran) {
        state.SkipWithError("the least take failed");
        return;
      }
    }
    raw_seconds += seconds_since(start);
    n += BATCH;
  }
  const double takes = static_cast<double>(n);
  state.counters["take_per_s"] = takes / take_seconds;
  state.counters["raw_per_s"] = takes / raw_seconds;
  state.counters["take_over_raw"] = take_seconds / raw_seconds;
}
// 6,400 takes: fewer than the kept rows, so that the messages put beyond the bound are the kept ones,
// whose events are gone (a take's own event still waits, and would fill the bound).
BENCHMARK(BM_IntakeTakePastTheBoundPostgres)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
