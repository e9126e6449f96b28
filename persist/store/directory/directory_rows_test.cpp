/*
 * Checks that the directory's row mappers either return every row or refuse the whole listing with
 * the expected error. Each SQLite test opens an in-memory database, prepares a SELECT of literals
 * shaped like stored rows, and hands the unstepped statement to the mapper, which steps it; no
 * table is created. The order of the literals therefore matters, since those mappers read by
 * position. Damaged transport times and witness rows come from case tables that feed parameterised
 * tests, so a new case is one more entry. The last test runs the Postgres mappers on results that
 * were already executed.
 */
#include "persist/store/directory/directory_rows.hpp"

#include "base/test_rows.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::store {
namespace {

// Callers declare the database before the statement they get here, so the statement is destroyed
// before its connection.
SqliteStatement prepare(SqliteDb& db, const char* sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message);
  return std::move(*stmt);
}

TEST(DirectoryRows, SqlitePendingRowsFailAsAWholeOnOneBadEnvelope) {
  auto db = SqliteDb::open(":memory:");
  ASSERT_TRUE(db.has_value());
  // The second envelope is an array: the envelope pass asks for readable JSON, not for an object,
  // so both rows come through in statement order.
  auto good =
      prepare(*db, R"(SELECT 'a1', '{"x":1}', 'sig', 'alice' UNION ALL SELECT 'a2', '[]', 'sig2', 'bob')");
  auto rows =
      sqlite_pending_pqc_rows(good, PendingPqcTable::attestations, "list_hybrid_pending_attestations");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(json::write_compact((*rows)[0].envelope), R"({"x":1})");
  EXPECT_EQ((*rows)[1].scrub_key_id, "bob");

  // The first row is good on purpose. It shows that a row already read is given up when a later
  // one fails, so a caller never gets a partial list.
  auto bad = prepare(*db, R"(SELECT 'a1', '{"x":1}', 's', 'k' UNION ALL SELECT 'a2', 'not json', 's', 'k')");
  auto failed =
      sqlite_pending_pqc_rows(bad, PendingPqcTable::attestations, "list_hybrid_pending_attestations");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("backend: attestation_envelope decode: "))
      << failed.error().message();

  // The envelope {} reads, so the NULL signature is the only fault. A failed column read is
  // labelled with the method's name, unlike the envelope failure above, which names the envelope.
  auto null_sig = prepare(*db, "SELECT 'k', '{}', NULL, 'k'");
  auto refused = sqlite_pending_pqc_rows(null_sig, PendingPqcTable::keys, "list_hybrid_pending_keys");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("backend: list_hybrid_pending_keys: "))
      << refused.error().message();
}

