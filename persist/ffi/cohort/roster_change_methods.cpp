// The `Engine` methods that look up cohort groups and change their rosters
// (persist/engine/cohort/roster_changes.hpp).
#include "base/try.hpp"
#include "persist/engine/cohort/roster_changes.hpp"
#include "persist/ffi/cohort/cohort_call.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/records/keys/revocation.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::ffi::cohort {

namespace cohort_ops = engine::cohort;
namespace {

// Publishes to Python the lookup of cohort groups, the listing of a member's groups and the
// adding, revoking and swapping of members. The cohort argument comes first in each signature and
// reaches the handlers as a `CohortKind`, which chooses the kind of group an operation works on.
// The three changes decode all their JSON before they run on the directory, so a malformed
// argument stops the call with the roster untouched; the two reads need no decoding and go through
// `on_directory`.
constexpr python::Signature COHORT_LOOKUP{python::Method{.class_name = "Engine",
                                                         .name = "cohort_lookup_group_json",
                                                         .returns = "str | None",
                                                         .summary = "The group reference, or None.",
                                                         .raises_doc = COHORT_GROUP_READ_RAISES},
                                          COHORT_ARG,
                                          python::arg<python::Str>("group_key_id", "key id of the group")};
constexpr python::Signature COHORT_GROUPS_OF{
    python::Method{.class_name = "Engine",
                   .name = "cohort_groups_of_json",
                   .returns = "str",
                   .summary = "The groups the key belongs to.",
                   .raises_doc = COHORT_GROUP_READ_RAISES},
    COHORT_ARG, python::arg<python::Str>("member_key_id", "key id of the member")};
// False is the ordinary answer for a member already present, so repeating an add is no error. Real
// failures raise.
constexpr python::Signature COHORT_ADD_MEMBER{
    python::Method{.class_name = "Engine",
                   .name = "cohort_add_member",
                   .returns = "bool",
                   .summary = "Add one member; False when already on the roster.",
                   .raises_doc = COHORT_GROUP_WRITE_RAISES},
    COHORT_ARG, python::arg<python::Str>("group_key_id", "key id of the group"),
    python::arg<python::Str>("member_json", "the member's roster entry, JSON object text")};
// Returns None, unlike the add and the swap, so a caller learns of a refusal only from the
// exception.
constexpr python::Signature COHORT_REVOKE_MEMBER{
    python::Method{.class_name = "Engine",
                   .name = "cohort_revoke_member",
                   .returns = "None",
                   .summary = "Revoke one member of the group's roster.",
                   .raises_doc = COHORT_GROUP_WRITE_RAISES},
    COHORT_ARG, python::arg<python::Str>("group_key_id", "key id of the group"),
    python::arg<python::Str>("removed_key_id", "key id of the member revoked"),
    python::arg<python::Str>("revoke_spec_json", "the revocation's details, JSON object text")};
// The bool speaks only for the add: False does not say that the revocation failed. `out_key_id` is
// a bare key id, while the incoming member is a whole roster entry, as it has to be written.
constexpr python::Signature COHORT_SWAP_MEMBER{
    python::Method{.class_name = "Engine",
                   .name = "cohort_swap_member",
                   .returns = "bool",
                   .summary = "Revoke one member and add another in one change; the add's answer.",
                   .raises_doc = COHORT_GROUP_WRITE_RAISES},
    COHORT_ARG,
    python::arg<python::Str>("group_key_id", "key id of the group"),
    python::arg<python::Str>("out_key_id", "key id of the member revoked"),
    python::arg<python::Str>("in_member_json", "the roster entry of the member added, JSON object text"),
    python::arg<python::Str>("revoke_spec_json", "the revocation's details, JSON object text")};

// Decodes a `RosterMember`, the entry type used for whichever cohort is named, where
// `add_community_member` takes a `CommunityMember`. The cohort is passed on unread, so rules that
// differ by kind belong in the operation.
Outcome cohort_add(const PyEngine& engine, CohortKind cohort, std::string_view group_key_id,
                   std::string_view member_json) {
  auto member = decode_argument<records::RosterMember>(member_json, "cohort_add_member member JSON: ");
  if (!member) return python::fail(std::move(member.error()));
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::cohort_add_member(d, cohort, group_key_id, std::move(*member));
      },
      as_bool);
}

// The member is named by key id and only the details of the revocation are JSON. Group and member
// ids are both plain texts next to each other, so the order must match the signature: the compiler
// would accept them swapped.
Outcome cohort_revoke(const PyEngine& engine, CohortKind cohort, std::string_view group_key_id,
                      std::string_view removed_key_id, std::string_view revoke_spec_json) {
  auto spec = decode<records::RevokeSpec>(revoke_spec_json, "revoke_spec_json: ");
  if (!spec) return python::fail(std::move(spec.error()));
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::cohort_revoke_member(d, cohort, group_key_id, removed_key_id, std::move(*spec));
      },
      as_none);
}

// Hands both halves to one operation instead of calling the revoke and the add in turn. Two
// separate calls could leave the old member revoked and the new one missing if the second failed.
Outcome cohort_swap(const PyEngine& engine, CohortKind cohort, std::string_view group_key_id,
                    std::string_view out_key_id, std::string_view in_member_json,
                    std::string_view revoke_spec_json) {
  auto member = decode_argument<records::RosterMember>(in_member_json, "cohort_swap_member in_member JSON: ");
  if (!member) return python::fail(std::move(member.error()));
  // Decoded after the member but still before the directory call, so a good member with a bad spec
  // changes nothing. When both texts are bad, the member's error is the one raised.
  auto spec = decode<records::RevokeSpec>(revoke_spec_json, "revoke_spec_json: ");
  if (!spec) return python::fail(std::move(spec.error()));
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) {
        // Both decoded values are moved out of the handler's locals here, so the lambda must not
        // be run again after a failure.
        return cohort_ops::cohort_swap_member(d, cohort, group_key_id, out_key_id, std::move(*member),
                                              std::move(*spec));
      },
      as_bool);
}

}  // namespace

// The lookup uses `as_optional_str` because a group may be absent. The add and the swap are bound
// to handlers that answer through `as_bool`, and the revoke to one that answers through `as_none`.
std::vector<PyMethodDef> roster_change_methods() {
  return {
      python::def<COHORT_LOOKUP, on_directory<&cohort_ops::cohort_lookup_group_json, &as_optional_str>>(),
      python::def<COHORT_GROUPS_OF, on_directory<&cohort_ops::cohort_groups_of_json, &as_str>>(),
      python::def<COHORT_ADD_MEMBER, &cohort_add>(),
      python::def<COHORT_REVOKE_MEMBER, &cohort_revoke>(),
      python::def<COHORT_SWAP_MEMBER, &cohort_swap>(),
  };
}

}  // namespace morva::persist::ffi::cohort
