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

// The class, the token (the exception's text) and a part of the note (what happened, what to do).
struct Expected {
  // Compared with EXPECT_EQ, so the neighbouring class does not pass: TransientBackend where
  // Transient is wanted fails the row.
  C cls;
  // Compared with the whole of MappedError::text, not with a part of it, so payload words that
  // slip in after the token fail the row.
  std::string token;
  // Looked for anywhere in the note. A row that leaves it out gets the empty string, which is
  // found in every note, so such a row checks the class and the text alone.
  std::string note_mentions{};
};

// The checks are EXPECT, not ASSERT, so one wrong member does not hide the others. The class check
// prints the wanted token and the note check the note received, which tells the calls apart in a
// test that makes many of them.
void expect_mapped(const MappedError& got, const Expected& want) {
  EXPECT_EQ(got.cls, want.cls) << want.token;
  EXPECT_EQ(got.text, want.token);
  EXPECT_NE(got.note.find(want.note_mentions), std::string::npos) << got.note;
}

// One engine error and what it must map to. The expected token also serves as the row's test name.
struct FederationCase {
  fed::Error error;
  Expected expected;
};

// The rows live in a function-local static: they are built at the first call, and both the value
// list and the name list below read the same vector, so a name stays with its row. Several notes
// pin the join of message and advice. InvalidArgument{"bad"}, for example, must give "invalid
// argument: bad", then "; ", then "mend the field named". The last two kinds show that a retry
// class is not the default: Backend is TransientBackend while Unsupported is PermanentBackend.
const std::vector<FederationCase>& error_mapping_federation_kinds_cases() {
  static const std::vector<FederationCase> cases = {
      {fed::InvalidArgument{"bad"},
       {C::Refused, "federation_invalid_argument", "invalid argument: bad; mend the field named"}},
      {fed::SignatureInvalid{"sig"},
       {C::Refused, "federation_signature_invalid",
        "scrub-signature verification failed: sig; the record's signatures do not verify"}},
      {fed::RateLimited{3},
       {C::TransientBackend, "federation_rate_limited",
        "rate limited: retry after 3s; call again once the time named has passed"}},
      {fed::Conflict{"dup"},
       {C::Refused, "federation_conflict", "conflicts with existing row: dup; a row under this id"}},
      {fed::PeerNotFound{"k"},
       {C::Refused, "federation_peer_not_found",
        "peer record not found for key_id=k; add the peer's record first with "
        "Engine.add_peer_record_json()"}},
      {fed::TrustBelowThreshold{"k", 0.1, 0.5},
       {C::Refused, "federation_trust_below_threshold",
        "trust score 0.1 for key_id=k is below threshold 0.5; grant the key trust first"}},
      {fed::WitnessAdmit{records::WholenessWitnessError(records::WholenessWitnessError::Kind::RootMismatch)},
       {C::Refused, "witness_admit_root_mismatch"}},
      {fed::Backend{"db down"}, {C::TransientBackend, "federation_backend", "backend: db down"}},
      {fed::Unsupported{"op"}, {C::PermanentBackend, "federation_ops_proxy_unsupported"}},
  };
  return cases;
}

class ErrorMappingFederationKinds : public ::testing::TestWithParam<FederationCase> {};

