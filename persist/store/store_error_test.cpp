// Text forms and kind tokens of the store's error enumerations, including the wrapping rules
// (ingest around store, migration with and without a server code).
#include "persist/store/store_error.hpp"

#include <gtest/gtest.h>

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
      {"fountain integrity", StoreError(StoreError::FountainIntegrity{"symbol_id 9 has no signed hash"}).message(),
       std::string(StoreError(StoreError::FountainIntegrity{"x"}).kind_token()),
       "fountain integrity: symbol_id 9 has no signed hash", "fountain_integrity"},
      {"migration with a server code shows it once, in brackets", with_code.message(),
       std::string(with_code.kind_token()), "migration: acquire advisory lock: [57014] canceling statement",
       "store_migration"},
      {"migration without a code", without_code.message(), std::string(without_code.kind_token()),
       "migration: migrations: migration V3__x is missing", "store_migration"},
      {"ingest around a store backend error", IngestError(backend).message(), IngestError(backend).kind_token(),
       "store: backend: lookup_public_key: disk I/O error", "store_backend"},
      {"ingest schema and ingest store(schema) share the token", IngestError(IngestError::Schema{row_error}).message(),
       IngestError(StoreError(StoreError::Schema{row_error})).kind_token(), "schema: missing required field: trace_id",
       "schema_missing_field"},
      {"ingest scope", IngestError(IngestError::Scope{refusal}).message(),
       IngestError(IngestError::Scope{refusal}).kind_token(), "scope: " + refusal.message(), "write_scope_refused"},
      {"ingest scrub (external)",
       IngestError(IngestError::Scrub{IngestError::Scrub::Kind::External, "scrubber raised: boom"}).message(),
       IngestError(IngestError::Scrub{IngestError::Scrub::Kind::External, "x"}).kind_token(),
       "scrub: scrubber raised: boom", "scrub_external"},
      {"ingest sign", IngestError(IngestError::Sign{"no key"}).message(),
       IngestError(IngestError::Sign{"no key"}).kind_token(), "sign: no key", "sign_keyring"},
      {"pipeline invariant: the kind is the token", invariant.message(), invariant.kind_token(),
       "pipeline invariant pipeline_batch_mismatch: 2 rows for 3 events", "pipeline_batch_mismatch"},
      {"query scope refused", QueryError(QueryError::ScopeRefused{refusal}).message(),
       std::string(QueryError(QueryError::ScopeRefused{refusal}).kind_token()), "scope refused: " + refusal.message(),
       "read_scope_refused"},
      {"query cursor", QueryError(QueryError::InvalidCursor{"cursor version v2 not supported (expected v1)"}).message(),
       std::string(QueryError(QueryError::InvalidCursor{"x"}).kind_token()),
       "invalid cursor: cursor version v2 not supported (expected v1)", "read_invalid_cursor"},
      {"query backend", QueryError::backend("boom").message(), std::string(QueryError::backend("boom").kind_token()),
       "backend: boom", "read_backend"},
      {"derived calibration version keeps its sign", calibration.message(), std::string(calibration.kind_token()),
       "calibration version not found: -3", "derived_calibration_version_not_found"},
      {"derived from a store error", DerivedError::from_store(backend).message(),
       std::string(DerivedError::from_store(backend).kind_token()),
       "backend: backend: lookup_public_key: disk I/O error", "derived_backend"},
      {"derived conflict", DerivedError(DerivedError::Conflict{"d1"}).message(),
       std::string(DerivedError(DerivedError::Conflict{"d1"}).kind_token()), "conflicts with existing row: d1",
       "derived_conflict"},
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

}  // namespace
}  // namespace morva::persist::store
