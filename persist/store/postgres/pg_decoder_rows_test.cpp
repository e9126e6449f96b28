// The Postgres column getters and the record decoders on rows the server builds from literals: good
// rows, and damaged ones (NULLs, other SQL types, out-of-set texts, out-of-range numbers) made with
// casts. Then the local replace under two concurrent writers.
#include "base/json/record.hpp"
#include "base/test_rows.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/store/directory/directory_shared_instance.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/postgres/pg_attestation_rows.hpp"
#include "persist/store/postgres/pg_key_rows.hpp"
#include "persist/store/postgres/pg_location_org_rows.hpp"
#include "persist/store/postgres/pg_occurrence_rows.hpp"
#include "persist/store/postgres/pg_retention_rows.hpp"
#include "persist/store/postgres/pg_revocation_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/pg_trust_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::store {
namespace {
namespace pg_decoder_rows_cases {

using Columns = std::vector<std::pair<std::string, std::string>>;

// SELECT of `base` with some columns replaced; an empty expression leaves the column out.
std::string select_of(const Columns& base, const std::map<std::string, std::string>& changed) {
  // Walks `base` in its own order, so the SELECT list keeps the table's column order whatever
  // order `changed` was written in. With LEASE_COLUMNS and owner_pid changed to "7::bigint" the
  // text starts "SELECT 'mesh'::text AS instance_name, 7::bigint AS owner_pid, ".
  std::string sql = "SELECT ";
  bool first = true;
  for (const auto& [name, expr] : base) {
    // Lookup runs from the base columns to the changes, so a key in `changed` that matches no base
    // name has no effect and raises no error. A misspelt column name in a case therefore leaves
    // the row undamaged.
    auto it = changed.find(name);
    const std::string& e = it == changed.end() ? expr : it->second;
    // This must come before the comma is written. Otherwise a left-out column would leave two
    // commas in a row, which the server rejects as a syntax error.
    if (e.empty()) continue;
    // The separator depends on whether something was already written, not on the position in
    // `base`, because the first base column may itself be left out.
    if (!first) sql += ", ";
    first = false;
    // The alias is written without quotes, so Postgres folds it to lower case. Names in the tables
    // must be plain lower-case identifiers to come back as the decoders ask for them.
    sql += e + " AS " + name;
  }
  return sql;
}

// "ok " and the record's JSON, or "err " and the error's text form.
template <class R>
std::string outcome(const R& r) {
  // The record is written as compact JSON, with no blanks after colons or commas, and the expected
  // fragments in the cases must be spelled the same way.
  if (r) return "ok " + json::write_compact(*r);
  return "err " + r.error().message();
}

// A full, valid key row. Every literal carries a cast because the getters check the SQL type the
// server reports, and an uncast literal would not fix it. The hash begins with a zero byte, so the
// expected text 00abff also shows that the bytes are not cut off at a zero.
const Columns KEY_COLUMNS = {
    {"original_content_hash", "'\\x00abff'::bytea"},
    {"roles", "ARRAY['steward']::text[]"},
    {"attestation_evidence", "'{\"e\":1}'::jsonb"},
    {"key_id", "'k1'::text"},
    {"pubkey_ed25519_base64", "'pk'::text"},
    {"pubkey_ml_dsa_65_base64", "'pq'::text"},
    {"algorithm", "'hybrid'::text"},
    {"identity_type", "'node'::text"},
    {"identity_ref", "'ref'::text"},
    {"valid_from", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"valid_until", "'2025-05-01 12:00:00+00'::timestamptz"},
    {"registration_envelope", "'{}'::jsonb"},
    {"scrub_signature_classical", "'sig'::text"},
    {"scrub_signature_pqc", "'psig'::text"},
    {"scrub_key_id", "'k1'::text"},
    {"scrub_timestamp", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"pqc_completed_at", "'2024-05-02 12:00:00+00'::timestamptz"},
    {"persist_row_hash", "'h'::text"},
};
// The id is cast to uuid and then to text because the decoder reads text; a case drops the second
// cast and expects a refusal. Both post-quantum columns are NULL here, so the unchanged parts of
// this row already cover those absent values.
const Columns REVOCATION_COLUMNS = {
    {"original_content_hash", "'\\x0a'::bytea"},
    {"revocation_id", "'00000000-0000-4000-8000-000000000001'::uuid::text"},
    {"revoked_key_id", "'k1'::text"},
    {"revoking_key_id", "'k2'::text"},
    {"reason", "'lost'::text"},
    {"revoked_at", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"effective_at", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"revocation_envelope", "'{}'::jsonb"},
    {"scrub_signature_classical", "'sig'::text"},
    {"scrub_signature_pqc", "NULL::text"},
    {"scrub_key_id", "'k2'::text"},
    {"scrub_timestamp", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"pqc_completed_at", "NULL::timestamptz"},
    {"observed_region", "'anywhere at all'::text"},
    {"persist_row_hash", "'h'::text"},
};
// The second domain contains a double quote, a character Postgres has to escape inside the text
// form of an array and JSON has to escape again. The expected fragment shows it arriving as one
// element, b"c.
const Columns TRUST_COLUMNS = {
    {"trust_type", "'partnered'::text"},
    {"trust_relationship", "'registry'::text"},
    {"trusted_by", "'steward'::text"},
    {"key_id", "'k1'::text"},
    {"trust_domains", "ARRAY['a.example','b\"c']::text[]"},
    {"trusted_at", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"expires_at", "NULL::timestamptz"},
};
// The subjects are unsorted and hold s2 twice, so the expected list shows that the decoder neither
// sorts nor removes duplicates. The hash is an empty bytea and the classical signature an empty
// text: both are present values and must not be treated like NULL. The weight passes through
// float8 because a bare numeric is refused.
const Columns ATTESTATION_COLUMNS = {
    {"attestation_id", "'00000000-0000-4000-8000-000000000009'::uuid::text"},
    {"attesting_key_id", "'a'::text"},
    {"attested_key_id", "'b'::text"},
    {"attestation_type", "'withdraws'::text"},
    {"weight", "NULL::numeric::float8"},
    {"asserted_at", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"expires_at", "NULL::timestamptz"},
    {"attestation_envelope", "'{\"dimension\":\"d\"}'::jsonb"},
    {"original_content_hash", "'\\x'::bytea"},
    {"scrub_signature_classical", "''::text"},
    {"scrub_signature_pqc", "NULL::text"},
    {"scrub_key_id", "'a'::text"},
    {"scrub_timestamp", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"pqc_completed_at", "NULL::timestamptz"},
    {"persist_row_hash", "'h'::text"},
    {"subject_key_ids", "'[\"s2\",\"s1\",\"s2\"]'::jsonb"},
    {"withdraws_admission_rule", "2::smallint"},
    {"cohort_scope", "'self'::text"},
    {"tier", "'local'::text"},
    {"promoted_at", "NULL::timestamptz"},
};
// The resolution is stored as a signed smallint but accepted only within 0..255. The case with -1
// expects an error, since a plain narrowing to eight bits would turn it into 255.
const Columns LOCATION_COLUMNS = {
    {"cell_resolution", "7::smallint"},     {"subject_key_id", "'k1'::text"},
    {"cell_id", "'872a1072fffffff'::text"}, {"asserted_at", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"valid_until", "NULL::timestamptz"},   {"attestation_evidence", "NULL::bytea"},
    {"withdrawn_at", "NULL::timestamptz"},  {"persist_row_hash", "'h'::text"},
};
// Both encryption keys are set here, which is what makes the decoder return them. With either half
// NULL the record is still expected to decode, so a missing half is not an error.
const Columns OCCURRENCE_COLUMNS = {
    {"pubkey_x25519_base64", "'xk'::text"},
    {"pubkey_ml_kem_768_base64", "'mk'::text"},
    {"identity_key_id", "'id'::text"},
    {"occurrence_key_id", "'occ'::text"},
    {"device_class", "'desktop'::text"},
    {"hardware_attestation", "NULL::text"},
    {"asserted_at", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"valid_until", "NULL::timestamptz"},
    {"persist_row_hash", "'h'::text"},
};
// The pid is negative to show that it passes through as a signed 32-bit number. The widths matter:
// owner_pid must be integer and lease_version bigint, and the cases that swap them expect a type
// error although the values would fit.
const Columns LEASE_COLUMNS = {
    {"instance_name", "'mesh'::text"},
    {"owner_pid", "-7::integer"},
    {"owner_hostname", "'host'::text"},
    {"acquired_at", "'2024-05-01 12:00:00+00'::timestamptz"},
    {"last_heartbeat_at", "'2024-05-01 12:00:30.25+00'::timestamptz"},
    {"lease_version", "3::bigint"},
};
// A floor of 0 is the lowest accepted value, while -5 is refused. The NULL trigger beside a set
// target shows that the decoder takes the two columns independently.
const Columns RETENTION_COLUMNS = {
    {"table_name", "'morvagraph_telemetry_metrics'::text"},
    {"min_keep_secs", "0::bigint"},
    {"time_column", "'ts'::text"},
    {"pressure_trigger_bytes", "NULL::bigint"},
    {"pressure_target_bytes", "100::bigint"},
    {"interval_secs", "60::bigint"},
};

using Decode = std::function<std::string(PgRow)>;
// The decoders return different record types, so each wrapper passes its result through `outcome`.
// That leaves one signature, row in and text out, and lets a single table and test body serve them
// all.
const Decode KEY = [](PgRow r) { return outcome(pg_row_to_key_record(r)); };
const Decode REVOCATION = [](PgRow r) { return outcome(pg_row_to_revocation(r)); };
const Decode TRUST = [](PgRow r) { return outcome(pg_row_to_trust_row(r)); };
const Decode ATTESTATION = [](PgRow r) { return outcome(pg_row_to_attestation(r)); };
const Decode LOCATION = [](PgRow r) { return outcome(pg_row_to_location_proof(r)); };
const Decode OCCURRENCE = [](PgRow r) { return outcome(pg_row_to_identity_occurrence(r)); };
const Decode LEASE = [](PgRow r) { return outcome(pg_row_to_shared_instance_lease(r)); };
const Decode RETENTION = [](PgRow r) { return outcome(pg_row_to_retention_policy_row(r)); };

// One row of the test table. `columns` and `decode` are unowned pointers to the constants above,
// which live for the whole program, so copying a case is cheap and keeps them valid.
struct DecoderCase {
  const char* name;
  const Columns* columns;
  // Maps a column name to the SQL expression that replaces the base one. An empty string removes
  // the column, which is a different damage from "NULL::type", where the column is there but has
  // no value.
  std::map<std::string, std::string> changed;
  const Decode* decode;
  // An error's whole text form ("err ..."), or texts the record's JSON must hold ("ok" first).
  std::vector<std::string> expected;
};

// Returns the same vector on every call, because both the parameter list and the test names are
// built from it and have to agree entry by entry.
const std::vector<DecoderCase>& decoder_cases() {
  // Cases that damage two columns at once pin the order in which a decoder checks them: with
  // trust_type 'friend' and a NULL trusted_by, the unknown type must be the one reported. Moving a
  // read inside a decoder can break these. Out-of-range cases guard against silent narrowing: 258
  // cut to eight bits would be 2, which is the rule the good attestation row holds.
  static const std::vector<DecoderCase> cases = {
      // keys
      {"key: hex hash, roles, evidence",
       &KEY_COLUMNS,
       {},
       &KEY,
       {"ok", R"("original_content_hash":"00abff")", R"("roles":["steward"])",
        R"("attestation_evidence":{"e":1})", R"("valid_from":"2024-05-01T12:00:00Z")"}},
      {"key: roles and evidence may be left out",
       &KEY_COLUMNS,
       {{"roles", ""}, {"attestation_evidence", ""}},
       &KEY,
       {"ok", R"("roles":[])"}},
      {"key: roles NULL, evidence of another SQL type",
       &KEY_COLUMNS,
       {{"roles", "NULL::text[]"}, {"attestation_evidence", "'x'::text"}},
       &KEY,
       {"ok", R"("roles":[])"}},
      {"key: empty hash",
       &KEY_COLUMNS,
       {{"original_content_hash", "'\\x'::bytea"}},
       &KEY,
       {"ok", R"("original_content_hash":"")"}},
      {"key: post-quantum half pending",
       &KEY_COLUMNS,
       {{"pubkey_ml_dsa_65_base64", "NULL::text"},
        {"scrub_signature_pqc", "NULL::text"},
        {"valid_until", "NULL::timestamptz"},
        {"pqc_completed_at", "NULL::timestamptz"}},
       &KEY,
       {"ok", R"("key_id":"k1")"}},
      {"key: NULL envelope",
       &KEY_COLUMNS,
       {{"registration_envelope", "NULL::jsonb"}},
       &KEY,
       {"err backend: decode column registration_envelope: unexpected NULL for json"}},
      {"key: NULL hash comes first",
       &KEY_COLUMNS,
       {{"original_content_hash", "NULL::bytea"}, {"key_id", "NULL::text"}},
       &KEY,
       {"err backend: decode column original_content_hash: unexpected NULL for bytes"}},
      {"key: valid_from without a zone",
       &KEY_COLUMNS,
       {{"valid_from", "'2024-05-01 12:00:00'::timestamp"}},
       &KEY,
       {"err backend: decode column valid_from: cannot read SQL type timestamp as timestamptz"}},
      // revocations
      {"revocation: NULL reason, region as stored",
       &REVOCATION_COLUMNS,
       {{"reason", "NULL::text"}},
       &REVOCATION,
       {"ok", R"("original_content_hash":"0a")", R"("observed_region":"anywhere at all")"}},
      {"revocation: id as the bare uuid",
       &REVOCATION_COLUMNS,
       {{"revocation_id", "'00000000-0000-4000-8000-000000000001'::uuid"}},
       &REVOCATION,
       {"err backend: decode column revocation_id: cannot read SQL type uuid as text"}},
      {"revocation: missing column",
       &REVOCATION_COLUMNS,
       {{"observed_region", ""}},
       &REVOCATION,
       {"err backend: decode column observed_region: no column of that name in the result"}},
      // trust rows
      {"trust: partnered registry grant",
       &TRUST_COLUMNS,
       {},
       &TRUST,
       {"ok", R"("trust_domains":["a.example","b\"c"])", R"("trusted_by":"steward")"}},
      {"trust: registry without domains decodes",
       &TRUST_COLUMNS,
       {{"trust_domains", "NULL::text[]"}},
       &TRUST,
       {"ok", R"("key":"k1")"}},
      {"trust: capitalised type",
       &TRUST_COLUMNS,
       {{"trust_type", "'Temporary'::text"}},
       &TRUST,
       {"err backend: unknown trust_type: Temporary"}},
      {"trust: trailing newline is not trimmed",
       &TRUST_COLUMNS,
       {{"trust_relationship", "E'direct\\n'::text"}},
       &TRUST,
       {"err backend: unknown trust_relationship: direct\n"}},
      {"trust: unknown type reported before NULL grantor",
       &TRUST_COLUMNS,
       {{"trust_type", "'friend'::text"}, {"trusted_by", "NULL::text"}},
       &TRUST,
       {"err backend: unknown trust_type: friend"}},
      {"trust: NULL grantor before other bad columns",
       &TRUST_COLUMNS,
       {{"trusted_by", "NULL::text"}, {"key_id", "NULL::text"}, {"trusted_at", "NULL::timestamptz"}},
       &TRUST,
       {"err backend: pg_row_to_trust_row: trusted_by IS NULL — filter contract violated"}},
      {"trust: domains of another type",
       &TRUST_COLUMNS,
       {{"trust_domains", "'a'::text"}},
       &TRUST,
       {"err backend: decode column trust_domains: cannot read SQL type oid 25 as text[]"}},
      // attestations
      {"attestation: local withdraws row",
       &ATTESTATION_COLUMNS,
       {},
       &ATTESTATION,
       {"ok", R"("original_content_hash":"")", R"("subject_key_ids":["s2","s1","s2"])",
        R"("withdraws_admission_rule":2)", R"("tier":"local")", R"("scrub_signature_classical":"")"}},
      {"attestation: empty subjects, weight",
       &ATTESTATION_COLUMNS,
       {{"subject_key_ids", "'[]'::jsonb"}, {"weight", "0.25::numeric::float8"}},
       &ATTESTATION,
       {"ok", R"("weight":0.25)"}},  // an empty subject list is left out of the JSON
      {"attestation: bare numeric weight",
       &ATTESTATION_COLUMNS,
       {{"weight", "0.25::numeric"}},
       &ATTESTATION,
       {"err backend: decode column weight: cannot read SQL type numeric as f64"}},
      {"attestation: subjects JSON null",
       &ATTESTATION_COLUMNS,
       {{"subject_key_ids", "'null'::jsonb"}},
       &ATTESTATION,
       {"err backend: subject_key_ids decode: "}},
      {"attestation: subject that is a number",
       &ATTESTATION_COLUMNS,
       {{"subject_key_ids", "'[\"a\",1]'::jsonb"}},
       &ATTESTATION,
       {"err backend: subject_key_ids decode: "}},
      {"attestation: NULL hash before bad subjects",
       &ATTESTATION_COLUMNS,
       {{"original_content_hash", "NULL::bytea"}, {"subject_key_ids", "'null'::jsonb"}},
       &ATTESTATION,
       {"err backend: decode column original_content_hash: unexpected NULL for bytes"}},
      {"attestation: rule past eight bits",
       &ATTESTATION_COLUMNS,
       {{"withdraws_admission_rule", "258::smallint"}},
       &ATTESTATION,
       {"err backend: decode column withdraws_admission_rule: stored value 258 is outside 0..255"}},
      {"attestation: rule of another width",
       &ATTESTATION_COLUMNS,
       {{"withdraws_admission_rule", "2::integer"}},
       &ATTESTATION,
       {"err backend: decode column withdraws_admission_rule: cannot read SQL type integer as i16"}},
      // location proofs
      {"location: resolution 7, no evidence",
       &LOCATION_COLUMNS,
       {},
       &LOCATION,
       {"ok", R"("cell_resolution":7)", R"("cell_id":"872a1072fffffff")"}},
      {"location: evidence bytes",
       &LOCATION_COLUMNS,
       {{"attestation_evidence", "'\\x0102'::bytea"}},
       &LOCATION,
       {"ok", R"("cell_resolution":7)"}},
      {"location: NULL resolution is read first",
       &LOCATION_COLUMNS,
       {{"cell_resolution", "NULL::smallint"}, {"subject_key_id", "NULL::text"}},
       &LOCATION,
       {"err backend: decode column cell_resolution: unexpected NULL for i16"}},
      {"location: negative resolution",
       &LOCATION_COLUMNS,
       {{"cell_resolution", "-1::smallint"}},
       &LOCATION,
       {"err backend: decode column cell_resolution: stored value -1 is outside 0..255"}},
      // identity occurrences
      {"occurrence: both encryption keys",
       &OCCURRENCE_COLUMNS,
       {},
       &OCCURRENCE,
       {"ok", R"("x25519_base64":"xk")", R"("ml_kem_768_base64":"mk")"}},
      {"occurrence: one key alone is dropped",
       &OCCURRENCE_COLUMNS,
       {{"pubkey_ml_kem_768_base64", "NULL::text"}},
       &OCCURRENCE,
       {"ok", R"("device_class":"desktop")"}},
      {"occurrence: NULL device class",
       &OCCURRENCE_COLUMNS,
       {{"device_class", "NULL::text"}},
       &OCCURRENCE,
       {"err backend: decode column device_class: unexpected NULL for text"}},
      // shared-instance leases
      {"lease: negative pid unchanged",
       &LEASE_COLUMNS,
       {},
       &LEASE,
       {"ok", R"("owner_pid":-7)", R"("lease_version":3)"}},
      {"lease: pid of another width",
       &LEASE_COLUMNS,
       {{"owner_pid", "7::bigint"}},
       &LEASE,
       {"err backend: decode column owner_pid: cannot read SQL type bigint as i32"}},
      {"lease: version of another width",
       &LEASE_COLUMNS,
       {{"lease_version", "3::integer"}},
       &LEASE,
       {"err backend: decode column lease_version: cannot read SQL type integer as i64"}},
      // retention policies
      {"retention: NULL trigger stays absent",
       &RETENTION_COLUMNS,
       {},
       &RETENTION,
       {"ok", R"("min_keep_secs":0)", R"("pressure_target_bytes":100)"}},
      {"retention: negative floor is refused",
       &RETENTION_COLUMNS,
       {{"min_keep_secs", "-5::bigint"}},
       &RETENTION,
       {"err backend: retention policy column min_keep_secs is negative: -5"}},
      {"retention: negative trigger is refused",
       &RETENTION_COLUMNS,
       {{"pressure_trigger_bytes", "-1::bigint"}},
       &RETENTION,
       {"err backend: retention policy column pressure_trigger_bytes is negative: -1"}},
      {"retention: NULL interval",
       &RETENTION_COLUMNS,
       {{"interval_secs", "NULL::bigint"}},
       &RETENTION,
       {"err backend: decode column interval_secs: unexpected NULL for i64"}},
      {"retention: interval of another width",
       &RETENTION_COLUMNS,
       {{"interval_secs", "60::integer"}},
       &RETENTION,
       {"err backend: decode column interval_secs: cannot read SQL type integer as i64"}},
  };
  return cases;
}

// One connection for the table, its session in a time zone whose offsets must not matter.
class PgDecoderRowsOf : public ::testing::TestWithParam<DecoderCase> {
 protected:
  // Runs once before the first case. Without a DSN it leaves `conn_` empty and returns quietly,
  // since the skip is issued for each case in SetUp.
  static void SetUpTestSuite() {
    const std::string dsn = testing::pg_test_dsn();
    if (dsn.empty()) return;
    auto conn = PgConn::connect(dsn);
    // A failed assertion here only leaves this function, so `conn_` stays empty and the check in
    // SetUp is what keeps a case from using it.
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    // Berlin is two hours ahead of UTC in May, so this session prints the literal 12:00:00+00 as
    // 14:00:00+02. The key case still expects 2024-05-01T12:00:00Z, which a decoder that ignored
    // the offset would miss.
    ASSERT_TRUE(conn->execute("SET TIME ZONE 'Europe/Berlin'").has_value());  // offsets must not matter
    // Stored last, after the time zone is set, so a filled `conn_` means a connection that is
    // fully prepared.
    conn_.emplace(std::move(*conn));
  }
  // The member is static and would otherwise keep the connection until the program exits.
  static void TearDownTestSuite() { conn_.reset(); }
  void SetUp() override {
    // No configured server is a skip, while a configured server that could not be reached fails at
    // the next check. The two must stay apart, or a broken test cluster would look like a
    // deliberate skip.
    if (testing::pg_test_dsn().empty()) GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set";
    ASSERT_TRUE(conn_.has_value()) << "test cluster connection";
  }

