// The Postgres maintenance passes against a migrated test database.
#include "persist/engine/maintenance_pg.hpp"

#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::engine {
namespace {

using store::PgParam;
using store::PostgresBackend;
using store::testing::DualBackends;

// Writes one key row directly in SQL. valid_until is spliced in as an SQL expression, so NULL and
// NOW() arithmetic are worked out by the server, while the key id goes in as a bound parameter.
// valid_from lies two days back, which keeps an expiry one hour ago later than the start of the
// key's validity.
void add_key(DualBackends& b, const std::string& key_id, const char* valid_until_sql) {
  const PgParam params[] = {PgParam::text(key_id)};
  b.pg_exec(
      "INSERT INTO morvalens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
      "identity_ref, "
      "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
      "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ($1, 'pk', 'hybrid', 'agent', 'ref', NOW() - "
      "INTERVAL '2 days', " +
          std::string(valid_until_sql) +
          ", jsonb_build_object('key_id', $1::text), decode(repeat('00', 32), 'hex'), 'sig', $1, NOW() - "
          "INTERVAL '2 days', 'h')",
      params);
}

TEST(MaintenancePg, ArchiveKeepsKeysOthersStillName) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  // The pass runs first with nothing to remove: a module that deletes no row must still report
  // itself with 0. The whole map is compared, so a missing or an extra module name fails as well.
  auto empty = archive_expired(*pg, {store::ArchiveWindow::SubstrateDefault{}});
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->total_removed, 0u);
  EXPECT_EQ(
      empty->per_module,
      (std::map<std::string, std::uint64_t>{
          {"federation_keys_expired", 0}, {"incidents", 0}, {"secrets_access_log", 0}, {"telemetry", 0}}));

  // Four cases of expiry: no end, an end still ahead, an end passed with no reference, and an end
  // passed on a key that another row names.
  add_key(b, "k-open", "NULL");
  add_key(b, "k-ahead", "NOW() + INTERVAL '1 day'");
  add_key(b, "k-expired", "NOW() - INTERVAL '1 hour'");
  add_key(b, "k-expired-named", "NOW() - INTERVAL '1 hour'");
  // A revocation names the second expired key: its public key must stay to check that row.
  const PgParam named[] = {PgParam::text("k-expired-named")};
  b.pg_exec(
      "INSERT INTO morvalens.federation_revocations (revoked_key_id, revoking_key_id, revoked_at, "
      "effective_at, "
      "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash) VALUES ($1, $1, NOW(), NOW(), '{}', decode(repeat('00', 32), 'hex'), 'sig', $1, "
      "NOW(), 'h')",
      named);

  // An hour past its end is too recent for the default window, so both expired keys survive this
  // pass and are still there for the next one.
  auto by_default = archive_expired(*pg, {store::ArchiveWindow::SubstrateDefault{}});
  ASSERT_TRUE(by_default.has_value()) << by_default.error().message();
  EXPECT_EQ(by_default->per_module.at("federation_keys_expired"), 0u);  // not 180 days past yet

  // Custom{0} moves the cutoff to now. Both expired keys are then old enough, and only the
  // revocation tells them apart: one row goes, not two.
  auto now_cutoff = archive_expired(*pg, {store::ArchiveWindow::Custom{0}});
  ASSERT_TRUE(now_cutoff.has_value()) << now_cutoff.error().message();
  EXPECT_EQ(now_cutoff->per_module.at("federation_keys_expired"), 1u);
  EXPECT_EQ(now_cutoff->total_removed, 1u);
  auto conn = pg->pool_get();
  ASSERT_TRUE(conn.has_value());
  // The names are joined in sorted order, so one string comparison checks both who stayed and that
  // nobody else did.
  auto left =
      (*conn)->execute("SELECT string_agg(key_id, ',' ORDER BY key_id) FROM morvalens.federation_keys");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->text(0, 0), "k-ahead,k-expired-named,k-open");
}

TEST(MaintenancePg, AFailingModuleEndsThePassAfterTheEarlierOnes) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  // With its table gone the incidents DELETE must fail. CASCADE also drops whatever depends on the
  // table, which would otherwise make the DROP itself fail.
  b.pg_exec("DROP TABLE morvalens.incident_records CASCADE");
  auto failed = archive_expired(*pg, {store::ArchiveWindow::Custom{0}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind_token(), "maintenance_backend");
  // rfind with position 0 is a starts-with test. The text after the prefix comes from the database
  // and is left open.
  EXPECT_EQ(failed.error().message().rfind("backend: DELETE incidents: ", 0), 0u) << failed.error().message();
}

TEST(MaintenancePg, RetentionListAndVacuum) {
  DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  // Cleared first, so the empty answer is tested whatever rows the table held before.
  b.pg_exec("DELETE FROM morvalens.retention_policies");
  auto none = list_retention(*pg);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
  // Inserted in reverse name order, so finding aa_calls first shows that the listing sorts by
  // table name. One row has byte limits and the other has NULL, which must arrive as an empty
  // optional and not as 0.
  b.pg_exec(
      "INSERT INTO morvalens.retention_policies (table_name, time_column, min_keep_secs, "
      "pressure_trigger_bytes, "
      "pressure_target_bytes, interval_secs, updated_at) VALUES ('zz_events', 'ts', 60, NULL, NULL, 30, "
      "NOW()), "
      "('aa_calls', 'created_at', 120, 1000, 500, 10, NOW())");
  auto listed = list_retention(*pg);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].table_name, "aa_calls");
  EXPECT_EQ((*listed)[0].policy.pressure_target_bytes, 500u);
  EXPECT_EQ((*listed)[1].table_name, "zz_events");
  EXPECT_FALSE((*listed)[1].policy.pressure_trigger_bytes.has_value());

  auto vacuumed = vacuum(*pg);
  ASSERT_TRUE(vacuumed.has_value()) << vacuumed.error().message();
  EXPECT_EQ(vacuumed->dialect, "postgres");
}

}  // namespace
}  // namespace morva::persist::engine
