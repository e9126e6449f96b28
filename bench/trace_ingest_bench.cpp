// Trace-event ingest rows per second: the Postgres batch write `insert_trace_events` beside raw
// libpq loops writing the same rows and columns with the same conflict clause into the same table
// in one transaction: a prepared single-row INSERT sent in pipeline mode (sync every 1000 rows),
// and the same prepared INSERT run one round trip per row. The statement-size curve writes about
// 10,000 rows as prepared multi-row INSERTs of `range(0)` rows each, pipelined, to show where the
// batch write's chunk size sits; its 128-row point also runs at the writer's own list lengths,
// paired with the writer in one loop (x_raw128). Each benchmark empties the table, writes one
// warm-up batch (so statements are prepared and caches warm), then times fresh batches of
// `range(0)` events, the row-to-text conversion included. SQLite: its plain prepared loop into its
// trace_events table. The whole signed-batch ingest on both backends and the SQLite batch writer
// are set beside these raw loops at the same batch sizes. The writers and the whole ingest also
// run on stores without the events' time index, beside the same stores with it.
// Needs MORVA_TEST_PG_DSN for the Postgres rows (skipped otherwise).
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "bench/bench_support.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-keyring/software_signers.hpp"
#include "persist/engine/ingest/trace_canonical.hpp"
#include "persist/engine/ingest/trace_ingest.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/traces/trace_batch_write.hpp"
#include "persist/store/traces/trace_ingest_pg.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace store = morva::persist::store;
namespace records = morva::persist::records;
namespace engine = morva::persist::engine;
using morva::Timestamp;