  // Static because googletest builds a new fixture object for each case, and reconnecting for
  // every row would be slow. The cases only run SELECTs on literals, so they leave nothing behind
  // for one another.
  static inline std::optional<PgConn> conn_;
};

// Builds the SELECT, lets the server produce the row, decodes it to text and compares that text.
// The first expected entry picks the comparison: "ok", a prefix ending in ": ", or a complete
// error text.
TEST_P(PgDecoderRowsOf, GoodAndDamagedRowsOfEveryDecoder) {
  const DecoderCase& c = GetParam();
  const std::string sql = select_of(*c.columns, c.changed);
  auto result = conn_->execute(sql);
  // A failure here means that the server refused the SQL of the case itself, for example a bad
  // cast, and says nothing about the decoder.
  ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
  // PgRow takes the address of the result, so `result` has to outlive the decode call. The query
  // has no FROM clause and returns exactly one row, hence index 0.
  const std::string got = (*c.decode)(PgRow{&*result, 0});
  if (c.expected.front() == "ok") {
    ASSERT_TRUE(got.starts_with("ok ")) << c.name << ": " << got;
    // Starts at 1 because entry 0 is the "ok" marker. Fragments are searched for independently, so
    // their order in the JSON does not matter, and one missing fragment does not hide the next.
    for (std::size_t i = 1; i < c.expected.size(); ++i)
      EXPECT_NE(got.find(c.expected[i]), std::string::npos)
          << c.name << ": " << c.expected[i] << " in " << got;
  } else if (c.expected.front().ends_with(": ")) {
    // An expected text ending in ": " fixes only the start of the message, as for "err backend:
    // subject_key_ids decode: ". The detail after it is left open.
    EXPECT_TRUE(got.starts_with(c.expected.front())) << c.name << ": " << got;
  } else {
    // The whole message must match, so the wording, the column name and the SQL type name are all
    // part of what a decoder change has to preserve.
    EXPECT_EQ(got, c.expected.front()) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PgDecoderRowsOf, ::testing::ValuesIn(decoder_cases()),
                         morva::test::row_names(decoder_cases(), &DecoderCase::name));

// Calls the getters directly on one row of seven columns, numbered 0 to 6. The checks by index
// below depend on that count and on the jsonb column coming first, so a column added to the SELECT
// changes their expected texts.
TEST(PgDecoderRows, GettersByFamilyAndType) {
  const std::string dsn = testing::pg_test_dsn();
  if (dsn.empty()) GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set";
  auto conn = PgConn::connect(dsn);
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto result = conn->execute(
      "SELECT 'null'::jsonb AS j, NULL::jsonb AS jn, 5::integer AS i4, 6::bigint AS i8, '{}'::json AS js, "
      "'00000000-0000-4000-8000-00000000000a'::uuid AS u, NULL::float8 AS cost_usd");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const PgRow row{&*result, 0};
  // Yields the bare word "ok" for a success, so a getter that wrongly accepts a column shows up as
  // "ok" against the expected error text.
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };

  // One failure, six families: the getter's family decides the error, the text stays the column's.
  const std::string missing = "decode column nope: no column of that name in the result";
  EXPECT_EQ(text(pg_dir_get_string(row, "nope")), "backend: " + missing);
  EXPECT_EQ(pg_store_get_string(row, "nope").error().message(), StoreError::backend(missing).message());
  EXPECT_EQ(pg_blob_get_string(row, "nope").error(), records::BlobError::backend(missing));
  // This error type keeps its kind apart from its text, so the text is compared without the
  // "backend: " prefix that the directory getter's message carries.
  EXPECT_EQ(pg_queue_get_string(row, "nope").error().kind(), records::OutboundQueueError::Kind::Backend);
  EXPECT_EQ(pg_queue_get_string(row, "nope").error().text(), missing);
  EXPECT_EQ(text(pg_analytics_get_string(row, "nope")), "backend: " + missing);
  EXPECT_EQ(text(pg_detect_get_string(row, "nope")), "backend: " + missing);

  // A jsonb null is a stored value and decodes to a JSON null. Column jn is an SQL NULL, which the
  // same getter refuses.
  auto json_null = pg_dir_get_json(row, "j");
  ASSERT_TRUE(json_null.has_value());
  EXPECT_TRUE(json_null->is_null());
  EXPECT_EQ(text(pg_dir_get_json(row, "jn")), "backend: decode column jn: unexpected NULL for json");
  // Two layers are checked: the outer one says that the read succeeded, the inner one that there
  // was no value. An SQL NULL must give success with nothing inside.
  auto absent = pg_dir_get_opt_json(row, "jn");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // Widening an integer to 64 bits would lose nothing, yet it is refused. The getters demand the
  // exact SQL type, so a query has to cast a column to the width its decoder reads.
  EXPECT_EQ(text(pg_dir_get_i64(row, "i4")),
            "backend: decode column i4: cannot read SQL type integer as i64");
  EXPECT_EQ(text(pg_dir_get_i32(row, "i8")), "backend: decode column i8: cannot read SQL type bigint as i32");
  EXPECT_EQ(text(pg_dir_get_string(row, "js")),
            "backend: decode column js: cannot read SQL type json as text");
  // With seven columns the last valid index is 6, so 7 is the nearest index out of range. Reads by
  // position put the index where the column name would stand in the message.
  EXPECT_EQ(text(pg_queue_get_i64_at(row, 7)),
            "backend: decode column 7: column index 7 out of range for 7 columns");
  // Column 0 is the jsonb column j, so this read by position fails on its type. The optional
  // getter forgives a NULL, not a wrong type.
  EXPECT_EQ(text(pg_dir_get_opt_string_first(row)),
            "backend: decode column 0: cannot read SQL type jsonb as text");
  auto uuid = pg_detect_get_uuid(row, "u");
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(uuid->to_string(), "00000000-0000-4000-8000-00000000000a");
  // A NULL cost is a successful read with no value, so it stays distinct from a cost of zero.
  auto cost = pg_store_get_cost_usd(row);
  ASSERT_TRUE(cost.has_value());
  EXPECT_FALSE(cost->has_value());
}

// Two replaces of one (writer, dimension) in flight together leave one local row. The first is
// held after its delete (a key lock blocks its insert's foreign-key check) until the second has
// started too, so without serialisation both deletes see nothing and both rows stay.
TEST(PgLocalUpsert, ConcurrentReplacesLeaveOneCurrentRow) {
  testing::DualBackends b;
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  // The key must exist before the lock is taken: FOR UPDATE on a missing row locks nothing, and
  // the inserts would then fail their foreign key instead of waiting.
  testing::insert_fixture_key(*pg, "writer", "node");

  // This session stays checked out to the end. At the busiest moment four are in use, namely this
  // one, the two replaces and the probe that counts waiters, so the pool must allow that many.
  auto holder = pg->pool_get();
  ASSERT_TRUE(holder.has_value());
  // The transaction is left open on purpose. FOR UPDATE conflicts with the key-share lock that a
  // foreign-key check takes on the referenced row, so inserts for this writer stop there until the
  // COMMIT below.
  ASSERT_TRUE((*holder)
                  ->execute_script("BEGIN; SELECT 1 FROM morvalens.federation_keys WHERE key_id = 'writer' "
                                   "FOR UPDATE")
                  .has_value());

  // Both calls get equal inputs with the same writer and the same dimension, mood:v1, so they
  // compete for one current row.
  auto input = [] {
    records::LocalAttestationInput in;
    in.attesting_key_id = "writer";
    in.attestation_type = "observation";
    in.attestation_envelope = json::parse_text(R"({"dimension":"mood:v1"})").value();
    in.cohort_scope = "self";
    return in;
  };
  // Counts the sessions in this database that wait for a heavyweight lock, which includes row,
  // transaction and advisory locks. The test thus need not know which lock holds the second
  // replace back. Unrelated sessions blocked in the same database would be counted too.
  auto waiting_sessions = [&] {
    auto conn = pg->pool_get();
    auto r = (*conn)->execute(
        "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type "
        "= "
        "'Lock'");
    // A failed query gives -1, which is below any count waited for, so polling simply goes on.
    return r ? std::stoi(std::string(r->text(0, 0))) : -1;
  };
  auto wait_for = [&](int n) {
    // Up to 2000 rounds with a pause of 5 ms give about ten seconds plus query time. The loop ends
    // as soon as enough sessions wait.
    for (int i = 0; i < 2000 && waiting_sessions() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A failed assertion leaves only this lambda, so the test body goes on to the COMMIT. That
    // matters because the futures wait for their threads when destroyed, and those threads cannot
    // finish while the key row stays locked.
    ASSERT_GE(waiting_sessions(), n);
  };
  // The async policy is required. A deferred task would not start before get(), and the wait for a
  // blocked session would run out.
  auto first =
      std::async(std::launch::async, [&] { return pg_upsert_local_attestation(*pg, input(), true); });
  // Fixes the order: the first replace is already blocked before the second is started, so the
  // second is the later writer.
  wait_for(1);
  auto second =
      std::async(std::launch::async, [&] { return pg_upsert_local_attestation(*pg, input(), true); });
  // Both replaces are now under way and blocked, which is the overlap under test. Committing
  // earlier could let the first finish alone, and the test would pass without any contention.
  wait_for(2);
  // Releases the key row. The first replace can then insert and commit, after which the second can
  // carry on.
  ASSERT_TRUE((*holder)->execute_script("COMMIT").has_value());
  // Both results are collected before either is checked, so neither thread is still running when
  // an assertion ends the test.
  auto a = first.get();
  auto c = second.get();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(c.has_value()) << c.error().message();

  // The earlier transaction is over, so this query takes a fresh snapshot and sees what both
  // replaces committed.
  auto rows = (*holder)->execute(
      "SELECT attestation_id::text FROM morvalens.federation_attestations WHERE attesting_key_id = 'writer' "
      "AND "
      "tier = 'local'");
  ASSERT_TRUE(rows.has_value());
  // Two rows here would mean that the second delete ran without seeing the first replace's row.
  ASSERT_EQ(rows->rows(), 1);
  EXPECT_EQ(rows->text(0, 0), *c);  // the later writer's row is the current one
}

}  // namespace pg_decoder_rows_cases
}  // namespace
}  // namespace morva::persist::store