// The rows cover the kind-to-token choice; the detail, such as "bad" or "dup", may appear in the
// note but must leave the text untouched.
TEST_P(ErrorMappingFederationKinds, FederationKindsAreTheirTokenWithTheDetailInTheNote) {
  const FederationCase& c = GetParam();
  expect_mapped(map_federation_error(c.error), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorMappingFederationKinds,
                         ::testing::ValuesIn(error_mapping_federation_kinds_cases()),
                         morva::test::row_names(error_mapping_federation_kinds_cases(),
                                                [](const FederationCase& c) { return c.expected.token; }));

// The text is the token alone; the detail and, for the tokens a host can mend, the fix are the note.
struct RefusalNoteCase {
  // These are views that own nothing. The rows fill them from string literals, which live as long
  // as the program; a row built from a temporary std::string would leave them dangling.
  std::string_view token, detail;
  std::string_view note;
};

// The first two rows want the same note: an empty detail and a detail that merely repeats the
// token both count as no detail, so the note is the fix alone with no leading "; ". The
// federation_signature_invalid rows share one token yet want two different fixes, chosen by the
// detail: a failed verification gets signing advice, a registration_envelope complaint gets advice
// about the row's values. verify_signature_mismatch has no fix, so its note is the detail as
// given, and empty when that is empty.
const std::vector<RefusalNoteCase>& error_mapping_refusal_notes_cases() {
  static const std::vector<RefusalNoteCase> cases = {
      {"verify_unknown_key", "",
       "the signing key is not registered (or not in force) in this engine's federation directory: register "
       "the signer's signed key record first with Engine.register_federation_key()"},
      {"verify_unknown_key", "verify_unknown_key",
       "the signing key is not registered (or not in force) in this engine's federation directory: register "
       "the signer's signed key record first with Engine.register_federation_key()"},
      {"verify_hybrid_failed", "hybrid verify failed: x",
       "hybrid verify failed: x; the Ed25519 signature must cover the canonical bytes and the ML-DSA-65 "
       "signature the canonical bytes followed by the Ed25519 signature, both by the key named"},
      {"federation_signature_invalid", "scrub-signature verification failed: hybrid-verify: x",
       "scrub-signature verification failed: hybrid-verify: x; the record's signatures do not verify against "
       "the key it names, or its ML-DSA-65 half is missing: sign its canonical form with that key, both "
       "halves "
       "(Ed25519, then ML-DSA-65); a node signs both only when opened with local_pqc_key_id and "
       "local_pqc_key_path"},
      // A row that says other than its envelope: nothing the node's signing set-up mends.
      {"federation_signature_invalid",
       "scrub-signature verification failed: registration_envelope member `identity_type` is \"agent\" but "
       "the row's identity_type is \"service\"",
       "scrub-signature verification failed: registration_envelope member `identity_type` is \"agent\" but "
       "the row's identity_type is \"service\"; send the row with the values its envelope signs, or have its "
       "owner sign an envelope (a JSON object) that carries the row's values"},
      {"federation_signature_invalid",
       "scrub-signature verification failed: registration_envelope is not a JSON object",
       "scrub-signature verification failed: registration_envelope is not a JSON object; send the row with "
       "the "
       "values its envelope signs, or have its owner sign an envelope (a JSON object) that carries the row's "
       "values"},
      {"verify_signature_mismatch", "detail", "detail"},
      {"verify_signature_mismatch", "", ""},
  };
  return cases;
}

class ErrorMappingRefusalNotes : public ::testing::TestWithParam<RefusalNoteCase> {};

// Calls refusal() directly with a token and a detail, without an engine error in between. The note
// is compared whole here, unlike in expect_mapped, so a changed word in a fix fails its row.
TEST_P(ErrorMappingRefusalNotes, RefusalsAreTheTokenAloneWithDetailAndFixInTheNote) {
  const RefusalNoteCase& c = GetParam();
  const MappedError mapped = refusal(C::Refused, c.token, c.detail);
  EXPECT_EQ(mapped.text, c.token);
  EXPECT_EQ(mapped.note, c.note);
  // A detail equal to the token is dropped, not repeated: for "verify_unknown_key" given twice the
  // detail attribute must be empty, while "hybrid verify failed: x" comes through unchanged.
  EXPECT_EQ(mapped.detail, c.detail == c.token ? std::string_view() : c.detail);
}

// The names are made from the same vector as the values, in the same order. GoogleTest wants names
// that are unique and made of letters, digits and underscores, so the phrases made below cannot
// serve as they stand.
INSTANTIATE_TEST_SUITE_P(
    Rows, ErrorMappingRefusalNotes, ::testing::ValuesIn(error_mapping_refusal_notes_cases()),
    morva::test::row_names(error_mapping_refusal_notes_cases(), [](const RefusalNoteCase& c) {
      // Token and detail flag do not tell all rows apart: the three federation_signature_invalid
      // rows all yield "federation_signature_invalid with detail".
      return std::string(c.token) + (c.detail.empty() ? " without detail" : " with detail");
    }));

// Blob errors are built through BlobError's named constructors and go through map_blob_error. Most
// give a bare token; the emission failure is the exception whose text carries its words too.
TEST(ErrorMapping, BlobRefusalsNameTheirFixInTheNote) {
  using records::BlobError;
  // The wanted text is the token, ": " and the carried words, so a host that compares the text
  // with the bare token would miss this error; it has the token attribute for that.
  expect_mapped(map_blob_error(BlobError::attestation_emission_failed("no signer")),
                {C::Refused, "blob_attestation_emission_failed: no signer", "no signer"});
  // The text keeps the carried words after the token; the token attribute is the token alone.
  EXPECT_EQ(map_blob_error(BlobError::attestation_emission_failed("no signer")).token,
            "blob_attestation_emission_failed");
  // Two digests of 64 characters that differ. The wanted note is built from the error's own
  // message() plus the fix, so this check pins the join and the fix but not the wording of the
  // message.
  expect_mapped(map_blob_error(BlobError::hash_mismatch(std::string(64, 'a'), std::string(64, 'b'))),
                {C::Refused, "blob_hash_mismatch",
                 BlobError::hash_mismatch(std::string(64, 'a'), std::string(64, 'b')).message() +
                     "; pass the SHA-256 of exactly these bytes"});
  // The second "blob" in the wanted note is the id passed in, which happens to be the same word as
  // the one before it.
  expect_mapped(map_blob_error(BlobError::not_held("blob")),
                {C::Refused, "blob_not_held",
                 "blob blob is not held by this substrate; store the blob here first, or ask a holder "
                 "(Engine.list_holders_json())"});
  // "io" matches no known cause, so the failure stays a plain backend failure that a retry may
  // mend.
  expect_mapped(map_blob_error(BlobError::backend("io")),
                {C::TransientBackend, "blob_backend", "backend: io"});
}

// Three mapping functions share this test, each with its own token prefix: read_, derived_ and
// outbound_. The same kind of failure thus has a different token by the call it came from, as with
// read_backend and outbound_backend, while the class stays the same.
TEST(ErrorMapping, ReadDerivedAndOutboundFailuresAreTheirTokens) {
  expect_mapped(map_read_error(store::QueryError::invalid_argument("x")),
                {C::Refused, "read_invalid_argument", "invalid argument: x; mend the argument named"});
  // InvalidCursor has no named constructor in use here, so the alternative is built first and
  // wrapped in QueryError by hand.
  expect_mapped(
      map_read_error(store::QueryError(store::QueryError::InvalidCursor{"c"})),
      {C::Refused, "read_invalid_cursor", "invalid cursor: c; pass back the cursor of the page before"});
  expect_mapped(map_read_error(store::QueryError::backend("x")),
                {C::TransientBackend, "read_backend", "backend: x"});

  // The wanted note is the one the federation conflict has, with other payload: a conflict reads
  // the same to a host whichever store call met it.
  expect_mapped(map_derived_error(store::DerivedError(store::DerivedError::Conflict{"c"})),
                {C::Refused, "derived_conflict", "conflicts with existing row: c; a row under this id"});
  // The 3 is payload. It must not show in the text, which expect_mapped compares whole; the note
  // is left unchecked.
  expect_mapped(map_derived_error(store::DerivedError(store::DerivedError::CalibrationVersionNotFound{3})),
                {C::Refused, "derived_calibration_version_not_found"});
  EXPECT_EQ(map_derived_error(store::DerivedError(store::DerivedError::Backend{"b"})).cls,
            C::TransientBackend);
  // Not implemented is PermanentBackend, not Refused: changing the call's input would not help,
  // and neither would a retry.
  expect_mapped(map_derived_error(store::DerivedError(store::DerivedError::NotImplemented{"w"})),
                {C::PermanentBackend, "derived_not_implemented"});

  using Q = records::OutboundQueueError;
  // The token does not follow the kind's name: QueueIdNotFound becomes outbound_not_found, and
  // InvalidStateTransition below becomes outbound_invalid_transition.
  expect_mapped(
      map_outbound_error(Q(Q::Kind::QueueIdNotFound, "q")),
      {C::Refused, "outbound_not_found",
       "queue_id not found: q; no queue row has this id: take the ids from Engine.list_outbound()"});
  expect_mapped(map_outbound_error(Q(Q::Kind::InvalidStateTransition, "t")),
                {C::Refused, "outbound_invalid_transition",
                 "invalid state transition: t; the row's status does not allow this step: read it first with "
                 "Engine.outbound_status()"});
  // Class and text are checked on their own here, which leaves the note of an outbound backend
  // failure unpinned.
  EXPECT_EQ(map_outbound_error(Q(Q::Kind::Backend, "b")).cls, C::TransientBackend);
  EXPECT_EQ(map_outbound_error(Q(Q::Kind::Backend, "b")).text, "outbound_backend");
}

TEST(ErrorMapping, LocalSignerErrorsCarryTheirWholeMessageAndTheirKindsToken) {
  using L = store::LocalSignerError;
  // Builds the full expected value: the message stands as both text and detail, the note is empty,
  // and the kind's token sits in the last member. The text is used twice, so it is copied; only
  // the token can be moved. EXPECT_EQ on the result compares whole MappedError values, so a note
  // that appeared here would fail the test.
  const auto whole = [](C cls, std::string text, std::string token) {
    return MappedError{cls, text, {}, text, std::move(token)};
  };
  // An unreadable seed file is PermanentBackend, while the wrong length below is Refused: the two
  // seed failures do not share a class.
  EXPECT_EQ(map_local_signer_error(L(L::Kind::SeedRead, "/k", "No such file")),
            whole(C::PermanentBackend, "seed read (/k): No such file", "local_signer_seed_read"));
  // The 31 given to the error is the length found, and it shows in the message next to the 32 that
  // is wanted.
  EXPECT_EQ(map_local_signer_error(L(L::Kind::SeedWrongLength, "/k", {}, 31)),
            whole(C::Refused, "seed wrong length: got 31 bytes from /k, expected 32",
                  "local_signer_seed_wrong_length"));
  EXPECT_EQ(map_local_signer_error(L(L::Kind::PqcNotConfigured)),
            whole(C::Refused, "PQC local not configured (set local_pqc_key_id + local_pqc_key_path)",
                  "local_signer_pqc_not_configured"));
  // Both signing failures are pinned by class alone, so their messages and tokens can change
  // without failing this test.
  EXPECT_EQ(map_local_signer_error(L(L::Kind::PqcSign, {}, "x")).cls, C::PermanentBackend);
  EXPECT_EQ(map_local_signer_error(L(L::Kind::ClassicalSign, {}, "x")).cls, C::PermanentBackend);
}

// map_fountain_error has two shapes of result. Fountain refusals put a token in the text, while
// other store errors keep their display message there and name their kind in the token attribute.
TEST(ErrorMapping, FountainRefusalsAreTokensAndStoreFailuresTheirMessage) {
  using S = store::StoreError;
  expect_mapped(map_fountain_error(S(S::FountainIntegrity{"m"})), {C::Refused, "fountain_integrity"});
  // The error carries its own token as the second string, and that string must come out as the
  // text; the first, "t", must not appear in it.
  expect_mapped(map_fountain_error(S(S::FountainAdmissionRejected{{"t", "fountain_admit_symbol_hash"}})),
                {C::Refused, "fountain_admit_symbol_hash"});
  // Text and note both carry "backend: pool gone". The text is compared whole, the note only
  // searched, so a cause put before or a fix put after it would pass.
  expect_mapped(map_fountain_error(S::backend("pool gone")),
                {C::TransientBackend, "backend: pool gone", "backend: pool gone"});
  EXPECT_EQ(map_fountain_error(S(S::NotImplemented{"x"})).cls, C::PermanentBackend);
  // Only the start is pinned; the payload "x" may be followed by more words.
  EXPECT_TRUE(map_fountain_error(S(S::NotImplemented{"x"})).text.starts_with("not implemented: "));
  // Their messages stay the Display text; the token attribute is the kind's.
  EXPECT_EQ(map_fountain_error(S::backend("pool gone")).token, "store_backend");
  EXPECT_EQ(map_fountain_error(S(S::NotImplemented{"x"})).token, "store_not_implemented");
  EXPECT_EQ(map_fountain_error(S::migration("m", "cause")).token, "store_migration");
  // The token attribute is empty for a fountain refusal, whose text is the token already, as the
  // first check of this test shows.
  EXPECT_EQ(map_fountain_error(S(S::FountainIntegrity{"m"})).token, "");
}

// A caller admission the directory could not resolve is the backend failure (its class by the
// cause), not a refused caller; any other directory refusal stays a ValueError. The text is the
// whole message either way.
struct AdmissionFailureCase {
  // Names the row in the test's name and in the failure message; it is not passed to the mapping.
  const char* name;
  // The message and a flag. The rows set the flag to true where the directory itself failed and to
  // false where it answered with a refusal, and the flag decides whether the message is searched
  // for a cause.
  engine::analytics::AdmissionFailure failure;
  // Compared as a whole value, so a row that gives only class and text also requires the members
  // it leaves out to have their defaults.
  MappedError expected;
};

// The three strings are built at each call, but the static vector copies them at the first one, so
// no row refers to a local that is gone.
const std::vector<AdmissionFailureCase>& error_mapping_admission_failures_cases() {
  // "server closed the connection unexpectedly" reads as server_gone, so a retry may help: the
  // class is TransientBackend and the note starts with "server_gone: ".
  const std::string gone =
      "caller admission resolution failed: admission resolution failed: backend: server closed the "
      "connection unexpectedly";
  // The same leading words with "no such table" at the end read as store_fault, which is
  // PermanentBackend. The cause has to be found inside the nested message, not at its start.
  const std::string damaged =
      "caller admission resolution failed: admission resolution failed: backend: no such table: x";
  // This one goes with the flag false, so the result is Refused with the message as its text and
  // no cause put before a note.
  const std::string refused =
      "caller admission resolution failed: admission resolution failed: invalid argument: k";
  static const std::vector<AdmissionFailureCase> cases = {
      {"server gone", {gone, true}, {C::TransientBackend, gone, "server_gone: " + gone, gone}},
      {"store damaged", {damaged, true}, {C::PermanentBackend, damaged, "store_fault: " + damaged, damaged}},
      {"a refusal of the directory", {refused, false}, {C::Refused, refused}},
  };
  return cases;
}

class ErrorMappingAdmissionFailures : public ::testing::TestWithParam<AdmissionFailureCase> {};

// The expected text is the full message in all three rows; class, note and detail are what change
// with the flag and the cause.
TEST_P(ErrorMappingAdmissionFailures,
       AdmissionFailuresKeepTheirTextAndAreBackendFailuresWhenTheDirectoryFailed) {
  const AdmissionFailureCase& row = GetParam();
  EXPECT_EQ(map_admission_failure(row.failure), row.expected) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorMappingAdmissionFailures,
                         ::testing::ValuesIn(error_mapping_admission_failures_cases()),
                         morva::test::row_names(error_mapping_admission_failures_cases(),
                                                &AdmissionFailureCase::name));

// A token with the class it selects. These rows use Transient, Conflict, NotFound and Permanent,
// not the two Backend classes of the other tables.
struct SubstrateTokenCase {
  std::string token;
  C cls;
};

// Permanent is the answer for a token that is not on the list, and the rows probe near misses:
// another case (Audit_backend), an added suffix (audit_backend_x), an unknown prefix
// (unknown_backend) and the empty token. The suffix alone must not decide: audit_conflict is
// Conflict but telemetry_conflict is Permanent, and maintenance_backend is Transient but
// maintenance_not_found is Permanent. A mapping changed to match by prefix or suffix would fail
// here.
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
  // The token only picks the class; the text must be the message passed beside it. The parentheses
  // around the braced value are needed, because the macro would otherwise split its arguments at
  // the comma inside the braces.
  EXPECT_EQ(map_substrate_error(token, "msg"), (MappedError{cls, "msg"})) << token;
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorMappingSubstrateTokens, ::testing::ValuesIn(substrate_token_cases()),
                         morva::test::row_names(substrate_token_cases(), [](const SubstrateTokenCase& c) {
                           // The empty token would give an empty test name, which GoogleTest does
                           // not accept, so it gets words of its own.
                           return c.token.empty() ? std::string("empty token") : c.token;
                         }));

