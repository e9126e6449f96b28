// Membership changes of accord families and cohort groups: the envelope naming the new roster and
// protocol (and, against replay, the roster and protocol it supersedes), and its verification
// under the current group's strict-majority quorum.
//
// The current members sign the RFC 8785 bytes of the envelope as received; only the current
// roster, resolved from the current group, can authorise. An envelope must name at least one new
// member: an empty roster could never be changed again. Pure; any thread.
#pragma once

#include "base/json/json.hpp"
#include "morva-verify-core/genesis.hpp"
#include "morva-verify-core/threshold.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morva::verify {

// The envelope for moving `group` to the new members (each given `role`) under `consensus_protocol`
// (used as given) or, when none, quorum:{N/2+1}/{N}. A malformed group yields defaults: the genesis
// family key id, an empty name, no prior members, prior protocol "quorum:2/3". Cannot fail.
[[nodiscard]] json::Value build_membership_change(const json::Value& group,
                                                  std::span<const std::string> new_member_key_ids, Role role,
                                                  bool entrenched,
                                                  std::optional<std::string_view> consensus_protocol);

// The threshold M of the group's "quorum:M/N" protocol, where N must be its member count and
// 2·M > N.
[[nodiscard]] std::expected<std::uint64_t, AccordFamilyError> group_quorum_threshold(
    const json::Value& group);

// The envelope rules, in order: new members (at least one, no repeats), the envelope's own quorum
// policy, a directory entry and a distinct key for each new member, the same family_key_id, no
// lifting of entrenchment, and `supersedes` naming the current members in their current order.
[[nodiscard]] std::expected<void, AccordFamilyError> check_membership_envelope(
    const json::Value& current_group, const json::Value& envelope,
    std::span<const ThresholdMember> directory);

// The envelope rules, then the quorum of the current roster over the envelope's canonical bytes.
// Nothing when the change is authorised.
[[nodiscard]] std::expected<void, AccordFamilyError> verify_membership_change(
    const json::Value& current_group, const json::Value& envelope,
    std::span<const ThresholdSignature> signatures, std::span<const ThresholdMember> directory);

}  // namespace morva::verify
