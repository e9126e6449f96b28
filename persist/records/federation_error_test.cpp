/*
 * Pins down the exact texts that federation::Error produces for its variants. A table pairs one
 * sample of each variant with its expected message, token and, where given, diagnostic, and a loop
 * compares them by position, so the table order doubles as a check of the variant order. Smaller
 * tests cover the tokens taken from a wrapped witness error, a few tokens and an index on their
 * own, and the texts of the two cause types. The comparisons are on whole strings, so a change of
 * wording in the implementation needs the same change here.
 */
#include "persist/records/federation_error.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {

using federation::Error;

// One table row. The name serves only to label a failure, so it can also say what is special about
// the row, such as a field that is not printed or an unusual order.
struct Case {
  const char* name;
  // A row can give a bare variant, for instance federation::RateLimited{3}, because Error converts
  // implicitly from each of its variants. The rows therefore exercise that conversion as well.
  Error error;
  std::string message;
  // Compared as a whole and not by prefix, since the WitnessAdmit row expects a token that begins
  // with witness_admit_ and not with federation_.
  std::string token;
  std::string diagnostic;  // empty: not checked
};

// One row per variant, in declaration order.
TEST(FederationError, MessagesTokensAndDiagnostics) {
  // The 250 ms are there on purpose for the formatting: they show up as .250 in both time forms,
  // while the rollback row also uses the same second without them, which prints with no fraction
  // at all.
  const Timestamp t = Timestamp::from_unix_millis(1'714'564'800'250);  // 2024-05-01 12:00:00.250
  // Row i must hold the variant with index i, so a new variant's row goes at its place in Payload
  // and not simply at the end. Raw literals keep the expected quotes and backslashes as they
  // appear in the output. In the rollback row the existing time is 12:00:00.250 and the submitted
  // one 12:00:00, so it is 250 ms too early; in the clock-skew row, 03:10:00 is 5 min 55 s past
  // 03:04:05, just over the stated limit.
  const Case cases[] = {
      {"invalid argument", federation::InvalidArgument{"limit 0"}, "invalid argument: limit 0",
       "federation_invalid_argument", ""},
      {"signature invalid", federation::SignatureInvalid{"ed25519 mismatch"},
       "scrub-signature verification failed: ed25519 mismatch", "federation_signature_invalid", ""},
      {"rate limited", federation::RateLimited{3}, "rate limited: retry after 3s", "federation_rate_limited",
       "RateLimited { retry_after_seconds: 3 }"},
      {"conflict", federation::Conflict{"attestation a1"}, "conflicts with existing row: attestation a1",
       "federation_conflict", ""},
      {"accord dimension", federation::AccordDimensionRequiresAccordHolder{"accord:vote", "user"},
       R"(accord:* dimensions require identity_type=accord_holder (got dimension="accord:vote", attesting identity_type="user"))",
       "federation_accord_dimension_requires_accord_holder", ""},
      {"dimension rejected: reason then dimension",
       federation::DimensionRejected{"capacity:cpu", "reserved prefix"},
       R"(dimension rejected by admission policy: reserved prefix (dimension="capacity:cpu"))",
       "federation_dimension_rejected", ""},
      {"reserved prefix: the prefix is not printed",
       federation::ReservedPrefixEmitterMismatch{"infra:uptime", "infra:", {"node", "service"}, "user"},
       R"(reserved-prefix emitter mismatch: dimension "infra:uptime" requires identity_type ∈ ["node", "service"] but got identity_type="user")",
       "federation_reserved_prefix_emitter_mismatch", ""},
      {"capacity self emission", federation::CapacitySelfEmissionRejected{"k1", "capacity:cpu"},
       R"(capacity:* self-emission rejected: attesting_key_id == attested_key_id ("k1") — a capacity score must not be self-emitted (XK 3.4.5; attestation_type="capacity:cpu"))",
       "federation_capacity_self_emission_rejected", ""},
      {"schema violations counted, not printed", federation::EnvelopeSchemaViolation{"d", "ax", {"a", "b"}},
       R"(envelope schema violation for dimension "d" (axis="ax"): 2 violation(s))",
       "federation_envelope_schema_violation",
       R"(EnvelopeSchemaViolation { dimension: "d", axis: "ax", violations: ["a", "b"] })"},
      {"accord holder evidence",
       federation::AccordHolderRequiresAttestationEvidence{"k1", "evidence is null"},
       R"(accord_holder row requires non-null attestation_evidence (key_id="k1"): evidence is null)",
       "federation_accord_holder_requires_attestation_evidence", ""},
      {"hardware type", federation::HardwareTypeNotAccepted{"SoftwareOnly", {}},
       R"(accord_holder hardware_type "SoftwareOnly" not accepted by policy (accepted=[]))",
       "federation_hardware_type_not_accepted",
       R"(HardwareTypeNotAccepted { got: "SoftwareOnly", accepted: [] })"},
      {"evidence incomplete", federation::AttestationEvidenceIncomplete{"Tpm2", {"quote", "pcrs"}},
       R"(accord_holder attestation_evidence incomplete (hardware_type="Tpm2", missing=["quote", "pcrs"]))",
       "federation_attestation_evidence_incomplete", ""},
      {"stale evidence", federation::AttestationEvidenceStale{t, 60},
       "accord_holder attestation_evidence stale (captured_at=2024-05-01 12:00:00.250 UTC, max_age=60s)",
       "federation_attestation_evidence_stale",
       "AttestationEvidenceStale { captured_at: 2024-05-01T12:00:00.250Z, max_age_secs: 60 }"},
      {"peer not found", federation::PeerNotFound{"k1"}, "peer record not found for key_id=k1",
       "federation_peer_not_found", ""},
      {"hard remove", federation::HardRemoveWithActiveAttestations{"k1", 3},
       "hard remove of peer with active attestations rejected — use soft remove or revoke the key first; "
       "key_id=k1, attestation_count=3",
       "federation_hard_remove_with_active_attestations", ""},
      {"trust below threshold: score, key, threshold", federation::TrustBelowThreshold{"k1", 0.25, 1.0},
       "trust score 0.25 for key_id=k1 is below threshold 1", "federation_trust_below_threshold",
       R"(TrustBelowThreshold { key_id: "k1", score: 0.25, threshold: 1.0 })"},
      {"cohort scope quoted, braces literal", federation::CohortScopeRejected{"galaxy"},
       R"(cohort_scope "galaxy" is not in the closed set {self, family, community, affiliations, species, biosphere, federation})",
       "federation_cohort_scope_rejected", R"(CohortScopeRejected { cohort_scope: "galaxy" })"},
      {"region", federation::RegionRejected{"US"},
       R"(observed_region "US" is not in the closed set {us, eu, apac})", "federation_region_rejected",
       R"(RegionRejected { observed_region: "US" })"},
      {"rollback: submitted before existing",
       federation::RevocationRollback{"k", t, Timestamp::from_unix_seconds(1'714'564'800)},
       R"(anti-rollback: revocation for "k" signed_timestamp 2024-05-01 12:00:00 UTC is not strictly later than existing 2024-05-01 12:00:00.250 UTC)",
       "federation_revocation_rollback",
       R"(RevocationRollback { revoked_key_id: "k", existing_signed_timestamp: 2024-05-01T12:00:00.250Z, submitted_signed_timestamp: 2024-05-01T12:00:00Z })"},
      {"device class escapes quotes and backslashes", federation::DeviceClassRejected{"to\"as\\ter"},
       R"(device_class "to\"as\\ter" is not in the closed set {phone, laptop, server, embedded, agent, service})",
       "federation_device_class_rejected", ""},
      {"consensus", federation::ConsensusProtocolMalformed{"quorum:3/2"},
       R"(consensus_protocol "quorum:3/2" does not parse into a canonical shape (founder_only / unanimous / majority / quorum:m/n / weighted:rubric / custom:id))",
       "federation_consensus_protocol_malformed",
       R"(ConsensusProtocolMalformed { consensus_protocol: "quorum:3/2" })"},
      {"write scope", federation::WriteScopeRefused{ReadScopeError(ReadScopeError::Kind::WrongIdentity)},
       "write-path cohort_scope refused: caller identity does not match emitter identity for self-scoped row",
       "federation_write_scope_refused", "WriteScopeRefused(WrongIdentity)"},
      {"clock skew", federation::ClockSkewViolation{"2026-01-02T03:10:00+00:00", "2026-01-02T03:04:05+00:00"},
       "clock-skew violation: asserted_at 2026-01-02T03:10:00+00:00 is more than 5 minutes past now "
       "2026-01-02T03:04:05+00:00 (§0.7)",
       "federation_clock_skew_violation",
       R"(ClockSkewViolation { asserted_at: "2026-01-02T03:10:00+00:00", now: "2026-01-02T03:04:05+00:00" })"},
      {"payment prefix", federation::PaymentProcessorIdentifier{"cus_"},
       R"(operational envelope carries a payment-processor identifier (matched prefix "cus_"); billing data MUST NOT federate)",
       "federation_payment_processor_identifier", R"(PaymentProcessorIdentifier { matched_prefix: "cus_" })"},
      {"operational authority", federation::OperationalAuthority{"no grant"},
       "operational-data authority not established: no grant", "federation_operational_authority", ""},
      {"partner rollback", federation::PartnerRecordRollback{"lic-1", 4, 5},
       R"(partner_record revision rollback for license_id "lic-1": submitted revision 4 does not exceed existing 5)",
       "federation_partner_record_rollback", ""},
      {"set semantics", federation::SetSemanticsUnsorted{"scopes"},
       "partner_record set-semantics array not sorted: scopes", "federation_set_semantics_unsorted", ""},
      {"withdraws", federation::WithdrawsNotAdmitted{"i1", "a1"},
       R"(withdraws by issuer "i1" against target attestation "a1" is not admitted: the issuer satisfies none of the four §3.2.3 admission rules (producer / subject / delegated-proxy authority))",
       "federation_withdraws_not_admitted", ""},
      {"scope twice", federation::DelegatedScopeUnauthorized{"s", "t", "mod"},
       R"(moderation emission by signer "s" over target "t" is not admitted: signer is neither a "mod" duty-holder as-self nor reached by an steward-bound duty-holder via a live "mod"-scoped delegates_to chain (VUQ §11.10))",
       "federation_delegated_scope_unauthorized",
       R"(DelegatedScopeUnauthorized { signer: "s", on_behalf_of: "t", scope: "mod" })"},
      {"node agency", federation::NodeAgencyForbidden{"n1", {"moderation:spam"}},
       R"(delegates_to to node-only key "n1" carries non-infra scope(s) ["moderation:spam"]: a node-role delegate may carry ONLY infra:* scopes (XK 4.4.3.4.3 / XK 1.13.5 — infrastructure must not have agency))",
       "federation_node_agency_forbidden", ""},
      {"federation tier: reason plain", federation::FederationTierUnverified{"a1", "k1", "no pqc signature"},
       R"(federation-tier attestation "a1" (attesting_key_id="k1") rejected at the bulk ingest gate: no pqc signature)",
       "federation_federation_tier_unverified", ""},
      {"unstewarded member: role plain", federation::UnstewardedCommunityMember{"c1", "m1", "agent"},
       R"(community "c1" cannot admit member "m1": a agent key MUST be steward-bound (a live delegates_to/identity_occurrence path to a user-role identity) before admission to a non-infrastructure community (XK 3.2 / XK 3.4.7.1 — non-infra membership is an authority act))",
       "federation_unstewarded_community_member", ""},
      {"user target: reason plain", federation::UserTargetStewardBindingForbidden{"u1", "granter not adult"},
       R"(delegates_to to user-role target "u1" refused (granter not adult): a user-target steward-binding is admissible only as minor-guardianship — the target MUST be a proven minor and the granter a proven adult user (XK 3.2 / XK 1.15.6 — an adult is un-stewardable; presumption of sovereignty for an unverified age))",
       "federation_user_target_steward_binding_forbidden", ""},
      {"witness token follows its cause",
       federation::WitnessAdmit{WholenessWitnessError(WholenessWitnessError::Kind::RootMismatch)},
       "wholeness witness admission rejected: wholeness witness root mismatch (signed root != recompute over "
       "disclosed leaves)",
       "witness_admit_root_mismatch", "WitnessAdmit(RootMismatch)"},
      {"backend", federation::backend("serialize for hash: x"), "backend: serialize for hash: x",
       "federation_backend", R"(Backend("serialize for hash: x"))"},
      {"unsupported", federation::Unsupported{"put_goal"},
       "directory ops proxy: method put_goal has no DirectoryOp — the consumer needs it; add the op in "
       "persist (MORVAPersist#329)",
       "federation_ops_proxy_unsupported", R"(Unsupported { method: "put_goal" })"},
      {"malformed: the text as is", federation::malformed("goal_id is not a valid UUID: x"),
       "goal_id is not a valid UUID: x", "federation_malformed",
       R"(Malformed("goal_id is not a valid UUID: x"))"},

  };
  // Adding a variant without a row stops the build here. It compares counts only; the index check
  // in the loop shows that the rows are the right ones.
  static_assert(std::size(cases) == std::variant_size_v<Error::Payload>);
  // The loop runs on an index because the position is itself an expected value.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Fails when a row or a variant is out of place. With the count fixed above, a pass for all
    // rows means that each variant appears exactly once. EXPECT is used and not ASSERT, so the
    // remaining checks and rows still run and report.
    EXPECT_EQ(c.error.index(), i) << c.name;
    EXPECT_EQ(c.error.message(), c.message) << c.name;
    // Ties the token table to the variant order: two swapped entries in the table pass its size
    // check but fail here, in both rows.
    EXPECT_EQ(c.error.kind_token(), c.token) << c.name;
    // The diagnostic is optional in a row, so without this condition a row that leaves it out
    // would be compared with an empty text and fail.
    if (!c.diagnostic.empty()) {
      EXPECT_EQ(c.error.diagnostic(), c.diagnostic) << c.name;
    }
  }
}

