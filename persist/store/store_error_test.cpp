// Text forms and kind tokens of the store's error enumerations, including the wrapping rules
// (ingest around store, migration with and without a server code); the builders of client,
// migration, range and conversion failures; insert refusals told by code, never by wording.
#include "persist/store/store_error.hpp"

#include "base/test_rows.hpp"
#include "base/uuid.hpp"
#include "persist/records/store_error_texts.hpp"
#include "persist/records/traces/trace_batch_parse.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_group_rows.hpp"
#include "persist/store/schema/migration_runner.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"
#include "persist/store/sqlite/sqlite_group_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::store {
namespace {
namespace store_error_cases {

using records::ReadScopeError;

// A row holds finished strings, made when the table is built, so the error objects behind them can
// be temporaries. text and token are what the code gave; the expected_ pair is what it must give.
struct Case {
  const char* name;
  std::string text;
  std::string token;
  std::string expected_text;
  std::string expected_token;
};

// Each row: the text and token one error value shows, made once for the table.
const std::vector<Case>& text_cases() {
  // Built once, on the first call, and returned by reference. The suite below calls text_cases()
  // twice, for the values and for the names, and both calls see the same rows in the same order.
  static const std::vector<Case> cases = [] {
    // A hand-made text and token pair, so the schema rows test only the wrapping: the text gains
    // the prefix "schema: " while the token passes through as it is.
    const WrappedError row_error{"missing required field: trace_id", "schema_missing_field"};
    // Serves both the ingest and the query scope rows. The same refusal gets a different token by
    // direction, write_scope_refused or read_scope_refused. Their expected texts are joined from
    // refusal.message(), so those rows fix the prefix and not the wording of the refusal.
    const ReadScopeError refusal(ReadScopeError::Kind::WrongIdentity);
    const StoreError backend = StoreError::backend("lookup_public_key: disk I/O error");
    // The arguments are the stage, the server's text and the SQLSTATE. The text form puts the code
    // between the other two: "migration: " + stage + ": [57014] " + text.
    const StoreError with_code =
        StoreError::migration("acquire advisory lock", "canceling statement", "57014");
    const StoreError without_code = StoreError::migration("migrations", "migration V3__x is missing");
    // The first member does double duty: it is the token, and it also stands inside the text, as
    // in "pipeline invariant pipeline_batch_mismatch: 2 rows for 3 events".
    const IngestError invariant(
        IngestError::PipelineInvariant{"pipeline_batch_mismatch", "2 rows for 3 events"});
    // A negative version, so that a conversion to an unsigned type on the way to the text would
    // show up as a failed row.
    const DerivedError calibration(DerivedError::CalibrationVersionNotFound{-3});
    // Columns run name, text, token, expected text, expected token. Many rows build the error
    // twice, once for each form, and some give the second one a bare "x": the token follows the
    // variant, not the payload. Wrappers differ in what they let through. IngestError around a
    // store error adds "store: " and keeps the inner token, whereas DerivedError::from_store gives
    // its own token, derived_backend, and puts "backend: " before a text that already starts with
    // it. Open adds no word of its own, only the stage.
    return std::vector<Case>{
        {"store backend", backend.message(), std::string(backend.kind_token()),
         "backend: lookup_public_key: disk I/O error", "store_backend"},
        {"store schema takes the row error's token", StoreError(StoreError::Schema{row_error}).message(),
         std::string(StoreError(StoreError::Schema{row_error}).kind_token()),
         "schema: missing required field: trace_id", "schema_missing_field"},
        {"store not implemented", StoreError(StoreError::NotImplemented{"vacuum"}).message(),
         std::string(StoreError(StoreError::NotImplemented{"vacuum"}).kind_token()),
         "not implemented: vacuum", "store_not_implemented"},
        {"fountain integrity",
         StoreError(StoreError::FountainIntegrity{"symbol_id 9 has no signed hash"}).message(),
         std::string(StoreError(StoreError::FountainIntegrity{"x"}).kind_token()),
         "fountain integrity: symbol_id 9 has no signed hash", "fountain_integrity"},
        {"migration with a server code shows it once, in brackets", with_code.message(),
         std::string(with_code.kind_token()), "migration: acquire advisory lock: [57014] canceling statement",
         "store_migration"},
        {"migration without a code", without_code.message(), std::string(without_code.kind_token()),
         "migration: migrations: migration V3__x is missing", "store_migration"},
        {"open: the stage, then its cause as it is",
         StoreError(StoreError::Open{"genesis anchor", "accord holder k1 not seeded"}).message(),
         std::string(StoreError(StoreError::Open{"genesis anchor", "x"}).kind_token()),
         "genesis anchor: accord holder k1 not seeded", "store_open"},
        {"ingest around a store backend error", IngestError(backend).message(),
         std::string(IngestError(backend).kind_token()), "store: backend: lookup_public_key: disk I/O error",
         "store_backend"},
        {"ingest schema and ingest store(schema) share the token",
         IngestError(IngestError::Schema{row_error}).message(),
         std::string(IngestError(StoreError(StoreError::Schema{row_error})).kind_token()),
         "schema: missing required field: trace_id", "schema_missing_field"},
        {"ingest scope", IngestError(IngestError::Scope{refusal}).message(),
         std::string(IngestError(IngestError::Scope{refusal}).kind_token()), "scope: " + refusal.message(),
         "write_scope_refused"},
        {"ingest scrub (external)",
         IngestError(IngestError::Scrub{IngestError::Scrub::Kind::External, "scrubber raised: boom"})
             .message(),
         std::string(IngestError(IngestError::Scrub{IngestError::Scrub::Kind::External, "x"}).kind_token()),
         "scrub: scrubber raised: boom", "scrub_external"},
        {"ingest sign", IngestError(IngestError::Sign{"no key"}).message(),
         std::string(IngestError(IngestError::Sign{"no key"}).kind_token()), "sign: no key", "sign_keyring"},
        {"pipeline invariant: the kind is the token", invariant.message(),
         std::string(invariant.kind_token()),
         "pipeline invariant pipeline_batch_mismatch: 2 rows for 3 events", "pipeline_batch_mismatch"},
        {"query scope refused", QueryError(QueryError::ScopeRefused{refusal}).message(),
         std::string(QueryError(QueryError::ScopeRefused{refusal}).kind_token()),
         "scope refused: " + refusal.message(), "read_scope_refused"},
        {"query cursor",
         QueryError(QueryError::InvalidCursor{"cursor version v2 not supported (expected v1)"}).message(),
         std::string(QueryError(QueryError::InvalidCursor{"x"}).kind_token()),
         "invalid cursor: cursor version v2 not supported (expected v1)", "read_invalid_cursor"},
        {"query backend", QueryError::backend("boom").message(),
         std::string(QueryError::backend("boom").kind_token()), "backend: boom", "read_backend"},
        {"derived calibration version keeps its sign", calibration.message(),
         std::string(calibration.kind_token()), "calibration version not found: -3",
         "derived_calibration_version_not_found"},
        {"derived from a store error", DerivedError::from_store(backend).message(),
         std::string(DerivedError::from_store(backend).kind_token()),
         "backend: backend: lookup_public_key: disk I/O error", "derived_backend"},
        {"derived conflict", DerivedError(DerivedError::Conflict{"d1"}).message(),
         std::string(DerivedError(DerivedError::Conflict{"d1"}).kind_token()),
         "conflicts with existing row: d1", "derived_conflict"},
    };
  }();
  return cases;
}

// Empty, as it only ties the row type to the suite; all inputs come through GetParam().
class StoreErrorTexts : public ::testing::TestWithParam<Case> {};

// EXPECT and not ASSERT, so a row whose text and token are both wrong reports both at once.
TEST_P(StoreErrorTexts, TextsAndTokens) {
  const Case& c = GetParam();
  EXPECT_EQ(c.text, c.expected_text);
  EXPECT_EQ(c.token, c.expected_token);
}

// Values and names must come from the same table, or a failing test would carry the name of
// another row. GoogleTest wants distinct names within a suite, so give a new row a name of its
// own.
INSTANTIATE_TEST_SUITE_P(Rows, StoreErrorTexts, ::testing::ValuesIn(text_cases()),
                         morva::test::row_names(text_cases(), &Case::name));

// The table above sees the code only as part of the text. This test reads it from the variant,
// where a caller can get at it without parsing the message.
TEST(StoreErrors, MigrationKeepsItsServerCode) {
  const StoreError with_code = StoreError::migration("acquire advisory lock", "canceling statement", "57014");
  const StoreError without_code = StoreError::migration("migrations", "migration V3__x is missing");
  const auto* migration = with_code.get_if<StoreError::Migration>();
  // get_if gives a null pointer when the error holds another variant, and the next line
  // dereferences it, so the test has to stop here.
  ASSERT_NE(migration, nullptr);
  EXPECT_EQ(migration->sqlstate, "57014");
  // An absent code is nullopt and not an empty string; an optional that held "" would fail this
  // comparison.
  EXPECT_EQ(without_code.get_if<StoreError::Migration>()->sqlstate, std::nullopt);
}

// Unlike Case, this row keeps the error itself and lets the test body ask it for token and detail.
// IngestError must therefore stay copyable: the initializer list and ValuesIn both copy the rows.
struct IngestCase {
  const char* name;
  IngestError error;
  std::string token;
  // nullopt means that the failure has no detail, which differs from a detail that is empty.
  std::optional<std::string> detail;
};

// What the host receives of an ingest failure: the token and the optional detail.
const std::vector<IngestCase>& ingest_cases() {
  static const std::vector<IngestCase> cases = [] {
    using records::TraceRowError;
    using records::TraceVerifyError;
    using Scrub = IngestError::Scrub;
    // Starts from a typed TraceRowError and goes through wrap_error, so token and detail come from
    // the row error's own rules and not from a pair written by hand. NegativeAttemptIndex{-3}, for
    // one, must come out as schema_negative_attempt_index with the detail "-3".
    const auto schema = [](TraceRowError e) { return IngestError(IngestError::Schema{wrap_error(e)}); };
    const auto scope = [](ReadScopeError e) { return IngestError(IngestError::Scope{std::move(e)}); };
    // The kind of error that would show its field name as detail if it were an
    // IngestError::Schema. Held inside a StoreError it keeps the token schema_missing_field but
    // loses the detail, which the row "store around schema" checks.
    const auto store_schema =
        StoreError(StoreError::Schema{wrap_error(TraceRowError(TraceRowError::MissingField{"trace_id"}))});
    // Detail formats to keep stable: a single value stands bare ("events", "32"), a limit is
    // "got=2000,max=1024", a type mismatch is "latency_ms:expected=number,got=string", without
    // spaces. Verify, scrub, sign and store failures give no detail, even where their message has
    // text such as "no key". A scope refusal gives its reason token, so the label "galaxy" that
    // was passed in must not appear in what the host receives.
    return std::vector<IngestCase>{
        {"malformed json", schema(TraceRowError::MalformedJson{"expected value at line 1 column 1"}),
         "schema_malformed_json", "expected value at line 1 column 1"},
        {"missing field", schema(TraceRowError::MissingField{"events"}), "schema_missing_field", "events"},
        {"type mismatch: no spaces",
         schema(TraceRowError::FieldTypeMismatch{"latency_ms", "number", "string"}),
         "schema_field_type_mismatch", "latency_ms:expected=number,got=string"},
        {"negative attempt index", schema(TraceRowError::NegativeAttemptIndex{-3}),
         "schema_negative_attempt_index", "-3"},
        {"data too deep", schema(TraceRowError::DataTooDeep{32}), "schema_data_too_deep", "32"},
        {"attempt index out of range", schema(TraceRowError::AttemptIndexOutOfRange{2000, 1024}),
         "schema_attempt_index_out_of_range", "got=2000,max=1024"},
        {"verify has no detail",
         IngestError(
             IngestError::Verify{wrap_error(TraceVerifyError(TraceVerifyError::UnknownSigningKeyId{"k1"}))}),
         "verify_unknown_key", std::nullopt},
        {"scrub internal", IngestError(Scrub{Scrub::Kind::Internal, "internal: x"}), "scrub_internal",
         std::nullopt},
        {"scrub external", IngestError(Scrub{Scrub::Kind::External, "scrubber raised: x"}), "scrub_external",
         std::nullopt},
        {"store around schema: schema token, no detail", IngestError(store_schema), "schema_missing_field",
         std::nullopt},
        {"store backend", IngestError(StoreError::backend("x")), "store_backend", std::nullopt},
        {"store migration", IngestError(StoreError::migration("migrations", "x", "42P01")), "store_migration",
         std::nullopt},
        {"sign", IngestError(IngestError::Sign{"no key"}), "sign_keyring", std::nullopt},
        {"scope: the reason token is the detail",
         scope(ReadScopeError(ReadScopeError::Kind::NoFamilyMembership)), "write_scope_refused",
         "scope_no_family_membership"},
        {"scope: the refused label is in neither", scope(ReadScopeError::invalid_cohort_scope("galaxy")),
         "write_scope_refused", "scope_invalid_cohort_scope"},
        {"pipeline invariant",
         IngestError(IngestError::PipelineInvariant{"pipeline_batch_mismatch", "2 rows for 3 events"}),
         "pipeline_batch_mismatch", "2 rows for 3 events"},
    };
  }();
  return cases;
}

class IngestErrors : public ::testing::TestWithParam<IngestCase> {};

// detail() is compared as an optional, so a row fails both when a detail is missing and when one
// turns up where nullopt is expected.
TEST_P(IngestErrors, TokensAndDetails) {
  const IngestCase& c = GetParam();
  EXPECT_EQ(c.error.kind_token(), c.token);
  EXPECT_EQ(c.error.detail(), c.detail);
}

// The table function is the single source for rows and names here too; a row added to
// ingest_cases() becomes a test without further wiring.
INSTANTIATE_TEST_SUITE_P(Rows, IngestErrors, ::testing::ValuesIn(ingest_cases()),
                         morva::test::row_names(ingest_cases(), &IngestCase::name));

namespace fed = records::federation;

// What one error value shows: its variant (by token) and its text form.
struct Shown {
  // The variant's token, or "ok" when a checked conversion succeeded. This lets plain errors and
  // std::expected results share one row type.
  std::string token;
  std::string text;
};
// Takes any error type that offers kind_token() and message(), so store, maintenance and
// federation errors need no common base to be listed in one table.
template <class E>
Shown shown(const E& e) {
  return {std::string(e.kind_token()), e.message()};
}
// Chosen over the plain overload for a std::expected argument because its parameter is the more
// specialized one. On failure it hands the error to the overload above, which is why that one is
// declared first.
template <class T, class E>
Shown shown(const std::expected<T, E>& r) {
  // The value itself is dropped, so an "ok" row proves that the input was accepted and not what it
  // was converted to. MigrationCodesAndRangeValues checks a converted value.
  if (r) return {"ok", ""};
  return shown(r.error());
}

// Both sides have the same shape. got is filled in when the table is built, so the builder under
// test runs there and the test body only compares.
struct BuilderCase {
  const char* name;
  Shown got;
  Shown want;
};

// Shared by the builder table and by MigrationCodesAndRangeValues, so the text form and the
// sqlstate field are checked against the same error. The object is static because a reference to
// it is returned.
const PgError& server_error() {
  static const PgError server{"23505", "duplicate key value violates unique constraint \"retention_pkey\""};
  return server;
}
// A failure found by the runner itself, with no server code behind it. The same value is used
// twice: the table expects no brackets in the text, and the later test expects sqlstate to be
// nullopt.
const MigrationError& runner_only_error() {
  static const MigrationError runner_only{MigrationError::Kind::Missing,
                                          "migration V3__x is missing from the filesystem", ""};
  return runner_only;
}

const std::vector<BuilderCase>& builder_cases() {
  static const std::vector<BuilderCase> cases = [] {
    const PgError& server = server_error();
    // The counterpart of server: a failure without a server report. The builders then show the
    // client's own text and, for a migration, leave the bracketed code out.
    const PgError client{"", "server closed the connection unexpectedly"};
    // The code travels beside the message, not in it, and the builder joins them: "migrations",
    // "42P07" and the message become "migration: migrations: [42P07] V3__x: relation ...".
    const MigrationError runner_server{MigrationError::Kind::Apply, "V3__x: relation \"t\" already exists",
                                       "42P07"};
    const MigrationError& runner_only = runner_only_error();
    // Relies on "zz" failing to parse, since error() may only be called on a failed result. The
    // UUID rows append this text to their expected strings, so they fix the prefix and the variant
    // but leave the parser's wording free to change.
    const auto not_uuid = Uuid::parse_any_form("zz").error().message();
    // Range rows sit on the edges: 65535 passes and 65536 fails for 16 bits; 4294967295 passes and
    // 4294967296 fails for 32 bits, where a plain cast would turn the latter into 0. Negative
    // input must fail before any conversion to unsigned, or -1 would become a huge count. Zero is
    // accepted where it is tried. The last rows fix who is blamed: the same UUID parse failure is
    // federation_backend through err_uuid_parse, but federation_invalid_argument when the text was
    // a caller's attestation_id or revocation_id.
    return std::vector<BuilderCase>{
        {"maintenance: server primary message alone",
         shown(pg_error_with_db_message(server, "set_retention")),
         {"maintenance_backend",
          "backend: set_retention: duplicate key value violates unique constraint "
          "\"retention_pkey\""}},
        {"maintenance: the client's own text without a report",
         shown(pg_error_with_db_message(client, "VACUUM ANALYZE")),
         {"maintenance_backend", "backend: VACUUM ANALYZE: server closed the connection unexpectedly"}},
        {"migration lock: the code in brackets",
         shown(store_migration_error_pg("acquire advisory lock", server)),
         {"store_migration",
          "migration: acquire advisory lock: [23505] duplicate key value violates unique "
          "constraint \"retention_pkey\""}},
        {"migration lock: no report, no brackets",
         shown(store_migration_error_pg("acquire advisory lock", client)),
         {"store_migration", "migration: acquire advisory lock: server closed the connection unexpectedly"}},
        {"migration run over a server error",
         shown(store_migration_error_runner("migrations", runner_server)),
         {"store_migration", "migration: migrations: [42P07] V3__x: relation \"t\" already exists"}},
        {"migration run without a client error",
         shown(store_migration_error_runner("migrations", runner_only)),
         {"store_migration", "migration: migrations: migration V3__x is missing from the filesystem"}},
        {"manifest_version at the top", shown(err_manifest_version_out_of_range(65535)), {"ok", ""}},
        {"manifest_version past 16 bits",
         shown(err_manifest_version_out_of_range(65536)),
         {"store_backend", "backend: manifest_version out of u16 range"}},
        {"manifest_version negative",
         shown(err_manifest_version_out_of_range(-1)),
         {"store_backend", "backend: manifest_version out of u16 range"}},
        {"fan_in zero", shown(err_fan_in_out_of_range(0)), {"ok", ""}},
        {"fan_in negative",
         shown(err_fan_in_out_of_range(-1)),
         {"store_backend", "backend: fan_in out of u64 range"}},
        {"original_content_length zero", shown(err_original_content_length_out_of_range(0)), {"ok", ""}},
        {"original_content_length negative",
         shown(err_original_content_length_out_of_range(-1)),
         {"store_backend", "backend: original_content_length out of u64 range"}},
        {"n_source at the top", shown(err_n_source_out_of_range(4294967295)), {"ok", ""}},
        {"n_source past 32 bits does not wrap to 0",
         shown(err_n_source_out_of_range(4294967296)),
         {"store_backend", "backend: n_source out of u32 range"}},
        {"k_repair negative",
         shown(err_k_repair_out_of_range(-1)),
         {"store_backend", "backend: k_repair out of u32 range"}},
        {"symbol_size past 32 bits",
         shown(err_symbol_size_out_of_range(4294967296)),
         {"store_backend", "backend: symbol_size out of u32 range"}},
        {"min_viable_symbols negative",
         shown(err_min_viable_symbols_out_of_range(-5)),
         {"store_backend", "backend: min_viable_symbols out of u32 range"}},
        {"symbol_hashes empty array",
         shown(err_symbol_hashes_not_array(json::Value(json::Array{}))),
         {"ok", ""}},
        {"symbol_hashes object",
         shown(err_symbol_hashes_not_array(json::Value(json::Object{}))),
         {"store_backend", "backend: symbol_hashes not a JSON array"}},
        {"symbol_hashes string",
         shown(err_symbol_hashes_not_array(json::Value("ab"))),
         {"store_backend", "backend: symbol_hashes not a JSON array"}},
        {"members serialize",
         shown(err_members_serialize("x")),
         {"federation_backend", "backend: members serialize: x"}},
        {"snapshot serialize",
         shown(err_snapshot_serialize("x")),
         {"federation_backend", "backend: snapshot serialize: x"}},
        {"snapshot decode is the caller's",
         shown(err_supersede_snapshot_decode("missing field `family_name`")),
         {"federation_invalid_argument",
          "invalid argument: supersede family snapshot decode: missing field "
          "`family_name`"}},
        {"subject_key_ids serialize",
         shown(err_subject_key_ids_serialize("x")),
         {"federation_backend", "backend: subject_key_ids serialize: x"}},
        {"uuid parse is the store's",
         shown(err_uuid_parse(not_uuid)),
         {"federation_backend", "backend: uuid parse: " + not_uuid}},
        {"attestation_id not a UUID is the caller's",
         shown(err_attestation_id_not_uuid(not_uuid)),
         {"federation_invalid_argument",
          "invalid argument: attestation_id is not a valid UUID: " + not_uuid}},
        {"revocation_id not a UUID",
         shown(err_revocation_id_not_uuid(not_uuid)),
         {"federation_invalid_argument", "invalid argument: revocation_id is not a valid UUID: " + not_uuid}},
        {"promotion's attestation_id",
         shown(err_attestation_id_uuid(not_uuid)),
         {"federation_invalid_argument", "invalid argument: attestation_id uuid: " + not_uuid}},
    };
  }();
  return cases;
}

class StoreErrorBuilders : public ::testing::TestWithParam<BuilderCase> {};

// The token is checked beside the text because the word after the prefix does not tell who owns
// the error: store_backend, federation_backend and maintenance_backend all print "backend: ".
TEST_P(StoreErrorBuilders, FixedTextsAndVariants) {
  const BuilderCase& c = GetParam();
  EXPECT_EQ(c.got.token, c.want.token);
  EXPECT_EQ(c.got.text, c.want.text);
}

INSTANTIATE_TEST_SUITE_P(Rows, StoreErrorBuilders, ::testing::ValuesIn(builder_cases()),
                         morva::test::row_names(builder_cases(), &BuilderCase::name));

// Covers what Shown leaves out: the sqlstate member, the converted number, and a builder whose
// result is a plain string and not an error.
TEST(StoreErrorBuilder, MigrationCodesAndRangeValues) {
  // Dereferences get_if without a null check, so it depends on this builder giving a Migration
  // variant; the table's store_migration rows cover the same builder.
  EXPECT_EQ(store_migration_error_pg("x", server_error()).get_if<StoreError::Migration>()->sqlstate, "23505");
  EXPECT_EQ(store_migration_error_runner("x", runner_only_error()).get_if<StoreError::Migration>()->sqlstate,
            std::nullopt);
  // The largest accepted value must come back unchanged. The U suffix keeps both sides of the
  // comparison unsigned.
  EXPECT_EQ(*err_n_source_out_of_range(4294967295), 4294967295U);
  // Shows how prefixes stack. fed::backend gives "backend: pool get: timeout", and
  // err_admission_resolution puts "admission resolution failed: " before it. The outer "caller
  // admission resolution failed: " is written by the test on both sides, so it is not the
  // builder's work.
  EXPECT_EQ(
      "caller admission resolution failed: " + err_admission_resolution(fed::backend("pool get: timeout")),
      "caller admission resolution failed: admission resolution failed: backend: pool get: timeout");
}

// error is a SQLSTATE and message pair as a refused insert would report it, so these rows need no
// Postgres server.
struct PgRefusalCase {
  const char* name;
  PgError error;
  std::string token;
  std::string text;
};

const std::vector<PgRefusalCase>& pg_refusal_cases() {
  // Rows cross code and wording to separate the two. The same 23503 is met with English and with
  // German text and must give the same token, while P0001 with the words "foreign key" must not.
  // The prefix changes with the outcome as well: "FK constraint violated on organization insert: "
  // for the caller's fault, "insert organization: " for the rest. The server's text follows
  // unchanged, including its non-ASCII letters.
  static const std::vector<PgRefusalCase> cases = {
      {"foreign key",
       {"23503", "insert or update on table \"org\" violates foreign key constraint \"org_fk\""},
       "federation_invalid_argument",
       "invalid argument: FK constraint violated on organization insert: insert or update on table \"org\" "
       "violates foreign key constraint \"org_fk\""},
      {"unique",
       {"23505", "duplicate key value violates unique constraint \"org_pkey\""},
       "federation_backend",
       "backend: insert organization: duplicate key value violates unique constraint \"org_pkey\""},
      {"no report",
       {"", "server closed the connection unexpectedly"},
       "federation_backend",
       "backend: insert organization: server closed the connection unexpectedly"},
      {"the words under another code",
       {"P0001", "foreign key missing (raised)"},
       "federation_backend",
       "backend: insert organization: foreign key missing (raised)"},
      {"a localised server's text",
       {"23503", "Einfügen verletzt Fremdschlüssel-Constraint"},
       "federation_invalid_argument",
       "invalid argument: FK constraint violated on organization insert: Einfügen verletzt "
       "Fremdschlüssel-Constraint"},
  };
  return cases;
}

// Postgres refusals: the SQLSTATE alone decides; a server text that speaks of a foreign key
// under another code, or a client error without a report, is the store's fault.
class PgInsertRefusals : public ::testing::TestWithParam<PgRefusalCase> {};

TEST_P(PgInsertRefusals, PostgresByStateNotWording) {
  const PgRefusalCase& c = GetParam();
  // The second argument names what was being inserted. It only goes into the message, before
  // "insert" in one form and after it in the other, and has no part in the choice of variant.
  const fed::Error e = pg_insert_error_message(c.error, "organization");
  EXPECT_EQ(e.kind_token(), c.token);
  EXPECT_EQ(e.message(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Rows, PgInsertRefusals, ::testing::ValuesIn(pg_refusal_cases()),
                         morva::test::row_names(pg_refusal_cases(), &PgRefusalCase::name));

// One kind per row, since the test expects at most one of the four predicates to hold. Other means
// that none of them does, as with a NOT NULL failure.
enum SqliteRefusalKind { ForeignKey, Unique, Check, Trigger, Other };

struct SqliteRefusalCase {
  const char* name;
  // Runs against the tables and rows that the test body sets up, and must fail there. It may hold
  // several statements, as the deferred-key row does.
  const char* script;
  SqliteRefusalKind kind;
  std::string token;
  std::string text;
};

const std::vector<SqliteRefusalCase>& sqlite_refusal_cases() {
  // Each row breaks one constraint and avoids the rest, given parent 'p' and child ('c', 'p', 't',
  // 1). A new id 'c3' with tag 't' hits only the UNIQUE column, while id 'c' hits the primary key,
  // which SQLite also words as UNIQUE. Rows that leave parent out store NULL, which a foreign key
  // accepts. The row for late needs its BEGIN: the INSERT then succeeds and the refusal comes only
  // from COMMIT. Changing the setup data can make a row fail for another reason.
  static const std::vector<SqliteRefusalCase> cases = {
      {"missing parent", "INSERT INTO child (id, parent) VALUES ('c2', 'nobody')", ForeignKey,
       "federation_invalid_argument",
       "invalid argument: FK constraint violated on organization insert: FOREIGN KEY constraint failed"},
      {"deferred key broken at commit", "BEGIN; INSERT INTO late VALUES ('nobody'); COMMIT;", ForeignKey,
       "federation_invalid_argument",
       "invalid argument: FK constraint violated on organization insert: FOREIGN KEY constraint failed"},
      {"unique column", "INSERT INTO child (id, tag) VALUES ('c3', 't')", Unique, "federation_backend",
       "backend: insert organization: UNIQUE constraint failed: child.tag"},
      {"primary key", "INSERT INTO child (id) VALUES ('c')", Unique, "federation_backend",
       "backend: insert organization: UNIQUE constraint failed: child.id"},
      {"check", "INSERT INTO child (id, n) VALUES ('c4', -1)", Check, "federation_backend",
       "backend: insert organization: CHECK constraint failed: n >= 0"},
      {"a trigger's words decide nothing", "INSERT INTO guarded VALUES ('x')", Trigger, "federation_backend",
       "backend: insert organization: FOREIGN KEY constraint failed (not really)"},
      {"not null", "INSERT INTO child (id, note) VALUES ('c5', NULL)", Other, "federation_backend",
       "backend: insert organization: NOT NULL constraint failed: child.note"},
  };
  return cases;
}

// SQLite refusals of real statements: the extended result code decides, so a trigger that
// raises the words "FOREIGN KEY" is no foreign-key refusal, and a deferred key broken at COMMIT is.
class SqliteInsertRefusals : public ::testing::TestWithParam<SqliteRefusalCase> {};

TEST_P(SqliteInsertRefusals, SqliteByExtendedCodeNotWording) {
  const SqliteRefusalCase& c = GetParam();
  // Each row opens its own in-memory database, so a refused or half-done script cannot affect the
  // next row.
  auto opened = SqliteDb::open(":memory:");
  ASSERT_TRUE(opened.has_value());
  SqliteDb db = std::move(*opened);
  ASSERT_TRUE(
      db.execute_script("PRAGMA foreign_keys = ON;"
                        "CREATE TABLE parent (id TEXT PRIMARY KEY);"
                        "CREATE TABLE child (id TEXT PRIMARY KEY, parent TEXT REFERENCES parent(id), "
                        "  tag TEXT UNIQUE, n INTEGER CHECK (n >= 0), note TEXT NOT NULL DEFAULT '');"
                        "CREATE TABLE late (parent TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
                        "CREATE TABLE guarded (x TEXT);"
                        "CREATE TRIGGER guard BEFORE INSERT ON guarded BEGIN "
                        "  SELECT RAISE(ABORT, 'FOREIGN KEY constraint failed (not really)'); END;"
                        "INSERT INTO parent VALUES ('p');"
                        "INSERT INTO child (id, parent, tag, n) VALUES ('c', 'p', 't', 1);")
          .has_value());
  auto done = db.execute_script(c.script);
  // Stops here if the script went through, as error() is read below. After a COMMIT refused over a
  // deferred key, SQLite leaves the transaction open, and the ROLLBACK that follows closes it. In
  // the other rows no transaction is open and ROLLBACK itself fails, so its result is dropped.
  ASSERT_FALSE(done.has_value());
  (void)db.execute_script("ROLLBACK");
  const SqliteError& e = done.error();
  // All four predicates are checked on every row, not just the expected one, so a code that was
  // counted under two kinds would be caught. For Trigger this means that
  // is_foreign_key_violation() must be false despite the message.
  EXPECT_EQ(e.is_foreign_key_violation(), c.kind == ForeignKey);
  EXPECT_EQ(e.is_unique_violation(), c.kind == Unique);
  EXPECT_EQ(e.is_check_violation(), c.kind == Check);
  EXPECT_EQ(e.is_trigger_raise(), c.kind == Trigger);
  // Of the kinds told apart above, only the foreign key turns into federation_invalid_argument;
  // unique, check, trigger and NOT NULL refusals all become federation_backend. This matches the
  // Postgres table, so a caller sees the same split from either store.
  const fed::Error refused = sqlite_insert_error_message(e, "organization");
  EXPECT_EQ(refused.kind_token(), c.token);
  EXPECT_EQ(refused.message(), c.text);
}

// Test names come from the rows' name member, so a failure names the kind of refusal and not just
// an index.
INSTANTIATE_TEST_SUITE_P(Rows, SqliteInsertRefusals, ::testing::ValuesIn(sqlite_refusal_cases()),
                         morva::test::row_names(sqlite_refusal_cases(), &SqliteRefusalCase::name));

}  // namespace store_error_cases
}  // namespace
}  // namespace morva::persist::store
