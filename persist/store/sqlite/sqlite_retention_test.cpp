/*
 * Runs the SQLite maintenance operations on a real database and checks what goes, what stays and
 * how errors read. The Archive fixture seeds rows on both sides of the modules' cutoffs, with most
 * times counted back from the moment of the run by ago, so the expected counts follow from the
 * seeded ages and no clock has to be faked. The tests then compare the report with the rows left
 * in the tables.
 */
#include "persist/store/sqlite/sqlite_retention.hpp"

#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morva::persist::store {
namespace {

using testing::DualBackends;

// Works in whole seconds. A negative argument gives a time ahead: ago(-3600) is one hour from now.
std::string ago(std::int64_t seconds) {
  return sqlite_time_text(Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() - seconds));
}

TEST(SqliteRetention, ListsPoliciesInNameOrder) {
  DualBackends b;
  EXPECT_TRUE(list_retention(b.sqlite())->empty());
  // 'zeta' goes in before 'alpha', so a listing in insertion order would fail, and each row leaves
  // a different pressure column NULL.
  b.sqlite_exec(
      "INSERT INTO retention_policies (table_name, time_column, min_keep_secs, pressure_trigger_bytes, "
      "pressure_target_bytes, interval_secs, updated_at) VALUES ('zeta', 'ts', 10, NULL, 5, 60, 'now'), "
      "('alpha', 'created_at', 20, 100, NULL, 30, 'now')");
  auto rows = list_retention(b.sqlite());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].table_name, "alpha");
  EXPECT_EQ((*rows)[0].policy.pressure_trigger_bytes, std::optional<std::uint64_t>(100));
  EXPECT_FALSE((*rows)[0].policy.pressure_target_bytes);
  EXPECT_EQ((*rows)[1].policy.min_keep_secs, 10u);

  // The text 'x' is refused by the integer read, and the listing fails as a whole although
  // 'alpha', which comes first, still reads.
  b.sqlite_exec("UPDATE retention_policies SET min_keep_secs = 'x' WHERE table_name = 'zeta'");
  auto bad = list_retention(b.sqlite());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("backend: list_retention: ")) << bad.error().message();
}

