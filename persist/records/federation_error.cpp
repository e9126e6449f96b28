// Texts and tokens of federation::Error. In the message texts a quoted placeholder takes the
// debug form of the value (between double quotes, escaped; lists as ["a", "b"]); plain ones the
// value as it is, floats in their shortest plain decimal, timestamps in the UTC display form.
#include "persist/records/federation_error.hpp"

#include "base/text_forms.hpp"

#include <initializer_list>
#include <span>
#include <utility>

namespace morva::persist::records::federation {
namespace {

// Overload resolution picks the form: a std::string or std::string_view field lands here, a
// std::vector<std::string> goes to the span overload below. Quoting marks where a value begins and
// ends inside a sentence, so a value holding a quote or a backslash, such as to"as\ter, prints as
// "to\"as\\ter".
std::string q(std::string_view s) { return text::debug_str(s); }
// An empty list still prints, as [], so a policy that accepts no hardware type reads accepted=[]
// and leaves no gap in the text.
std::string q(std::span<const std::string> list) { return text::debug_list(list); }
// Used for the counters, revisions and container sizes in the messages; the units, such as the s
// for seconds, come from the literals around the call.
std::string n(std::uint64_t v) { return std::to_string(v); }

// Holds one overload for each payload type, selected by std::visit in Error::message. The variants
// are plain aggregates that do not convert into one another, so a new variant without an overload
// here fails to compile instead of borrowing another text. Whether a field passes through q is
// part of the text that readers and tests see, so adding or dropping a q changes the message.
struct MessageOf {
  std::string operator()(const InvalidArgument& e) const { return "invalid argument: " + e.text; }
  std::string operator()(const SignatureInvalid& e) const {
    return "scrub-signature verification failed: " + e.text;
  }
  std::string operator()(const RateLimited& e) const {
    // The unit is fixed as seconds: a value of 3 gives "rate limited: retry after 3s", and 0 still
    // prints as 0s.
    return "rate limited: retry after " + n(e.retry_after_seconds) + "s";
  }
  std::string operator()(const Conflict& e) const { return "conflicts with existing row: " + e.text; }
  std::string operator()(const AccordDimensionRequiresAccordHolder& e) const {
    // Both values are quoted, so an empty identity_type shows up as "" and does not vanish before
    // the closing parenthesis.
    return "accord:* dimensions require identity_type=accord_holder (got dimension=" + q(e.dimension) +
           ", attesting identity_type=" + q(e.identity_type) + ")";
  }
  std::string operator()(const DimensionRejected& e) const {
    // The reason comes before the dimension, the reverse of the field order in the struct. It is a
    // std::string_view, which std::string cannot be joined to with + in C++20, hence the explicit
    // copy.
    return "dimension rejected by admission policy: " + std::string(e.reason) +
           " (dimension=" + q(e.dimension) + ")";
  }
  std::string operator()(const ReservedPrefixEmitterMismatch& e) const {
    // The prefix field is left out of this text and appears only in the diagnostic. The required
    // list prints in the order in which the raising code filled it.
    return "reserved-prefix emitter mismatch: dimension " + q(e.dimension) + " requires identity_type ∈ " +
           q(e.required) + " but got identity_type=" + q(e.got_identity_type);
  }
  std::string operator()(const CapacitySelfEmissionRejected& e) const {
    // One key is printed for both sides of the ==, because the variant exists for the case in
    // which the attesting and attested keys are equal and so stores a single key_id.
    return "capacity:* self-emission rejected: attesting_key_id == attested_key_id (" + q(e.key_id) +
           ") — a capacity score must not be self-emitted (XK 3.4.5; attestation_type=" +
           q(e.attestation_type) + ")";
  }
  std::string operator()(const EnvelopeSchemaViolation& e) const {
    // Only the number of violations goes into the message: {"a", "b"} gives "2 violation(s)". The
    // violation texts themselves are reachable through the diagnostic or the payload.
    return "envelope schema violation for dimension " + q(e.dimension) + " (axis=" + q(e.axis) +
           "): " + n(e.violations.size()) + " violation(s)";
  }
  std::string operator()(const AccordHolderRequiresAttestationEvidence& e) const {
    // The detail is appended unquoted because it is a sentence fragment written by the raising
    // code, while the key is a value and is quoted.
    return "accord_holder row requires non-null attestation_evidence (key_id=" + q(e.key_id) +
           "): " + e.detail;
  }
  std::string operator()(const HardwareTypeNotAccepted& e) const {
    return "accord_holder hardware_type " + q(e.got) + " not accepted by policy (accepted=" + q(e.accepted) +
           ")";
  }
  std::string operator()(const AttestationEvidenceIncomplete& e) const {
    return "accord_holder attestation_evidence incomplete (hardware_type=" + q(e.hardware_type) +
           ", missing=" + q(e.missing_fields) + ")";
  }
  std::string operator()(const AttestationEvidenceStale& e) const {
    // The two times have different kinds: captured_at is a point in time, max_age_secs a duration.
    // The age itself is not stored or computed here, so a reader compares captured_at with the
    // time of the refusal.
    return "accord_holder attestation_evidence stale (captured_at=" + text::display_utc(e.captured_at) +
           ", max_age=" + n(e.max_age_secs) + "s)";
  }
  std::string operator()(const PeerNotFound& e) const {
    // The key is printed bare here, as it is in the hard-remove and trust messages, unlike the
    // quoted keys in the other texts. Routing it through q would change the message that the tests
    // compare.
    return "peer record not found for key_id=" + e.key_id;
  }
  std::string operator()(const HardRemoveWithActiveAttestations& e) const {
    return "hard remove of peer with active attestations rejected — use soft remove or revoke the "
           "key first; key_id=" +
           e.key_id + ", attestation_count=" + n(e.attestation_count);
  }
  std::string operator()(const TrustBelowThreshold& e) const {
    // The display form drops a needless fraction: score 0.25 and threshold 1.0 read "trust score
    // 0.25 for key_id=k1 is below threshold 1". The diagnostic prints the same threshold as 1.0.
    return "trust score " + text::display_f64(e.score) + " for key_id=" + e.key_id + " is below threshold " +
           text::display_f64(e.threshold);
  }
  std::string operator()(const CohortScopeRejected& e) const {
    // The accepted labels are spelled out in the literal and not read from the rule that refuses,
    // so a change to the set must be repeated here. The same holds for the region, device class
    // and consensus protocol texts below. The braces are ordinary characters, not format
    // placeholders.
    return "cohort_scope " + q(e.cohort_scope) +
           " is not in the closed set {self, family, community, affiliations, species, biosphere, "
           "federation}";
  }
  std::string operator()(const RegionRejected& e) const {
    // Quoting the value exposes a difference in letter case: "US" is refused although us is in the
    // printed set.
    return "observed_region " + q(e.observed_region) + " is not in the closed set {us, eu, apac}";
  }
  std::string operator()(const RevocationRollback& e) const {
    // The submitted time is named first and the existing one second, while the struct declares
    // them the other way round. Keep the names in view when editing, since both are Timestamps and
    // a swap would compile. "Not strictly later" covers equal times too.
    return "anti-rollback: revocation for " + q(e.revoked_key_id) + " signed_timestamp " +
           text::display_utc(e.submitted_signed_timestamp) + " is not strictly later than existing " +
           text::display_utc(e.existing_signed_timestamp);
  }
  std::string operator()(const DeviceClassRejected& e) const {
    return "device_class " + q(e.device_class) +
           " is not in the closed set {phone, laptop, server, embedded, agent, service}";
  }
  std::string operator()(const ConsensusProtocolMalformed& e) const {
    return "consensus_protocol " + q(e.consensus_protocol) +
           " does not parse into a canonical shape (founder_only / unanimous / majority / "
           "quorum:m/n / weighted:rubric / custom:id)";
  }
  std::string operator()(const WriteScopeRefused& e) const {
    // The cause supplies the rest of the sentence through its own message(), so its wording is
    // kept in ReadScopeError and changes there show up here.
    return "write-path cohort_scope refused: " + e.cause.message();
  }
  std::string operator()(const ClockSkewViolation& e) const {
    // Both times are already strings in the payload and are printed exactly as stored, without
    // parsing. The five minutes are part of the literal; this code does not measure the gap, so
    // the limit in the raising rule and this text have to be kept in step.
    return "clock-skew violation: asserted_at " + e.asserted_at + " is more than 5 minutes past now " +
           e.now + " (§0.7)";
  }
  std::string operator()(const PaymentProcessorIdentifier& e) const {
    // The variant carries the matched prefix alone, for example "cus_", so the message cannot show
    // the rest of the identifier that was found.
    return "operational envelope carries a payment-processor identifier (matched prefix " +
           q(e.matched_prefix) + "); billing data MUST NOT federate";
  }
  std::string operator()(const OperationalAuthority& e) const {
    return "operational-data authority not established: " + e.text;
  }
  std::string operator()(const PartnerRecordRollback& e) const {
    // "Does not exceed" includes an equal revision: submitting 5 over an existing 5 fits this text
    // just as 4 over 5 does.
    return "partner_record revision rollback for license_id " + q(e.license_id) + ": submitted revision " +
           n(e.submitted) + " does not exceed existing " + n(e.existing);
  }
  std::string operator()(const SetSemanticsUnsorted& e) const {
    return "partner_record set-semantics array not sorted: " + e.text;
  }
  std::string operator()(const WithdrawsNotAdmitted& e) const {
    return "withdraws by issuer " + q(e.issuer) + " against target attestation " +
           q(e.target_attestation_id) +
           " is not admitted: the issuer satisfies none of the four §3.2.3 admission rules "
           "(producer / subject / delegated-proxy authority)";
  }
  std::string operator()(const DelegatedScopeUnauthorized& e) const {
    // The scope is inserted twice, once for the duty the signer would hold directly and once for
    // the delegation chain, so both halves name the same scope.
    return "moderation emission by signer " + q(e.signer) + " over target " + q(e.on_behalf_of) +
           " is not admitted: signer is neither a " + q(e.scope) +
           " duty-holder as-self nor reached by an steward-bound duty-holder via a live " + q(e.scope) +
           "-scoped delegates_to chain (VUQ §11.10)";
  }
  std::string operator()(const NodeAgencyForbidden& e) const {
    // The list is meant for the offending scopes alone, as its field name says; the text presents
    // everything in it as non-infra, so allowed infra:* scopes do not belong there.
    return "delegates_to to node-only key " + q(e.attested_key_id) + " carries non-infra scope(s) " +
           q(e.offending_scopes) +
           ": a node-role delegate may carry ONLY infra:* scopes (XK 4.4.3.4.3 / XK 1.13.5 — "
           "infrastructure must not have agency)";
  }
  std::string operator()(const FederationTierUnverified& e) const {
    // The reason closes the sentence unquoted, so it should read as a continuation of the text
    // after the colon.
    return "federation-tier attestation " + q(e.attestation_id) +
           " (attesting_key_id=" + q(e.attesting_key_id) + ") rejected at the bulk ingest gate: " + e.reason;
  }
  std::string operator()(const UnstewardedCommunityMember& e) const {
    // The role is a std::string_view and is placed bare into the sentence, directly before the
    // word key, so it has to be a plain role name.
    return "community " + q(e.community_key_id) + " cannot admit member " + q(e.member_key_id) + ": a " +
           std::string(e.member_role) +
           " key MUST be steward-bound (a live delegates_to/identity_occurrence path to a user-role "
           "identity) before admission to a non-infrastructure community (XK 3.2 / XK 3.4.7.1 — "
           "non-infra membership is an authority act)";
  }
  std::string operator()(const UserTargetStewardBindingForbidden& e) const {
    // The reason sits bare inside parentheses, as in "refused (granter not adult)", and the fixed
    // rule follows it.
    return "delegates_to to user-role target " + q(e.target_key_id) + " refused (" + std::string(e.reason) +
           "): a user-target steward-binding is admissible only as minor-guardianship — the "
           "target MUST be a proven minor and the granter a proven adult user (XK 3.2 / XK 1.15.6 "
           "— an adult is un-stewardable; presumption of sovereignty for an unverified age)";
  }
  std::string operator()(const WitnessAdmit& e) const {
    // This is the outer text only; the cause's own message follows, just as for WriteScopeRefused.
    return "wholeness witness admission rejected: " + e.cause.message();
  }
  std::string operator()(const Backend& e) const { return "backend: " + e.text; }
  std::string operator()(const Unsupported& e) const {
    return "directory ops proxy: method " + std::string(e.method) +
           " has no DirectoryOp — the consumer needs it; add the op in persist (MORVAPersist#329)";
  }
  // No prefix is added, so the raising code must supply a complete sentence, such as "goal_id is
  // not a valid UUID: x". An empty text would give an empty message.
  std::string operator()(const Malformed& e) const { return e.text; }
};

// Looked up by the variant's index, so the entries must stand in the order of Error::Payload. The
// WitnessAdmit entry only holds its place: removing it would shift Backend, at index 34, and the
// two variants after it onto the wrong tokens.
constexpr std::string_view kTokens[] = {
    "federation_invalid_argument",
    "federation_signature_invalid",
    "federation_rate_limited",
    "federation_conflict",
    "federation_accord_dimension_requires_accord_holder",
    "federation_dimension_rejected",
    "federation_reserved_prefix_emitter_mismatch",
    "federation_capacity_self_emission_rejected",
    "federation_envelope_schema_violation",
    "federation_accord_holder_requires_attestation_evidence",
    "federation_hardware_type_not_accepted",
    "federation_attestation_evidence_incomplete",
    "federation_attestation_evidence_stale",
    "federation_peer_not_found",
    "federation_hard_remove_with_active_attestations",
    "federation_trust_below_threshold",
    "federation_cohort_scope_rejected",
    "federation_region_rejected",
    "federation_revocation_rollback",
    "federation_device_class_rejected",
    "federation_consensus_protocol_malformed",
    "federation_write_scope_refused",
    "federation_clock_skew_violation",
    "federation_payment_processor_identifier",
    "federation_operational_authority",
    "federation_partner_record_rollback",
    "federation_set_semantics_unsorted",
    "federation_withdraws_not_admitted",
    "federation_delegated_scope_unauthorized",
    "federation_node_agency_forbidden",
    "federation_federation_tier_unverified",
    "federation_unstewarded_community_member",
    "federation_user_target_steward_binding_forbidden",
    "",  // WitnessAdmit: the wrapped error's token
    "federation_backend",
    "federation_ops_proxy_unsupported",
    "federation_malformed",
};
// Compares counts only. A forgotten or surplus entry stops the build, but two swapped entries pass
// here, and it is the table-driven test that pairs each variant with its token.
static_assert(std::size(kTokens) == std::variant_size_v<Error::Payload>);

// Indexed by the numeric value of the wrapped error's Kind, so the order here must follow the
// order of those enumerators; inserting or moving a kind means making the same change in this
// table.
constexpr std::string_view kWitnessTokens[] = {
    "witness_admit_hybrid_required",     "witness_admit_hybrid_verify",  "witness_admit_namespace_invalid",
    "witness_admit_root_mismatch",       "witness_admit_malformed_key",  "witness_admit_malformed_signature",
    "witness_admit_unsupported_version", "witness_admit_malformed_root",
};

// Diagnostic field values.
std::string d(std::string_view s) { return text::debug_str(s); }
// Takes the lists, such as required, accepted and violations, and prints each element quoted.
std::string d(const std::vector<std::string>& list) { return text::debug_list(list); }
// Numeric fields rely on an exact type match. A plain int would convert equally well to this
// overload and to the double one, and the call would be ambiguous, so a new counter field should
// be a std::uint64_t.
std::string d(std::uint64_t v) { return std::to_string(v); }
// Keeps the fraction that the message form drops: 1.0 prints as 1.0 here and as 1 in the message,
// which shows that the field is a floating-point number.
std::string d(double v) { return text::debug_f64(v); }
// Prints the time unquoted, for example 2024-05-01T12:00:00.250Z. Times that are stored as strings
// take the string overload instead and come out in quotes.
std::string d(Timestamp t) { return to_rfc3339(t, Rfc3339Form::utc_z); }

// The field must arrive already formatted: callers pass d(text) for a quoted string or a cause's
// diagnostic() for a nested one. Quoting here would escape those a second time.
std::string tuple_form(std::string_view name, const std::string& field) {
  return std::string(name) + "(" + field + ")";
}
// Joins the pairs in the order given, so the caller's list fixes the field order of the output.
// The values are finished text and are not escaped again. RateLimited with 3 becomes RateLimited {
// retry_after_seconds: 3 }.
std::string struct_form(std::string_view name,
                        std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [key, value] : fields) {
    // The separator goes before each field but the first, so no trailing comma is left in front of
    // the closing brace.
    if (!first) out += ", ";
    first = false;
    out.append(key).append(": ").append(value);
  }
  out += " }";
  return out;
}

// The developer-facing counterpart of MessageOf, selected in the same way by std::visit. Variants
// that hold one unnamed text or a cause use tuple_form, the others struct_form with their field
// names. Type and field names are string literals, so renaming a struct or member does not change
// this output unless the literal is edited too.
struct DiagnosticOf {
  std::string operator()(const InvalidArgument& e) const { return tuple_form("InvalidArgument", d(e.text)); }
  std::string operator()(const SignatureInvalid& e) const {
    return tuple_form("SignatureInvalid", d(e.text));
  }
  std::string operator()(const RateLimited& e) const {
    return struct_form("RateLimited", {{"retry_after_seconds", d(e.retry_after_seconds)}});
  }
  std::string operator()(const Conflict& e) const { return tuple_form("Conflict", d(e.text)); }
  std::string operator()(const AccordDimensionRequiresAccordHolder& e) const {
    return struct_form("AccordDimensionRequiresAccordHolder",
                       {{"dimension", d(e.dimension)}, {"identity_type", d(e.identity_type)}});
  }
  std::string operator()(const DimensionRejected& e) const {
    return struct_form("DimensionRejected", {{"dimension", d(e.dimension)}, {"reason", d(e.reason)}});
  }
  std::string operator()(const ReservedPrefixEmitterMismatch& e) const {
    // Includes the prefix, which the message leaves out, and lists the fields in declaration
    // order.
    return struct_form("ReservedPrefixEmitterMismatch", {{"dimension", d(e.dimension)},
                                                         {"prefix", d(e.prefix)},
                                                         {"required", d(e.required)},
                                                         {"got_identity_type", d(e.got_identity_type)}});
  }
  std::string operator()(const CapacitySelfEmissionRejected& e) const {
    return struct_form("CapacitySelfEmissionRejected",
                       {{"key_id", d(e.key_id)}, {"attestation_type", d(e.attestation_type)}});
  }
  std::string operator()(const EnvelopeSchemaViolation& e) const {
    // Shows the violations themselves where the message gives only their number: violations: ["a",
    // "b"].
    return struct_form("EnvelopeSchemaViolation",
                       {{"dimension", d(e.dimension)}, {"axis", d(e.axis)}, {"violations", d(e.violations)}});
  }
  std::string operator()(const AccordHolderRequiresAttestationEvidence& e) const {
    return struct_form("AccordHolderRequiresAttestationEvidence",
                       {{"key_id", d(e.key_id)}, {"detail", d(e.detail)}});
  }
  std::string operator()(const HardwareTypeNotAccepted& e) const {
    return struct_form("HardwareTypeNotAccepted", {{"got", d(e.got)}, {"accepted", d(e.accepted)}});
  }
  std::string operator()(const AttestationEvidenceIncomplete& e) const {
    return struct_form("AttestationEvidenceIncomplete",
                       {{"hardware_type", d(e.hardware_type)}, {"missing_fields", d(e.missing_fields)}});
  }
  std::string operator()(const AttestationEvidenceStale& e) const {
    return struct_form("AttestationEvidenceStale",
                       {{"captured_at", d(e.captured_at)}, {"max_age_secs", d(e.max_age_secs)}});
  }
  std::string operator()(const PeerNotFound& e) const {
    return struct_form("PeerNotFound", {{"key_id", d(e.key_id)}});
  }
  std::string operator()(const HardRemoveWithActiveAttestations& e) const {
    return struct_form("HardRemoveWithActiveAttestations",
                       {{"key_id", d(e.key_id)}, {"attestation_count", d(e.attestation_count)}});
  }
  std::string operator()(const TrustBelowThreshold& e) const {
    return struct_form("TrustBelowThreshold",
                       {{"key_id", d(e.key_id)}, {"score", d(e.score)}, {"threshold", d(e.threshold)}});
  }
  std::string operator()(const CohortScopeRejected& e) const {
    return struct_form("CohortScopeRejected", {{"cohort_scope", d(e.cohort_scope)}});
  }
  std::string operator()(const RegionRejected& e) const {
    return struct_form("RegionRejected", {{"observed_region", d(e.observed_region)}});
  }
  std::string operator()(const RevocationRollback& e) const {
    // Follows the declaration, with the existing time before the submitted one, so the order is
    // the reverse of the message.
    return struct_form("RevocationRollback",
                       {{"revoked_key_id", d(e.revoked_key_id)},
                        {"existing_signed_timestamp", d(e.existing_signed_timestamp)},
                        {"submitted_signed_timestamp", d(e.submitted_signed_timestamp)}});
  }
  std::string operator()(const DeviceClassRejected& e) const {
    return struct_form("DeviceClassRejected", {{"device_class", d(e.device_class)}});
  }
  std::string operator()(const ConsensusProtocolMalformed& e) const {
    return struct_form("ConsensusProtocolMalformed", {{"consensus_protocol", d(e.consensus_protocol)}});
  }
  std::string operator()(const WriteScopeRefused& e) const {
    // The cause's diagnostic goes in unquoted, giving WriteScopeRefused(WrongIdentity); passing it
    // through d would turn the nested name into a quoted string.
    return tuple_form("WriteScopeRefused", e.cause.diagnostic());
  }
  std::string operator()(const ClockSkewViolation& e) const {
    // These two times are strings in the payload, so they print in quotes, unlike the Timestamp
    // fields of AttestationEvidenceStale and RevocationRollback.
    return struct_form("ClockSkewViolation", {{"asserted_at", d(e.asserted_at)}, {"now", d(e.now)}});
  }
  std::string operator()(const PaymentProcessorIdentifier& e) const {
    return struct_form("PaymentProcessorIdentifier", {{"matched_prefix", d(e.matched_prefix)}});
  }
  std::string operator()(const OperationalAuthority& e) const {
    return tuple_form("OperationalAuthority", d(e.text));
  }
  std::string operator()(const PartnerRecordRollback& e) const {
    return struct_form(
        "PartnerRecordRollback",
        {{"license_id", d(e.license_id)}, {"submitted", d(e.submitted)}, {"existing", d(e.existing)}});
  }
  std::string operator()(const SetSemanticsUnsorted& e) const {
    return tuple_form("SetSemanticsUnsorted", d(e.text));
  }
  std::string operator()(const WithdrawsNotAdmitted& e) const {
    return struct_form("WithdrawsNotAdmitted",
                       {{"issuer", d(e.issuer)}, {"target_attestation_id", d(e.target_attestation_id)}});
  }
  std::string operator()(const DelegatedScopeUnauthorized& e) const {
    return struct_form("DelegatedScopeUnauthorized",
                       {{"signer", d(e.signer)}, {"on_behalf_of", d(e.on_behalf_of)}, {"scope", d(e.scope)}});
  }
  std::string operator()(const NodeAgencyForbidden& e) const {
    return struct_form("NodeAgencyForbidden", {{"attested_key_id", d(e.attested_key_id)},
                                               {"offending_scopes", d(e.offending_scopes)}});
  }
  std::string operator()(const FederationTierUnverified& e) const {
    return struct_form("FederationTierUnverified", {{"attestation_id", d(e.attestation_id)},
                                                    {"attesting_key_id", d(e.attesting_key_id)},
                                                    {"reason", d(e.reason)}});
  }
  std::string operator()(const UnstewardedCommunityMember& e) const {
    return struct_form("UnstewardedCommunityMember", {{"community_key_id", d(e.community_key_id)},
                                                      {"member_key_id", d(e.member_key_id)},
                                                      {"member_role", d(e.member_role)}});
  }
  std::string operator()(const UserTargetStewardBindingForbidden& e) const {
    return struct_form("UserTargetStewardBindingForbidden",
                       {{"target_key_id", d(e.target_key_id)}, {"reason", d(e.reason)}});
  }
  std::string operator()(const WitnessAdmit& e) const {
    // Nested without quotes as for WriteScopeRefused, for example WitnessAdmit(RootMismatch).
    return tuple_form("WitnessAdmit", e.cause.diagnostic());
  }
  std::string operator()(const Backend& e) const { return tuple_form("Backend", d(e.text)); }
  std::string operator()(const Unsupported& e) const {
    return struct_form("Unsupported", {{"method", d(e.method)}});
  }
  std::string operator()(const Malformed& e) const { return tuple_form("Malformed", d(e.text)); }
};

}  // namespace

// The text is built anew on each call and returned by value, so the caller owns it and may keep it
// after the Error is gone.
std::string Error::message() const { return std::visit(MessageOf{}, payload_); }

// The returned view points into the static token tables, not into this object, so it stays valid
// after the Error is destroyed.
std::string_view Error::kind_token() const {
  // This test has to come before the general lookup, because the WitnessAdmit entry of kTokens is
  // not a token of its own; the wrapped kind decides.
  if (const auto* witness = std::get_if<WitnessAdmit>(&payload_)) {
    return kWitnessTokens[static_cast<std::size_t>(witness->cause.kind())];
  }
  // For the other variants the index is the position in Payload: RateLimited is 2 and yields
  // federation_rate_limited. Field values play no part.
  return kTokens[payload_.index()];
}

// Uses the same dispatch as message(), so a variant has to be handled by both visitors before the
// file compiles.
std::string Error::diagnostic() const { return std::visit(DiagnosticOf{}, payload_); }

}  // namespace morva::persist::records::federation