// The four ways an ingest can fail here take three classes: a store backend failure may be
// retried, a signing failure is PermanentBackend, and scrub and verify failures refuse the input.
TEST(ErrorMapping, IngestStoreAndSigningFailuresArePermanentUnlessTheBackendFailed) {
  using I = store::IngestError;
  // The messages nest: the ingest layer puts "store: " before the store error's "backend: x". The
  // token is store_backend, named for the inner store error.
  expect_mapped(map_ingest_error(I(store::StoreError::backend("x"))),
                {C::TransientBackend, "store_backend", "store: backend: x"});
  EXPECT_EQ(map_ingest_error(I(I::Sign{"k"})).cls, C::PermanentBackend);
  EXPECT_EQ(map_ingest_error(I(I::Scrub{I::Scrub::Kind::External, "raised"})).cls, C::Refused);
  EXPECT_EQ(map_ingest_error(I(I::Verify{{"mismatch", "verify_signature_mismatch"}})).cls, C::Refused);
}

// A backend failure keeps its token as the message and says in a note what went wrong, with the
// class a host acts on: a full disk is Permanent, a server gone or a cut COMMIT Transient, and
// the three are told apart.
struct BackendCauseCase {
  // Used three ways: as the payload of the backend error, as the input of backend_cause and as the
  // source of the row's name.
  const char* text;
  BackendCause cause;
  // The class follows from the cause in these rows; it is written out so that a change to either
  // side shows.
  C cls;
};

