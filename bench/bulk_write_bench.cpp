// The store's bulk writes over N rows (MORVA_BENCH_ROWS, default 100,000; 10^6 is the size the
// bench/README rows have), each beside the raw statements doing the same deletes or updates on the
// same rows in the same run: a retention pass over N trace events, the expired-key pass over K
// keys beside a queue of N envelopes (also without the foreign keys' indexes, as before V099), the
// queue's time-to-live, ended-claim and acknowledgement sweeps over N due envelopes, a fountain unit's hard
// delete of N symbols, the migrations from version 78 over N trace events and N envelopes, one eviction cycle
// over N blobs, and 1,000 held blobs stored beside N holding claims (also without V101's type index). Rows
// are put back outside the timing. SQLite WAL file in a scratch directory opened the way the backend opens
// one and (with MORVA_TEST_PG_DSN) a database of its own on the test cluster.
#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "bench/bench_support.hpp"
#include "bench/queue_sweep_support.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/engine/blobreads/scope_blobs.hpp"
#include "persist/engine/eviction_sweeper.hpp"
#include "persist/engine/maintenance/retention.hpp"
#include "persist/engine/maintenance/umbrella.hpp"
#include "persist/store/blobs/blob_eviction.hpp"
#include "persist/store/blobs/blob_rows.hpp"
#include "persist/store/bulk_rows_test_support.hpp"
#include "persist/store/directory/local_signer.hpp"
#include "persist/store/fountain/fountain_store.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/queue/outbound_queue.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/schema/migration_test_support.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace engine = morva::persist::engine;
namespace records = morva::persist::records;
namespace store = morva::persist::store;
using store::testing::BulkSql;

