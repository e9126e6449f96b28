// The migration runner on both backends: fresh databases reach the latest version, re-runs apply
// nothing, and histories that disagree with the list are refused with the runner's texts.
#include "persist/store/schema/migration_runner.hpp"

#include "base/test_rows.hpp"
#include "persist/store/bulk_rows_test_support.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/schema/migration_test_support.hpp"
#include "persist/store/schema/migration_timing.hpp"
#include "persist/store/store_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::store {
namespace {
namespace migration_runner_cases {

using testing::open_sqlite;
using testing::PgTestDatabase;
using testing::TempDir;

Migration make(std::string_view full_name, std::string sql) {
  return *Migration::from_script(full_name, std::move(sql));
}

std::int64_t sqlite_count(SqliteDb& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message);
  EXPECT_TRUE(*stmt->step());
  return stmt->column_int64(0);
}

std::int64_t pg_count(PgConn& conn, const std::string& sql) {
  auto result = conn.execute(sql);
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  return std::stoll(std::string(result->text(0, 0)));
}

using testing::runner_up_to;

// One fixture statement with its texts bound (?n on SQLite, $n on Postgres).
void fill(SqliteDb& db, const std::string& sql, const std::vector<std::string>& params) {
  auto stmt = db.prepare(sql);
  ASSERT_TRUE(stmt) << sql << ": " << stmt.error().message;
  for (std::size_t i = 0; i < params.size(); ++i)
    ASSERT_TRUE(stmt->bind_text(static_cast<int>(i + 1), params[i]));
  auto done = stmt->step();
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}
void fill(PgConn& conn, const std::string& sql, const std::vector<std::string>& params) {
  std::vector<PgParam> bound;
  for (const std::string& p : params) bound.push_back(PgParam::text(p));
  auto done = conn.execute(sql, bound);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// Rows as a release before the detection table's rebuild (80) left them, thousands to a table,
// far past SQLite's statement journal spill (120 KiB) and page cache (2 MB): every later migration
// that rewrites, widens or indexes these tables runs over them.
constexpr std::int64_t FILLED = 5000;
const std::string FILLED_AT = "2026-01-02T03:04:05+00:00";
template <class Db>
void fill_before_the_rebuilds(Db& db, bool pg) {
  fill(db, testing::trace_event_rows(FILLED).on(pg), {"a", "k", FILLED_AT});
  fill(db, testing::key_rows(2).on(pg), {"q", ""});
  fill(db, testing::queue_rows(FILLED).on(pg), {"q0", "q1", "delivered", FILLED_AT});
  const std::string detection =
      std::string(pg ? "INSERT INTO morvalens_derived.detection_events"
                     : "INSERT INTO morvalens_derived_detection_events") +
      " (detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, "
      "conformity_payload, lens_core_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, "
      "ml_dsa_65_sig, signing_key_id, ts) SELECT ";
  fill(
      db,
      pg ? detection +
               "('00000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid, 'a-' || (n / 10), "
               "decode(md5(n::text) || md5(n::text), 'hex'), 'det', 'info', '{}', 'numeric', '{}', '1', 1, "
               "'\\x7b7d', decode(repeat('00', 64), 'hex'), decode(repeat('00', 3309), 'hex'), 'k', "
               "$1::timestamptz" +
               testing::pg_series(FILLED)
         : testing::sqlite_series(FILLED) + detection +
               "printf('00000000-0000-4000-8000-%012d', n), 'a-' || (n / 10), randomblob(32), 'det', 'info', "
               "'{}', 'numeric', '{}', '1', 1, x'7B7D', zeroblob(64), randomblob(3309), 'k', ?1 FROM g",
      {FILLED_AT});
}

// The durable intake as it stood before its events (97): on Postgres concurrent takes could share a
// seq, so here every seq is shared by two messages; SQLite's takes were serialised.
template <class Db>
void fill_intake_before_its_events(Db& db, bool pg) {
  fill(
      db,
      pg ? "INSERT INTO morvalens.edge_durable_intake (sender_key_id, message_id, body_sha256, seq, "
           "taken_at) "
           "SELECT 's', decode(md5(n::text), 'hex'), decode(md5(n::text) || md5(n::text), 'hex'), n / 2 + 1, "
           "$1::timestamptz" +
               testing::pg_series(FILLED)
         : testing::sqlite_series(FILLED) +
               "INSERT INTO edge_durable_intake (sender_key_id, message_id, body_sha256, seq, taken_at) "
               "SELECT "
               "'s', randomblob(16), randomblob(32), n + 1, ?1 FROM g",
      {FILLED_AT});
}

constexpr std::string_view OLD_HISTORY_ROW =
    "INSERT INTO {}federation_group_versions (cohort, group_key_id, version, snapshot, change_authorization, "
    "superseded_at, persist_row_hash) VALUES ('community', 'c1', 1, '{{\"a\":1}}', NULL, "
    "'2024-01-01T00:00:00+00:00', 'h1')";
constexpr std::string_view AFFILIATIONS_ROW =
    "INSERT INTO {}federation_group_versions (cohort, group_key_id, version, snapshot, superseded_at, "
    "persist_row_hash) VALUES ('affiliations', 'c1', 2, '{{}}', '2024-01-02T00:00:00+00:00', 'h2')";

// The first column of every row of `sql`, as text.
std::vector<std::string> texts(SqliteDb& db, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message);
  if (!stmt) return out;
  while (stmt->step().value_or(false)) out.emplace_back(stmt->column_text(0));
  return out;
}
std::vector<std::string> texts(PgConn& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto result = conn.execute(sql);
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  if (!result) return out;
  for (int r = 0; r < result->rows(); ++r) out.emplace_back(result->text(r, 0));
  return out;
}

// Durable intake rows stored before rows named their addressee, and a horizon stored by sender
// alone: each row goes to the edge that answered it (its answer row's sender), else to the one key
// the database has sent from, else to no edge (''); the horizon holds for every receiver.
struct AddresseeCase {
  const char* name;
  std::vector<std::string> answering;       // the sender of outbound row n (queue id n)
  std::vector<std::optional<int>> answers;  // each intake row's answer row, by n
  std::vector<std::string> addressees;      // each intake row's addressee after the upgrade
};

const std::vector<AddresseeCase>& addressee_cases() {
  static const std::vector<AddresseeCase> cases = {
      {"two edges answered: each row to its answerer, the others to none",
       {"e0", "e1"},
       {0, 1, std::nullopt, 7},
       {"e0", "e1", "", ""}},
      {"one edge has sent: every row is its own, answered or not",
       {"e0", "e0"},
       {1, std::nullopt, 7},
       {"e0", "e0", "e0"}},
      {"nothing sent from the database: no edge can be told", {}, {std::nullopt, 3}, {"", ""}},
  };
  return cases;
}

template <class Db>
void upgrade_intake_rows(Db& db, bool pg, const MigrationRunner& full, const AddresseeCase& c) {
  ASSERT_TRUE(runner_up_to(full, 102).run(db).has_value());
  fill(db, testing::key_rows(3).on(pg), {"e", ""});
  for (std::size_t n = 0; n < c.answering.size(); ++n)
    fill(db, testing::queue_rows(1, static_cast<std::int64_t>(n)).on(pg),
         {c.answering[n], "e2", "delivered", FILLED_AT});
  for (std::size_t i = 0; i < c.answers.size(); ++i) {
    const std::string answer =
        c.answers[i] ? fmt::format("'00000000-0000-4000-8000-{:012d}'", *c.answers[i]) : std::string("NULL");
    fill(db,
         fmt::format(
             fmt::runtime(pg ? "INSERT INTO morvalens.edge_durable_intake (sender_key_id, message_id, "
                               "body_sha256, seq, "
                               "taken_at, answer_queue_id) VALUES ('s', decode(md5('{0}'), 'hex'), "
                               "decode(repeat('00', 32), 'hex'), {0}, $1::timestamptz, {1})"
                             : "INSERT INTO edge_durable_intake (sender_key_id, message_id, body_sha256, "
                               "seq, taken_at, "
                               "answer_queue_id) VALUES ('s', randomblob(16), zeroblob(32), {0}, ?1, {1})"),
             i + 1, answer),
         {FILLED_AT});
  }
  fill(db,
       pg ? "INSERT INTO morvalens.edge_replay_horizon (sender_key_id, horizon_unix_ms) VALUES ('s', 5000)"
          : "INSERT INTO edge_replay_horizon (sender_key_id, horizon_unix_ms) VALUES ('s', 5000)",
       {});
  auto applied = full.run(db);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  const std::string schema = pg ? "morvalens." : "";
  EXPECT_EQ(texts(db, "SELECT receiver_key_id FROM " + schema + "edge_durable_intake ORDER BY seq"),
            c.addressees);
  EXPECT_EQ(
      texts(db,
            "SELECT receiver_key_id || '|' || life_id || '|' || low_unix_ns || '|' || high_unix_ns || '|' || "
            "forgotten_to_unix_ns FROM " +
                schema + "edge_replay_horizon"),
      std::vector<std::string>{"|before-receivers|0|5000000000|5000000000"});
}

class IntakeAddressee : public ::testing::TestWithParam<AddresseeCase> {};

TEST_P(IntakeAddressee, RowsStoredBeforeGoToTheEdgeTheyWereAddressedTo) {
  {
    SCOPED_TRACE("sqlite");
    TempDir dir;
    SqliteDb db = open_sqlite(dir.file("addressee.db"));
    upgrade_intake_rows(db, false, sqlite_migrations_runner(), GetParam());
  }
  PgTestDatabase pg;
  MORVA_REQUIRE_PG(pg);
  SCOPED_TRACE("postgres");
  PgConn conn = pg.connect();
  MigrationRunner full = postgres_migrations_runner();
  full.set_table_name(POSTGRES_HISTORY_TABLE);
  upgrade_intake_rows(conn, true, full, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, IntakeAddressee, ::testing::ValuesIn(addressee_cases()),
                         morva::test::row_names(addressee_cases(), &AddresseeCase::name));

// Rows stored before one signed record could be held under one id only: a key under several ids
// its envelope does not sign, and one attestation's content under several ids, beside rows the
// rule leaves alone (an envelope that signs its id, a local row, another attester). The upgrade
// keeps the earliest signed of each (then the smallest id) and marks the others with its id.
template <class Db>
void upgrade_signed_duplicates(Db& db, bool pg, const MigrationRunner& full) {
  ASSERT_TRUE(runner_up_to(full, 104).run(db).has_value());
  const std::string schema = pg ? "morvalens." : "";
  const std::string hash = pg ? "'\\xaa'" : "x'aa'";
  // id, key text, envelope, signed at
  const std::vector<std::array<std::string, 4>> keys = {
      {"steward-k", "K", "{}", "2024-01-03T00:00:00+00:00"},
      {"local-k", "K", R"({"pubkey_ml_dsa_65_base64":"x"})", "2024-01-01T00:00:00+00:00"},
      {"node-k", "K", "{}", "2024-01-01T00:00:00+00:00"},
      {"named-k", "K", R"({"key_id":"named-k"})", "2023-01-01T00:00:00+00:00"},
      {"other", "L", "{}", "2024-01-01T00:00:00+00:00"},
  };
  for (const auto& [id, key, envelope, at] : keys)
    fill(db,
         fmt::format(
             fmt::runtime(pg ? "INSERT INTO morvalens.federation_keys (key_id, pubkey_ed25519_base64, "
                               "algorithm, identity_type, identity_ref, valid_from, registration_envelope, "
                               "original_content_hash, scrub_signature_classical, scrub_key_id, "
                               "scrub_timestamp, persist_row_hash) VALUES ($1, $2, 'hybrid', 'agent', 'r', "
                               "$4::timestamptz, $3::jsonb, {0}, 's', $1, $4::timestamptz, 'h')"
                             : "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
                               "identity_type, identity_ref, valid_from, registration_envelope, "
                               "original_content_hash, scrub_signature_classical, scrub_key_id, "
                               "scrub_timestamp, persist_row_hash) VALUES (?1, ?2, 'hybrid', 'agent', 'r', "
                               "?4, ?3, {0}, 's', ?1, ?4, 'h')"),
             hash),
         {id, key, envelope, at});
  // id (its last digits), attester, envelope, tier, signed at
  const std::vector<std::array<std::string, 5>> attestations = {
      {"3", "node-k", "{}", "federation", "2024-02-02T00:00:00+00:00"},
      {"2", "node-k", "{}", "federation", "2024-02-01T00:00:00+00:00"},
      {"1", "node-k", "{}", "federation", "2024-02-02T00:00:00+00:00"},
      {"4", "node-k", R"({"attestation_id":"x"})", "federation", "2024-01-01T00:00:00+00:00"},
      {"5", "node-k", "{}", "local", "2024-01-01T00:00:00+00:00"},
      {"6", "other", "{}", "federation", "2024-03-01T00:00:00+00:00"},
  };
  for (const auto& [n, by, envelope, tier, at] : attestations)
    fill(db,
         fmt::format(
             fmt::runtime(pg ? "INSERT INTO morvalens.federation_attestations (attestation_id, "
                               "attesting_key_id, attested_key_id, attestation_type, asserted_at, "
                               "attestation_envelope, original_content_hash, scrub_signature_classical, "
                               "scrub_key_id, scrub_timestamp, persist_row_hash, tier) VALUES "
                               "(('00000000-0000-4000-8000-00000000000' || $1)::uuid, $2, $2, 'scores', "
                               "$5::timestamptz, $3::jsonb, {0}, 's', $2, $5::timestamptz, 'h', $4)"
                             : "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
                               "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
                               "original_content_hash, scrub_signature_classical, scrub_key_id, "
                               "scrub_timestamp, persist_row_hash, tier) VALUES "
                               "('00000000-0000-4000-8000-00000000000' || ?1, ?2, ?2, 'scores', ?5, ?3, "
                               "{0}, 's', ?2, ?5, 'h', ?4)"),
             hash),
         {n, by, envelope, tier, at});
  auto applied = full.run(db);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(
      texts(db, "SELECT key_id || '>' || coalesce(duplicate_of, '') FROM " + schema +
                    "federation_keys ORDER BY key_id"),
      (std::vector<std::string>{"local-k>", "named-k>", "node-k>local-k", "other>", "steward-k>local-k"}));
  const std::string last_digit = pg ? "right({}::text, 1)" : "substr({}, -1)";
  EXPECT_EQ(texts(db, "SELECT " + fmt::format(fmt::runtime(last_digit), "attestation_id") +
                          " || '>' || coalesce(" + fmt::format(fmt::runtime(last_digit), "duplicate_of") +
                          ", '') FROM " + schema + "federation_attestations ORDER BY attestation_id"),
            (std::vector<std::string>{"1>2", "2>", "3>2", "4>", "5>", "6>"}));
}

TEST(Migrations, RecordsStoredUnderSeveralIdsKeepTheEarliestAndMarkTheOthers) {
  {
    SCOPED_TRACE("sqlite");
    TempDir dir;
    SqliteDb db = open_sqlite(dir.file("duplicates.db"));
    upgrade_signed_duplicates(db, false, sqlite_migrations_runner());
  }
  PgTestDatabase pg;
  MORVA_REQUIRE_PG(pg);
  SCOPED_TRACE("postgres");
  PgConn conn = pg.connect();
  MigrationRunner full = postgres_migrations_runner();
  full.set_table_name(POSTGRES_HISTORY_TABLE);
  upgrade_signed_duplicates(conn, true, full);
}

// ---- SQLite ----

TEST(SqliteMigrations, FreshFileReachesTheLatestVersionAndReopeningIsANoOp) {
  TempDir dir;
  {
    SqliteDb db = open_sqlite(dir.file("fresh.db"));
    auto timing = run_sqlite_migrations("sqlite", db);
    ASSERT_TRUE(timing) << timing.error().message;
    EXPECT_EQ(timing->applied_count, 107u);
    EXPECT_EQ(timing->backend, "sqlite");
    EXPECT_TRUE(timing->applied_versions.starts_with("1,3,4,6,7,10,"));
    EXPECT_TRUE(timing->applied_versions.ends_with(
        ",93,94,95,97,98,99,100,101,102,103,104,109,110,111,112,113,114,115,116,117,118,120"));
    EXPECT_EQ(sqlite_count(db, "SELECT count(*) FROM morva_schema_history"), 107);
    EXPECT_EQ(sqlite_count(db, "SELECT count(*) FROM morva_schema_history WHERE version = 2"), 0);
    EXPECT_EQ(sqlite_count(db, "SELECT max(version) FROM morva_schema_history"), 120);
    // applied_on is RFC 3339 UTC with a Z offset.
    EXPECT_EQ(sqlite_count(db,
                           "SELECT count(*) FROM morva_schema_history WHERE applied_on NOT GLOB "
                           "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]*Z'"),
              0);
  }
  SqliteDb reopened = open_sqlite(dir.file("fresh.db"));
  auto again = run_sqlite_migrations("sqlite", reopened);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->applied_count, 0u);
  EXPECT_EQ(again->applied_versions, "");
}

class SqliteHistoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(open_sqlite(dir_.file("h.db")));
    auto applied = sqlite_migrations_runner().run(*db_);
    ASSERT_TRUE(applied) << applied.error().message;
  }
  std::expected<std::vector<Migration>, MigrationError> rerun() {
    return sqlite_migrations_runner().run(*db_);
  }
  void exec(const std::string& sql) {
    auto r = db_->execute_script(sql);
    ASSERT_TRUE(r) << r.error().message;
  }

  TempDir dir_;
  std::optional<SqliteDb> db_;
};