class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    // 'expired' and 'live' share one observation time and differ in expires_at, which separates
    // the default window from a custom one. julianday('x') is NULL, so 'unreadable' matches
    // neither condition.
    b.sqlite_exec(fmt::format(
        "INSERT INTO morvagraph_telemetry_metrics (metric_name, tenant_id, value, observed_at, expires_at) "
        "VALUES "
        "('expired', 't', 1, '{0}', '{1}'), ('live', 't', 1, '{0}', '{2}'), ('unreadable', 't', 1, 'x', 'x')",
        ago(10), ago(1), ago(-3600)));
    // One row on each side of the 30-day floor: 31 days old and one minute old.
    b.sqlite_exec(fmt::format(
        "INSERT INTO morvalens_secrets_access_log (accessor, operation, success, created_at) VALUES "
        "('a', 'store', 1, '{}'), ('b', 'store', 1, '{}')",
        ago(31 * 86'400), ago(60)));
    // Both incidents are 100 days old, past the 90-day default, so only the state decides between
    // them.
    b.sqlite_exec(fmt::format(
        "INSERT INTO morvalens_incident_records (incident_id, tenant_id, severity, category, title, state, "
        "first_seen_at, last_seen_at, persist_row_hash) VALUES ('i1', 't', 'info', 'c', 't', 'closed', "
        "'{0}', '{0}', "
        "'h'), ('i2', 't', 'info', 'c', 't', 'resolved', '{0}', '{0}', 'h')",
        ago(100 * 86'400)));
    // Three keys expired 200 days ago; "named" is still named by an occurrence row.
    for (const char* id : {"old", "named", "self-id"}) {
      // At 200 days past valid_until all three are beyond the 180-day default, so only a reference
      // can keep them. Each names itself in scrub_key_id, which does not hold it back: 'old' still
      // goes.
      b.sqlite_exec(fmt::format(
          "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
          "identity_ref, "
          "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
          "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('{0}', 'k', 'hybrid', 'agent', 'r', "
          "'{1}', '{2}', "
          "json_object('key_id', '{0}'), x'00', 's', '{0}', '{1}', 'h')",
          id, ago(400 * 86'400), ago(200 * 86'400)));
    }
    // valid_until is left out, so this key is never a candidate.
    b.sqlite_exec(
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
        "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, persist_row_hash) VALUES ('forever', 'k', 'hybrid', 'agent', 'r', "
        "'2020-01-01T00:00:00+00:00', "
        "'{}', x'00', 's', 'forever', '2020-01-01T00:00:00+00:00', 'h')");
    // This one row holds two keys: 'self-id' through identity_key_id and 'named' through
    // occurrence_key_id.
    b.sqlite_exec(
        "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
        "asserted_at, "
        "persist_row_hash) VALUES ('self-id', 'named', 'server', '2020-01-01T00:00:00+00:00', 'h')");
  }
  // Takes the connection lock for the query and gives it up on return, so it belongs after the
  // operation under test, not inside another lock.
  std::int64_t count(const char* table) {
    auto conn = b.sqlite().lock();
    auto stmt = conn->prepare(fmt::format("SELECT count(*) FROM {}", table));
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->column_int64(0);
  }
  DualBackends b;
};

TEST_F(Archive, DefaultCutoffsAndReferencedKeysAreKept) {
  auto report = archive_expired(b.sqlite(), ArchiveWindow{ArchiveWindow::SubstrateDefault{}});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // One row each: the telemetry row that expired a second ago, the 31-day-old log entry, the
  // closed incident and the key 'old'.
  const std::map<std::string, std::uint64_t> want = {
      {"telemetry", 1}, {"secrets_access_log", 1}, {"incidents", 1}, {"federation_keys_expired", 1}};
  EXPECT_EQ(report->per_module, want);
  EXPECT_EQ(report->total_removed, 4u);
  EXPECT_EQ(count("federation_keys"), 3);  // "named" and "self-id" are referenced, "forever" never expires
  EXPECT_EQ(count("morvalens_incident_records"), 1);
}

TEST_F(Archive, CustomZeroCutsAtNow) {
  // The cutoff is now and the comparison is strict, so the seeded ages of 10 seconds and more put
  // the rows clearly before it.
  auto report = archive_expired(b.sqlite(), ArchiveWindow{ArchiveWindow::Custom{0}});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->per_module.at("telemetry"), 2u);  // both observed before now; the unreadable one stays
  // The access log keeps its last 30 days whatever the window: only the 31-day-old row goes.
  EXPECT_EQ(report->per_module.at("secrets_access_log"), 1u);
  EXPECT_EQ(count("morvalens_secrets_access_log"), 1);
  EXPECT_EQ(count("morvagraph_telemetry_metrics"), 1);
}

TEST_F(Archive, AFailingModuleKeepsEarlierDeletions) {
  // Incidents come third, so telemetry and the access log have been handled when the pass stops,
  // and the keys are not reached.
  b.sqlite_exec("DROP TABLE morvalens_incident_records");
  auto report = archive_expired(b.sqlite(), ArchiveWindow{ArchiveWindow::SubstrateDefault{}});
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(), "backend: DELETE incidents: no such table: morvalens_incident_records");
  EXPECT_EQ(report.error().kind_token(), "maintenance_backend");
  // One of two rows is left: the access log deletion was not undone by the later failure.
  EXPECT_EQ(count("morvalens_secrets_access_log"), 1);
}

TEST(SqliteVacuum, ReportsTheDialect) {
  DualBackends b;
  auto report = vacuum(b.sqlite());
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // The duration is not checked, since a small database may take 0 ms.
  EXPECT_EQ(report->dialect, "sqlite");
}

}  // namespace
}  // namespace morva::persist::store