// Many texts hold the words of more than one cause, and the rows fix which wins. "server closed
// the connection unexpectedly" is server_gone after "list_trace_summaries:" but commit_cut after
// "put_blob commit:", since an interrupted commit may have taken effect. The claim_batch text also
// says "canceling", yet is not statement_timeout. The socket text ends in "No such file or
// directory", yet is server_gone.
const std::vector<BackendCauseCase>& error_mapping_backend_causes_cases() {
  // Precedence can change the class as well: the erasure row ends in "database or disk is full",
  // which alone would be disk_full and PermanentBackend, but its opening words make it
  // erasure_begun and TransientBackend. A new pattern has to be placed with these overlaps in
  // mind.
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
      {"claim_batch: the connection was cut during a commit, whose outcome is unknown: server closed the "
       "connection unexpectedly (the server said: canceling the wait for synchronous replication and "
       "terminating connection due to administrator command)",
       BackendCause::commit_cut, C::TransientBackend},
      {"put_key: commit timed out: the server confirmed no commit within commit_timeout (2 s); a "
       "synchronous standby it waits on may be gone, or the server itself: the commit's outcome is "
       "unknown, and the session is closed",
       BackendCause::commit_timeout, C::TransientBackend},
      {"list_traces: statement timed out on the server (statement_timeout 1 s), or was cancelled there: "
       "canceling statement due to statement timeout",
       BackendCause::statement_timeout, C::TransientBackend},
      {"list_traces: statement timed out: the server gave no answer within statement_timeout (1 s) and a "
       "grace of 2 s; the server may be gone, and the session is closed",
       BackendCause::statement_timeout, C::TransientBackend},
      {"get_blob: database disk image is malformed", BackendCause::store_fault, C::PermanentBackend},
      {"federation_keys.valid_from does not read as a time", BackendCause::store_fault, C::PermanentBackend},
      {"database is locked", BackendCause::backend, C::TransientBackend},
      // The SQLite store's own refusals, told by their first words before the causes they name.
      {"store_blob_local: a sync of the store's files failed (fsync of /d/s.db or its log: No space left on "
       "device (os error 28)): ...",
       BackendCause::sync_failed, C::PermanentBackend},
      {"ingest: the store's log is held by a reader's snapshot: a reader of /d/s.db has kept ... the disk",
       BackendCause::log_held, C::TransientBackend},
      {"erasure tx: the erasure is begun and will finish: ...; what stopped it: database or disk is full",
       BackendCause::erasure_begun, C::TransientBackend},
      {"list_outbound: Integer 99999999999 out of range at index: 3, name: attempts",
       BackendCause::store_fault, C::PermanentBackend},
      {"decode column created_at: cannot read SQL type text as i64", BackendCause::store_fault,
       C::PermanentBackend},
      {"range length exceeds i32", BackendCause::store_fault, C::PermanentBackend},
      {"list_goals: Conversion error from type Text at index: 0, goal_id: invalid length: expected 32, 36, "
       "38 "
       "or 45 characters, found 2",
       BackendCause::store_fault, C::PermanentBackend},
      {"insert edge_outbound_queue: FOREIGN KEY constraint failed", BackendCause::unknown_reference,
       C::Refused},
      {"pool get: connection to server on socket \"/run/pg/.s.PGSQL.5432\" failed: FATAL:  password "
       "authentication failed for user \"morva\"",
       BackendCause::login_refused, C::PermanentBackend},
      {"connection to server at \"db\" (10.0.0.2), port 5432 failed: FATAL:  role \"nobody\" does not exist",
       BackendCause::login_refused, C::PermanentBackend},
      // The caller's mistakes the store meets are refusals.
      {"fetch_trace_events_page: LIMIT must not be negative (got -1)", BackendCause::bad_argument,
       C::Refused},
      {"emit_attestation_self sign_hybrid: PQC local not configured (set local_pqc_key_id + "
       "local_pqc_key_path) — a conformant federation-tier emit requires a composed hybrid signer",
       BackendCause::signer_missing, C::Refused},
      {"insert or update on table \"edge_detection_events\" violates foreign key constraint "
       "\"edge_detection_events_subject_key_id_fkey\"",
       BackendCause::unknown_reference, C::Refused},
  };
  return cases;
}