TEST_F(SqliteHistoryFixture, RefusesAnAppliedScriptThatWasEdited) {
  exec("UPDATE morva_schema_history SET checksum = '12345' WHERE version = 3");
  auto r = rerun();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MigrationError::Kind::Divergent);
  EXPECT_EQ(r.error().message,
            "applied migration V3__scrub_envelope is different than filesystem one V3__scrub_envelope");
}

// Of V115's texts only the one a release shipped is taken beside today's.
TEST_F(SqliteHistoryFixture, TakesTheShippedTextOfARewrittenScriptAndNoOther) {
  exec("UPDATE morva_schema_history SET checksum = '12682967802928292724' WHERE version = 115");
  EXPECT_TRUE(rerun().has_value());
  exec("UPDATE morva_schema_history SET checksum = '12682967802928292725' WHERE version = 115");
  auto r = rerun();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MigrationError::Kind::Divergent);
}

TEST_F(SqliteHistoryFixture, RefusesAHistoryRowTheListLacks) {
  exec("INSERT INTO morva_schema_history VALUES (2, 'ghost', '2024-01-01T00:00:00.000Z', '1')");
  auto r = rerun();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MigrationError::Kind::Missing);
  EXPECT_EQ(r.error().message, "migration V2__ghost is missing from the filesystem");
}

