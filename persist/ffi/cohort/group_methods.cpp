// The `Engine` methods over families, communities and the active rosters of cohort groups
// (persist/engine/cohort/groups.hpp), and the crypto tier of a cohort scope.
#include "base/try.hpp"
#include "persist/engine/cohort/groups.hpp"
#include "persist/ffi/cohort/cohort_call.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/store/directory/directory_communities.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::ffi::cohort {

namespace cohort_ops = engine::cohort;
namespace {

constexpr python::Parameter PUT_FAMILY_ARGS[] = {
    {"payload_json", "str", "", "the family record, JSON object text"}};
constexpr python::Method PUT_FAMILY{.class_name = "Engine",
                                    .name = "put_family_json",
                                    .parameters = PUT_FAMILY_ARGS,
                                    .returns = "None",
                                    .summary = "Store one family.",
                                    .raises_doc = RECORD_WRITE_RAISES};
constexpr python::Parameter PUT_COMMUNITY_ARGS[] = {
    {"payload_json", "str", "", "the community record, JSON object text"}};
constexpr python::Method PUT_COMMUNITY{.class_name = "Engine",
                                       .name = "put_community_json",
                                       .parameters = PUT_COMMUNITY_ARGS,
                                       .returns = "None",
                                       .summary = "Store one community.",
                                       .raises_doc = RECORD_WRITE_RAISES};
constexpr python::Parameter LOOKUP_FAMILY_ARGS[] = {{"family_key_id", "str", "", "key id of the family"}};
constexpr python::Method LOOKUP_FAMILY{.class_name = "Engine",
                                       .name = "lookup_family_json",
                                       .parameters = LOOKUP_FAMILY_ARGS,
                                       .returns = "str | None",
                                       .summary = "The family as JSON, or None.",
                                       .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter LOOKUP_COMMUNITY_ARGS[] = {
    {"community_key_id", "str", "", "key id of the community"}};
constexpr python::Method LOOKUP_COMMUNITY{.class_name = "Engine",
                                          .name = "lookup_community_json",
                                          .parameters = LOOKUP_COMMUNITY_ARGS,
                                          .returns = "str | None",
                                          .summary = "The community as JSON, or None.",
                                          .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter FAMILIES_FOR_ARGS[] = {
    {"member_identity_key_id", "str", "", "key id of the member's identity"}};
constexpr python::Method FAMILIES_FOR{.class_name = "Engine",
                                      .name = "list_families_for_member_json",
                                      .parameters = FAMILIES_FOR_ARGS,
                                      .returns = "str",
                                      .summary = "The families listing the key.",
                                      .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter COMMUNITIES_FOR_ARGS[] = {
    {"member_identity_key_id", "str", "", "key id of the member's identity"}};
constexpr python::Method COMMUNITIES_FOR{.class_name = "Engine",
                                         .name = "list_communities_for_member_json",
                                         .parameters = COMMUNITIES_FOR_ARGS,
                                         .returns = "str",
                                         .summary = "The communities listing the key.",
                                         .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter FAMILIES_ACTIVE_ARGS[] = {
    {"member_identity_key_id", "str", "", "key id of the member's identity"}};
constexpr python::Method FAMILIES_ACTIVE{.class_name = "Engine",
                                         .name = "list_families_for_member_active_json",
                                         .parameters = FAMILIES_ACTIVE_ARGS,
                                         .returns = "str",
                                         .summary = "The families in which the key is an active member.",
                                         .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter COMMUNITIES_ACTIVE_ARGS[] = {
    {"member_identity_key_id", "str", "", "key id of the member's identity"}};
constexpr python::Method COMMUNITIES_ACTIVE{
    .class_name = "Engine",
    .name = "list_communities_for_member_active_json",
    .parameters = COMMUNITIES_ACTIVE_ARGS,
    .returns = "str",
    .summary = "The communities in which the key is an active member.",
    .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter FAMILY_REVOCATIONS_ARGS[] = {
    {"family_key_id", "str", "", "key id of the family"}};
constexpr python::Method FAMILY_REVOCATIONS{.class_name = "Engine",
                                            .name = "list_family_membership_revocations_for_json",
                                            .parameters = FAMILY_REVOCATIONS_ARGS,
                                            .returns = "str",
                                            .summary = "The family's membership revocations.",
                                            .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter COMMUNITY_REVOCATIONS_ARGS[] = {
    {"community_key_id", "str", "", "key id of the community"}};
constexpr python::Method COMMUNITY_REVOCATIONS{.class_name = "Engine",
                                               .name = "list_community_membership_revocations_for_json",
                                               .parameters = COMMUNITY_REVOCATIONS_ARGS,
                                               .returns = "str",
                                               .summary = "The community's membership revocations.",
                                               .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter ACTIVE_FAMILY_ARGS[] = {{"family_key_id", "str", "", "key id of the family"}};
constexpr python::Method ACTIVE_FAMILY{.class_name = "Engine",
                                       .name = "active_family_members_json",
                                       .parameters = ACTIVE_FAMILY_ARGS,
                                       .returns = "str",
                                       .summary = "The family's active roster.",
                                       .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter ACTIVE_COMMUNITY_ARGS[] = {
    {"community_key_id", "str", "", "key id of the community"}};
constexpr python::Method ACTIVE_COMMUNITY{.class_name = "Engine",
                                          .name = "active_community_members_json",
                                          .parameters = ACTIVE_COMMUNITY_ARGS,
                                          .returns = "str",
                                          .summary = "The community's active roster.",
                                          .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter ADD_COMMUNITY_ARGS[] = {
    {"community_key_id", "str", "", "key id of the community"},
    {"member_json", "str", "", "the member's roster entry, JSON object text"}};
constexpr python::Method ADD_COMMUNITY{
    .class_name = "Engine",
    .name = "add_community_member",
    .parameters = ADD_COMMUNITY_ARGS,
    .returns = "bool",
    .summary = "Append one member to a community's roster; False when already listed.",
    .raises_doc = MEMBER_WRITE_RAISES};

Outcome put_family_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(PUT_FAMILY, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    auto family = decode<records::Family>(t["payload_json"], "family decode: ");
    if (!family) return Outcome(python::fail(std::move(family.error())));
    return call::run_on_directory(
        engine, [&](const FederationDirectory& d) { return cohort_ops::put_family(d, std::move(*family)); },
        as_none);
  });
}

Outcome put_community_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(PUT_COMMUNITY, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    auto community = decode<records::Community>(t["payload_json"], "community decode: ");
    if (!community) return Outcome(python::fail(std::move(community.error())));
    return call::run_on_directory(
        engine,
        [&](const FederationDirectory& d) { return cohort_ops::put_community(d, std::move(*community)); },
        as_none);
  });
}

Outcome add_community_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(ADD_COMMUNITY, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    auto member = decode<records::CommunityMember>(t["member_json"], "CommunityMember decode: ");
    if (!member) return Outcome(python::fail(std::move(member.error())));
    return call::run_on_directory(
        engine,
        [&](const FederationDirectory& d) {
          return cohort_ops::add_community_member(d, t["community_key_id"], std::move(*member));
        },
        as_bool);
  });
}

constexpr python::Parameter COHORT_ACTIVE_MEMBERS_ARGS[] = {
    {"cohort", "str", "", "the kind of group: \"self\", \"family\", \"community\" or \"affiliations\""},
    {"group_key_id", "str", "", "key id of the group"}};
constexpr python::Method COHORT_ACTIVE_MEMBERS{.class_name = "Engine",
                                               .name = "cohort_active_members_json",
                                               .parameters = COHORT_ACTIVE_MEMBERS_ARGS,
                                               .returns = "str",
                                               .summary = "The group's active roster.",
                                               .raises_doc = COHORT_GROUP_READ_RAISES};
constexpr python::Parameter COHORT_ACTIVE_KEYS_ARGS[] = {
    {"cohort", "str", "", "the kind of group: \"self\", \"family\", \"community\" or \"affiliations\""},
    {"group_key_id", "str", "", "key id of the group"}};
constexpr python::Method COHORT_ACTIVE_KEYS{.class_name = "Engine",
                                            .name = "cohort_active_member_keys_json",
                                            .parameters = COHORT_ACTIVE_KEYS_ARGS,
                                            .returns = "str",
                                            .summary = "The key records of the group's active roster.",
                                            .raises_doc = COHORT_GROUP_READ_RAISES};

constexpr python::Parameter CRYPTO_TIER_ARGS[] = {
    {"cohort_scope", "str", "",
     "the cohort-scope token (\"self\", \"family\", \"community\", \"affiliations\", ...)"},
    {"cohort_subkind", "str | None", "None",
     "the community's subkind (\"infrastructure\" keeps it plaintext); None: none"}};
constexpr python::Method CRYPTO_TIER{.class_name = "Engine",
                                     .name = "cohort_scope_crypto_tier",
                                     .parameters = CRYPTO_TIER_ARGS,
                                     .returns = "str",
                                     .summary = "The at-rest crypto tier of a cohort-scope token.",
                                     .raises_doc = call::RAISES_TYPE};

// Pure: no alive check, so it answers on a closed engine and in a forked child.
Outcome crypto_tier_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto texts = call::Texts::bind(CRYPTO_TIER, args, nargs, kwnames);
  if (!texts) return python::fail(std::move(texts.error()));
  std::optional<std::string_view> subkind;
  if (texts->given("cohort_subkind")) {
    auto given = texts->get<&python::extract_optional_string_arg>("cohort_subkind");
    if (!given) return python::fail(std::move(given.error()));
    subkind = *given;
  }
  return python::make_str(store::crypto_tier_name(store::crypto_tier((*texts)["cohort_scope"], subkind)));
}

}  // namespace

std::vector<PyMethodDef> family_community_methods() {
  using python::fastcall_method;
  return {
      fastcall_method<&put_family_body>(PUT_FAMILY),
      fastcall_method<&put_community_body>(PUT_COMMUNITY),
      fastcall_method<&one_text_body<LOOKUP_FAMILY, &cohort_ops::lookup_family_json, &as_optional_str>>(
          LOOKUP_FAMILY),
      fastcall_method<&one_text_body<LOOKUP_COMMUNITY, &cohort_ops::lookup_community_json, &as_optional_str>>(
          LOOKUP_COMMUNITY),
      fastcall_method<&one_text_body<FAMILIES_FOR, &cohort_ops::list_families_for_member_json, &as_str>>(
          FAMILIES_FOR),
      fastcall_method<
          &one_text_body<COMMUNITIES_FOR, &cohort_ops::list_communities_for_member_json, &as_str>>(
          COMMUNITIES_FOR),
      fastcall_method<
          &one_text_body<FAMILIES_ACTIVE, &cohort_ops::list_families_for_member_active_json, &as_str>>(
          FAMILIES_ACTIVE),
      fastcall_method<
          &one_text_body<COMMUNITIES_ACTIVE, &cohort_ops::list_communities_for_member_active_json, &as_str>>(
          COMMUNITIES_ACTIVE),
      fastcall_method<&one_text_body<FAMILY_REVOCATIONS,
                                     &cohort_ops::list_family_membership_revocations_for_json, &as_str>>(
          FAMILY_REVOCATIONS),
      fastcall_method<&one_text_body<COMMUNITY_REVOCATIONS,
                                     &cohort_ops::list_community_membership_revocations_for_json, &as_str>>(
          COMMUNITY_REVOCATIONS),
      fastcall_method<&one_text_body<ACTIVE_FAMILY, &cohort_ops::active_family_members_json, &as_str>>(
          ACTIVE_FAMILY),
      fastcall_method<&one_text_body<ACTIVE_COMMUNITY, &cohort_ops::active_community_members_json, &as_str>>(
          ACTIVE_COMMUNITY),
      fastcall_method<&add_community_body>(ADD_COMMUNITY),
  };
}

std::vector<PyMethodDef> cohort_member_methods() {
  using python::fastcall_method;
  return {
      fastcall_method<&crypto_tier_body>(CRYPTO_TIER),
      fastcall_method<
          &cohort_key_body<COHORT_ACTIVE_MEMBERS, &cohort_ops::cohort_active_members_json, &as_str>>(
          COHORT_ACTIVE_MEMBERS),
      fastcall_method<
          &cohort_key_body<COHORT_ACTIVE_KEYS, &cohort_ops::cohort_active_member_keys_json, &as_str>>(
          COHORT_ACTIVE_KEYS),
  };
}

}  // namespace morva::persist::ffi::cohort