// The witness token follows the wrapped kind, in the kind's declaration order.
TEST(FederationError, WitnessAdmitTokens) {
  using Kind = WholenessWitnessError::Kind;
  // Lists the kinds next to literal tokens, so a token table that no longer lines up with the
  // enumerators shows up as a mismatch for the kind concerned.
  const std::pair<Kind, const char*> cases[] = {
      {Kind::HybridRequired, "witness_admit_hybrid_required"},
      {Kind::HybridVerify, "witness_admit_hybrid_verify"},
      {Kind::NamespaceInvalid, "witness_admit_namespace_invalid"},
      {Kind::RootMismatch, "witness_admit_root_mismatch"},
      {Kind::MalformedKey, "witness_admit_malformed_key"},
      {Kind::MalformedSignature, "witness_admit_malformed_signature"},
      {Kind::UnsupportedVersion, "witness_admit_unsupported_version"},
      {Kind::MalformedRoot, "witness_admit_malformed_root"},
  };
  // The token is streamed as the failure label, which tells the rows apart without a separate
  // name.
  for (const auto& [kind, token] : cases) {
    // The same detail text "d" is used for each kind, so the kind is the only thing that differs
    // between the errors, and the token has to come from it.
    EXPECT_EQ(Error(federation::WitnessAdmit{WholenessWitnessError(kind, "d")}).kind_token(), token) << token;
  }
}

