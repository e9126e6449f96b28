// The class and text each engine error reaches Python as: the kind tokens are the interface, so
// a wrong class or a token with payload text in it is a fault callers see.
#include "persist/ffi/error_mapping.hpp"

#include "base/test_rows.hpp"
#include "persist/engine/analytics/read_failure.hpp"
#include "persist/records/blobs/stream_merkle.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/store_error_texts.hpp"
#include "persist/store/directory/local_signer.hpp"
#include "persist/store/store_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::ffi {
namespace {

namespace fed = records::federation;
using C = ErrorClass;

struct FederationCase {
  fed::Error error;
  MappedError expected;
};

const std::vector<FederationCase>& error_mapping_federation_kinds_cases() {
  static const std::vector<FederationCase> cases = {
      {fed::InvalidArgument{"bad"},
       {C::ValueError,
        "federation_invalid_argument: invalid argument: bad; mend the field named and send the record "
        "again"}},
      {fed::SignatureInvalid{"sig"},
       {C::ValueError,
        "federation_signature_invalid: scrub-signature verification failed: sig; the record's signatures do "
        "not verify against the key it names: sign its canonical form with that key, both halves (Ed25519, "
        "then ML-DSA-65)"}},
      {fed::RateLimited{3},
       {C::RuntimeError,
        "federation_rate_limited: rate limited: retry after 3s; call again once the time named has passed"}},
      {fed::Conflict{"dup"},
       {C::ValueError,
        "federation_conflict: conflicts with existing row: dup; a row under this id is stored already with "
        "other content: read the stored row back, or write the change under a new id"}},
      {fed::PeerNotFound{"k"},
       {C::ValueError,
        "federation_peer_not_found: peer record not found for key_id=k; add the peer's record first with "
        "Engine.add_peer_record_json()"}},
      {fed::TrustBelowThreshold{"k", 0.1, 0.5},
       {C::ValueError,
        "federation_trust_below_threshold: trust score 0.1 for key_id=k is below threshold 0.5; grant the "
        "key "
        "trust first (Engine.federation_grant_trust()), or act with a key that is trusted"}},
      {fed::WitnessAdmit{records::WholenessWitnessError(records::WholenessWitnessError::Kind::RootMismatch)},
       {C::ValueError, "witness_admit_root_mismatch"}},
      {fed::Backend{"db down"}, {C::TransientBackend, "federation_backend", "backend: db down"}},
      {fed::Unsupported{"op"}, {C::RuntimeError, "federation_ops_proxy_unsupported"}},
  };
  return cases;
}

class ErrorMappingFederationKinds : public ::testing::TestWithParam<FederationCase> {};

TEST_P(ErrorMappingFederationKinds, FederationKindsTakeTheirTokenAndOnlyThreeAreRuntimeErrors) {
  const FederationCase& c = GetParam();
  EXPECT_EQ(map_federation_error(c.error), c.expected) << c.expected.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorMappingFederationKinds,
                         ::testing::ValuesIn(error_mapping_federation_kinds_cases()),
                         morva::test::row_names(error_mapping_federation_kinds_cases(),
                                                [](const FederationCase& c) {
                                                  return c.expected.text.substr(0, c.expected.text.find(':'));
                                                }));

// The token stays the first word; only the tokens a host can mend carry a sentence.
struct ExplainedTokenCase {
  std::string_view token, detail;
  std::string_view starts, mentions;
};

const std::vector<ExplainedTokenCase>& error_mapping_explained_tokens_cases() {
  static const std::vector<ExplainedTokenCase> cases = {
      {"verify_unknown_key", "", "verify_unknown_key: the signing key is not registered",
       "register_federation_key"},
      {"verify_unknown_key", "verify_unknown_key", "verify_unknown_key: the signing key",
       "register_federation_key"},
      {"verify_hybrid_failed", "hybrid verify failed: x", "verify_hybrid_failed: hybrid verify failed: x; ",
       "ML-DSA-65"},
      {"verify_signature_mismatch", "detail", "verify_signature_mismatch", "verify_signature_mismatch"},
  };
  return cases;
}

class ErrorMappingExplainedTokens : public ::testing::TestWithParam<ExplainedTokenCase> {};

TEST_P(ErrorMappingExplainedTokens, ExplainedTokensKeepTheTokenFirst) {
  const ExplainedTokenCase& c = GetParam();
  const std::string text = explained_token(c.token, c.detail);
  EXPECT_TRUE(text.starts_with(c.starts)) << text;
  EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorMappingExplainedTokens,
                         ::testing::ValuesIn(error_mapping_explained_tokens_cases()),
                         morva::test::row_names(error_mapping_explained_tokens_cases(),
                                                &ExplainedTokenCase::token));

TEST(ErrorMapping, ExplainedTokensKeepTheTokenFirst) {
  EXPECT_EQ(explained_token("verify_signature_mismatch", "detail"), "verify_signature_mismatch");
}

TEST(ErrorMapping, BlobRefusalsNameTheirFixAfterTheToken) {
  using records::BlobError;
  EXPECT_EQ(map_blob_error(BlobError::attestation_emission_failed("no signer")),
            (MappedError{C::ValueError, "blob_attestation_emission_failed: no signer"}));
  EXPECT_EQ(map_blob_error(BlobError::hash_mismatch(std::string(64, 'a'), std::string(64, 'b'))),
            (MappedError{C::ValueError,
                         "blob_hash_mismatch: " +
                             BlobError::hash_mismatch(std::string(64, 'a'), std::string(64, 'b')).message() +
                             "; pass the SHA-256 of exactly these bytes"}));
  EXPECT_EQ(
      map_blob_error(BlobError::not_held("blob")),
      (MappedError{C::ValueError,
                   "blob_not_held: blob blob is not held by this substrate; store the blob here first, or "
                   "ask a holder (Engine.list_holders_json())"}));
  EXPECT_EQ(map_blob_error(BlobError::backend("io")),
            (MappedError{C::TransientBackend, "blob_backend", "backend: io"}));
}

TEST(ErrorMapping, ReadDerivedAndOutboundBackendsAreRuntimeErrors) {
  EXPECT_EQ(
      map_read_error(store::QueryError::invalid_argument("x")),
      (MappedError{C::ValueError, "read_invalid_argument: invalid argument: x; mend the argument named"}));
  EXPECT_EQ(map_read_error(store::QueryError(store::QueryError::InvalidCursor{"c"})),
            (MappedError{C::ValueError,
                         "read_invalid_cursor: invalid cursor: c; pass back the cursor of the page before, "
                         "unchanged, or none for the first page"}));
  EXPECT_EQ(map_read_error(store::QueryError::backend("x")),
            (MappedError{C::TransientBackend, "read_backend", "backend: x"}));

  EXPECT_EQ(map_derived_error(store::DerivedError(store::DerivedError::Conflict{"c"})),
            (MappedError{C::ValueError,
                         "derived_conflict: conflicts with existing row: c; a row under this id is stored "
                         "already with other content: read the stored row back, or store the change under a "
                         "new id"}));
  EXPECT_EQ(map_derived_error(store::DerivedError(store::DerivedError::CalibrationVersionNotFound{3})),
            (MappedError{C::ValueError, "derived_calibration_version_not_found"}));
  EXPECT_EQ(map_derived_error(store::DerivedError(store::DerivedError::Backend{"b"})).cls,
            C::TransientBackend);
  EXPECT_EQ(map_derived_error(store::DerivedError(store::DerivedError::NotImplemented{"w"})),
            (MappedError{C::RuntimeError, "derived_not_implemented"}));

  using Q = records::OutboundQueueError;
  EXPECT_EQ(map_outbound_error(Q(Q::Kind::QueueIdNotFound, "q")),
            (MappedError{C::ValueError,
                         "outbound_not_found: queue_id not found: q; no queue row has this id: take the ids "
                         "from Engine.list_outbound()"}));
  EXPECT_EQ(
      map_outbound_error(Q(Q::Kind::InvalidStateTransition, "t")),
      (MappedError{C::ValueError,
                   "outbound_invalid_transition: invalid state transition: t; the row's status does not "
                   "allow this step: read it first with Engine.outbound_status()"}));
  EXPECT_EQ(map_outbound_error(Q(Q::Kind::Backend, "b")).cls, C::TransientBackend);
  EXPECT_EQ(map_outbound_error(Q(Q::Kind::Backend, "b")).text, "outbound_backend");
}

TEST(ErrorMapping, LocalSignerErrorsCarryTheirWholeMessage) {
  using L = store::LocalSignerError;
  EXPECT_EQ(map_local_signer_error(L(L::Kind::SeedRead, "/k", "No such file")),
            (MappedError{C::RuntimeError, "seed read (/k): No such file"}));
  EXPECT_EQ(map_local_signer_error(L(L::Kind::SeedWrongLength, "/k", {}, 31)),
            (MappedError{C::ValueError, "seed wrong length: got 31 bytes from /k, expected 32"}));
  EXPECT_EQ(map_local_signer_error(L(L::Kind::PqcNotConfigured)),
            (MappedError{C::ValueError, "PQC local not configured (set pqc_key_id + pqc_key_path)"}));
  EXPECT_EQ(map_local_signer_error(L(L::Kind::PqcSign, {}, "x")).cls, C::RuntimeError);
  EXPECT_EQ(map_local_signer_error(L(L::Kind::ClassicalSign, {}, "x")).cls, C::RuntimeError);
}

TEST(ErrorMapping, FountainRefusalsAreTokensAndStoreFailuresTheirMessage) {
  using S = store::StoreError;
  EXPECT_EQ(map_fountain_error(S(S::FountainIntegrity{"m"})),
            (MappedError{C::ValueError, "fountain_integrity"}));
  EXPECT_EQ(map_fountain_error(S(S::FountainAdmissionRejected{{"t", "fountain_admit_symbol_hash"}})),
            (MappedError{C::ValueError, "fountain_admit_symbol_hash"}));
  EXPECT_EQ(map_fountain_error(S::backend("pool gone")),
            (MappedError{C::TransientBackend, "backend: pool gone", "backend: pool gone"}));
  EXPECT_EQ(map_fountain_error(S(S::NotImplemented{"x"})).cls, C::RuntimeError);
  EXPECT_TRUE(map_fountain_error(S(S::NotImplemented{"x"})).text.starts_with("not implemented: "));
}

// A caller admission the directory could not resolve is the backend failure (its class by the
// cause), not a refused caller; any other directory refusal stays a ValueError. The text is the
// whole message either way.
struct AdmissionFailureCase {
  const char* name;
  engine::analytics::AdmissionFailure failure;
  MappedError expected;
};

const std::vector<AdmissionFailureCase>& error_mapping_admission_failures_cases() {
  const std::string gone =
      "caller admission resolution failed: admission resolution failed: backend: server closed the "
      "connection unexpectedly";
  const std::string damaged =
      "caller admission resolution failed: admission resolution failed: backend: no such table: x";
  const std::string refused =
      "caller admission resolution failed: admission resolution failed: invalid argument: k";
  static const std::vector<AdmissionFailureCase> cases = {
      {"server gone", {gone, true}, {C::TransientBackend, gone, "server_gone: " + gone}},
      {"store damaged", {damaged, true}, {C::PermanentBackend, damaged, "store_fault: " + damaged}},
      {"a refusal of the directory", {refused, false}, {C::ValueError, refused}},
  };
  return cases;
}

class ErrorMappingAdmissionFailures : public ::testing::TestWithParam<AdmissionFailureCase> {};

TEST_P(ErrorMappingAdmissionFailures,
       AdmissionFailuresKeepTheirTextAndAreBackendFailuresWhenTheDirectoryFailed) {
  const AdmissionFailureCase& row = GetParam();
  EXPECT_EQ(map_admission_failure(row.failure), row.expected) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorMappingAdmissionFailures,
                         ::testing::ValuesIn(error_mapping_admission_failures_cases()),
                         morva::test::row_names(error_mapping_admission_failures_cases(),
                                                &AdmissionFailureCase::name));

struct SubstrateTokenCase {
  std::string token;
  C cls;
};

const std::vector<SubstrateTokenCase>& substrate_token_cases() {
  static const std::vector<SubstrateTokenCase> cases = {
      {"morvanode_backend", C::Transient},
      {"audit_conflict", C::Conflict},
      {"telemetry_not_found", C::NotFound},
      {"telemetry_conflict", C::Permanent},
      {"maintenance_backend", C::Transient},
      {"maintenance_not_found", C::Permanent},
      {"Audit_backend", C::Permanent},
      {"audit_backend_x", C::Permanent},
      {"service_token_revocation_not_found", C::NotFound},
      {"unknown_backend", C::Permanent},
      {"", C::Permanent},
  };
  return cases;
}

class ErrorMappingSubstrateTokens : public ::testing::TestWithParam<SubstrateTokenCase> {};

TEST_P(ErrorMappingSubstrateTokens, SubstrateTokensMatchTheListExactly) {
  const auto& [token, cls] = GetParam();
  EXPECT_EQ(map_substrate_error(token, "msg"), (MappedError{cls, "msg"})) << token;
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorMappingSubstrateTokens, ::testing::ValuesIn(substrate_token_cases()),
                         morva::test::row_names(substrate_token_cases(), [](const SubstrateTokenCase& c) {
                           return c.token.empty() ? std::string("empty token") : c.token;
                         }));

TEST(ErrorMapping, IngestStoreAndSigningFailuresAreRuntimeErrors) {
  using I = store::IngestError;
  EXPECT_EQ(map_ingest_error(I(store::StoreError::backend("x"))),
            (MappedError{C::TransientBackend, "store_backend", "store: backend: x"}));
  EXPECT_EQ(map_ingest_error(I(I::Sign{"k"})).cls, C::RuntimeError);
  EXPECT_EQ(map_ingest_error(I(I::Scrub{I::Scrub::Kind::External, "raised"})).cls, C::ValueError);
  EXPECT_EQ(map_ingest_error(I(I::Verify{{"mismatch", "verify_signature_mismatch"}})).cls, C::ValueError);
}

// A backend failure keeps its token as the message and says in a note what went wrong, with the
// class a host acts on: a full disk is Permanent, a server gone or a cut COMMIT Transient, and
// the three are told apart.
struct BackendCauseCase {
  const char* text;
  BackendCause cause;
  C cls;
};

const std::vector<BackendCauseCase>& error_mapping_backend_causes_cases() {
  static const std::vector<BackendCauseCase> cases = {
      {"has_blob: database or disk is full", BackendCause::disk_full, C::PermanentBackend},
      {"could not extend file \"base/16384/2619\": No space left on device", BackendCause::disk_full,
       C::PermanentBackend},
      {"list_trace_summaries: server closed the connection unexpectedly", BackendCause::server_gone,
       C::TransientBackend},
      {"pool get (after 4 attempts): connection to server on socket \"/s/.s.PGSQL.5432\" failed: No such "
       "file "
       "or directory",
       BackendCause::server_gone, C::TransientBackend},
      {"put_blob commit: server closed the connection unexpectedly", BackendCause::commit_cut,
       C::TransientBackend},
      {"COMMIT: no connection to the server", BackendCause::commit_cut, C::TransientBackend},
      {"get_blob: database disk image is malformed", BackendCause::store_fault, C::PermanentBackend},
      {"federation_keys.valid_from does not read as a time", BackendCause::store_fault, C::PermanentBackend},
      {"database is locked", BackendCause::backend, C::TransientBackend},
  };
  return cases;
}

class ErrorMappingBackendCauses : public ::testing::TestWithParam<BackendCauseCase> {};

TEST_P(ErrorMappingBackendCauses, BackendFailuresCarryTheirCauseAndWhetherARetryCanHelp) {
  const BackendCauseCase& c = GetParam();
  EXPECT_EQ(backend_cause(c.text), c.cause) << c.text;
  const MappedError mapped = map_blob_error(records::BlobError::backend(c.text));
  EXPECT_EQ(mapped.cls, c.cls) << c.text;
  EXPECT_EQ(mapped.text, "blob_backend") << c.text;
  const std::string lead =
      c.cause == BackendCause::backend ? std::string() : std::string(backend_cause_name(c.cause)) + ": ";
  EXPECT_EQ(mapped.note, lead + "backend: " + c.text);
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorMappingBackendCauses,
                         ::testing::ValuesIn(error_mapping_backend_causes_cases()),
                         morva::test::row_names(error_mapping_backend_causes_cases(),
                                                &BackendCauseCase::text));

}  // namespace
}  // namespace morva::persist::ffi
