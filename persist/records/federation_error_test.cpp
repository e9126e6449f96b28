#include "persist/records/federation_error.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {

using federation::Error;

struct Case {
  const char* name;
  Error error;
  std::string message;
  std::string token;
  std::string diagnostic;
};

TEST(FederationError, MessagesTokensAndDiagnostics) {
  const Timestamp t = Timestamp::from_unix_millis(1'714'564'800'250);  // 2024-05-01 12:00:00.250
  const Case cases[] = {
      {"backend", federation::backend("serialize for hash: x"), "backend: serialize for hash: x", "federation_backend",
       R"(Backend("serialize for hash: x"))"},
      {"rate limited", federation::RateLimited{3}, "rate limited: retry after 3s", "federation_rate_limited",
       "RateLimited { retry_after_seconds: 3 }"},
      {"trust below threshold", federation::TrustBelowThreshold{"k1", 0.25, 1.0},
       "trust score 0.25 for key_id=k1 is below threshold 1", "federation_trust_below_threshold",
       R"(TrustBelowThreshold { key_id: "k1", score: 0.25, threshold: 1.0 })"},
      {"cohort scope quoted, braces literal", federation::CohortScopeRejected{"galaxy"},
       R"(cohort_scope "galaxy" is not in the closed set {self, family, community, affiliations, species, biosphere, federation})",
       "federation_cohort_scope_rejected", R"(CohortScopeRejected { cohort_scope: "galaxy" })"},
      {"region", federation::RegionRejected{"US"}, R"(observed_region "US" is not in the closed set {us, eu, apac})",
       "federation_region_rejected", R"(RegionRejected { observed_region: "US" })"},
      {"schema violations counted", federation::EnvelopeSchemaViolation{"d", "ax", {"a", "b"}},
       R"(envelope schema violation for dimension "d" (axis="ax"): 2 violation(s))",
       "federation_envelope_schema_violation",
       R"(EnvelopeSchemaViolation { dimension: "d", axis: "ax", violations: ["a", "b"] })"},
      {"scope twice", federation::DelegatedScopeUnauthorized{"s", "t", "mod"},
       R"(moderation emission by signer "s" over target "t" is not admitted: signer is neither a "mod" duty-holder as-self nor reached by an steward-bound duty-holder via a live "mod"-scoped delegates_to chain (VUQ §11.10))",
       "federation_delegated_scope_unauthorized",
       R"(DelegatedScopeUnauthorized { signer: "s", on_behalf_of: "t", scope: "mod" })"},
      {"hardware type", federation::HardwareTypeNotAccepted{"SoftwareOnly", {}},
       R"(accord_holder hardware_type "SoftwareOnly" not accepted by policy (accepted=[]))",
       "federation_hardware_type_not_accepted", R"(HardwareTypeNotAccepted { got: "SoftwareOnly", accepted: [] })"},
      {"stale evidence", federation::AttestationEvidenceStale{t, 60},
       "accord_holder attestation_evidence stale (captured_at=2024-05-01 12:00:00.250 UTC, max_age=60s)",
       "federation_attestation_evidence_stale",
       "AttestationEvidenceStale { captured_at: 2024-05-01T12:00:00.250Z, max_age_secs: 60 }"},
      {"write scope", federation::WriteScopeRefused{ReadScopeError(ReadScopeError::Kind::WrongIdentity)},
       "write-path cohort_scope refused: caller identity does not match emitter identity for self-scoped row",
       "federation_write_scope_refused", "WriteScopeRefused(WrongIdentity)"},
      {"payment prefix", federation::PaymentProcessorIdentifier{"cus_"},
       R"(operational envelope carries a payment-processor identifier (matched prefix "cus_"); billing data MUST NOT federate)",
       "federation_payment_processor_identifier", R"(PaymentProcessorIdentifier { matched_prefix: "cus_" })"},
      {"clock skew", federation::ClockSkewViolation{"2026-01-02T03:10:00+00:00", "2026-01-02T03:04:05+00:00"},
       "clock-skew violation: asserted_at 2026-01-02T03:10:00+00:00 is more than 5 minutes past now "
       "2026-01-02T03:04:05+00:00 (§0.7)",
       "federation_clock_skew_violation",
       R"(ClockSkewViolation { asserted_at: "2026-01-02T03:10:00+00:00", now: "2026-01-02T03:04:05+00:00" })"},
      {"consensus", federation::ConsensusProtocolMalformed{"quorum:3/2"},
       R"(consensus_protocol "quorum:3/2" does not parse into a canonical shape (founder_only / unanimous / majority / quorum:m/n / weighted:rubric / custom:id))",
       "federation_consensus_protocol_malformed", R"(ConsensusProtocolMalformed { consensus_protocol: "quorum:3/2" })"},
      {"witness token follows its cause",
       federation::WitnessAdmit{WholenessWitnessError(WholenessWitnessError::Kind::RootMismatch)},
       "wholeness witness admission rejected: wholeness witness root mismatch (signed root != recompute over "
       "disclosed leaves)",
       "witness_admit_root_mismatch", "WitnessAdmit(RootMismatch)"},
      {"unsupported", federation::Unsupported{"put_goal"},
       "directory ops proxy: method put_goal has no DirectoryOp — the consumer needs it; add the op in persist "
       "(MORVAPersist#329)",
       "federation_ops_proxy_unsupported", R"(Unsupported { method: "put_goal" })"},
      {"rollback", federation::RevocationRollback{"k", t, Timestamp::from_unix_seconds(1'714'564'800)},
       R"(anti-rollback: revocation for "k" signed_timestamp 2024-05-01 12:00:00 UTC is not strictly later than existing 2024-05-01 12:00:00.250 UTC)",
       "federation_revocation_rollback",
       R"(RevocationRollback { revoked_key_id: "k", existing_signed_timestamp: 2024-05-01T12:00:00.250Z, submitted_signed_timestamp: 2024-05-01T12:00:00Z })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message) << c.name;
    EXPECT_EQ(c.error.kind_token(), c.token) << c.name;
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic) << c.name;
  }
}

TEST(FederationError, EveryPlainTokenIsAFederationToken) {
  const Error samples[] = {federation::InvalidArgument{"x"}, federation::Conflict{"x"},
                           federation::OperationalAuthority{"x"}, federation::SetSemanticsUnsorted{"x"}};
  const char* tokens[] = {"federation_invalid_argument", "federation_conflict", "federation_operational_authority",
                          "federation_set_semantics_unsorted"};
  for (std::size_t i = 0; i < std::size(samples); ++i) EXPECT_EQ(samples[i].kind_token(), tokens[i]);
  EXPECT_EQ(Error(federation::Backend{"b"}).index(), 34u);
}

TEST(ReadScopeAndWitnessErrors, Texts) {
  const auto scope = ReadScopeError::invalid_cohort_scope("anonymous");
  EXPECT_EQ(scope.message(), "cohort_scope label is not in the closed VUQ vocabulary: anonymous");
  EXPECT_EQ(scope.diagnostic(), R"(InvalidCohortScope("anonymous"))");
  EXPECT_EQ(scope.reason_token(), "scope_invalid_cohort_scope");
  const auto version = WholenessWitnessError::unsupported_version(2, 1);
  EXPECT_EQ(version.message(), "unsupported wholeness witness_version 2 (this build supports 1)");
  EXPECT_EQ(version.diagnostic(), "UnsupportedVersion { got: 2, supported: 1 }");
  const WholenessWitnessError key(WholenessWitnessError::Kind::MalformedKey, "ed25519 pubkey: \"bad\"");
  EXPECT_EQ(key.diagnostic(), R"(MalformedKey("ed25519 pubkey: \"bad\""))");
  EXPECT_EQ(Error(federation::WitnessAdmit{version}).kind_token(), "witness_admit_unsupported_version");
}

}  // namespace
}  // namespace morva::persist::records