// A later release's store: refused as that, with both versions and what to do, and left untouched.
TEST_F(SqliteHistoryFixture, RefusesAStoreALaterReleaseMigratedSayingSo) {
  const MigrationRunner runner = sqlite_migrations_runner();
  const Migration& last = runner.migrations().back();
  for (int ahead : {1, 7}) {
    const int version = last.version + ahead;
    exec(fmt::format(
        "INSERT INTO morva_schema_history VALUES ({}, 'later_{}', '2030-01-01T00:00:00.000Z', '1')", version,
        ahead));
    auto r = rerun();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MigrationError::Kind::Missing);
    EXPECT_EQ(
        r.error().message,
        fmt::format("the store was migrated by a later release of this software: its schema is at migration "
                    "V{}__later_{}, and this build's last is {}; open it with that release or a later one "
                    "(or restore a copy taken before the upgrade): this build does not know the later schema "
                    "and leaves the store untouched",
                    version, ahead, last.display()));
  }
}

TEST_F(SqliteHistoryFixture, RefusesAChecksumThatIsNotAnUnsigned64BitNumber) {
  exec("UPDATE morva_schema_history SET checksum = '-5' WHERE version = 1");
  auto r = rerun();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MigrationError::Kind::InvalidChecksum);
  EXPECT_EQ(r.error().message, "checksum must be a valid u64");
}