namespace {

std::int64_t rows() { return morva::bench::env_count("MORVA_BENCH_ROWS", 100'000, 10); }
// Rounds of each (MORVA_BENCH_ROUNDS, default 3): a round at 10^6 rows takes minutes to set up.
std::int64_t rounds() { return morva::bench::env_count("MORVA_BENCH_ROUNDS", 3, 1); }
// Expired keys of the key pass (MORVA_BENCH_KEYS, default 1,000): without the foreign keys'
// indexes each one reads the whole queue, minutes at 10^6 envelopes.
std::int64_t expired_keys() { return morva::bench::env_count("MORVA_BENCH_KEYS", 1000, 1); }
const morva::Timestamp NOW = morva::Timestamp::from_unix_seconds(1'900'000'000);
std::string ago(std::int64_t seconds) {
  return store::sqlite_time_text(morva::Timestamp::from_unix_seconds(NOW.unix_seconds() - seconds));
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bulk_write_bench: %s\n", what.c_str());
  std::abort();
}

// One store of either backend: bound fixture statements, scripts, the engine's handle.
class Store {
 public:
  explicit Store(bool pg) : pg_(pg) {
    if (pg) {
      pg_db_ =
          std::make_unique<morva::bench::PgBenchDatabase>(morva::bench::per_process("morva_bulk_bench_"));
      return;
    }
    sqlite_ = std::make_unique<morva::bench::SqliteBenchStore>("bulk_write_bench", "morva-bulk-bench-");
  }
  [[nodiscard]] bool ready(benchmark::State& state) const {
    if (!pg_ || pg_db_->backend) return true;
    state.SkipWithError(pg_db_->error.c_str());
    return false;
  }
  [[nodiscard]] bool pg() const { return pg_; }
  [[nodiscard]] engine::BackendDispatch dispatch() const {
    if (pg_) return pg_db_->backend;
    return sqlite_->backend();
  }
  [[nodiscard]] const std::shared_ptr<store::SqliteBackend>& sqlite() const { return sqlite_->backend(); }
  [[nodiscard]] const morva::bench::SqliteBenchStore& sqlite_store() const { return *sqlite_; }
  [[nodiscard]] const std::shared_ptr<store::PostgresBackend>& postgres() const { return pg_db_->backend; }
  [[nodiscard]] std::string table(std::string_view name) const {
    return (pg_ ? "morvalens." : "") + std::string(name);
  }

  void fill(const BulkSql& sql, const std::vector<std::string>& params) const { run(sql.on(pg_), params); }
  // One statement with its texts bound; the rows it changed.
  std::int64_t run(const std::string& sql, const std::vector<std::string>& params = {}) const {
    if (pg_) {
      auto conn = pg_db_->backend->pool_get();
      if (!conn) fail(conn.error().message());
      std::vector<store::PgParam> bound;
      for (const std::string& p : params) bound.push_back(store::PgParam::text(p));
      auto done = (*conn)->execute(sql, bound);
      if (!done) fail(sql + ": " + done.error().message);
      return static_cast<std::int64_t>(done->affected_rows());
    }
    return sqlite_->run(sql, params);
  }

 private:
  bool pg_;
  std::unique_ptr<morva::bench::SqliteBenchStore> sqlite_;
  std::unique_ptr<morva::bench::PgBenchDatabase> pg_db_;
};

// ---- retention ----

template <bool PG, bool RAW>
void retention_pass(benchmark::State& state) {
  Store s(PG);
  if (!s.ready(state)) return;
  const std::int64_t n = rows();
  const std::string events = s.table("trace_events");
  if (!RAW && !engine::maintenance::set_retention(s.dispatch(), events,
                                                  {86'400, "ts", std::nullopt, std::nullopt, 60}))
    fail("set_retention");
  const std::string cutoff = ago(86'400);
  for (auto _ : state) {
    state.PauseTiming();
    s.fill(store::testing::trace_event_rows(n), {"old", "k", ago(2 * 86'400)});
    state.ResumeTiming();
    std::int64_t deleted = 0;
    if (RAW) {
      deleted = s.run(PG ? "DELETE FROM morvalens.trace_events WHERE ts < $1::timestamptz"
                         : "DELETE FROM trace_events WHERE julianday(ts) < julianday(?1)",
                      {cutoff});
    } else {
      auto reports = engine::maintenance::run_retention(s.dispatch(), NOW);
      if (reports && reports->size() == 1) deleted = static_cast<std::int64_t>((*reports)[0].rows_deleted);
    }
    if (deleted != n) state.SkipWithError("retention deleted another count");
  }
  state.counters["rows"] = static_cast<double>(n);
}

// ---- the expired-key pass ----

constexpr const char* FK_INDEXES[] = {
    "edge_outbound_queue_by_sender", "federation_revocations_by_revoking_key",
    "federation_revocations_by_scrub_key", "federation_trust_grants_by_revoked_by"};

// RAW: the same keys deleted one by one with one prepared statement, as the pass does.
template <bool PG, bool RAW, bool INDEXED>
void archive_expired(benchmark::State& state) {
  Store s(PG);
  if (!s.ready(state)) return;
  const std::int64_t n = rows();
  s.fill(store::testing::key_rows(2), {"live-", ""});
  s.fill(store::testing::queue_rows(n), {"live-0", "live-1", "delivered", ago(3600)});
  if (!INDEXED)
    for (const char* index : FK_INDEXES) s.run(fmt::format("DROP INDEX {}{}", PG ? "morvalens." : "", index));
  const std::string keys = s.table("federation_keys");
  for (auto _ : state) {
    state.PauseTiming();
    s.fill(store::testing::key_rows(expired_keys()), {"old-", "2020-06-01T00:00:00+00:00"});
    state.ResumeTiming();
    std::int64_t deleted = 0;
    if (RAW) {
      for (std::int64_t k = 0; k < expired_keys(); ++k)
        deleted += s.run(PG ? "DELETE FROM morvalens.federation_keys WHERE key_id = $1"
                            : "DELETE FROM federation_keys WHERE key_id = ?1",
                         {"old-" + std::to_string(k)});
    } else {
      auto report = engine::maintenance::maintenance_archive_expired(
          s.dispatch(), store::ArchiveWindow{store::ArchiveWindow::SubstrateDefault{}});
      if (report) deleted = static_cast<std::int64_t>(report->per_module.at("federation_keys_expired"));
    }
    if (deleted != expired_keys()) state.SkipWithError("the pass deleted another count");
  }
  state.counters["queue_rows"] = static_cast<double>(n);
  state.counters["keys"] = static_cast<double>(expired_keys());
}

// ---- the queue's sweeps ----

// A sweep over N due envelopes. RAW: the same work in one transaction (queue_sweep_support.hpp).
template <bool PG, bool RAW, const morva::bench::QueueSweep& SWEEP>
void queue_sweep(benchmark::State& state) {
  Store s(PG);
  if (!s.ready(state)) return;
  const std::int64_t n = rows();
  s.fill(store::testing::key_rows(2), {"q", ""});
  auto queue = PG ? store::postgres_outbound_queue(s.postgres(), [] { return NOW; })
                  : store::sqlite_outbound_queue(s.sqlite(), [] { return NOW; });
  const std::string table = s.table("edge_outbound_queue");
  for (auto _ : state) {
    state.PauseTiming();
    s.run("DELETE FROM " + table);
    s.fill(store::testing::queue_rows(n), {"q0", "q1", std::string(SWEEP.status), ago(SWEEP.age_seconds)});
    state.ResumeTiming();
    std::int64_t changed = 0;
    if (!RAW) {
      changed = ((*queue).*SWEEP.sweep)().value_or(-1);
    } else if (PG) {
      changed = s.run(std::string(SWEEP.pg_update), {ago(0)});
    } else {
      changed = morva::bench::sqlite_sweep_in_one(s.sqlite_store(), SWEEP, ago(0));
    }
    if (changed != n) {
      state.SkipWithError("the sweep changed another count");
      break;  // an iteration after the error would stop the program
    }
  }
  state.counters["rows"] = static_cast<double>(n);
}

// ---- a fountain unit's hard delete ----

template <bool PG, bool RAW>
void fountain_hard_delete(benchmark::State& state) {
  Store s(PG);
  if (!s.ready(state)) return;
  const std::int64_t n = rows();
  s.run(fmt::format(
      "INSERT INTO {} (content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
      "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, "
      "signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES ('big', 'kind', 1, {}, 0, 64, {}, {}, "
      "'[]', '{{}}', 'sig', 'pq', 'pqk', '2024-05-01T12:00:00+00:00')",
      s.table("content_manifest"), n, n * 64, n));
  const std::string columns =
      s.table("content_symbols") + " (content_id, corpus_kind, symbol_id, retention_priority, symbol_bytes)";
  const std::string fill =
      PG ? "INSERT INTO " + columns +
               " SELECT 'big', 'kind', n, n % 1000, decode(md5(n::text) || md5(n::text), 'hex')" +
               store::testing::pg_series(n)
         : store::testing::sqlite_series(n) + "INSERT INTO " + columns +
               " SELECT 'big', 'kind', n, n % 1000, randomblob(64) FROM g";
  for (auto _ : state) {
    state.PauseTiming();
    s.run(fill);
    state.ResumeTiming();
    std::int64_t deleted = 0;
    if (RAW) {
      deleted = s.run(PG ? "DELETE FROM morvalens.content_symbols WHERE content_id = $1 AND corpus_kind = $2"
                         : "DELETE FROM content_symbols WHERE content_id = ?1 AND corpus_kind = ?2",
                      {"big", "kind"});
    } else {
      auto done = PG ? store::hard_delete_content_symbols(*s.postgres(), "big", "kind")
                     : store::hard_delete_content_symbols(*s.sqlite(), "big", "kind");
      deleted = static_cast<std::int64_t>(done.value_or(0));
    }
    if (deleted != n) state.SkipWithError("the delete took another count");
  }
  state.counters["rows"] = static_cast<double>(n);
}

// ---- scope blob puts at capacity ----

// 1,000 puts into a table held at its capacity of N symbols, each adding one and trimming the least
// recently read. RAW: the same insert and trim of one row in a transaction each; COUNTING: the
// trim as it was before V100, counting the table every put.
enum class PutWay { put, raw, counting };
template <bool PG, PutWay WAY>
void scope_blob_puts(benchmark::State& state) {
  Store s(PG);
  if (!s.ready(state)) return;
  const std::int64_t n = rows();
  // Read before any put of the run, which stamps the wall clock.
  const auto read_at =
      morva::Timestamp::from_unix_seconds(morva::Timestamp::now().unix_seconds() - 10 * 86'400);
  s.fill(store::testing::scope_blob_rows(n), {store::sqlite_time_text(read_at)});
  const std::string table = s.table("federation_scope_blobs");
  const std::string count = WAY == PutWay::counting
                                ? "(SELECT count(*) FROM " + table + ")"
                                : "(SELECT rows FROM " + s.table("federation_scope_blob_count") + ")";
  const std::string insert =
      PG ? "INSERT INTO morvalens.federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, "
           "group_dek_epoch) VALUES (decode($1, 'hex'), 0, decode(repeat('00', 24), 'hex'), "
           "decode(repeat('ab', "
           "1024), 'hex'), decode(repeat('00', 16), 'hex'), 1)"
         : "INSERT INTO federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, "
           "group_dek_epoch, "
           "admitted_at, last_accessed_at) VALUES (unhex(?1), 0, zeroblob(24), randomblob(1024), "
           "zeroblob(16), 1, "
           "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))";
  // Postgres reads the count first and deletes the rows over the capacity by key, the number bound.
  const std::string trim = PG ? "SELECT " + count + " - " + std::to_string(n) + " AS over"
                              : "DELETE FROM federation_scope_blobs WHERE rowid IN (SELECT rowid FROM "
                                "federation_scope_blobs ORDER BY "
                                "last_accessed_at ASC, admitted_at ASC LIMIT max(0, " +
                                    count + " - " + std::to_string(n) + "))";
  std::int64_t next = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i, ++next) {
      std::array<std::uint8_t, 32> id{};
      for (int b = 0; b < 8; ++b)
        id[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(next >> (8 * b));
      id[31] = 0xee;  // never a digest of the fill
      if (WAY == PutWay::put) {
        engine::blobreads::ScopeBlobPut put;
        put.record_id = id;
        put.ciphertext.assign(1024, 0xab);
        if (!engine::blobreads::put_scope_blob(s.dispatch(), put, static_cast<std::uint64_t>(n)))
          state.SkipWithError("put failed");
        continue;
      }
      const std::string hex = morva::hex_encode(id);
      if constexpr (PG) {
        auto conn = s.postgres()->pool_get();
        if (!conn) fail(conn.error().message());
        const store::PgParam params[] = {store::PgParam::text(hex)};
        if (!(*conn)->execute("BEGIN") || !(*conn)->execute(insert, params)) fail("raw put");
        auto over = (*conn)->execute(trim);
        if (!over || over->rows() != 1) fail("raw count");
        if (const std::string rows_over(over->text(0, 0)); std::stoll(rows_over) > 0) {
          const store::PgParam bound[] = {store::PgParam::text(rows_over)};
          if (!(*conn)->execute(engine::blobreads::PG_SCOPE_BLOB_TRIM_SQL, bound)) fail("raw trim");
        }
        if (!(*conn)->execute("COMMIT")) fail("raw put");
      } else {
        auto conn = s.sqlite()->lock();
        auto stmt = conn->prepare(insert);
        if (!conn->execute_script("BEGIN") || !stmt || !stmt->bind_text(1, hex) || !stmt->step() ||
            !conn->execute_script(trim) || !conn->execute_script("COMMIT"))
          fail("raw put");
      }
    }
  }
  state.counters["rows"] = static_cast<double>(n);
}

// ---- migrations over filled tables ----

constexpr int FILLED_AT_VERSION = 78;

// From version 78 to the latest over N trace events and N envelopes, SQLite only; RAW runs the same
// scripts in one transaction without the runner (history rows, checksums, foreign key checks).
template <bool RAW>
void sqlite_migrate_filled(benchmark::State& state) {
  const std::int64_t n = rows();
  const auto dir =
      std::filesystem::temp_directory_path() / morva::bench::per_process("morva-migrate-filled-");
  const store::MigrationRunner full = store::sqlite_migrations_runner();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto db = store::SqliteDb::open((dir / "old.db").string());
    if (!db || !db->execute_script(store::SqliteBackend::PRAGMA_BATCH)) fail("open");
    if (!store::testing::runner_up_to(full, FILLED_AT_VERSION).run(*db)) fail("migrate to 78");
    auto bound = [&](const BulkSql& sql, const std::vector<std::string>& params) {
      auto stmt = db->prepare(sql.sqlite);
      if (!stmt) fail(stmt.error().message);
      for (std::size_t i = 0; i < params.size(); ++i)
        if (!stmt->bind_text(static_cast<int>(i + 1), params[i])) fail("bind");
      if (!stmt->step()) fail(sql.sqlite);
    };
    if (!db->execute_script("BEGIN")) fail("begin");
    bound(store::testing::trace_event_rows(n), {"a", "k", ago(3600)});
    bound(store::testing::key_rows(2), {"q", ""});
    bound(store::testing::queue_rows(n), {"q0", "q1", "delivered", ago(3600)});
    if (!db->execute_script("COMMIT")) fail("commit");
    state.ResumeTiming();
    if (RAW) {
      if (!db->execute_script("BEGIN")) fail("begin");
      for (const store::Migration& m : full.migrations()) {
        if (m.version <= FILLED_AT_VERSION) continue;
        if (auto r = db->execute_script(m.sql); !r) fail(r.error().message);
      }
      if (!db->execute_script("COMMIT")) fail("commit");
    } else if (auto ran = full.run(*db); !ran) {
      state.SkipWithError(ran.error().message.c_str());
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["rows"] = static_cast<double>(n);
}

// The same from version 78 on Postgres, a database of its own made for each round.
template <bool RAW>
void pg_migrate_filled(benchmark::State& state) {
  const char* dsn = std::getenv("MORVA_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') return state.SkipWithError("MORVA_TEST_PG_DSN is not set");
  const std::int64_t n = rows();
  const std::string name = morva::bench::per_process("morva_migrate_filled_");
  auto admin = store::PgConn::connect(dsn);
  if (!admin) return state.SkipWithError(admin.error().message.c_str());
  store::MigrationRunner full = store::postgres_migrations_runner();
  full.set_table_name(store::POSTGRES_HISTORY_TABLE);
  for (auto _ : state) {
    state.PauseTiming();
    (void)admin->execute("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    if (!admin->execute("CREATE DATABASE " + name)) fail("create database");
    auto conn = store::PgConn::connect(std::string(dsn) + " dbname=" + name);
    if (!conn) fail(conn.error().message);
    if (!store::testing::runner_up_to(full, FILLED_AT_VERSION).run(*conn)) fail("migrate to 78");
    auto bound = [&](const BulkSql& sql, const std::vector<std::string>& params) {
      std::vector<store::PgParam> values;
      for (const std::string& p : params) values.push_back(store::PgParam::text(p));
      if (auto done = conn->execute(sql.postgres, values); !done) fail(done.error().message);
    };
    bound(store::testing::trace_event_rows(n), {"a", "k", ago(3600)});
    bound(store::testing::key_rows(2), {"q", ""});
    bound(store::testing::queue_rows(n), {"q0", "q1", "delivered", ago(3600)});
    state.ResumeTiming();
    if (RAW) {
      if (!conn->execute("BEGIN")) fail("begin");
      for (const store::Migration& m : full.migrations()) {
        if (m.version <= FILLED_AT_VERSION) continue;
        if (auto r = conn->execute_script(m.sql); !r) fail(r.error().message);
      }
      if (!conn->execute("COMMIT")) fail("commit");
    } else if (auto ran = full.run(*conn); !ran) {
      state.SkipWithError(ran.error().message.c_str());
    }
  }
  (void)admin->execute("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  state.counters["rows"] = static_cast<double>(n);
}

// ---- one eviction cycle ----

constexpr std::int64_t EVICTED = store::SWEEP_BATCH_LIMIT;
constexpr std::int64_t BLOB_BYTES = 1024;

// One cycle over N blobs of 1 KiB whose budget leaves exactly 1,000 over the watermark: the byte
// total, the 1,000 coldest, a delete each (autocommitted), the total again. RAW runs those
// statements (the cycle's own candidate select of each backend) without the sweeper's ranking,
// holds lookup and report. 1,000 newer blobs go back after each round, outside the timing.
template <bool PG, bool RAW>
void eviction_cycle(benchmark::State& state) {
  Store s(PG);
  if (!s.ready(state)) return;
  const std::int64_t n = rows();
  const std::string base = "2026-01-01T00:00:00.000Z";
  s.fill(store::testing::blob_rows(n, 0, BLOB_BYTES), {base});
  const auto seed = std::filesystem::temp_directory_path() / morva::bench::per_process("morva-bulk-seed-");
  std::ofstream(seed, std::ios::binary) << std::string(32, '\x31');
  auto local = store::LocalSigner::from_seed_files({"node", seed, std::nullopt, std::nullopt});
  std::filesystem::remove(seed);
  if (!local) fail("local signer");
  const engine::EvictionSweeper sweeper(
      {s.dispatch(), std::make_shared<store::LocalSignerAdapter>(*local), *local},
      std::make_shared<const engine::EvictionPolicy>(engine::EvictionPolicy{
          std::chrono::seconds(60), static_cast<std::uint64_t>((n - EVICTED) * BLOB_BYTES), 1.0, 30}));
  const std::string blobs = s.table("federation_blobs");
  const std::string sum = "SELECT COALESCE(SUM(size_bytes), 0) FROM " + blobs;
  const std::string coldest =
      PG ? "SELECT sha256 FROM morvalens.federation_blobs ORDER BY (access_count + 1)::float8 * "
           "exp(-ln(2.0) * EXTRACT(EPOCH FROM (NOW() - last_accessed_at))::float8 / $1::float8) ASC, "
           "last_accessed_at ASC LIMIT $2"
         : "SELECT sha256 FROM federation_blobs ORDER BY last_accessed_at ASC, access_count ASC LIMIT ?1";
  std::int64_t next = n;
  for (auto _ : state) {
    std::int64_t evicted = 0;
    if (!RAW) {
      auto report = sweeper.sweep_once();
      if (report) evicted = static_cast<std::int64_t>(report->rows_evicted);
    } else if (PG) {
      auto conn = s.postgres()->pool_get();
      if (!conn) fail(conn.error().message());
      if (!(*conn)->execute(sum)) fail("sum");
      const store::PgParam params[] = {store::PgParam::text(fmt::format("{}", 30.0 * 86400.0)),
                                       store::PgParam::text(std::to_string(EVICTED))};
      auto picked = (*conn)->execute(coldest, params);
      if (!picked) fail(picked.error().message);
      for (int i = 0; i < picked->rows(); ++i) {
        auto sha = store::pg_read<morva::Bytes>(store::PgRow{&*picked, i}, "sha256");
        if (!sha) fail("sha");
        const store::PgParam digest[] = {store::PgParam::bytes(*sha)};
        auto done = (*conn)->execute("DELETE FROM morvalens.federation_blobs WHERE sha256 = $1", digest);
        if (!done) fail(done.error().message);
        evicted += static_cast<std::int64_t>(done->affected_rows());
      }
      if (!(*conn)->execute(sum)) fail("sum");
    } else {
      auto conn = s.sqlite()->lock();
      auto total = conn->prepare(sum);
      auto pick = conn->prepare(coldest);
      auto del = conn->prepare("DELETE FROM federation_blobs WHERE sha256 = ?1");
      if (!total || !pick || !del || !total->step() || !pick->bind_int64(1, EVICTED)) fail("raw cycle");
      // Ended before the deletes, as the cycle's own statements are: an open read would hold the
      // WAL's snapshot and keep every checkpoint out of the timing.
      total->reset();
      std::vector<morva::Bytes> digests;
      while (pick->step().value_or(false)) digests.push_back(*store::sqlite_read<morva::Bytes>(*pick, 0));
      pick->reset();
      for (const morva::Bytes& sha : digests) {
        del->reset();
        if (!del->bind_blob(1, sha) || !del->step()) fail("delete");
        evicted += conn->changes();
      }
      total->reset();
      if (!total->step()) fail("sum");
    }
    if (evicted != EVICTED) state.SkipWithError("the cycle evicted another count");
    state.PauseTiming();
    s.fill(store::testing::blob_rows(EVICTED, next, BLOB_BYTES), {base});
    next += EVICTED;
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(n);
}

// ---- holding claims stored beside N others ----

constexpr std::int64_t PUTS = 1000;

// 1,000 blobs stored with their holding claim (put_blob_with_attestation, one transaction each)
// into a store already holding N claims; INDEXED false: the same with V101's type index dropped,
// what each stored claim pays for it. The puts are taken back outside the timing.
template <bool PG, bool INDEXED>
void attestation_puts(benchmark::State& state) {
  Store s(PG);
  if (!s.ready(state)) return;
  const std::int64_t n = rows();
  s.fill(store::testing::key_rows(1), {"holder", ""});
  s.fill(store::testing::attestation_rows(n), {"holder0", ago(86'400)});
  if (!INDEXED) s.run(fmt::format("DROP INDEX {}federation_attestations_by_type", PG ? "morvalens." : ""));
  const std::string blobs = s.table("federation_blobs");
  const std::string claims = s.table("federation_attestations");
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::pair<records::BlobAddress, morva::Bytes>> bodies;
    for (std::int64_t i = 0; i < PUTS; ++i) {
      morva::Bytes bytes = morva::to_bytes(fmt::format("claimed {} {}", round, i));
      bodies.emplace_back(morva::crypto::sha256(bytes), std::move(bytes));
    }
    state.ResumeTiming();
    for (std::int64_t i = 0; i < PUTS; ++i) {
      store::BlobAttestationInput claim;
      claim.attesting_key_id = "holder0";
      claim.attestation_id = fmt::format("00000000-0000-4000-9{:03d}-{:012d}", round % 1000, i);
      claim.original_content_hash_hex = std::string(64, '0');
      claim.scrub_signature_classical = "c2ln";
      claim.scrub_key_id = "holder0";
      claim.scrub_timestamp = NOW;
      records::DecodedBlobBody body(records::decoded_body::Inline{bodies[i].second});
      auto done = PG ? store::put_blob_with_attestation(*s.postgres(), bodies[i].first, std::move(body),
                                                        std::nullopt, std::move(claim))
                     : store::put_blob_with_attestation(*s.sqlite(), bodies[i].first, std::move(body),
                                                        std::nullopt, std::move(claim));
      if (!done) return state.SkipWithError(done.error().message().c_str());
    }
    state.PauseTiming();
    s.run("DELETE FROM " + claims + " WHERE attestation_id " +
          (PG ? "::text LIKE '00000000-0000-4000-9%'" : "LIKE '00000000-0000-4000-9%'"));
    s.run("DELETE FROM " + blobs);
    ++round;
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(n);
}

}  // namespace

#define MORVA_BULK_ROW(name, ...) \
  BENCHMARK_TEMPLATE(name, __VA_ARGS__)->Unit(benchmark::kMillisecond)->Iterations(rounds())->UseRealTime()
MORVA_BULK_ROW(retention_pass, false, false);
MORVA_BULK_ROW(retention_pass, false, true);
MORVA_BULK_ROW(retention_pass, true, false);
MORVA_BULK_ROW(retention_pass, true, true);
MORVA_BULK_ROW(archive_expired, false, false, true);
MORVA_BULK_ROW(archive_expired, false, true, true);
MORVA_BULK_ROW(archive_expired, false, false, false);
MORVA_BULK_ROW(archive_expired, true, false, true);
MORVA_BULK_ROW(archive_expired, true, true, true);
MORVA_BULK_ROW(archive_expired, true, false, false);
MORVA_BULK_ROW(queue_sweep, false, false, morva::bench::TTL_SWEEP);
MORVA_BULK_ROW(queue_sweep, false, true, morva::bench::TTL_SWEEP);
MORVA_BULK_ROW(queue_sweep, true, false, morva::bench::TTL_SWEEP);
MORVA_BULK_ROW(queue_sweep, true, true, morva::bench::TTL_SWEEP);
MORVA_BULK_ROW(queue_sweep, false, false, morva::bench::CLAIM_SWEEP);
MORVA_BULK_ROW(queue_sweep, false, true, morva::bench::CLAIM_SWEEP);
MORVA_BULK_ROW(queue_sweep, true, false, morva::bench::CLAIM_SWEEP);
MORVA_BULK_ROW(queue_sweep, true, true, morva::bench::CLAIM_SWEEP);
MORVA_BULK_ROW(queue_sweep, false, false, morva::bench::ACK_SWEEP);
MORVA_BULK_ROW(queue_sweep, false, true, morva::bench::ACK_SWEEP);
MORVA_BULK_ROW(queue_sweep, true, false, morva::bench::ACK_SWEEP);
MORVA_BULK_ROW(queue_sweep, true, true, morva::bench::ACK_SWEEP);
MORVA_BULK_ROW(fountain_hard_delete, false, false);
MORVA_BULK_ROW(fountain_hard_delete, false, true);
MORVA_BULK_ROW(fountain_hard_delete, true, false);
MORVA_BULK_ROW(fountain_hard_delete, true, true);
MORVA_BULK_ROW(scope_blob_puts, false, PutWay::put);
MORVA_BULK_ROW(scope_blob_puts, false, PutWay::raw);
MORVA_BULK_ROW(scope_blob_puts, false, PutWay::counting);
MORVA_BULK_ROW(scope_blob_puts, true, PutWay::put);
MORVA_BULK_ROW(scope_blob_puts, true, PutWay::raw);
MORVA_BULK_ROW(scope_blob_puts, true, PutWay::counting);
MORVA_BULK_ROW(sqlite_migrate_filled, false);
MORVA_BULK_ROW(sqlite_migrate_filled, true);
MORVA_BULK_ROW(pg_migrate_filled, false);
MORVA_BULK_ROW(pg_migrate_filled, true);
MORVA_BULK_ROW(eviction_cycle, false, false);
MORVA_BULK_ROW(eviction_cycle, false, true);
MORVA_BULK_ROW(eviction_cycle, true, false);
MORVA_BULK_ROW(eviction_cycle, true, true);
MORVA_BULK_ROW(attestation_puts, false, true);
MORVA_BULK_ROW(attestation_puts, false, false);
MORVA_BULK_ROW(attestation_puts, true, true);
MORVA_BULK_ROW(attestation_puts, true, false);