class ErrorMappingBackendCauses : public ::testing::TestWithParam<BackendCauseCase> {};

// Checks each text twice: once through backend_cause alone and once through map_blob_error, which
// has to turn that cause into class, token and note. Other mapping functions are not run over this
// table.
TEST_P(ErrorMappingBackendCauses, BackendFailuresCarryTheirCauseAndWhetherARetryCanHelp) {
  const BackendCauseCase& c = GetParam();
  EXPECT_EQ(backend_cause(c.text), c.cause) << c.text;
  const MappedError mapped = map_blob_error(records::BlobError::backend(c.text));
  EXPECT_EQ(mapped.cls, c.cls) << c.text;
  // Three causes replace the backend token, since they are the caller's to mend; the rest keep
  // blob_backend. A missing signer takes the local signer's own token, the one
  // map_local_signer_error gives for PqcNotConfigured, so a host sees one token for it by either
  // way.
  const std::string_view token = c.cause == BackendCause::unknown_reference ? "blob_unknown_reference"
                                 : c.cause == BackendCause::bad_argument    ? "blob_invalid_argument"
                                 : c.cause == BackendCause::signer_missing ? "local_signer_pqc_not_configured"
                                                                           : "blob_backend";
  EXPECT_EQ(mapped.text, token) << c.text;
  // The note leads with the cause's name, except for the plain backend cause, which adds nothing:
  // "database is locked" gives the note "backend: database is locked".
  const std::string lead =
      c.cause == BackendCause::backend ? std::string() : std::string(backend_cause_name(c.cause)) + ": ";
  // Stays empty for a cause without advice, such as server_gone, whose note then ends with the
  // store's text. If the mapping gains a fix for another cause, this list needs it too, because
  // the note is compared whole below.
  std::string fix;
  if (c.cause == BackendCause::unknown_reference) fix = "; " + std::string(UNKNOWN_REFERENCE_FIX);
  // The one fix that depends on the text as well as on the cause, as the next test shows.
  if (c.cause == BackendCause::disk_full) fix = "; " + std::string(disk_full_fix(c.text));
  if (c.cause == BackendCause::login_refused) fix = "; " + std::string(LOGIN_REFUSED_FIX);
  if (c.cause == BackendCause::bad_argument) fix = "; " + std::string(INVALID_ARGUMENT_FIX);
  // This note is the lead and the fix only, without "backend: " and the store's text, so the row
  // must return before the general comparison at the end.
  if (c.cause == BackendCause::signer_missing) {
    // The signer's text names native construction paths: the note says what a host passes instead.
    EXPECT_EQ(mapped.note, lead + std::string(SIGNER_MISSING_FIX));
    return;
  }
  // For the has_blob row this reads "disk_full: backend: has_blob: database or disk is full; " and
  // then the fix for SQLite.
  EXPECT_EQ(mapped.note, lead + "backend: " + c.text + fix);
}

