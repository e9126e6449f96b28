// The identity-type roles that other rules trust a key's row for: steward binding and age rules
// ("user"), rooting ("steward", "accord_holder"), accord dimensions and hardware evidence
// ("accord_holder"), and the writers of reserved dimension namespaces ("substrate_persist",
// "trusted_publisher", "witness"). A key claiming one of them must earn it from an authority
// (a signed registration by a steward or accord holder, or the pinned bootstrap anchor); it is
// never taken on the claimant's word.
//
// Invariants: one list, read by every path that admits key rows (peer declaration, registration).
// Roles are compared trimmed, as the most lenient reader of identity types does, so a role that
// any reader would see is caught.
// Not here: the rules that grant the roles their powers.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace morva::persist::records {

inline constexpr std::array<std::string_view, 6> PRIVILEGED_ROLES = {
    "user", "steward", "accord_holder", "substrate_persist", "trusted_publisher", "witness",
};

// The first privileged role among the identity type's comma-separated roles (each trimmed of
// white space), or none.
[[nodiscard]] std::optional<std::string_view> privileged_role(std::string_view identity_type);

}  // namespace morva::persist::records