TEST(DirectoryRows, SqliteTransportTimesAreReadNotRepaired) {
  auto db = SqliteDb::open(":memory:");
  ASSERT_TRUE(db.has_value());
  // The first row has a space in place of the T and a +00:00 offset; the second has Z and a NULL
  // last_seen_at, the one time of the two that may be absent.
  auto stmt =
      prepare(*db,
              "SELECT 'o', 'k', 'd', '2024-05-01 12:00:00+00:00', '2024-05-01T12:00:00+00:00' UNION ALL "
              "SELECT 'o', 'k', 'f', '2024-05-01T12:00:00Z', NULL");
  auto rows = sqlite_transport_destination_rows(stmt, "list_transport_destinations_for");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  // Midnight UTC on 2024-05-01 is 1714521600, and twelve hours add 43200, so both spellings in the
  // first row must give 1714564800.
  EXPECT_EQ((*rows)[0].asserted_at, Timestamp::from_unix_seconds(1'714'564'800));  // space separator
  EXPECT_EQ((*rows)[0].last_seen_at, Timestamp::from_unix_seconds(1'714'564'800));
  EXPECT_FALSE((*rows)[1].last_seen_at);
}

// The message is the start of the expected error, up to the point where the time parser's own
// wording begins; the test compares it as a prefix.
struct TransportTimeCase {
  const char* name;
  const char* sql;
  const char* message;
};

// The index in each message counts columns from 0, so asserted_at, the fourth literal, is 3 and
// last_seen_at is 4. Each row has just one bad time, which ties the error to its column.
const std::vector<TransportTimeCase>& transport_time_cases() {
  static const std::vector<TransportTimeCase> cases = {
      {"asserted_at not a date", "SELECT 'o', 'k', 'd', 'not a date', NULL",
       "backend: list_transport_destinations_for: Conversion error from type Text at index: 3, "
       "transport_destinations.asserted_at \"not a date\" does not read as RFC 3339: "},
      {"last_seen_at garbage", "SELECT 'o', 'k', 'e', '2024-05-01T12:00:00Z', 'garbage'",
       "backend: list_transport_destinations_for: Conversion error from type Text at index: 4, "
       "transport_destinations.last_seen_at \"garbage\" does not read as RFC 3339: "},
  };
  return cases;
}

// A time that does not read fails the listing naming its column: never now, never absent.
class SqliteTransportTimes : public ::testing::TestWithParam<TransportTimeCase> {};

TEST_P(SqliteTransportTimes, ADamagedTimeFailsTheListing) {
  const TransportTimeCase& c = GetParam();
  auto db = SqliteDb::open(":memory:");
  ASSERT_TRUE(db.has_value());
  auto bad = prepare(*db, c.sql);
  auto refused = sqlite_transport_destination_rows(bad, "list_transport_destinations_for");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with(c.message)) << refused.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteTransportTimes, ::testing::ValuesIn(transport_time_cases()),
                         morva::test::row_names(transport_time_cases(), &TransportTimeCase::name));

TEST(DirectoryRows, SqliteWitnessRowsKeepTheirWidthsAndRefuseBadNamespaces) {
  auto db = SqliteDb::open(":memory:");
  ASSERT_TRUE(db.has_value());
  // 4294967295 and 65535 are the largest values of 32 and 16 unsigned bits, so this row sits
  // exactly on the upper limits and must still be accepted.
  auto stmt = prepare(*db, R"(SELECT 'p', 7, 8, '["a","b"]', 'root', 4294967295, 65535, 's', 'pq', 'k')");
  auto rows = sqlite_witness_rows(stmt, "list_wholeness_witnesses_for_peer");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].leaf_count, 4294967295u);
  EXPECT_EQ((*rows)[0].witness_version, 65535u);
  EXPECT_EQ((*rows)[0].claim_namespaces, (std::vector<std::string>{"a", "b"}));
}

struct WitnessRowCase {
  const char* name;
  const char* sql;
  std::string message;
};

// The numbers past a limit are chosen so that a plain narrowing would hide the damage: 4294967297
// is 2^32 + 1 and 65537 is 2^16 + 1, and both would turn into an ordinary 1.
const std::vector<WitnessRowCase>& witness_row_cases() {
  static const std::vector<WitnessRowCase> cases = {
      {"namespaces an object", R"(SELECT 'p', 7, 8, '{"a":1}', 'root', 1, 1, 's', 'pq', 'k')",
       "backend: list_wholeness_witnesses_for_peer: wholeness_witness_corpus.claim_namespaces "
       "\"{\\\"a\\\":1}\" "
       "does not read: invalid type: expected a sequence"},
      {"a namespace not a string", R"(SELECT 'p', 7, 8, '["a",1]', 'root', 1, 1, 's', 'pq', 'k')",
       "backend: list_wholeness_witnesses_for_peer: wholeness_witness_corpus.claim_namespaces "
       "\"[\\\"a\\\",1]\" does not read: invalid type: expected a string"},
      // Stored integers past their field's width are damage, not their low bits.
      {"epoch_id negative", R"(SELECT 'p', -1, 8, '[]', 'root', 1, 1, 's', 'pq', 'k')",
       "backend: witness epoch_id out of u64 range"},
      {"leaf_count past 32 bits", R"(SELECT 'p', 7, 8, '[]', 'root', 4294967297, 1, 's', 'pq', 'k')",
       "backend: witness leaf_count out of u32 range"},
      {"observed_at negative", R"(SELECT 'p', 7, -8, '[]', 'root', 1, 1, 's', 'pq', 'k')",
       "backend: witness observed_at out of u64 range"},
      {"witness_version past 16 bits", R"(SELECT 'p', 7, 8, '[]', 'root', 1, 65537, 's', 'pq', 'k')",
       "backend: witness_version out of u16 range"},
  };
  return cases;
}

class SqliteWitnessRowRefusals : public ::testing::TestWithParam<WitnessRowCase> {};

TEST_P(SqliteWitnessRowRefusals, ABadRowIsRefused) {
  const WitnessRowCase& c = GetParam();
  auto db = SqliteDb::open(":memory:");
  ASSERT_TRUE(db.has_value());
  auto s = prepare(*db, c.sql);
  auto refused = sqlite_witness_rows(s, "list_wholeness_witnesses_for_peer");
  ASSERT_FALSE(refused.has_value());
  // These messages are compared in full, so a change to the wording in the mapper has to be made
  // in the case table too.
  EXPECT_EQ(refused.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Rows, SqliteWitnessRowRefusals, ::testing::ValuesIn(witness_row_cases()),
                         morva::test::row_names(witness_row_cases(), &WitnessRowCase::name));

TEST(DirectoryRows, PostgresPendingAndTransportRows) {
  testing::DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  auto conn = pg->pool_get();
  ASSERT_TRUE(conn.has_value());
  // UNION ALL takes its column names from the first SELECT, so the aliases there serve both rows.
  // Row k1 reads, and the NULL envelope of k2 alone fails the listing.
  auto pending = (*conn)->execute(
      "SELECT 'k1'::text AS key_id, '{\"a\":1}'::jsonb AS registration_envelope, 's'::text AS "
      "scrub_signature_classical, 'k1'::text AS scrub_key_id "
      "UNION ALL SELECT 'k2', NULL, 's', 'k2'");
  ASSERT_TRUE(pending.has_value()) << pending.error().message;
  auto rows = pg_pending_pqc_rows(*pending, PendingPqcTable::keys);
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().message().starts_with("backend: decode column registration_envelope: "))
      << rows.error().message();

  // The literals have no aliases, so Postgres names these columns after their types, text and
  // timestamptz. The mapper can only find them by position.
  auto dest = (*conn)->execute(
      "SELECT 'o'::text, 'k'::text, 'd'::text, '2024-05-01T12:00:00Z'::timestamptz, NULL::timestamptz");
  ASSERT_TRUE(dest.has_value()) << dest.error().message;
  auto d = pg_transport_destination_rows(*dest);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ((*d)[0].asserted_at, Timestamp::from_unix_seconds(1'714'564'800));
  EXPECT_FALSE((*d)[0].last_seen_at);
}

}  // namespace
}  // namespace morva::persist::store