// SQLite's full disk may be its temporary directory; PostgreSQL's is the server's own.
TEST(ErrorMapping, AFullDiskSaysWhereToFreeSpace) {
  // The two texts share one cause, disk_full, so the cause cannot choose the advice: SQLite's
  // phrase "database or disk is full" has to be recognised in the text again.
  EXPECT_EQ(disk_full_fix("has_blob: database or disk is full"), SQLITE_DISK_FULL_FIX);
  EXPECT_EQ(disk_full_fix("could not extend file \"base/16384/2619\": No space left on device"),
            DISK_FULL_FIX);
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorMappingBackendCauses,
                         ::testing::ValuesIn(error_mapping_backend_causes_cases()),
                         morva::test::row_names(error_mapping_backend_causes_cases(),
                                                &BackendCauseCase::text));

// A call that close() cut short (a blob put in flight at close(force=True)) reads the store's
// closed text: it is EngineClosed, not a damaged store.
TEST(ErrorMapping, ACallCutShortByCloseIsEngineClosedNotAStoreFault) {
  // Covers two mapping functions, since each has to notice the closed engine before it reads the
  // text as a backend failure. The loop may bind by reference: the list's temporaries live until
  // the loop ends.
  for (const MappedError& mapped :
       {map_blob_error(records::BlobError::backend(
            "put_blob: pool: engine has been closed — construct a new Engine(...)")),
        map_outbound_error(records::OutboundQueueError(records::OutboundQueueError::Kind::Backend,
                                                       "enqueue_outbound: engine has been closed"))}) {
    EXPECT_EQ(mapped.cls, C::EngineClosed) << mapped.note;
    // The first text holds this phrase itself, but the second does not, so there the advice must
    // come from the mapping.
    EXPECT_NE(mapped.note.find("construct a new Engine(...)"), std::string::npos) << mapped.note;
    // Searches for the cause's name anywhere in the note, not only at its start.
    EXPECT_EQ(mapped.note.find("store_fault"), std::string::npos) << mapped.note;
  }
}

}  // namespace
}  // namespace morva::persist::ffi
