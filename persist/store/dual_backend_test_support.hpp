// Test fixture: one migrated SQLite backend in a scratch directory and, when MORVA_TEST_PG_DSN is
// set, one migrated Postgres backend on a database of its own (dropped afterwards), so a test can
// run one operation on both and compare. Test code only.
#pragma once

#include "base/json/json.hpp"
#include "base/test_must.hpp"
#include "persist/store/bulk_rows_test_support.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store::testing {

inline std::string pg_test_dsn() {
  const char* dsn = std::getenv("MORVA_TEST_PG_DSN");
  return dsn == nullptr ? std::string() : std::string(dsn);
}

class DualBackends {
 public:
  DualBackends() {
    SqliteDb db = morva::test::must(SqliteDb::open(dir_.file("store.db")), "opening the SQLite store");
    morva::test::must(sqlite_migrations_runner().run(db), "the SQLite store's migrations");
    sqlite_ = morva::test::must(SqliteBackend::from_connection(std::move(db)), "the SQLite backend");
  }
  ~DualBackends() {
    pg_.reset();
    if (pg_name_.empty()) return;
    if (auto admin = PgConn::connect(pg_test_dsn()))
      (void)admin->execute("DROP DATABASE IF EXISTS " + pg_name_ + " WITH (FORCE)");
  }
  DualBackends(const DualBackends&) = delete;
  DualBackends& operator=(const DualBackends&) = delete;

  [[nodiscard]] SqliteBackend& sqlite() const { return *sqlite_; }

  // The Postgres backend, made on first use; null when no test cluster is configured.
  [[nodiscard]] PostgresBackend* postgres() {
    if (pg_) return pg_.get();
    std::string dsn = pg_test_dsn();
    if (dsn.empty()) return nullptr;
    static std::atomic<int> counter{0};
    std::random_device rd;
    pg_name_ = "morva_hb_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
               std::to_string(rd() % 100000);
    auto admin = PgConn::connect(dsn);
    if (!admin) {
      ADD_FAILURE() << "test cluster: " << admin.error().message;
      return nullptr;
    }
    // The name is made here of [a-z0-9_] only; CREATE DATABASE takes no parameters.
    if (auto created = admin->execute("CREATE DATABASE " + pg_name_); !created) {
      ADD_FAILURE() << "create database: " << created.error().message;
      return nullptr;
    }
    auto backend = PostgresBackend::connect(dsn + " dbname=" + pg_name_);
    if (!backend) {
      ADD_FAILURE() << backend.error().message();
      return nullptr;
    }
    if (auto migrated = (*backend)->run_migrations_locked(); !migrated) {
      ADD_FAILURE() << migrated.error().message();
      return nullptr;
    }
    pg_ = std::move(*backend);
    return pg_.get();
  }

  // Runs `body` on the SQLite backend, then on the Postgres one; the Postgres half is skipped
  // when no test cluster is configured.
  void on_both(const std::function<void(federation::FederationDirectory&)>& body) {
    {
      SCOPED_TRACE("sqlite");
      body(sqlite());
    }
    PostgresBackend* pg = postgres();
    if (pg == nullptr) {
      ASSERT_TRUE(pg_test_dsn().empty()) << "Postgres test backend could not be made";
      GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped";
    }
    SCOPED_TRACE("postgres");
    body(*pg);
  }

  // The SQLite store's file, for another process to open.
  [[nodiscard]] std::string sqlite_path() const { return dir_.file("store.db"); }

  // A second backend on the same SQLite file, with its own connection (another process's view).
  [[nodiscard]] std::shared_ptr<SqliteBackend> another_sqlite() const {
    auto backend = SqliteBackend::open(dir_.file("store.db"));
    EXPECT_TRUE(backend.has_value()) << (backend ? "" : backend.error().message());
    return backend ? std::move(*backend) : nullptr;
  }

  // A second backend on the Postgres test database, with a pool of its own (another process's
  // view); null when no test cluster is configured.
  [[nodiscard]] std::shared_ptr<PostgresBackend> another_postgres() {
    if (postgres() == nullptr) return nullptr;
    auto backend = PostgresBackend::connect(pg_test_dsn() + " dbname=" + pg_name_);
    EXPECT_TRUE(backend.has_value()) << (backend ? "" : backend.error().message());
    return backend ? std::move(*backend) : nullptr;
  }

