// Who holds a duty in a community: its authority roots, the named moderators those roots appoint
// through "delegates_to" chains scoped to the duty, and the holders of an action over the
// community or over one content item.
//
// Invariants: read-only through FederationDirectory operations, one call at a time, the clock
// read once per query; fail-closed (an unknown community has no roots, an unreached key is no
// moderator, a malformed content hash has no subjects); the first failed read ends a query with
// that error unchanged. Only a steward-bound root holds duties or appoints; moderator chains are
// at most 5 edges, attenuated, with retractions honoured and only live edges (admission_checks.hpp).
// A content item's subjects count only when a named moderator of the community for the duty
// attested the binding, so naming oneself in a "scores" row grants no duty.
// Not here: the refusals of the moderation admission rule (relational_rules.hpp).
#pragma once

#include "base/time.hpp"
#include "persist/federation/admission/admission_checks.hpp"
#include "persist/federation/federation_directory.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::federation {

inline constexpr std::size_t MODERATOR_CHAIN_DEPTH = 5;

// Every member of the community, or only its members of role "founder" when its
// consensus_protocol is exactly "founder_only"; empty for an unknown community.
[[nodiscard]] Result<KeyIdSet> community_authority_roots(const FederationDirectory& directory,
                                                         std::string_view community_key_id);

// True when a steward-bound root is the key, or reaches it by a moderator chain scoped to `duty`.
[[nodiscard]] Result<bool> is_named_moderator(const FederationDirectory& directory, std::string_view key_id,
                                              std::string_view community_id, std::string_view duty,
                                              Timestamp now = Timestamp::now());

// The steward-bound roots and every key their moderator chains reach; ascending by bytes.
[[nodiscard]] Result<std::vector<std::string>> moderators_of(const FederationDirectory& directory,
                                                             std::string_view community_key_id,
                                                             std::string_view duty,
                                                             Timestamp now = Timestamp::now());

// The steward-bound roots (the same for every duty); empty without a read for the empty id.
[[nodiscard]] Result<KeyIdSet> duty_holders_for_community(const FederationDirectory& directory,
                                                          std::string_view community_id,
                                                          std::string_view duty,
                                                          Timestamp now = Timestamp::now());

// The community's duty holders, and the subject_key_ids of the "scores" rows binding the
// content (64 lower-case hex digits; any other text binds nothing, without a read) that a
// named moderator of the community for `duty` attested.
[[nodiscard]] Result<KeyIdSet> duty_holders_for_content(const FederationDirectory& directory,
                                                        std::string_view content_sha256,
                                                        std::string_view community_id, std::string_view duty,
                                                        Timestamp now = Timestamp::now());

}  // namespace morva::persist::federation