// Checks four variants that hold a single text. They have the same shape and differ only in type,
// so the token must follow the variant and not the content.
TEST(FederationError, EveryPlainTokenIsAFederationToken) {
  // The samples come from both ends of the table, at indexes 0, 3, 24 and 26, and carry the same
  // text "x".
  const Error samples[] = {federation::InvalidArgument{"x"}, federation::Conflict{"x"},
                           federation::OperationalAuthority{"x"}, federation::SetSemanticsUnsorted{"x"}};
  // Runs parallel to samples: entry i is the token expected for sample i, so the two arrays must
  // be extended together.
  const char* tokens[] = {"federation_invalid_argument", "federation_conflict",
                          "federation_operational_authority", "federation_set_semantics_unsorted"};
  for (std::size_t i = 0; i < std::size(samples); ++i) EXPECT_EQ(samples[i].kind_token(), tokens[i]);
  // Backend follows WitnessAdmit, which is at 33. A fixed number here notices a variant inserted
  // or removed ahead of it, even if the table in the first test was changed to match.
  EXPECT_EQ(Error(federation::Backend{"b"}).index(), 34u);
}

// Covers the two wrapped error types directly, since the federation texts embed their message()
// and diagnostic() output and a change there would alter both.
TEST(ReadScopeAndWitnessErrors, Texts) {
  // Made through the named factory, which takes the refused label. The label ends up bare in the
  // message but quoted in the diagnostic, and it does not appear in the reason token.
  const auto scope = ReadScopeError::invalid_cohort_scope("anonymous");
  EXPECT_EQ(scope.message(), "cohort_scope label is not in the closed VUQ vocabulary: anonymous");
  EXPECT_EQ(scope.diagnostic(), R"(InvalidCohortScope("anonymous"))");
  EXPECT_EQ(scope.reason_token(), "scope_invalid_cohort_scope");
  // The arguments are the version received and then the one supported. Unequal numbers are used so
  // that a swap of the two would be seen in both texts.
  const auto version = WholenessWitnessError::unsupported_version(2, 1);
  EXPECT_EQ(version.message(), "unsupported wholeness witness_version 2 (this build supports 1)");
  EXPECT_EQ(version.diagnostic(), "UnsupportedVersion { got: 2, supported: 1 }");
  // The detail contains quotes of its own, which the diagnostic has to escape: "bad" inside the
  // text becomes \"bad\" within the outer quotes.
  const WholenessWitnessError key(WholenessWitnessError::Kind::MalformedKey, "ed25519 pubkey: \"bad\"");
  EXPECT_EQ(key.diagnostic(), R"(MalformedKey("ed25519 pubkey: \"bad\""))");
  // Wraps an error made by the factory and not by the kind constructor, to show that the token
  // depends on the kind alone and the two version numbers leave it unchanged.
  EXPECT_EQ(Error(federation::WitnessAdmit{version}).kind_token(), "witness_admit_unsupported_version");
}

}  // namespace
}  // namespace morva::persist::records