  // A statement on the Postgres test database outside the operation under test (fixtures).
  void pg_exec(const std::string& sql, std::span<const PgParam> params = {}) {
    auto conn = postgres()->pool_get();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto r = (*conn)->execute(sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }
  // One fixture statement on the Postgres database (`pg`) or the SQLite one: `sqlite` with ?n,
  // `postgres` with $n, both bound to `params` as texts.
  void exec_on(bool pg, const std::string& sqlite, const std::string& postgres,
               const std::vector<std::string>& params) {
    if (pg) {
      std::vector<PgParam> bound;
      for (const std::string& p : params) bound.push_back(PgParam::text(p));
      pg_exec(postgres, bound);
      return;
    }
    auto conn = sqlite_->lock();
    auto stmt = conn->prepare(sqlite);
    ASSERT_TRUE(stmt.has_value()) << sqlite << ": " << stmt.error().message;
    for (std::size_t i = 0; i < params.size(); ++i)
      ASSERT_TRUE(stmt->bind_text(static_cast<int>(i + 1), params[i]).has_value());
    auto done = stmt->step();
    ASSERT_TRUE(done.has_value()) << sqlite << ": " << done.error().message;
  }
  void exec_on(bool pg, const BulkSql& sql, const std::vector<std::string>& params) {
    exec_on(pg, sql.sqlite, sql.postgres, params);
  }
  // The first column of the first row of `sql` as text (the Postgres or the SQLite one).
  [[nodiscard]] std::string text_on(bool pg, const std::string& sql) {
    if (pg) {
      auto conn = postgres()->pool_get();
      EXPECT_TRUE(conn.has_value());
      if (!conn) return {};
      auto r = (*conn)->execute(sql);
      EXPECT_TRUE(r.has_value() && r->rows() > 0) << sql << ": " << (r ? "" : r.error().message);
      return r && r->rows() > 0 ? std::string(r->text(0, 0)) : std::string();
    }
    auto conn = sqlite_->lock();
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql << ": " << (stmt ? "" : stmt.error().message);
    if (!stmt) return {};
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return row && *row ? std::string(stmt->column_text(0)) : std::string();
  }
  void sqlite_exec(const std::string& sql) {
    auto conn = sqlite_->lock();
    auto r = conn->execute_script(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }

 private:
  TempDir dir_;
  std::shared_ptr<SqliteBackend> sqlite_;
  std::shared_ptr<PostgresBackend> pg_;
  std::string pg_name_;
};

// A table of cases run as a parameterised suite on one set of backends made for the whole suite
// (each row clears what it relies on), not a new Postgres database per row.
template <class Row>
class DualBackendRows : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    backends_ = std::make_unique<DualBackends>();
    seeded_.clear();
  }
  static void TearDownTestSuite() {
    seeded_.clear();
    backends_.reset();
  }
  [[nodiscard]] static DualBackends& backends() { return *backends_; }

  // True the first time a row of the suite asks about `backend`: rows that share fixtures (keys,
  // a corpus) write them then, once per backend, whichever row runs first.
  [[nodiscard]] static bool first_use(const void* backend) { return seeded_.insert(backend).second; }

 private:
  static inline std::unique_ptr<DualBackends> backends_;
  static inline std::set<const void*> seeded_;
};

// A test run once per backend as a parameterised suite of two rows, named "Sqlite" and "Postgres":
//   INSTANTIATE_TEST_SUITE_P(Backends, Suite, each_backend(), backend_name);
// The Postgres row is skipped when no test cluster is configured.
class EachBackend : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!on_postgres() || backends_.postgres() != nullptr) return;
    if (pg_test_dsn().empty())
      GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped (scripts/test starts a cluster)";
    FAIL() << "Postgres test backend could not be made";
  }
  [[nodiscard]] bool on_postgres() const { return GetParam(); }
  [[nodiscard]] DualBackends& backends() { return backends_; }

 private:
  DualBackends backends_;
};

inline auto each_backend() { return ::testing::Values(false, true); }
inline std::string backend_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Postgres" : "Sqlite";
}

// "ok", or the error's text form.
inline std::string error_text(const federation::Result<void>& r) { return r ? "ok" : r.error().message(); }

