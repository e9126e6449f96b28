// federation::Error: the one error type of the federation directory. Every directory operation,
// admission, rooting and registration rule refuses with one of its 37 variants. Each variant has
// a message text (what operators and logs read), a stable kind token (what the host sees) and a
// diagnostic text (variant name and fields, for developers).
//
// Invariants: the variant order is fixed; the token depends only on the variant, except for
// WitnessAdmit, whose token follows the wrapped WholenessWitnessError. Only WriteScopeRefused and
// WitnessAdmit have an underlying cause. Fields typed std::string_view hold literals chosen by
// the raising code (never run-time text).
// Not here: the rules that raise the variants; the mapping to Python exceptions.
#pragma once

#include "base/time.hpp"
#include "persist/records/read_scope_error.hpp"
#include "persist/records/signing/wholeness_witness_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace morva::persist::records::federation {

struct InvalidArgument {
  std::string text;
};
struct SignatureInvalid {
  std::string text;
};
struct RateLimited {
  std::uint64_t retry_after_seconds = 0;
};
struct Conflict {
  std::string text;
};
struct AccordDimensionRequiresAccordHolder {
  std::string dimension, identity_type;
};
struct DimensionRejected {
  std::string dimension;
  std::string_view reason;
};
struct ReservedPrefixEmitterMismatch {
  std::string dimension, prefix;
  std::vector<std::string> required;
  std::string got_identity_type;
};
struct CapacitySelfEmissionRejected {
  std::string key_id, attestation_type;
};
struct EnvelopeSchemaViolation {
  std::string dimension, axis;
  std::vector<std::string> violations;
};
struct AccordHolderRequiresAttestationEvidence {
  std::string key_id, detail;
};
struct HardwareTypeNotAccepted {
  std::string got;
  std::vector<std::string> accepted;
};
struct AttestationEvidenceIncomplete {
  std::string hardware_type;
  std::vector<std::string> missing_fields;
};
struct AttestationEvidenceStale {
  Timestamp captured_at;
  std::uint64_t max_age_secs = 0;
};
struct PeerNotFound {
  std::string key_id;
};
struct HardRemoveWithActiveAttestations {
  std::string key_id;
  std::uint64_t attestation_count = 0;
};
struct TrustBelowThreshold {
  std::string key_id;
  double score = 0;
  double threshold = 0;
};
struct CohortScopeRejected {
  std::string cohort_scope;
};
struct RegionRejected {
  std::string observed_region;
};
struct RevocationRollback {
  std::string revoked_key_id;
  Timestamp existing_signed_timestamp, submitted_signed_timestamp;
};
struct DeviceClassRejected {
  std::string device_class;
};
struct ConsensusProtocolMalformed {
  std::string consensus_protocol;
};
struct WriteScopeRefused {
  ReadScopeError cause;
};
struct ClockSkewViolation {
  std::string asserted_at, now;
};
struct PaymentProcessorIdentifier {
  std::string_view matched_prefix;
};
struct OperationalAuthority {
  std::string text;
};
struct PartnerRecordRollback {
  std::string license_id;
  std::uint64_t submitted = 0, existing = 0;
};
struct SetSemanticsUnsorted {
  std::string text;
};
struct WithdrawsNotAdmitted {
  std::string issuer, target_attestation_id;
};
struct DelegatedScopeUnauthorized {
  std::string signer, on_behalf_of, scope;
};
struct NodeAgencyForbidden {
  std::string attested_key_id;
  std::vector<std::string> offending_scopes;
};
struct FederationTierUnverified {
  std::string attestation_id, attesting_key_id, reason;
};
struct UnstewardedCommunityMember {
  std::string community_key_id, member_key_id;
  std::string_view member_role;
};
struct UserTargetStewardBindingForbidden {
  std::string target_key_id;
  std::string_view reason;
};
struct WitnessAdmit {
  WholenessWitnessError cause;
};
struct Backend {
  std::string text;
};
struct Unsupported {
  std::string_view method;
};
// A caller's argument that does not read (a filter, an id, a policy name): the text is the whole
// message, as the caller sees it.
struct Malformed {
  std::string text;
};

class Error {
 public:
  using Payload = std::variant<
      InvalidArgument, SignatureInvalid, RateLimited, Conflict, AccordDimensionRequiresAccordHolder,
      DimensionRejected, ReservedPrefixEmitterMismatch, CapacitySelfEmissionRejected, EnvelopeSchemaViolation,
      AccordHolderRequiresAttestationEvidence, HardwareTypeNotAccepted, AttestationEvidenceIncomplete,
      AttestationEvidenceStale, PeerNotFound, HardRemoveWithActiveAttestations, TrustBelowThreshold,
      CohortScopeRejected, RegionRejected, RevocationRollback, DeviceClassRejected,
      ConsensusProtocolMalformed, WriteScopeRefused, ClockSkewViolation, PaymentProcessorIdentifier,
      OperationalAuthority, PartnerRecordRollback, SetSemanticsUnsorted, WithdrawsNotAdmitted,
      DelegatedScopeUnauthorized, NodeAgencyForbidden, FederationTierUnverified, UnstewardedCommunityMember,
      UserTargetStewardBindingForbidden, WitnessAdmit, Backend, Unsupported, Malformed>;

  Error(Payload payload) : payload_(std::move(payload)) {}  // NOLINT: every variant converts
  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, Error> &&
             !std::is_same_v<std::remove_cvref_t<V>, Payload> && std::is_constructible_v<Payload, V &&>)
  Error(V&& variant) : payload_(std::forward<V>(variant)) {}  // NOLINT: a variant is an error

  [[nodiscard]] const Payload& payload() const { return payload_; }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(payload_);
  }
  // The variant's position in the declaration (0..36).
  [[nodiscard]] std::size_t index() const { return payload_.index(); }

  // The text form: "backend: {}", "observed_region \"EU\" is not in the closed set ...".
  [[nodiscard]] std::string message() const;
  // "federation_backend", ...; for WitnessAdmit the wrapped error's "witness_admit_..." token.
  [[nodiscard]] std::string_view kind_token() const;
  // Backend("x"), RateLimited { retry_after_seconds: 3 }, WriteScopeRefused(WrongIdentity).
  [[nodiscard]] std::string diagnostic() const;

 private:
  Payload payload_;
};

// The storage-failure variant, the one the row hashes and decoders raise.
[[nodiscard]] inline Error backend(std::string text) { return Error(Backend{std::move(text)}); }
// The refusal of an argument the caller gave.
[[nodiscard]] inline Error invalid_argument(std::string text) {
  return Error(InvalidArgument{std::move(text)});
}
[[nodiscard]] inline Error malformed(std::string text) { return Error(Malformed{std::move(text)}); }

}  // namespace morva::persist::records::federation
