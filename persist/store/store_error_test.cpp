// Text forms and kind tokens of the store's error enumerations, including the wrapping rules
// (ingest around store, migration with and without a server code).
#include "persist/store/store_error.hpp"

#include <gtest/gtest.h>

#include "persist/records/store_error_texts.hpp"
#include "persist/records/traces/trace_batch_parse.hpp"

namespace morva::persist::store {
namespace {

using records::ReadScopeError;

struct Case {
  const char* name;
  std::string text;
  std::string token;
  std::string expected_text;
  std::string expected_token;
};

TEST(StoreErrors, TextsAndTokens) {
  const WrappedError row_error{"missing required field: trace_id", "schema_missing_field"};
  const ReadScopeError refusal(ReadScopeError::Kind::WrongIdentity);
  const StoreError backend = StoreError::backend("lookup_public_key: disk I/O error");
  const StoreError with_code = StoreError::migration("acquire advisory lock", "canceling statement", "57014");
  const StoreError without_code = StoreError::migration("migrations", "migration V3__x is missing");
  const IngestError invariant(IngestError::PipelineInvariant{"pipeline_batch_mismatch", "2 rows for 3 events"});
  const DerivedError calibration(DerivedError::CalibrationVersionNotFound{-3});

  const Case cases[] = {
      {"store backend", backend.message(), std::string(backend.kind_token()),
       "backend: lookup_public_key: disk I/O error", "store_backend"},
      {"store schema takes the row error's token", StoreError(StoreError::Schema{row_error}).message(),
       std::string(StoreError(StoreError::Schema{row_error}).kind_token()),
       "schema: missing required field: trace_id", "schema_missing_field"},
      {"store not implemented", StoreError(StoreError::NotImplemented{"vacuum"}).message(),
       std::string(StoreError(StoreError::NotImplemented{"vacuum"}).kind_token()), "not implemented: vacuum",
       "store_not_implemented"},
      {"fountain integrity",
       StoreError(StoreError::FountainIntegrity{"symbol_id 9 has no signed hash"}).message(),
       std::string(StoreError(StoreError::FountainIntegrity{"x"}).kind_token()),
       "fountain integrity: symbol_id 9 has no signed hash", "fountain_integrity"},
      {"migration with a server code shows it once, in brackets", with_code.message(),
       std::string(with_code.kind_token()), "migration: acquire advisory lock: [57014] canceling statement",
       "store_migration"},
      {"migration without a code", without_code.message(), std::string(without_code.kind_token()),
       "migration: migrations: migration V3__x is missing", "store_migration"},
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
       IngestError(IngestError::Scrub{IngestError::Scrub::Kind::External, "scrubber raised: boom"}).message(),
       std::string(IngestError(IngestError::Scrub{IngestError::Scrub::Kind::External, "x"}).kind_token()),
       "scrub: scrubber raised: boom", "scrub_external"},
      {"ingest sign", IngestError(IngestError::Sign{"no key"}).message(),
       std::string(IngestError(IngestError::Sign{"no key"}).kind_token()), "sign: no key", "sign_keyring"},
      {"pipeline invariant: the kind is the token", invariant.message(), std::string(invariant.kind_token()),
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
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, c.expected_text) << c.name;
    EXPECT_EQ(c.token, c.expected_token) << c.name;
  }
  const auto* migration = with_code.get_if<StoreError::Migration>();
  ASSERT_NE(migration, nullptr);
  EXPECT_EQ(migration->sqlstate, "57014");
  EXPECT_EQ(without_code.get_if<StoreError::Migration>()->sqlstate, std::nullopt);
}

// What the host receives of an ingest failure: the token and the optional detail.
TEST(IngestErrors, TokensAndDetails) {
  using records::TraceRowError;
  using records::TraceVerifyError;
  using Scrub = IngestError::Scrub;
  const auto schema = [](TraceRowError e) { return IngestError(IngestError::Schema{wrap_error(e)}); };
  const auto scope = [](ReadScopeError e) { return IngestError(IngestError::Scope{std::move(e)}); };
  const auto store_schema =
      StoreError(StoreError::Schema{wrap_error(TraceRowError(TraceRowError::MissingField{"trace_id"}))});
  const struct {
    const char* name;
    IngestError error;
    std::string token;
    std::optional<std::string> detail;
  } cases[] = {
      {"malformed json", schema(TraceRowError::MalformedJson{"expected value at line 1 column 1"}),
       "schema_malformed_json", "expected value at line 1 column 1"},
      {"missing field", schema(TraceRowError::MissingField{"events"}), "schema_missing_field", "events"},
      {"type mismatch: no spaces", schema(TraceRowError::FieldTypeMismatch{"latency_ms", "number", "string"}),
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
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind_token(), c.token) << c.name;
    EXPECT_EQ(c.error.detail(), c.detail) << c.name;
  }
}

}  // namespace
}  // namespace morva::persist::store
