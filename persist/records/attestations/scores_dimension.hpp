// Admission rules of "scores" attestations and consent records: who may write under a reserved
// dimension namespace, accord dimensions for accord holders only, the reserved self-declared age
// level, morally charged stems and the version segment; consent records carried as scores; which
// rows the local tier accepts; and the target of a canonical-binding dimension.
//
// Invariants: identity types, prefixes and dimensions compare byte for byte, case-sensitive; each
// check reports its first refusal only and has no side effects.
// Not here: the identity-type lookup and the order in which the write paths call these rules
// (the directory backends do both).
#pragma once

#include "base/json/json.hpp"
#include "persist/records/federation_error.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

struct ReservedNamespace {
  std::string prefix;                 // ends in ':'
  std::vector<std::string> required;  // identity types that may write under the prefix
  friend bool operator==(const ReservedNamespace&, const ReservedNamespace&) = default;
};

// The ten reserved namespaces, in the order they are consulted (first match decides).
[[nodiscard]] std::vector<ReservedNamespace> reserved_dimension_namespaces();

struct DimensionAdmissionPolicy {
  std::vector<std::string> morally_charged_stems;
  std::vector<ReservedNamespace> reserved_dimension_namespaces;
  bool require_version_segment = true;
  bool verify_dimensions_exact_only = false;

  // The one policy of the system.
  [[nodiscard]] static DimensionAdmissionPolicy standard();
};

// Nothing for attestation types other than exactly "scores"; otherwise the dimension (trimmed of
// Unicode white space; absent counts as empty) must pass every rule of `policy`, else
// DimensionRejected, AccordDimensionRequiresAccordHolder or ReservedPrefixEmitterMismatch.
[[nodiscard]] std::expected<void, federation::Error> validate_scores_dimension(
    const DimensionAdmissionPolicy& policy, std::string_view attestation_type,
    const std::optional<std::string>& dimension, std::string_view identity_type);

// A ":v<digits>" segment ending at the end of the text or at a colon.
[[nodiscard]] bool has_version_segment(std::string_view dimension);
// One of the three exact verifier dimensions, or (unless `exact_only`) "attestation:l<digits>:<more>".
[[nodiscard]] bool is_verify_attestation_dimension(bool exact_only, std::string_view dimension);

// Envelopes whose "subject_kind" is "consent_record": carried by "scores", with non-empty
// subject_key_id, stance and asserted_at, a stance of the closed set, never "expired", and
// "revoked" only off the local tier. Refusals are InvalidArgument.
[[nodiscard]] std::expected<void, federation::Error> validate_consent_record(
    std::string_view attestation_type, const json::Value& envelope, std::string_view tier);
// The member as stored, when it is a string that is non-empty after trimming; else InvalidArgument.
[[nodiscard]] std::expected<std::string, federation::Error> require_consent_string(
    const json::Value& envelope, std::string_view member);

// Local tier: cohort scope exactly "self", no "capacity:" dimension, no subject-side revocation
// (a "withdraws" or "consent:state:revoked..." row written by one of its subjects).
[[nodiscard]] std::expected<void, federation::Error> check_local_tier_eligible(
    std::string_view attestation_type, const std::optional<std::string>& dimension,
    std::string_view writer_key_id, std::span<const std::string> subject_key_ids,
    std::string_view cohort_scope);

// The remainder after "identity:canonical_binding:" when there is one.
[[nodiscard]] std::optional<std::string> strip_canonical_binding_prefix(std::string_view dimension);

}  // namespace morva::persist::records
