// The small pure rules around attestations and groups: the bodies of the two attestation kinds
// the engine emits itself, the schema axis of an attestation type, the age-band and
// consent-deadline tags, the consensus-protocol grammar, the stewardship roles test and the
// hard-case record a group-membership removal leaves. (Attestation::from_local_input is defined
// beside these rules.)
//
// Invariants: every function is pure and total: malformed input gives none or false, never an
// error; nothing here validates key ids or scopes.
// Not here: the admission paths that call these rules.
#pragma once

#include "base/json/value.hpp"
#include "base/time.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

struct Attestation;

// {"kind":"withdraws","references_attestation_id":id,"references_attestation_type":type}
[[nodiscard]] json::Value build_withdraws_body(std::string_view references_attestation_id,
                                               std::string_view references_attestation_type);

// {"delegate_key_id":..,"dimension":"self:delegates_to:v1","kind":"delegates_to","scope":[..],
//  "sub_delegation":bool}; scopes in the order given.
[[nodiscard]] json::Value build_delegates_to_body(std::string_view delegate_key_id,
                                                  std::span<const std::string> scopes, bool sub_delegation);

// The schema axis of an attestation type: after trimming Unicode white space, the last
// colon-separated segment that is neither empty nor a version marker ("v" and one or more ASCII
// digits). self:delegates_to:v1 -> delegates_to; v1 -> none. A slice of the input.
[[nodiscard]] std::optional<std::string_view> attestation_schema_key(std::string_view attestation_type);

// Validates an attestation envelope against the JSON Schema of its axis: none when it holds,
// else every violation text; a schema that does not compile gives the one entry
// "schema compile error: {}". Never an error of its own: the caller refuses either way.
[[nodiscard]] std::optional<std::vector<std::string>> compile_attestation_schema(const json::Value& schema,
                                                                                 const json::Value& instance);

enum class AgeBand { minor, adult };
// adult when some colon-separated segment is exactly "adult" and none is "minor"; minor the other
// way round; none when both or neither occur.
[[nodiscard]] std::optional<AgeBand> age_band_flags(std::string_view tag);

// "founder_only", "unanimous", "majority", "quorum:M/N" (unsigned 32-bit M and N, optional
// leading "+", N >= 1, M <= N), "weighted:" or "custom:" followed by at least one character.
[[nodiscard]] bool consensus_protocol_is_canonical(std::string_view consensus_protocol);

// True when some comma-separated segment is exactly "steward" or "accord_holder" (no trimming).
[[nodiscard]] bool roles_grant_steward_or_accord_holder(std::string_view roles);

// For a dimension starting "consent:deletion_sla:", the first colon-separated segment after it
// that is an unsigned 32-bit decimal (optional leading "+"); none otherwise.
[[nodiscard]] std::optional<std::uint32_t> consent_deletion_sla_parse(std::string_view dimension);

inline constexpr std::string_view FAMILY_MEMBERSHIP_CHANGE = "family_membership_change";
inline constexpr std::string_view COMMUNITY_MEMBERSHIP_CHANGE = "community_membership_change";

// One row of the hard-case log. A membership removal's row is built by membership_change_body.
struct HardCaseEvent {
  std::string event_id;  // removal: "{kind}:removed:{group}:{subject}:{effective unix seconds}"
  std::string kind;
  std::optional<std::string> target_key_id;   // absent is stored as NULL
  std::optional<std::string> subject_key_id;  // absent is stored as NULL
  json::Value detail;  // removal: {change_kind, cohort_key_id, effective_at (+00:00 form), subject_key_id}
  Timestamp emitted_at;
  friend bool operator==(const HardCaseEvent&, const HardCaseEvent&) = default;
};

// A membership event's id: `parts` joined by ':', each with its '%' and ':' written "%25" and
// "%3A", so that no two events of different parts share an id (family "g:x" adding "m" and
// family "g" adding "x:m" in one second do not) and key ids without those characters read as
// before.
[[nodiscard]] std::string membership_event_id(std::initializer_list<std::string_view> parts);

[[nodiscard]] HardCaseEvent membership_change_body(std::string_view change_type,
                                                   std::string_view group_key_id,
                                                   std::string_view removed_identity_key_id,
                                                   Timestamp effective_at);

// True when an attestation of type exactly "recants" or "withdraws" targets `id`: a withdrawal
// about a key ends every edge to it, whichever earlier row it names.
[[nodiscard]] bool any_recant_or_withdraw_for(std::span<const Attestation> attestations, std::string_view id);

}  // namespace morva::persist::records