TEST(SqliteMigrations, RefusesAnUnappliedVersionBelowTheCurrentOne) {
  TempDir dir;
  SqliteDb db = open_sqlite(dir.file("gap.db"));
  ASSERT_TRUE(MigrationRunner(
                  {make("V1__one", "CREATE TABLE one (x);"), make("V60__sixty", "CREATE TABLE sixty (x);")})
                  .run(db));
  MigrationRunner with_gap({make("V1__one", "CREATE TABLE one (x);"),
                            make("V23__late", "CREATE TABLE late (x);"),
                            make("V60__sixty", "CREATE TABLE sixty (x);")});
  auto r = with_gap.run(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MigrationError::Kind::Missing);
  EXPECT_EQ(r.error().message, "migration V23__late is missing from the filesystem");
}

TEST(SqliteMigrations, RefusesAListThatHoldsAVersionTwice) {
  TempDir dir;
  SqliteDb db = open_sqlite(dir.file("twice.db"));
  auto r =
      MigrationRunner({make("V1__one", "SELECT 1;"), make("V3__a", "SELECT 1;"), make("V3__b", "SELECT 2;")})
          .run(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MigrationError::Kind::Repeated);
  EXPECT_EQ(r.error().message, "migration V3__b is repeated, migration versions must be unique");
}

