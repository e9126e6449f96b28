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

constexpr python::Parameter COHORT_LOOKUP_ARGS[] = {
    {"cohort", "str", "", "the kind of group: \"self\", \"family\", \"community\" or \"affiliations\""},
    {"group_key_id", "str", "", "key id of the group"}};
constexpr python::Method COHORT_LOOKUP{.class_name = "Engine",
                                       .name = "cohort_lookup_group_json",
                                       .parameters = COHORT_LOOKUP_ARGS,
                                       .returns = "str | None",
                                       .summary = "The group reference, or None.",
                                       .raises_doc = COHORT_GROUP_READ_RAISES};
constexpr python::Parameter COHORT_GROUPS_OF_ARGS[] = {
    {"cohort", "str", "", "the kind of group: \"self\", \"family\", \"community\" or \"affiliations\""},
    {"member_key_id", "str", "", "key id of the member"}};
constexpr python::Method COHORT_GROUPS_OF{.class_name = "Engine",
                                          .name = "cohort_groups_of_json",
                                          .parameters = COHORT_GROUPS_OF_ARGS,
                                          .returns = "str",
                                          .summary = "The groups the key belongs to.",
                                          .raises_doc = COHORT_GROUP_READ_RAISES};
constexpr python::Parameter COHORT_ADD_MEMBER_ARGS[] = {
    {"cohort", "str", "", "the kind of group: \"self\", \"family\", \"community\" or \"affiliations\""},
    {"group_key_id", "str", "", "key id of the group"},
    {"member_json", "str", "", "the member's roster entry, JSON object text"}};
constexpr python::Method COHORT_ADD_MEMBER{.class_name = "Engine",
                                           .name = "cohort_add_member",
                                           .parameters = COHORT_ADD_MEMBER_ARGS,
                                           .returns = "bool",
                                           .summary = "Add one member; False when already on the roster.",
                                           .raises_doc = COHORT_GROUP_WRITE_RAISES};
constexpr python::Parameter COHORT_REVOKE_MEMBER_ARGS[] = {
    {"cohort", "str", "", "the kind of group: \"self\", \"family\", \"community\" or \"affiliations\""},
    {"group_key_id", "str", "", "key id of the group"},
    {"removed_key_id", "str", "", "key id of the member revoked"},
    {"revoke_spec_json", "str", "", "the revocation's details, JSON object text"}};
constexpr python::Method COHORT_REVOKE_MEMBER{.class_name = "Engine",
                                              .name = "cohort_revoke_member",
                                              .parameters = COHORT_REVOKE_MEMBER_ARGS,
                                              .returns = "None",
                                              .summary = "Revoke one member of the group's roster.",
                                              .raises_doc = COHORT_GROUP_WRITE_RAISES};
constexpr python::Parameter COHORT_SWAP_MEMBER_ARGS[] = {
    {"cohort", "str", "", "the kind of group: \"self\", \"family\", \"community\" or \"affiliations\""},
    {"group_key_id", "str", "", "key id of the group"},
    {"out_key_id", "str", "", "key id of the member revoked"},
    {"in_member_json", "str", "", "the roster entry of the member added, JSON object text"},
    {"revoke_spec_json", "str", "", "the revocation's details, JSON object text"}};
constexpr python::Method COHORT_SWAP_MEMBER{
    .class_name = "Engine",
    .name = "cohort_swap_member",
    .parameters = COHORT_SWAP_MEMBER_ARGS,
    .returns = "bool",
    .summary = "Revoke one member and add another in one change; the add's answer.",
    .raises_doc = COHORT_GROUP_WRITE_RAISES};

Outcome cohort_add_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return cohort_method(
      COHORT_ADD_MEMBER, self, args, nargs, kwnames,
      [](const PyEngine& engine, CohortKind cohort, const auto& t) {
        auto member = decode<records::RosterMember>(t["member_json"], "cohort_add_member member JSON: ");
        if (!member) return Outcome(python::fail(std::move(member.error())));
        return call::run_on_directory(
            engine,
            [&](const FederationDirectory& d) {
              return cohort_ops::cohort_add_member(d, cohort, t["group_key_id"], std::move(*member));
            },
            as_bool);
      });
}

Outcome cohort_revoke_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return cohort_method(COHORT_REVOKE_MEMBER, self, args, nargs, kwnames,
                       [](const PyEngine& engine, CohortKind cohort, const auto& t) {
                         auto spec = decode<records::RevokeSpec>(t["revoke_spec_json"], "revoke_spec_json: ");
                         if (!spec) return Outcome(python::fail(std::move(spec.error())));
                         return call::run_on_directory(
                             engine,
                             [&](const FederationDirectory& d) {
                               return cohort_ops::cohort_revoke_member(d, cohort, t["group_key_id"],
                                                                       t["removed_key_id"], std::move(*spec));
                             },
                             as_none);
                       });
}

Outcome cohort_swap_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return cohort_method(
      COHORT_SWAP_MEMBER, self, args, nargs, kwnames,
      [](const PyEngine& engine, CohortKind cohort, const auto& t) {
        auto member =
            decode<records::RosterMember>(t["in_member_json"], "cohort_swap_member in_member JSON: ");
        if (!member) return Outcome(python::fail(std::move(member.error())));
        auto spec = decode<records::RevokeSpec>(t["revoke_spec_json"], "revoke_spec_json: ");
        if (!spec) return Outcome(python::fail(std::move(spec.error())));
        return call::run_on_directory(
            engine,
            [&](const FederationDirectory& d) {
              return cohort_ops::cohort_swap_member(d, cohort, t["group_key_id"], t["out_key_id"],
                                                    std::move(*member), std::move(*spec));
            },
            as_bool);
      });
}

}  // namespace

std::vector<PyMethodDef> roster_change_methods() {
  using python::fastcall_method;
  return {
      fastcall_method<
          &cohort_key_body<COHORT_LOOKUP, &cohort_ops::cohort_lookup_group_json, &as_optional_str>>(
          COHORT_LOOKUP),
      fastcall_method<&cohort_key_body<COHORT_GROUPS_OF, &cohort_ops::cohort_groups_of_json, &as_str>>(
          COHORT_GROUPS_OF),
      fastcall_method<&cohort_add_body>(COHORT_ADD_MEMBER),
      fastcall_method<&cohort_revoke_body>(COHORT_REVOKE_MEMBER),
      fastcall_method<&cohort_swap_body>(COHORT_SWAP_MEMBER),
  };
}

}  // namespace morva::persist::ffi::cohort
