// Versioned groups: supersede a family or community as a whole, read its version chain, and the
// membership-change quorum that authorises a roster change (build the envelope, verify the
// cosignatures, supersede under them).
//
// Invariants: a group governed by a "quorum:" protocol keeps its roster (as a set of key ids),
// its protocol and its entrenchment under the plain supersede; changing any of them takes the
// quorum-gated one, which verifies the cosignatures of the active members. Any other group changes
// them under the plain supersede only with the signatures its rule names ("founder_only": every
// founder; "unanimous": every member; "majority": more than half) over a change envelope in its
// authorization ({"change_envelope", "quorum_signatures"}, the quorum path's form); "weighted:" and
// "custom:" groups keep them. Either supersede of a
// community first runs the community admission on the new content. The write itself is the
// store's one transaction; a refusal writes nothing.
#pragma once

#include "base/json/json.hpp"
#include "morva-verify-core/threshold.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva::persist::engine::cohort {

// The new content of a supersede: a family for the family cohort, a community otherwise.
using GroupContent = std::variant<records::Family, records::Community>;

[[nodiscard]] federation::Result<std::uint32_t> cohort_supersede_group(
    const federation::FederationDirectory& directory, records::CohortKind cohort, GroupContent content,
    std::optional<json::Value> authorization);

// The chain oldest first, the live version last; "[]" for an unknown group.
[[nodiscard]] federation::Result<std::string> cohort_group_history(
    const federation::FederationDirectory& directory, records::CohortKind cohort,
    std::string_view group_key_id);

[[nodiscard]] federation::Result<std::optional<std::string>> cohort_group_at(
    const federation::FederationDirectory& directory, records::CohortKind cohort,
    std::string_view group_key_id, std::uint32_t version);

// The envelope, members of every object in byte order.
[[nodiscard]] federation::Result<std::string> cohort_build_membership_change_envelope(
    const federation::FederationDirectory& directory, records::CohortKind cohort,
    std::string_view group_key_id, const std::vector<std::string>& new_member_key_ids, bool entrenched,
    std::optional<std::string_view> consensus_protocol);

[[nodiscard]] federation::Result<void> cohort_verify_membership_quorum(
    const federation::FederationDirectory& directory, records::CohortKind cohort,
    std::string_view group_key_id, const json::Value& change_envelope,
    const std::vector<verify::ThresholdSignature>& signatures);

[[nodiscard]] federation::Result<std::uint32_t> cohort_supersede_group_with_quorum(
    const federation::FederationDirectory& directory, records::CohortKind cohort, GroupContent content,
    const json::Value& change_envelope, const std::vector<verify::ThresholdSignature>& signatures);

}  // namespace morva::persist::engine::cohort