// A bare federation key row (self-signed, Ed25519 text not a real key) for fixtures that only
// need the foreign keys of other rows to resolve (its envelope names its id, so the rows may share
// the one key text). Not for tests of the key operations themselves.
inline void insert_fixture_key(SqliteBackend& backend, const std::string& key_id,
                               const std::string& identity_type = "user") {
  auto conn = backend.lock();
  auto stmt = conn->prepare(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash) VALUES (?1, 'pk', 'hybrid', ?2, 'ref', "
      "'2024-01-01T00:00:00+00:00', json_object('key_id', ?1), "
      "zeroblob(32), 'sig', ?1, '2024-01-01T00:00:00+00:00', 'h')");
  ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
  ASSERT_TRUE(stmt->bind_text(1, key_id).has_value());
  ASSERT_TRUE(stmt->bind_text(2, identity_type).has_value());
  auto done = stmt->step();
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

inline void insert_fixture_key(PostgresBackend& backend, const std::string& key_id,
                               const std::string& identity_type = "user") {
  auto conn = backend.pool_get();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  const PgParam params[] = {PgParam::text(key_id), PgParam::text(identity_type)};
  auto done = (*conn)->execute(
      "INSERT INTO morvalens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
      "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
      "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ($1, 'pk', 'hybrid', $2, 'ref', "
      "'2024-01-01T00:00:00Z', jsonb_build_object('key_id', $1::text), '\\x00', 'sig', $1, "
      "'2024-01-01T00:00:00Z', 'h')",
      params);
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

// A federation key row with the given public keys (base64) on SQLite, or on Postgres when `pg` is
// set, for fixtures whose rows carry signatures that must verify against it. Its envelope names
// its id, so one key may stand under several ids.
inline void insert_hybrid_key(DualBackends& b, PostgresBackend* pg, const std::string& key_id,
                              const std::string& ed25519_b64, const std::string& ml_dsa_b64) {
  if (pg == nullptr) {
    auto conn = b.sqlite().lock();
    auto stmt = conn->prepare(
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
        "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES (?1, ?2, ?3, "
        "'hybrid', "
        "'user', 'ref', '2020-01-01T00:00:00+00:00', json_object('key_id', ?1), x'00', 'sig', ?1, "
        "'2020-01-01T00:00:00+00:00', 'h')");
    ASSERT_TRUE(stmt.has_value());
    const SqliteValue params[] = {key_id, ed25519_b64, ml_dsa_b64};
    ASSERT_TRUE(bind_values(*stmt, params));
    auto done = stmt->step();
    ASSERT_TRUE(done.has_value()) << done.error().message;
    return;
  }
  const PgParam params[] = {PgParam::text(key_id), PgParam::text(ed25519_b64), PgParam::text(ml_dsa_b64)};
  b.pg_exec(
      "INSERT INTO morvalens.federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
      "algorithm, identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ($1, $2, $3, "
      "'hybrid', 'user', 'ref', now(), jsonb_build_object('key_id', $1::text), '\\x00', 'sig', $1, now(), "
      "'h')",
      params);
}

// The SQLite plan of `sql`, one line a step.
inline std::string sqlite_plan(SqliteBackend& backend, const std::string& sql) {
  auto conn = backend.lock();
  auto stmt = conn->prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  if (!stmt) return {};
  std::string plan;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << sql;
    if (!row || !*row) return plan;
    plan += std::string(stmt->column_text(3)) + "\n";
  }
}

// One scan of a table in an executed Postgres plan: its node type, the index it went through
// (none for a sequential scan) and the rows it took from the table, kept or filtered out.
struct PgPlanScan {
  std::string node_type;
  std::string index;
  std::int64_t rows_read = 0;
};

// The scans of `table` when `sql` runs (EXPLAIN ANALYZE in a transaction rolled back, so a write
// changes nothing).
inline std::vector<PgPlanScan> pg_executed_scans(PgConn& conn, const std::string& sql,
                                                 std::span<const PgParam> params, std::string_view table) {
  std::vector<PgPlanScan> scans;
  EXPECT_TRUE(conn.execute("BEGIN").has_value());
  auto explained = conn.execute("EXPLAIN (ANALYZE, FORMAT JSON) " + sql, params);
  EXPECT_TRUE(conn.execute("ROLLBACK").has_value());
  EXPECT_TRUE(explained.has_value()) << sql << ": " << (explained ? "" : explained.error().message);
  if (!explained) return scans;
  auto plan = json::parse_text(explained->text(0, 0));
  EXPECT_TRUE(plan.has_value());
  if (!plan) return scans;
  const auto text = [](const json::Value& node, std::string_view name) {
    const json::Value* v = node.find(name);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  const auto count = [](const json::Value& node, std::string_view name) {
    const json::Value* v = node.find(name);
    return v != nullptr ? v->as_i64().value_or(0) : std::int64_t{0};
  };
  std::function<void(const json::Value&)> walk = [&](const json::Value& node) {
    const json::Value* children = node.find("Plans");
    if (text(node, "Relation Name") == table) {
      PgPlanScan scan{text(node, "Node Type"), text(node, "Index Name"), 0};
      // A bitmap heap scan's index is its child's.
      if (scan.index.empty() && children != nullptr && !children->as_array().empty())
        scan.index = text(children->as_array().front(), "Index Name");
      scan.rows_read = std::max<std::int64_t>(1, count(node, "Actual Loops")) *
                       (count(node, "Actual Rows") + count(node, "Rows Removed by Filter") +
                        count(node, "Rows Removed by Index Recheck"));
      scans.push_back(std::move(scan));
    }
    if (children != nullptr)
      for (const json::Value& child : children->as_array()) walk(child);
  };
  walk(*plan->as_array().front().find("Plan"));
  return scans;
}

}  // namespace morva::persist::store::testing

// Skips the Postgres half of a test when no test cluster is configured.
#define MORVA_PG_BACKEND_OR_SKIP(fixture, var)                                                               \
  PostgresBackend* var = (fixture).postgres();                                                               \
  if (var == nullptr) {                                                                                      \
    if (::morva::persist::store::testing::pg_test_dsn().empty())                                             \
      GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped (scripts/test starts a cluster)"; \
    FAIL() << "Postgres test backend could not be made";                                                     \
  }