namespace {

morva::ByteView bytes_of(const std::string& text) {
  return morva::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::int64_t next_ts = 1'714'564'800'000;

std::vector<records::TraceEventRow> batch(std::int64_t n) {
  std::vector<records::TraceEventRow> rows(static_cast<std::size_t>(n));
  for (auto& row : rows) {
    std::int64_t t = next_ts++;
    row.trace_id = "trace-" + std::to_string(t / 16);
    row.thought_id = "thought";
    row.task_id = "task-" + std::to_string(t / 64);
    row.event_type = records::ReasoningEventType::DMA_RESULTS;
    row.attempt_index = static_cast<std::uint32_t>(t % 3);
    row.ts = Timestamp::from_unix_millis(t);
    row.agent_name = "bench-agent";
    row.agent_id_hash = "agent";
    row.trace_level = records::TraceLevel::detailed;
    row.payload = *morva::json::parse_text(
        R"({"csdma_plausibility_score":0.8,"idma_k_eff":2.5,"conscience_passed":true})");
    row.cost_tokens = 1200;
    row.cost_usd = 0.0125;
    row.signature = "c2lnbmF0dXJl";
    row.signing_key_id = "key";
    row.signature_verified = true;
    row.schema_version = "2.7.9";
    row.cohort_scope = "federation";
  }
  return rows;
}

// The 39 texts of one row as a raw client would send them: numbers, times and the payload
// written into `owned`, the row's own strings pointed at.
struct RowTexts {
  std::vector<std::string> owned;
  std::vector<const char*> values;
};

void row_texts(const records::TraceEventRow& row, RowTexts& out) {
  out.owned.clear();
  out.owned.reserve(8);  // never grows past this, so the pointers below stay valid
  out.values.clear();
  auto own = [&](std::string text) {
    out.owned.push_back(std::move(text));
    return out.owned.back().c_str();
  };
  auto opt = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
  const char* attempt = own(std::to_string(row.attempt_index));
  const char* ts = own(store::pg_timestamp_text(row.ts));
  const char* payload = own(morva::json::write_compact(row.payload));
  const char* tokens = row.cost_tokens ? own(std::to_string(*row.cost_tokens)) : nullptr;
  const char* usd = row.cost_usd ? own(morva::json::float_text(*row.cost_usd)) : nullptr;
  out.values = {row.trace_id.c_str(),
                row.thought_id.c_str(),
                opt(row.task_id),
                opt(row.step_point),
                "DMA_RESULTS",
                attempt,
                ts,
                opt(row.agent_name),
                row.agent_id_hash.c_str(),
                opt(row.cognitive_state),
                "detailed",
                payload,
                nullptr,
                tokens,
                usd,
                row.signature.c_str(),
                row.signing_key_id.c_str(),
                row.signature_verified ? "true" : "false",
                row.schema_version.c_str(),
                row.pii_scrubbed ? "true" : "false",
                nullptr,
                nullptr,
                nullptr,
                opt(row.original_content_hash),
                opt(row.scrub_signature),
                opt(row.scrub_key_id),
                nullptr,
                opt(row.agent_role),
                opt(row.agent_template),
                opt(row.deployment_domain),
                opt(row.deployment_type),
                opt(row.deployment_region),
                opt(row.deployment_trust_mode),
                "persist",
                row.cohort_scope.c_str(),
                opt(row.cohort_target_id),
                opt(row.signature_ml_dsa_65),
                opt(row.pubkey_ml_dsa_65),
                opt(row.pqc_key_id)};
}

// One database on the test cluster for the whole run, with a raw libpq connection beside the
// backend's pool.
struct PgFixture : morva::bench::PgBenchDatabase {
  PGconn* raw = nullptr;
  PgFixture() : PgBenchDatabase(morva::bench::per_process("morva_bench_")) {
    if (!backend) return;
    raw = PQconnectdb(dsn_of_database().c_str());
    if (PQstatus(raw) != CONNECTION_OK) {
      error = PQerrorMessage(raw);
      backend.reset();
    }
  }
  ~PgFixture() {
    if (raw != nullptr) PQfinish(raw);
  }
};

PgFixture& pg() {
  static PgFixture fixture;
  return fixture;
}

bool raw_ok(PGresult* r) {
  const ExecStatusType s = PQresultStatus(r);
  PQclear(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

bool raw_exec(const char* sql) { return raw_ok(PQexec(pg().raw, sql)); }

// The name of the event INSERT of `rows` rows, prepared on the raw connection once per run (empty
// when the server refused it).
std::string raw_prepared(std::size_t rows) {
  static std::vector<std::size_t> done;
  std::string name = "bench_event_" + std::to_string(rows);
  if (std::find(done.begin(), done.end(), rows) != done.end()) return name;
  if (!raw_ok(PQprepare(pg().raw, name.c_str(), store::trace_events_insert_sql(rows).c_str(), 0, nullptr)))
    return {};
  done.push_back(rows);
  return name;
}

// Reads the results of `commands` pipelined commands and then their sync point.
bool raw_drain(std::size_t commands) {
  bool ok = true;
  for (std::size_t i = 0; i < commands; ++i) {
    PGresult* r = PQgetResult(pg().raw);
    if (r == nullptr) return false;
    ok = raw_ok(r) && ok;
    while (PGresult* extra = PQgetResult(pg().raw)) PQclear(extra);
  }
  PGresult* sync = PQgetResult(pg().raw);
  ok = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC && ok;
  PQclear(sync);
  return ok;
}

// Empties the table and runs one untimed warm-up write.
template <class Write>
bool prepare_run(benchmark::State& state, Write write) {
  if (!pg().backend) {
    state.SkipWithError(pg().error.c_str());
    return false;
  }
  if (!raw_exec("TRUNCATE morvalens.trace_events")) {
    state.SkipWithError("truncate failed");
    return false;
  }
  if (!write(batch(state.range(0)))) {
    state.SkipWithError("warm-up write failed");
    return false;
  }
  return true;
}

template <class Write>
void run_pg(benchmark::State& state, Write write) {
  if (!prepare_run(state, write)) return;
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = batch(state.range(0));
    state.ResumeTiming();
    if (!write(rows)) return state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

bool ingest(const std::vector<records::TraceEventRow>& rows) {
  return store::insert_trace_events(*pg().backend, rows).has_value();
}

// The batch sizes every ingest benchmark runs at.
void batch_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
}

void BM_PgInsertTraceEvents(benchmark::State& state) { run_pg(state, ingest); }
BENCHMARK(BM_PgInsertTraceEvents)->Apply(batch_sizes)->UseRealTime();

// The baseline: one prepared single-row INSERT per event, all sent in pipeline mode between BEGIN
// and COMMIT, with a sync point every 1000 rows to drain the results.
bool pipelined_loop(const std::vector<records::TraceEventRow>& rows) {
  PGconn* c = pg().raw;
  const std::string name = raw_prepared(1);
  if (name.empty() || PQenterPipelineMode(c) != 1) return false;
  bool ok = PQsendQueryParams(c, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  std::size_t pending = 1;
  RowTexts texts;
  for (const auto& row : rows) {
    row_texts(row, texts);
    ok = ok && PQsendQueryPrepared(c, name.c_str(), static_cast<int>(texts.values.size()),
                                   texts.values.data(), nullptr, nullptr, 0) == 1;
    if (++pending == 1000) {
      ok = ok && PQpipelineSync(c) == 1 && raw_drain(pending);
      pending = 0;
    }
  }
  ok = ok && PQsendQueryParams(c, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  ok = ok && PQpipelineSync(c) == 1 && raw_drain(pending + 1);
  return PQexitPipelineMode(c) == 1 && ok;
}

void BM_PgPipelinedPreparedInsertLoop(benchmark::State& state) { run_pg(state, pipelined_loop); }
BENCHMARK(BM_PgPipelinedPreparedInsertLoop)->Apply(batch_sizes)->UseRealTime();

// The same prepared INSERT, one round trip per row, in one transaction.
bool plain_loop(const std::vector<records::TraceEventRow>& rows) {
  PGconn* c = pg().raw;
  const std::string name = raw_prepared(1);
  if (name.empty() || !raw_exec("BEGIN")) return false;
  RowTexts texts;
  for (const auto& row : rows) {
    row_texts(row, texts);
    if (!raw_ok(PQexecPrepared(c, name.c_str(), static_cast<int>(texts.values.size()), texts.values.data(),
                               nullptr, nullptr, 0)))
      return false;
  }
  return raw_exec("COMMIT");
}

void BM_PgPlainPreparedInsertLoop(benchmark::State& state) { run_pg(state, plain_loop); }
BENCHMARK(BM_PgPlainPreparedInsertLoop)->Apply(batch_sizes)->UseRealTime();

// The statement sizes of a list of `rows` rows as the writer cuts it: whole statements of
// `per_statement` rows, then the rest by descending powers of two.
std::vector<std::size_t> statement_sizes(std::size_t rows, std::size_t per_statement) {
  std::vector<std::size_t> out(rows / per_statement, per_statement);
  for (std::size_t rest = rows % per_statement; rest > 0; rest -= out.back())
    out.push_back(std::bit_floor(rest));
  return out;
}

// Prepared INSERTs of those sizes, pipelined in one transaction; each statement's texts are made
// just before it is sent.
bool multi_row_write(const std::vector<records::TraceEventRow>& rows, std::size_t per_statement) {
  PGconn* c = pg().raw;
  const std::vector<std::size_t> sizes = statement_sizes(rows.size(), per_statement);
  // Each size's statement (largest first), prepared before the pipeline starts.
  std::vector<std::pair<std::size_t, std::string>> shapes;
  for (const std::size_t size : sizes) {
    if (!shapes.empty() && shapes.back().first == size) continue;
    shapes.emplace_back(size, raw_prepared(size));
    if (shapes.back().second.empty()) return false;
  }
  std::vector<RowTexts> texts(per_statement);
  std::vector<const char*> values;
  values.reserve(per_statement * store::TRACE_EVENT_COLUMNS);
  if (PQenterPipelineMode(c) != 1) return false;
  bool ok = PQsendQueryParams(c, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  std::size_t pending = 1;
  std::size_t start = 0;
  std::size_t shape = 0;
  for (const std::size_t size : sizes) {
    while (shapes[shape].first != size) ++shape;
    const std::string& name = shapes[shape].second;
    values.clear();
    for (std::size_t i = 0; i < size; ++i) {
      row_texts(rows[start + i], texts[i]);
      values.insert(values.end(), texts[i].values.begin(), texts[i].values.end());
    }
    start += size;
    ok = ok && PQsendQueryPrepared(c, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                   nullptr, 0) == 1;
    ++pending;
    // Parameters are copied into libpq's buffer when sent, so `texts` may be reused.
  }
  ok = ok && PQsendQueryParams(c, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  ok = ok && PQpipelineSync(c) == 1 && raw_drain(pending + 1);
  return PQexitPipelineMode(c) == 1 && ok;
}

void BM_PgStatementSizeCurve(benchmark::State& state) {
  const auto per_statement = static_cast<std::size_t>(state.range(0));
  const std::size_t total = (10'000 + per_statement - 1) / per_statement * per_statement;
  if (!pg().backend) return state.SkipWithError(pg().error.c_str());
  if (!raw_exec("TRUNCATE morvalens.trace_events")) return state.SkipWithError("truncate failed");
  if (!multi_row_write(batch(static_cast<std::int64_t>(total)), per_statement))
    return state.SkipWithError("warm-up write failed");
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = batch(static_cast<std::int64_t>(total));
    state.ResumeTiming();
    if (!multi_row_write(rows, per_statement)) return state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(total));
}
BENCHMARK(BM_PgStatementSizeCurve)
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Arg(1024)
    ->Arg(1680)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The writer beside the curve's 128-row point at the writer's own list lengths: the same
// statements, texts, conflict clause and transaction. Each iteration writes one fresh list with
// each, in alternating order; the time shown is the writer's, x_raw128 its time over the raw's.
bool raw128_write(const std::vector<records::TraceEventRow>& rows) { return multi_row_write(rows, 128); }

void BM_PgInsertTraceEventsBesideRaw128(benchmark::State& state) {
  if (!prepare_run(state, ingest)) return;
  if (!raw128_write(batch(state.range(0)))) return state.SkipWithError("warm-up write failed");
  using Clock = std::chrono::steady_clock;
  const auto timed = [](auto write, const std::vector<records::TraceEventRow>& rows, double& seconds) {
    const auto start = Clock::now();
    const bool ok = write(rows);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return ok;
  };
  double writer_seconds = 0;
  double raw_seconds = 0;
  bool writer_first = true;
  for (auto _ : state) {
    // The list written first holds the earlier keys, so each side appends at the indexes' ends.
    const auto first = batch(state.range(0));
    const auto second = batch(state.range(0));
    const double writer_before = writer_seconds;
    const bool ok = writer_first
                        ? timed(ingest, first, writer_seconds) && timed(raw128_write, second, raw_seconds)
                        : timed(raw128_write, first, raw_seconds) && timed(ingest, second, writer_seconds);
    if (!ok) return state.SkipWithError("write failed");
    state.SetIterationTime(writer_seconds - writer_before);
    writer_first = !writer_first;
  }
  const auto rows = static_cast<double>(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["raw128_rows_per_s"] = rows / raw_seconds;
  state.counters["x_raw128"] = writer_seconds / raw_seconds;
}
BENCHMARK(BM_PgInsertTraceEventsBesideRaw128)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// SQLite: one prepared statement stepped once per event in one transaction (the raw floor of any
// SQLite ingest into the same table).
void BM_SqlitePlainPreparedInsertLoop(benchmark::State& state) {
  static store::SqliteDb db = [] {
    auto d = morva::bench::migrated_sqlite_db(":memory:");
    if (!d) std::abort();
    return std::move(*d);
  }();
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = batch(state.range(0));
    state.ResumeTiming();
    (void)db.execute_script("BEGIN");
    auto stmt = db.prepare(
        "INSERT OR IGNORE INTO trace_events (trace_id, thought_id, event_type, attempt_index, ts, "
        "agent_id_hash, "
        "trace_level, payload, signature, signing_key_id, schema_version, cohort_scope) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!stmt) return state.SkipWithError(stmt.error().message.c_str());
    for (const auto& row : rows) {
      const store::SqliteValue v[] = {row.trace_id,
                                      row.thought_id,
                                      std::string("DMA_RESULTS"),
                                      std::int64_t{row.attempt_index},
                                      store::sqlite_time_text(row.ts),
                                      row.agent_id_hash,
                                      std::string("detailed"),
                                      morva::json::write_compact(row.payload),
                                      row.signature,
                                      row.signing_key_id,
                                      row.schema_version,
                                      row.cohort_scope};
      (void)store::bind_values(*stmt, v);
      if (auto done = stmt->step(); !done) return state.SkipWithError(done.error().message.c_str());
      stmt->reset();
    }
    (void)db.execute_script("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SqlitePlainPreparedInsertLoop)->Apply(batch_sizes);

// The whole ingest beside its writer and beside raw prepared inserts of the same rows: traces of
// ten components each, hybrid-signed by an agent whose key row the store holds, at the generic
// level (so the null scrubber stays quiet). The ingest parses, verifies each trace (Ed25519 and
// ML-DSA-65), hashes and re-signs each component (Ed25519), flattens, admits and writes both
// tables in one transaction. Bodies are made and signed while timing is paused.
constexpr std::size_t COMPONENTS_PER_TRACE = 10;

struct BenchAgent {
  std::array<std::uint8_t, 32> seed{};
  std::string ed25519_b64, ml_dsa_b64;
  std::optional<morva::crypto::MlDsa65KeyPair> ml_dsa;
  BenchAgent() {
    seed.fill(0x21);
    ed25519_b64 = morva::base64_encode(*morva::crypto::ed25519_public_from_seed(seed));
    ml_dsa.emplace(std::move(*morva::crypto::mldsa65_keypair_from_seed(seed)));
    ml_dsa_b64 = morva::base64_encode(morva::crypto::mldsa65_public_key(*ml_dsa));
  }
  void sign(records::CompleteTrace& t) const {
    std::string text;
    morva::json::write_canonical_json(text, engine::trace_shape_v2_7_0(t));
    const morva::Bytes message(text.begin(), text.end());
    const auto ed = *morva::crypto::ed25519_sign(seed, message);
    morva::Bytes bound = message;
    bound.insert(bound.end(), ed.begin(), ed.end());
    t.signature = morva::base64_encode(ed);
    t.signature_key_id = "bench-agent";
    t.signature_ml_dsa_65 = morva::base64_encode(morva::crypto::mldsa65_sign(*ml_dsa, bound));
  }
};

const BenchAgent& bench_agent() {
  static const BenchAgent agent;
  return agent;
}

records::VerbatimTimestamp verbatim(Timestamp t) { return {morva::to_rfc3339(t), t}; }

// A batch body of `rows` events (rows / 10 traces), each a fresh time so nothing conflicts.
std::string ingest_body(std::int64_t rows) {
  records::BatchEnvelope envelope;
  const auto traces = static_cast<std::size_t>(rows) / COMPONENTS_PER_TRACE;
  for (std::size_t i = 0; i < traces; ++i) {
    records::CompleteTrace t;
    const std::int64_t base = next_ts;
    next_ts += COMPONENTS_PER_TRACE;
    t.trace_id = "trace-" + std::to_string(base);
    t.thought_id = "thought";
    t.task_id = "task";
    t.agent_id_hash = "agent";
    t.started_at = verbatim(Timestamp::from_unix_millis(base));
    t.completed_at = verbatim(Timestamp::from_unix_millis(base + 9));
    t.trace_level = records::TraceLevel::generic;
    t.trace_schema_version = records::TraceSchemaVersion::parse("2.7.0");
    for (std::size_t c = 0; c < COMPONENTS_PER_TRACE; ++c) {
      records::TraceComponent component;
      component.component_type = records::ComponentType::rationale;
      component.event_type = records::ReasoningEventType::DMA_RESULTS;
      component.timestamp = verbatim(Timestamp::from_unix_millis(base + static_cast<std::int64_t>(c)));
      component.data = *morva::json::parse_text(
          R"({"attempt_index":0,"csdma_plausibility_score":0.8,"idma_k_eff":2.5,"conscience_passed":true})");
      t.components.push_back(std::move(component));
    }
    bench_agent().sign(t);
    envelope.events.push_back({std::move(t), records::TraceLevel::generic});
  }
  envelope.batch_timestamp = Timestamp::from_unix_millis(next_ts);
  envelope.consent_timestamp = envelope.batch_timestamp;
  envelope.trace_level = records::TraceLevel::generic;
  envelope.trace_schema_version = records::TraceSchemaVersion::parse("2.7.0");
  return morva::json::write_compact(envelope);
}

const engine::IngestPipeline& bench_pipeline() {
  static const engine::IngestPipeline pipeline = [] {
    auto signer = std::make_shared<morva::keyring::Ed25519SoftwareSigner>("engine");
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    (void)signer->import_key(seed);
    return engine::IngestPipeline{std::make_shared<engine::NullScrubber>(), signer, "engine-key"};
  }();
  return pipeline;
}

std::string agent_key_sql(std::string_view schema, std::string_view p1, std::string_view p2,
                          std::string_view p3) {
  return fmt::format(
      "INSERT INTO {}federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
      "identity_type, "
      "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
      "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('bench-agent', {}, {}, 'hybrid', 'agent', "
      "'ref', "
      "'2020-01-01T00:00:00+00:00', '{{}}', {}, 'sig', 'bench-agent', '2020-01-01T00:00:00+00:00', 'h') ON "
      "CONFLICT "
      "DO NOTHING",
      schema, p1, p2, p3);
}

std::shared_ptr<store::SqliteBackend> sqlite_bench_backend() {
  static std::shared_ptr<store::SqliteBackend> backend = [] {
    auto b = morva::bench::migrated_sqlite(":memory:");
    if (!b) std::abort();
    auto conn = (*b)->lock();
    auto stmt = conn->prepare(agent_key_sql("", "?1", "?2", "zeroblob(32)"));
    const store::SqliteValue keys[] = {bench_agent().ed25519_b64, bench_agent().ml_dsa_b64};
    (void)store::bind_values(*stmt, keys);
    (void)stmt->step();
    return std::move(*b);
  }();
  return backend;
}

bool pg_register_agent() {
  static const bool done = [] {
    const char* values[] = {bench_agent().ed25519_b64.c_str(), bench_agent().ml_dsa_b64.c_str()};
    const std::string sql = agent_key_sql("morvalens.", "$1", "$2", "decode(repeat('00', 32), 'hex')");
    return raw_ok(PQexecParams(pg().raw, sql.c_str(), 2, nullptr, values, nullptr, nullptr, 0));
  }();
  return done;
}

template <class Backend>
void run_ingest(benchmark::State& state, const Backend& backend) {
  // One warm-up batch: statements prepared, caches warm.
  auto warm = engine::ingest_batch(backend, bench_pipeline(), bytes_of(ingest_body(100)));
  if (!warm) return state.SkipWithError(warm.error().message().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string body = ingest_body(state.range(0));
    state.ResumeTiming();
    auto done = engine::ingest_batch(backend, bench_pipeline(), bytes_of(body));
    if (!done) return state.SkipWithError(done.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SqliteIngestBatch(benchmark::State& state) { run_ingest(state, *sqlite_bench_backend()); }
BENCHMARK(BM_SqliteIngestBatch)->Apply(batch_sizes)->UseRealTime();

void BM_PgIngestBatch(benchmark::State& state) {
  if (!pg().backend) return state.SkipWithError(pg().error.c_str());
  if (!pg_register_agent()) return state.SkipWithError("agent key insert failed");
  run_ingest(state, *pg().backend);
}
BENCHMARK(BM_PgIngestBatch)->Apply(batch_sizes)->UseRealTime();

// The store's writer alone, batches of the row count the state names.
template <class Backend>
void run_writer(benchmark::State& state, const Backend& backend) {
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = batch(state.range(0));
    state.ResumeTiming();
    auto done = store::insert_trace_batch(backend, rows, {});
    if (!done) return state.SkipWithError(done.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The SQLite writer alone, beside the raw 39-column prepared loop with the same conflict clause.
void BM_SqliteInsertTraceBatch(benchmark::State& state) { run_writer(state, *sqlite_bench_backend()); }
BENCHMARK(BM_SqliteInsertTraceBatch)->Apply(batch_sizes);

// The raw 39-column prepared loop with the writer's conflict clause, one transaction a batch.
void run_raw_loop(benchmark::State& state, store::SqliteDb& db) {
  std::string sql =
      store::trace_events_insert_sql(1);  // the Postgres text: $n placeholders work on SQLite too
  sql.replace(sql.find("morvalens."), 10, "");
  auto stmt = db.prepare(sql);
  if (!stmt) return state.SkipWithError(stmt.error().message.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = batch(state.range(0));
    state.ResumeTiming();
    (void)db.execute_script("BEGIN");
    for (const auto& row : rows) {
      const store::SqliteValue v[] = {row.trace_id,
                                      row.thought_id,
                                      *row.task_id,
                                      std::monostate{},
                                      std::string("DMA_RESULTS"),
                                      std::int64_t{row.attempt_index},
                                      store::sqlite_time_text(row.ts),
                                      *row.agent_name,
                                      row.agent_id_hash,
                                      std::monostate{},
                                      std::string("detailed"),
                                      morva::json::write_compact(row.payload),
                                      std::monostate{},
                                      std::int64_t{*row.cost_tokens},
                                      *row.cost_usd,
                                      row.signature,
                                      row.signing_key_id,
                                      std::int64_t{1},
                                      row.schema_version,
                                      std::int64_t{0},
                                      std::monostate{},
                                      std::monostate{},
                                      std::monostate{},
                                      std::monostate{},
                                      std::monostate{},
                                      std::monostate{},
                                      std::monostate{},
                                      std::monostate{},
                                      std::monostate{},
                                      std::monostate{},
                                      std::monostate{},
                                      std::monostate{},
                                      std::monostate{},
                                      std::string("persist"),
                                      row.cohort_scope,
                                      std::monostate{},
                                      std::monostate{},
                                      std::monostate{},
                                      std::monostate{}};
      (void)store::bind_values(*stmt, v);
      if (auto done = stmt->step(); !done) return state.SkipWithError(done.error().message.c_str());
      stmt->reset();
    }
    (void)db.execute_script("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SqliteRawPreparedInsertAllColumns(benchmark::State& state) {
  static store::SqliteDb db = [] {
    auto d = morva::bench::migrated_sqlite_db(":memory:");
    if (!d) std::abort();
    return std::move(*d);
  }();
  run_raw_loop(state, db);
}
BENCHMARK(BM_SqliteRawPreparedInsertAllColumns)->Apply(batch_sizes);

// What the events' time index (V102) costs a write: the writer and the whole ingest on stores as
// migrated beside the same stores with that one index dropped. SQLite: WAL files in a scratch
// directory opened as the backend opens one (the agent's key in each); Postgres: the index dropped
// for the run and built again after it.
constexpr const char* TS_INDEX = "trace_events_ts";

struct SqliteFileStores {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / morva::bench::per_process("morva-ingest-bench-");
  std::shared_ptr<store::SqliteBackend> stores[2];  // [without, with] the index
  std::optional<store::SqliteDb> raw;               // a third store as migrated, for the raw loop
  SqliteFileStores() {
    std::filesystem::create_directories(dir);
    auto db = morva::bench::migrated_sqlite_db((dir / "raw.db").string());
    if (!db || !db->execute_script(store::SqliteBackend::PRAGMA_BATCH)) std::abort();
    raw.emplace(std::move(*db));
    for (int indexed = 0; indexed < 2; ++indexed) {
      auto b = morva::bench::migrated_sqlite((dir / fmt::format("store{}.db", indexed)).string());
      if (!b) std::abort();
      auto conn = (*b)->lock();
      if (indexed == 0 && !conn->execute_script(fmt::format("DROP INDEX {}", TS_INDEX))) std::abort();
      auto stmt = conn->prepare(agent_key_sql("", "?1", "?2", "zeroblob(32)"));
      const store::SqliteValue keys[] = {bench_agent().ed25519_b64, bench_agent().ml_dsa_b64};
      if (!stmt || !store::bind_values(*stmt, keys) || !stmt->step()) std::abort();
      stores[indexed] = std::move(*b);
    }
  }
  ~SqliteFileStores() {
    for (auto& s : stores) s.reset();
    raw.reset();
    std::filesystem::remove_all(dir);
  }
};

SqliteFileStores& sqlite_file_stores() {
  static SqliteFileStores stores;
  return stores;
}

const store::SqliteBackend& sqlite_file_store(bool indexed) {
  return *sqlite_file_stores().stores[indexed ? 1 : 0];
}

// Drops the index for one benchmark run on Postgres and builds it again after.
struct PgWithoutTsIndex {
  bool ok = raw_exec(fmt::format("DROP INDEX IF EXISTS morvalens.{}", TS_INDEX).c_str());
  ~PgWithoutTsIndex() {
    (void)raw_exec(
        fmt::format("CREATE INDEX IF NOT EXISTS {0} ON morvalens.trace_events (ts)", TS_INDEX).c_str());
  }
};

template <bool INDEXED>
void BM_SqliteWriterTsIndex(benchmark::State& state) {
  run_writer(state, sqlite_file_store(INDEXED));
}

// The writer's baseline on a WAL file: the raw loop on a store as migrated (the index kept), with
// SQLite's statement journals as the build keeps them.
void BM_SqliteRawLoopFile(benchmark::State& state) { run_raw_loop(state, *sqlite_file_stores().raw); }

template <bool INDEXED>
void BM_SqliteIngestTsIndex(benchmark::State& state) {
  run_ingest(state, sqlite_file_store(INDEXED));
}

template <bool INDEXED>
void BM_PgWriterTsIndex(benchmark::State& state) {
  if (!pg().backend) return state.SkipWithError(pg().error.c_str());
  std::optional<PgWithoutTsIndex> dropped;
  if (!INDEXED && !dropped.emplace().ok) return state.SkipWithError("drop index failed");
  run_pg(state, ingest);
}

template <bool INDEXED>
void BM_PgIngestTsIndex(benchmark::State& state) {
  if (!pg().backend) return state.SkipWithError(pg().error.c_str());
  if (!pg_register_agent()) return state.SkipWithError("agent key insert failed");
  std::optional<PgWithoutTsIndex> dropped;
  if (!INDEXED && !dropped.emplace().ok) return state.SkipWithError("drop index failed");
  run_ingest(state, *pg().backend);
}

void ts_index_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK_TEMPLATE(BM_SqliteWriterTsIndex, false)->Apply(ts_index_sizes);
BENCHMARK_TEMPLATE(BM_SqliteWriterTsIndex, true)->Apply(ts_index_sizes);
BENCHMARK(BM_SqliteRawLoopFile)->Apply(ts_index_sizes);
BENCHMARK_TEMPLATE(BM_SqliteIngestTsIndex, false)->Apply(ts_index_sizes);
BENCHMARK_TEMPLATE(BM_SqliteIngestTsIndex, true)->Apply(ts_index_sizes);
BENCHMARK_TEMPLATE(BM_PgWriterTsIndex, false)->Apply(ts_index_sizes);
BENCHMARK_TEMPLATE(BM_PgWriterTsIndex, true)->Apply(ts_index_sizes);
BENCHMARK_TEMPLATE(BM_PgIngestTsIndex, false)->Apply(ts_index_sizes);
BENCHMARK_TEMPLATE(BM_PgIngestTsIndex, true)->Apply(ts_index_sizes);

}  // namespace