TEST(SqliteMigrations, AFailingScriptLeavesNothingAndTheEarlierOnesStay) {
  TempDir dir;
  SqliteDb db = open_sqlite(dir.file("fail.db"));
  MigrationRunner runner({make("V1__good", "CREATE TABLE good (x);"),
                          make("V2__bad", "CREATE TABLE half (x);\nINSERT INTO missing_table VALUES (1);"),
                          make("V3__after", "CREATE TABLE after (x);")});
  auto r = runner.run(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MigrationError::Kind::Apply);
  EXPECT_EQ(r.error().message, "`error applying migration V2__bad`, `no such table: missing_table`");
  EXPECT_EQ(sqlite_count(db, "SELECT count(*) FROM morva_schema_history"), 1);
  EXPECT_EQ(sqlite_count(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('half', 'after')"), 0);
  EXPECT_EQ(sqlite_count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'good'"), 1);
}

TEST(SqliteMigrations, AMigrationThatBreaksAForeignKeyFailsAndEnforcementComesBack) {
  TempDir dir;
  SqliteDb db = open_sqlite(dir.file("fk.db"));
  MigrationRunner runner({make("V1__parent", "CREATE TABLE parent (id TEXT PRIMARY KEY);"),
                          make("V2__orphan",
                               "CREATE TABLE child (p TEXT REFERENCES parent (id));\n"
                               "INSERT INTO child VALUES ('nobody');")});
  auto r = runner.run(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "`error applying migration V2__orphan`, `FOREIGN KEY constraint failed (child)`");
  EXPECT_EQ(sqlite_count(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(sqlite_count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'child'"), 0);
}

TEST(SqliteMigrations, TwoConnectionsMigratingOneNewFileAtOnceBothSucceed) {
  TempDir dir;
  std::string path = dir.file("race.db");
  // The file is switched to WAL first: SQLite may refuse that switch with "database is locked"
  // while a second connection opens the file, which is the opener's concern, not the runner's.
  (void)open_sqlite(path);
  std::size_t applied[2] = {0, 0};
  std::string errors[2];
  auto migrate = [&](int i) {
    SqliteDb db = open_sqlite(path);
    auto r = sqlite_migrations_runner().run(db);
    if (r)
      applied[i] = r->size();
    else
      errors[i] = r.error().message;
  };
  std::thread a(migrate, 0), b(migrate, 1);
  a.join();
  b.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(applied[0] + applied[1], 107u);
  SqliteDb db = open_sqlite(path);
  EXPECT_EQ(sqlite_count(db, "SELECT count(*) FROM morva_schema_history"), 107);
}

TEST(SqliteMigrations, TablesFilledByAnOlderReleaseReachTheLatestVersionWhole) {
  TempDir dir;
  SqliteDb db = open_sqlite(dir.file("filled.db"));
  const MigrationRunner full = sqlite_migrations_runner();
  ASSERT_TRUE(runner_up_to(full, 78).run(db).has_value());
  fill_before_the_rebuilds(db, false);
  ASSERT_TRUE(runner_up_to(full, 96).run(db).has_value());
  fill_intake_before_its_events(db, false);
  auto applied = full.run(db);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  for (const char* table :
       {"trace_events", "edge_outbound_queue", "morvalens_derived_detection_events", "edge_durable_intake"})
    EXPECT_EQ(sqlite_count(db, fmt::format("SELECT count(*) FROM {}", table)), FILLED) << table;
  EXPECT_EQ(
      sqlite_count(db,
                   "SELECT count(*) FROM morvalens_derived_detection_events WHERE erased_at IS NULL AND "
                   "length(ml_dsa_65_sig) = 3309"),
      FILLED);
  EXPECT_EQ(sqlite_count(db, "SELECT count(*) FROM trace_events WHERE pqc_key_id IS NULL"), FILLED);
  EXPECT_EQ(sqlite_count(db, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

TEST(SqliteMigrations, TheWiderCohortCheckKeepsEveryHistoryRow) {
  TempDir dir;
  SqliteDb db = open_sqlite(dir.file("old.db"));
  const MigrationRunner full = sqlite_migrations_runner();
  ASSERT_TRUE(runner_up_to(full, 91).run(db).has_value());
  ASSERT_TRUE(db.execute_script(fmt::format(OLD_HISTORY_ROW, "")).has_value());
  EXPECT_FALSE(db.execute_script(fmt::format(AFFILIATIONS_ROW, "")).has_value());

  auto applied = full.run(db);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  ASSERT_EQ(applied->size(), 23u);  // the cohort widening, the stream producers, the durable intake,
  // the local identity bindings, the durable intake's events, the replay horizons, the foreign
  // keys' indexes, the scope blobs' count, the attestations' type index, the events' time index,
  // the intake's addressee, the horizons' lives, the signed records' one id, the lives' taken
  // envelopes, the erasures' mark, the acknowledgement lookup's index, the blobs' keepers, why
  // they are kept, the ids' one form, the organisation rows' assertion order, no row naming itself,
  // the attestations' content index, the keys' row hash index
  EXPECT_EQ(sqlite_count(db,
                         "SELECT count(*) FROM federation_group_versions WHERE cohort = 'community' AND "
                         "group_key_id = 'c1' AND version = 1 AND snapshot = '{\"a\":1}' AND "
                         "change_authorization IS NULL AND persist_row_hash = 'h1'"),
            1);
  auto widened = db.execute_script(fmt::format(AFFILIATIONS_ROW, ""));
  EXPECT_TRUE(widened.has_value()) << widened.error().message;
  EXPECT_FALSE(db.execute_script("UPDATE federation_group_versions SET cohort = 'self'").has_value());
  EXPECT_EQ(sqlite_count(
                db, "SELECT count(*) FROM sqlite_master WHERE name = 'federation_group_versions_by_group'"),
            1);
}

// ---- Postgres ----

TEST(PostgresMigrations, FreshDatabaseReachesTheLatestVersionAndReopeningIsANoOp) {
  PgTestDatabase pg;
  MORVA_REQUIRE_PG(pg);
  PgConn conn = pg.connect();
  auto timing = run_postgres_migrations("postgres", conn);
  ASSERT_TRUE(timing) << timing.error().message;
  EXPECT_EQ(timing->applied_count, 109u);
  EXPECT_EQ(pg_count(conn, "SELECT count(*) FROM morvalens.morva_persist_schema_history"), 109);
  EXPECT_EQ(
      pg_count(conn,
               "SELECT count(*) FROM morvalens.morva_persist_schema_history WHERE version IN (2, 23, 40)"),
      0);
  EXPECT_EQ(pg_count(conn,
                     "SELECT count(*) FROM morvalens.morva_persist_schema_history "
                     "WHERE applied_on !~ '^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?Z$'"),
            0);
  // Without TimescaleDB the extension branches only raise notices.
  bool saw_notice = false;
  for (const std::string& n : conn.take_notices())
    saw_notice = saw_notice || n.starts_with("timescaledb is not installed");
  EXPECT_TRUE(saw_notice);

  PgConn again = pg.connect();
  auto rerun = run_postgres_migrations("postgres", again);
  ASSERT_TRUE(rerun) << rerun.error().message;
  EXPECT_EQ(rerun->applied_count, 0u);
  EXPECT_EQ(rerun->applied_versions, "");
}

// A database whose history was kept in the search path's schema (public) opens as it is: the
// history moves into the engine's schema and nothing is applied twice.
TEST(PostgresMigrations, AHistoryInPublicMovesIntoTheEnginesSchema) {
  PgTestDatabase pg;
  MORVA_REQUIRE_PG(pg);
  PgConn conn = pg.connect();
  MigrationRunner before = postgres_migrations_runner();
  before.set_table_name(POSTGRES_HISTORY_TABLE);
  ASSERT_TRUE(before.run(conn).has_value());
  ASSERT_EQ(pg_count(conn, "SELECT count(*) FROM public.morva_persist_schema_history"), 109);

  auto reopened = run_postgres_migrations("postgres", conn);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(reopened->applied_count, 0u) << reopened->applied_versions;
  EXPECT_EQ(pg_count(conn, "SELECT count(*) FROM morvalens.morva_persist_schema_history"), 109);
  EXPECT_EQ(pg_count(conn, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), 0);
}

// A durable intake written while concurrent takes could share a seq: each sender's rows are
// numbered afresh, its counter starts from their count, and the seqs are unique from then on.
TEST(PostgresMigrations, SharedDurableIntakeSeqsAreNumberedAfresh) {
  PgTestDatabase pg;
  MORVA_REQUIRE_PG(pg);
  PgConn conn = pg.connect();
  MigrationRunner full = postgres_migrations_runner();
  full.set_table_name(POSTGRES_HISTORY_TABLE);
  ASSERT_TRUE(runner_up_to(full, 96).run(conn).has_value());
  for (int n = 1; n <= 5; ++n)
    ASSERT_TRUE(
        conn.execute(fmt::format("INSERT INTO morvalens.edge_durable_intake (sender_key_id, message_id, "
                                 "body_sha256, seq, taken_at) VALUES ('{}', decode(lpad('{}', 32, '0'), "
                                 "'hex'), decode(repeat('00', 32), 'hex'), {}, now())",
                                 n <= 4 ? "a" : "b", n, n <= 4 ? (n + 1) / 2 : 7))
            .has_value());
  auto applied = full.run(conn);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(
      pg_count(conn,
               "SELECT count(DISTINCT seq) FROM morvalens.edge_durable_intake WHERE sender_key_id = 'a'"),
      4);
  EXPECT_EQ(pg_count(conn, "SELECT max(seq) FROM morvalens.edge_durable_intake WHERE sender_key_id = 'b'"),
            1);
  EXPECT_EQ(pg_count(conn, "SELECT sum(last_seq) FROM morvalens.edge_durable_intake_senders"), 5);
  EXPECT_FALSE(
      conn.execute("UPDATE morvalens.edge_durable_intake SET seq = 1 WHERE sender_key_id = 'a'").has_value());
}

TEST(PostgresMigrations, RefusesDivergentAndMissingHistories) {
  PgTestDatabase pg;
  MORVA_REQUIRE_PG(pg);
  PgConn conn = pg.connect();
  ASSERT_TRUE(run_postgres_migrations("postgres", conn));

  ASSERT_TRUE(
      conn.execute("UPDATE morvalens.morva_persist_schema_history SET checksum = '1' WHERE version = 5"));
  auto divergent = run_postgres_migrations("postgres", conn);
  ASSERT_FALSE(divergent);
  EXPECT_EQ(divergent.error().message,
            "applied migration V5__readonly_role is different than filesystem one V5__readonly_role");

  ASSERT_TRUE(conn.execute("DELETE FROM morvalens.morva_persist_schema_history WHERE version = 5"));
  ASSERT_TRUE(conn.execute(
      "INSERT INTO morvalens.morva_persist_schema_history VALUES (23, 'trace_events_pipeline_columns', "
      "'2024-01-01T00:00:00.000Z', '7')"));
  auto missing = run_postgres_migrations("postgres", conn);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "migration V23__trace_events_pipeline_columns is missing from the filesystem");

  ASSERT_TRUE(conn.execute("DELETE FROM morvalens.morva_persist_schema_history WHERE version = 23"));
  ASSERT_TRUE(
      conn.execute("INSERT INTO morvalens.morva_persist_schema_history VALUES (9999, 'later', "
                   "'2030-01-01T00:00:00.000Z', '7')"));
  auto later = run_postgres_migrations("postgres", conn);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().message.starts_with(
      "the store was migrated by a later release of this software: its schema is at migration V9999__later, "
      "and this build's last is V"))
      << later.error().message;
}

TEST(PostgresMigrations, AFailingScriptLeavesNothingAndTheEarlierOnesStay) {
  PgTestDatabase pg;
  MORVA_REQUIRE_PG(pg);
  PgConn conn = pg.connect();
  MigrationRunner runner(
      {make("V1__good", "CREATE TABLE good (x INT);"),
       make("V2__bad", "CREATE TABLE half (x INT);\nINSERT INTO missing_table VALUES (1);")});
  runner.set_table_name(POSTGRES_HISTORY_TABLE);
  auto r = runner.run(conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "`error applying migration V2__bad`, `relation \"missing_table\" does not exist`");
  EXPECT_EQ(r.error().sqlstate, "42P01");
  EXPECT_EQ(pg_count(conn, "SELECT count(*) FROM morva_persist_schema_history"), 1);
  EXPECT_EQ(pg_count(conn, "SELECT count(*) FROM pg_tables WHERE tablename IN ('half', 'good')"), 1);
}

TEST(PostgresMigrations, TablesFilledByAnOlderReleaseReachTheLatestVersionWhole) {
  PgTestDatabase pg;
  MORVA_REQUIRE_PG(pg);
  PgConn conn = pg.connect();
  MigrationRunner full = postgres_migrations_runner();
  full.set_table_name(POSTGRES_HISTORY_TABLE);
  ASSERT_TRUE(runner_up_to(full, 78).run(conn).has_value());
  fill_before_the_rebuilds(conn, true);
  ASSERT_TRUE(runner_up_to(full, 96).run(conn).has_value());
  fill_intake_before_its_events(conn, true);
  auto applied = full.run(conn);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  for (const char* table : {"morvalens.trace_events", "morvalens.edge_outbound_queue",
                            "morvalens_derived.detection_events", "morvalens.edge_durable_intake"})
    EXPECT_EQ(pg_count(conn, fmt::format("SELECT count(*) FROM {}", table)), FILLED) << table;
  EXPECT_EQ(pg_count(conn, "SELECT count(*) FROM morvalens_derived.detection_events WHERE erased_at IS NULL"),
            FILLED);
  // Each message its own seq, numbered afresh from 1, and the counter at the last.
  EXPECT_EQ(
      pg_count(conn,
               "SELECT count(DISTINCT seq) FROM morvalens.edge_durable_intake WHERE seq BETWEEN 1 AND " +
                   std::to_string(FILLED)),
      FILLED);
  EXPECT_EQ(
      pg_count(conn, "SELECT last_seq FROM morvalens.edge_durable_intake_senders WHERE sender_key_id = 's'"),
      FILLED);
}

TEST(PostgresMigrations, TheWiderCohortCheckKeepsEveryHistoryRow) {
  PgTestDatabase pg;
  MORVA_REQUIRE_PG(pg);
  PgConn conn = pg.connect();
  MigrationRunner full = postgres_migrations_runner();
  full.set_table_name(POSTGRES_HISTORY_TABLE);
  ASSERT_TRUE(runner_up_to(full, 91).run(conn).has_value());
  ASSERT_TRUE(conn.execute(fmt::format(OLD_HISTORY_ROW, "morvalens.")).has_value());
  EXPECT_FALSE(conn.execute(fmt::format(AFFILIATIONS_ROW, "morvalens.")).has_value());

  auto applied = full.run(conn);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  ASSERT_EQ(applied->size(), 21u);  // the cohort widening, the stream producers, the durable intake,
  // the local identity bindings, the trace signatures' storage, the durable intake's events, the
  // replay horizons, the foreign keys' indexes, the scope blobs' count, the attestations' type
  // index, the events' time index, the intake's addressee, the horizons' lives, the signed
  // records' one id, the lives' taken envelopes, the blobs' keepers, why they are kept, the ids'
  // one form, the organisation rows' assertion order, the attestations' content index, the keys'
  // row hash index
  EXPECT_EQ(pg_count(conn,
                     "SELECT count(*) FROM morvalens.federation_group_versions WHERE cohort = 'community' "
                     "AND version = 1 AND snapshot = '{\"a\":1}'::jsonb AND persist_row_hash = 'h1'"),
            1);
  auto widened = conn.execute(fmt::format(AFFILIATIONS_ROW, "morvalens."));
  EXPECT_TRUE(widened.has_value()) << widened.error().message;
  EXPECT_FALSE(conn.execute("UPDATE morvalens.federation_group_versions SET cohort = 'self'").has_value());
}

// A row stored before the signatures' storage changed keeps its (compressed) form and reads back
// the same; a row stored after keeps the value out of line as it is. A repetitive text stands for
// the signature so that compression, where it is still tried, shows in the stored size.
TEST(PostgresMigrations, TraceSignaturesAreStoredUncompressedFromNowOnAndOldRowsStay) {
  PgTestDatabase pg;
  MORVA_REQUIRE_PG(pg);
  PgConn conn = pg.connect();
  MigrationRunner full = postgres_migrations_runner();
  full.set_table_name(POSTGRES_HISTORY_TABLE);
  ASSERT_TRUE(runner_up_to(full, 95).run(conn).has_value());
  constexpr std::string_view EVENT =
      "INSERT INTO morvalens.trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, "
      "payload, signature_ml_dsa_65, pubkey_ml_dsa_65) VALUES ('{}', 'th', 'ACTION_RESULT', "
      "'2024-01-01T00:00:00Z', 'ag', 'generic', '{{}}', repeat('QUJD', 1103), repeat('REVG', 651))";
  ASSERT_TRUE(conn.execute(fmt::format(EVENT, "before")).has_value());

  auto applied = full.run(conn);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  ASSERT_EQ(applied->size(), 17u);  // with the durable intake's events, the replay horizons, the
  // foreign keys' indexes, the scope blobs' count, the attestations' type index, the events' time
  // index, the intake's addressee, the horizons' lives, the signed records' one id, the lives'
  // taken envelopes, the blobs' keepers, why they are kept, the ids' one form, the
  // organisation rows' assertion order, the attestations' content index and the keys' row hash
  // index
  ASSERT_TRUE(conn.execute(fmt::format(EVENT, "after")).has_value());

  EXPECT_EQ(pg_count(conn,
                     "SELECT count(*) FROM pg_attribute WHERE attrelid = 'morvalens.trace_events'::regclass "
                     "AND attname IN ('signature_ml_dsa_65', 'pubkey_ml_dsa_65') AND attstorage = 'e'"),
            2);
  EXPECT_EQ(pg_count(conn,
                     "SELECT count(*) FROM pg_attribute WHERE attrelid = 'morvalens.trace_events'::regclass "
                     "AND attname = 'payload' AND attstorage = 'x'"),
            1);
  // Both rows give back exactly what was written.
  EXPECT_EQ(pg_count(conn,
                     "SELECT count(*) FROM morvalens.trace_events WHERE signature_ml_dsa_65 = repeat('QUJD', "
                     "1103) AND pubkey_ml_dsa_65 = repeat('REVG', 651)"),
            2);
  // 4,412 and 2,604 characters: compressed only in the older row.
  EXPECT_EQ(
      pg_count(conn,
               "SELECT count(*) FROM morvalens.trace_events WHERE trace_id = 'before' AND "
               "pg_column_size(signature_ml_dsa_65) < 1000 AND pg_column_size(pubkey_ml_dsa_65) < 1000"),
      1);
  EXPECT_EQ(
      pg_count(conn,
               "SELECT count(*) FROM morvalens.trace_events WHERE trace_id = 'after' AND "
               "pg_column_size(signature_ml_dsa_65) >= 4412 AND pg_column_size(pubkey_ml_dsa_65) >= 2604"),
      1);
}

// ---- attestation ids in the one form, over stores as the once-per-record upgrade left them ----

// A row as an older build left it: id as written, the record it holds (rows of one record share
// it), the duplicate_of that upgrade gave it, its receipt and expiry.
struct PlantedRow {
  std::string id;
  std::string record;
  std::string duplicate_of;  // empty: NULL
  std::string received;
  std::string expires;  // empty: NULL
  std::string tier = "federation";
};

constexpr std::string_view UPPER = "ABCDEF01-2345-4678-89AB-CDEF01234567";
constexpr std::string_view LOWER = "abcdef01-2345-4678-89ab-cdef01234567";
constexpr std::string_view OTHER = "00000000-0000-4000-8000-000000000009";

struct IdFormCase {
  std::string name;
  std::string type;  // the kind of record
  std::vector<PlantedRow> rows;
  // After the upgrade: "id>duplicate_of" of every row, and the kept row's receipt and expiry.
  std::vector<std::string> after;
  std::string kept_received;
  std::string kept_expires;
};

void PrintTo(const IdFormCase& c, std::ostream* os) { *os << c.name; }

std::vector<IdFormCase> id_form_cases() {
  const std::string up(UPPER), low(LOWER), other(OTHER);
  const std::string t1 = "2024-01-01T00:00:00+00:00", t2 = "2024-02-01T00:00:00+00:00";
  const std::string e1 = "2030-01-01T00:00:00+00:00";
  std::vector<IdFormCase> cases;
  for (const std::string type : {"delegates", "withdraws", "scores"}) {
    cases.push_back({type + ", standing row upper case, copy lower case",
                     type,
                     {{up, "r", "", t1, e1}, {low, "r", up, t2, ""}},
                     {low + ">"},
                     t1,
                     e1});
    cases.push_back({type + ", standing row lower case, copy upper case",
                     type,
                     {{low, "r", "", t1, ""}, {up, "r", low, t2, e1}},
                     {low + ">"},
                     t1,
                     e1});
    cases.push_back({type + ", three copies",
                     type,
                     {{up, "r", "", t1, ""},
                      {low, "r", up, t2, ""},
                      {"{" + up + "}", "r", up, t2, e1},
                      {other, "r", up, t2, ""}},
                     {other + ">" + low, low + ">"},
                     t1,
                     e1});
    cases.push_back({type + ", no row in the one form",
                     type,
                     {{"{" + up + "}", "r", "", t2, ""}, {"urn:uuid:" + low, "r", "{" + up + "}", t1, ""}},
                     {low + ">"},
                     t1,
                     ""});
  }
  // Another record under the one form keeps the spelled row apart.
  cases.push_back({"another record holds the one form",
                   "scores",
                   {{up, "r", "", t1, ""}, {low, "s", "", t2, ""}},
                   {up + ">", low + ">"},
                   t2,
                   ""});
  // A local row under the one form is no row of the federation record: it takes nothing's place.
  cases.push_back({"a local row holds the one form",
                   "scores",
                   {{up, "r", "", t1, ""}, {low, "r", "", t2, "", "local"}},
                   {up + ">", low + ">"},
                   t2,
                   ""});
  // A holder claim takes no place in the once-per-record index: its rows merge by the receipt rule.
  cases.push_back({"holder claim in two spellings",
                   "holds_bytes:sha256:0123abcd",
                   {{low, "r", "", t2, ""}, {up, "r", "", t1, e1}},
                   {low + ">"},
                   t1,
                   e1});
  return cases;
}

void plant(SqliteDb& db, const std::string& type, const PlantedRow& row) {
  fill(db,
       "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
       "attestation_type, asserted_at, expires_at, attestation_envelope, original_content_hash, "
       "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, tier, duplicate_of) "
       "VALUES (?1, 'o', 'o', ?2, ?4, nullif(?5, ''), '{}', CAST(?3 AS BLOB), 's', 'o', ?4, 'h', ?7, "
       "nullif(?6, ''))",
       {row.id, type, row.record, row.received, row.expires, row.duplicate_of, row.tier});
}

std::vector<std::string> id_rows(SqliteDb& db) {
  return texts(db,
               "SELECT attestation_id || '>' || coalesce(duplicate_of, '') FROM federation_attestations "
               "ORDER BY attestation_id");
}

// The store at 114 with the case's rows and a binding naming its first row.
void plant_case(SqliteDb& db, const IdFormCase& c) {
  ASSERT_TRUE(runner_up_to(sqlite_migrations_runner(), 114).run(db).has_value());
  ASSERT_TRUE(db.execute_script(testing::PLANTED_ATTESTER));
  for (const PlantedRow& row : c.rows) plant(db, c.type, row);
  fill(db,
       "INSERT INTO identity_canonical_binding (canonical_hash, federation_key_id, binding_attestation_id, "
       "bound_at) VALUES ('c', 'o', ?1, '2024-01-01T00:00:00+00:00')",
       {c.rows.front().id});
}

class IdFormUpgrade : public ::testing::TestWithParam<IdFormCase> {};

// Every record keeps one row standing for it, no row names itself or a row that is gone, and
// the kept row holds the earliest receipt and any expiry either row had.
TEST_P(IdFormUpgrade, EveryRecordKeepsItsPlaceAndItsReceipt) {
  const IdFormCase& c = GetParam();
  TempDir dir;
  SqliteDb db = open_sqlite(dir.file("forms.db"));
  plant_case(db, c);
  auto applied = sqlite_migrations_runner().run(db);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(id_rows(db), c.after);
  const std::string kept = std::string(c.after.back().substr(0, c.after.back().find('>')));
  EXPECT_EQ(texts(db,
                  "SELECT scrub_timestamp || '|' || coalesce(expires_at, '') FROM federation_attestations "
                  "WHERE attestation_id = '" +
                      kept + "'"),
            (std::vector<std::string>{c.kept_received + "|" + c.kept_expires}));
  EXPECT_EQ(sqlite_count(db,
                         "SELECT count(*) FROM federation_attestations a WHERE duplicate_of IS NOT NULL "
                         "AND NOT EXISTS (SELECT 1 FROM federation_attestations b WHERE "
                         "b.attestation_id = a.duplicate_of AND b.duplicate_of IS NULL)"),
            0);
  EXPECT_EQ(sqlite_count(db,
                         "SELECT count(*) FROM identity_canonical_binding b JOIN federation_attestations a "
                         "ON a.attestation_id = b.binding_attestation_id"),
            1);
}

INSTANTIATE_TEST_SUITE_P(Cases, IdFormUpgrade, ::testing::ValuesIn(id_form_cases()),
                         morva::test::row_names(id_form_cases(), &IdFormCase::name));

// The one-id-form upgrade as a release first shipped it: a store it migrated keeps its checksum.
constexpr std::string_view V115_AS_SHIPPED =
    R"(-- Every attestation id in the one text form a store keeps (lower-case, hyphenated). An earlier
-- build kept a relay's spelling (upper case, braces, urn:uuid:, no hyphens), and the same claim
-- put again in the one form made a second row. A row whose id is free in that form is renamed;
-- one whose form a row of the same signed record holds is merged into it (the rows that name it
-- then name the kept one); one whose form another record holds keeps its spelling.
CREATE TEMP TABLE attestation_id_forms AS
SELECT written, CASE
    WHEN length(bare) = 32 AND bare NOT GLOB '*[^0-9a-f]*'
        THEN substr(bare, 1, 8) || '-' || substr(bare, 9, 4) || '-' || substr(bare, 13, 4) || '-' ||
             substr(bare, 17, 4) || '-' || substr(bare, 21, 12)
    WHEN bare GLOB '[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]' THEN bare
    ELSE written END AS canon
FROM (SELECT attestation_id AS written,
             replace(replace(replace(lower(attestation_id), 'urn:uuid:', ''), '{', ''), '}', '') AS bare
      FROM federation_attestations);
DELETE FROM attestation_id_forms WHERE canon = written;

UPDATE OR IGNORE federation_attestations
SET attestation_id = (SELECT canon FROM attestation_id_forms WHERE written = federation_attestations.attestation_id)
WHERE attestation_id IN (SELECT written FROM attestation_id_forms);

DELETE FROM federation_attestations
WHERE attestation_id IN (SELECT written FROM attestation_id_forms)
  AND EXISTS (SELECT 1 FROM attestation_id_forms f JOIN federation_attestations kept ON kept.attestation_id = f.canon
              WHERE f.written = federation_attestations.attestation_id
                AND kept.attesting_key_id = federation_attestations.attesting_key_id
                AND kept.attestation_type = federation_attestations.attestation_type
                AND kept.original_content_hash IS federation_attestations.original_content_hash);

-- The ids that are gone (renamed or merged) in the rows that name them.
DELETE FROM attestation_id_forms WHERE written IN (SELECT attestation_id FROM federation_attestations);
UPDATE federation_attestations SET duplicate_of = (SELECT canon FROM attestation_id_forms WHERE written = duplicate_of)
WHERE duplicate_of IN (SELECT written FROM attestation_id_forms);
UPDATE identity_canonical_binding
SET binding_attestation_id = (SELECT canon FROM attestation_id_forms WHERE written = binding_attestation_id)
WHERE binding_attestation_id IN (SELECT written FROM attestation_id_forms);
DROP TABLE attestation_id_forms;
)";

// A store that upgrade migrated opens, and what it left naming itself stands for its record again.
TEST(SqliteMigrations, AStoreTheFirstIdFormUpgradeMigratedIsRepaired) {
  for (const IdFormCase& c : id_form_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SqliteDb db = open_sqlite(dir.file("shipped.db"));
    plant_case(db, c);
    std::vector<Migration> shipped = runner_up_to(sqlite_migrations_runner(), 114).migrations();
    shipped.push_back(make("V115__one_attestation_id_form", std::string(V115_AS_SHIPPED)));
    ASSERT_TRUE(MigrationRunner(shipped).run(db).has_value());
    auto applied = sqlite_migrations_runner().run(db);
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
    EXPECT_EQ(
        sqlite_count(db, "SELECT count(*) FROM federation_attestations WHERE duplicate_of = attestation_id"),
        0);
    // Each record has one row standing for it.
    EXPECT_EQ(sqlite_count(db, "SELECT count(*) FROM federation_attestations WHERE duplicate_of IS NULL"),
              sqlite_count(db, "SELECT count(DISTINCT original_content_hash) FROM federation_attestations"));
  }
}

// 10^5 records, each under an id in another spelling (half with a copy under the one form): one
// pass, whatever the count. Quadratic, this would take hours.
TEST(SqliteMigrations, AHundredThousandIdsInAnotherSpellingAreBroughtToOneForm) {
  constexpr int RECORDS = 100000;
  TempDir dir;
  SqliteDb db = open_sqlite(dir.file("many.db"));
  ASSERT_TRUE(testing::plant_spelled_records(db, sqlite_migrations_runner(), RECORDS));
  auto applied = sqlite_migrations_runner().run(db);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(sqlite_count(db, "SELECT count(*) FROM federation_attestations"), RECORDS);
  EXPECT_EQ(sqlite_count(db,
                         "SELECT count(*) FROM federation_attestations WHERE duplicate_of IS NULL AND "
                         "attestation_id = lower(attestation_id)"),
            RECORDS);
}

}  // namespace migration_runner_cases
}  // namespace
}  // namespace morva::persist::store
