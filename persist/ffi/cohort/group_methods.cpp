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

// Publishes to Python the `Engine` methods that store, look up and list families and communities,
// append community members, read active rosters and name a crypto tier. A constexpr signature
// holds a method's Python name, texts and arguments, and the two lists at the end pair it with the
// function that answers. Methods that take a JSON record decode it in a handler of their own and
// only then run the operation on the engine's directory; those that take plain key ids go through
// `on_directory`. A converter such as `as_str` or `as_none` turns the result into the Python
// value.
constexpr python::Signature PUT_FAMILY{
    python::Method{.class_name = "Engine",
                   .name = "put_family_json",
                   .returns = "None",
                   .summary = "Store one family.",
                   .raises_doc = RECORD_WRITE_RAISES},
    python::arg<python::Str>("payload_json", "the family record, JSON object text")};
constexpr python::Signature PUT_COMMUNITY{
    python::Method{.class_name = "Engine",
                   .name = "put_community_json",
                   .returns = "None",
                   .summary = "Store one community.",
                   .raises_doc = RECORD_WRITE_RAISES},
    python::arg<python::Str>("payload_json", "the community record, JSON object text")};
// None is the answer for a family that is not stored, so callers can tell it from a failed read,
// which raises. The "str | None" stated here has to agree with `as_optional_str` in the method
// list.
constexpr python::Signature LOOKUP_FAMILY{python::Method{.class_name = "Engine",
                                                         .name = "lookup_family_json",
                                                         .returns = "str | None",
                                                         .summary = "The family as JSON, or None.",
                                                         .raises_doc = COHORT_READ_RAISES},
                                          python::arg<python::Str>("family_key_id", "key id of the family")};
constexpr python::Signature LOOKUP_COMMUNITY{
    python::Method{.class_name = "Engine",
                   .name = "lookup_community_json",
                   .returns = "str | None",
                   .summary = "The community as JSON, or None.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("community_key_id", "key id of the community")};
// Asks which families list the key, a looser question than active membership, which
// `list_families_for_member_active_json` answers. Code that decides what a member may do now wants
// the active one.
constexpr python::Signature FAMILIES_FOR{
    python::Method{.class_name = "Engine",
                   .name = "list_families_for_member_json",
                   .returns = "str",
                   .summary = "The families listing the key.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("member_identity_key_id", "key id of the member's identity")};
constexpr python::Signature COMMUNITIES_FOR{
    python::Method{.class_name = "Engine",
                   .name = "list_communities_for_member_json",
                   .returns = "str",
                   .summary = "The communities listing the key.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("member_identity_key_id", "key id of the member's identity")};
// Takes the same argument as `list_families_for_member_json` and gives the same kind of answer, so
// the two are easily confused: only the operation bound in the method list tells them apart.
constexpr python::Signature FAMILIES_ACTIVE{
    python::Method{.class_name = "Engine",
                   .name = "list_families_for_member_active_json",
                   .returns = "str",
                   .summary = "The families in which the key is an active member.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("member_identity_key_id", "key id of the member's identity")};
constexpr python::Signature COMMUNITIES_ACTIVE{
    python::Method{.class_name = "Engine",
                   .name = "list_communities_for_member_active_json",
                   .returns = "str",
                   .summary = "The communities in which the key is an active member.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("member_identity_key_id", "key id of the member's identity")};
// Revocations are read as records of their own, keyed here by the family and not by the member.
constexpr python::Signature FAMILY_REVOCATIONS{
    python::Method{.class_name = "Engine",
                   .name = "list_family_membership_revocations_for_json",
                   .returns = "str",
                   .summary = "The family's membership revocations.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("family_key_id", "key id of the family")};
constexpr python::Signature COMMUNITY_REVOCATIONS{
    python::Method{.class_name = "Engine",
                   .name = "list_community_membership_revocations_for_json",
                   .returns = "str",
                   .summary = "The community's membership revocations.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("community_key_id", "key id of the community")};
constexpr python::Signature ACTIVE_FAMILY{python::Method{.class_name = "Engine",
                                                         .name = "active_family_members_json",
                                                         .returns = "str",
                                                         .summary = "The family's active roster.",
                                                         .raises_doc = COHORT_READ_RAISES},
                                          python::arg<python::Str>("family_key_id", "key id of the family")};
constexpr python::Signature ACTIVE_COMMUNITY{
    python::Method{.class_name = "Engine",
                   .name = "active_community_members_json",
                   .returns = "str",
                   .summary = "The community's active roster.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("community_key_id", "key id of the community")};
// The bool reports whether the roster changed: adding the same member twice gives True, then
// False, and the second call is not an error.
constexpr python::Signature ADD_COMMUNITY{
    python::Method{.class_name = "Engine",
                   .name = "add_community_member",
                   .returns = "bool",
                   .summary = "Append one member to a community's roster; False when already listed.",
                   .raises_doc = MEMBER_WRITE_RAISES},
    python::arg<python::Str>("community_key_id", "key id of the community"),
    python::arg<python::Str>("member_json", "the member's roster entry, JSON object text")};

// Works in two stages: the text becomes a `records::Family` before the directory is touched, so
// malformed input fails without any write. Success carries no value, hence `as_none`.
Outcome put_family(const PyEngine& engine, std::string_view payload_json) {
  // The prefix opens the error text, so a Python caller can see that the family record was refused
  // and not some other argument.
  auto family = decode<records::Family>(payload_json, "family decode: ");
  if (!family) return python::fail(std::move(family.error()));
  // The lambda captures by reference and moves the record out of `family`. It must therefore run
  // at most once, since a second run would store a moved-from record, and it must finish before
  // this function returns.
  return call::run_on_directory(
      engine, [&](const FederationDirectory& d) { return cohort_ops::put_family(d, std::move(*family)); },
      as_none);
}

// Follows the same path as `put_family`, with the community record and its own error prefix. A
// change to the order of decoding and writing belongs in both.
Outcome put_community(const PyEngine& engine, std::string_view payload_json) {
  auto community = decode<records::Community>(payload_json, "community decode: ");
  if (!community) return python::fail(std::move(community.error()));
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) { return cohort_ops::put_community(d, std::move(*community)); },
      as_none);
}

// Decodes only the roster entry; the community itself is named by key id and left for the
// operation to find. The arguments arrive in the order the signature lists them, and as both are
// texts, swapping them in one place alone would still compile.
Outcome add_community(const PyEngine& engine, std::string_view community_key_id,
                      std::string_view member_json) {
  // The entry goes through `decode_argument`, whereas the whole records above go through `decode`.
  auto member = decode_argument<records::CommunityMember>(member_json, "CommunityMember decode: ");
  if (!member) return python::fail(std::move(member.error()));
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) {
        // `community_key_id` is a view that does not own its characters, so the operation has to
        // copy whatever it stores beyond this call. The member is handed over by move.
        return cohort_ops::add_community_member(d, community_key_id, std::move(*member));
      },
      as_bool);
}

// Serves several kinds of group through one method: the leading `COHORT_ARG` says which kind the
// key id belongs to, where `active_family_members_json` and `active_community_members_json` have
// the kind in their names.
constexpr python::Signature COHORT_ACTIVE_MEMBERS{
    python::Method{.class_name = "Engine",
                   .name = "cohort_active_members_json",
                   .returns = "str",
                   .summary = "The group's active roster.",
                   .raises_doc = COHORT_GROUP_READ_RAISES},
    COHORT_ARG, python::arg<python::Str>("group_key_id", "key id of the group")};
// Takes the same arguments as `cohort_active_members_json` but answers with the members' key
// records instead of the roster entries, so a caller need not look up the keys one by one.
constexpr python::Signature COHORT_ACTIVE_KEYS{
    python::Method{.class_name = "Engine",
                   .name = "cohort_active_member_keys_json",
                   .returns = "str",
                   .summary = "The key records of the group's active roster.",
                   .raises_doc = COHORT_GROUP_READ_RAISES},
    COHORT_ARG, python::arg<python::Str>("group_key_id", "key id of the group")};

// The raises text is the narrower `call::RAISES_TYPE`, as no directory is read. The subkind may be
// left out, and then reaches the handler as an empty optional, which is different from an empty
// text.
constexpr python::Signature CRYPTO_TIER{
    python::Method{.class_name = "Engine",
                   .name = "cohort_scope_crypto_tier",
                   .returns = "str",
                   .summary = "The at-rest crypto tier of a cohort-scope token.",
                   .raises_doc = call::RAISES_TYPE},
    python::arg<python::Str>(
        "cohort_scope",
        "the cohort-scope token (\"self\", \"family\", \"community\", \"affiliations\", ...)"),
    python::arg<python::OptionalStr>(
        "cohort_subkind", "the community's subkind (\"infrastructure\" keeps it plaintext); None: none",
        "None")};

// Pure: no alive check, so it answers on a closed engine and in a forked child.
Outcome crypto_tier(PyObject* /*self*/, std::string_view cohort_scope,
                    std::optional<std::string_view> subkind) {
  // The token is not checked at this point: whatever tier `store::crypto_tier` gives for the scope
  // and subkind is turned into its name. Going through the store's own function keeps the answer
  // to Python equal to the rule the store states. By the argument's text, "community" with
  // "infrastructure" names the plaintext tier.
  return python::make_str(store::crypto_tier_name(store::crypto_tier(cohort_scope, subkind)));
}

}  // namespace

// Binds each signature to its function at compile time. The converter must suit the signature's
// `returns` text: `as_optional_str` for the two lookups that may give None, `as_str` for the lists
// and rosters. The vector holds no zeroed closing entry, which CPython needs at the end of a
// complete method table.
std::vector<PyMethodDef> family_community_methods() {
  return {
      python::def<PUT_FAMILY, &put_family>(),
      python::def<PUT_COMMUNITY, &put_community>(),
      python::def<LOOKUP_FAMILY, on_directory<&cohort_ops::lookup_family_json, &as_optional_str>>(),
      python::def<LOOKUP_COMMUNITY, on_directory<&cohort_ops::lookup_community_json, &as_optional_str>>(),
      python::def<FAMILIES_FOR, on_directory<&cohort_ops::list_families_for_member_json, &as_str>>(),
      python::def<COMMUNITIES_FOR, on_directory<&cohort_ops::list_communities_for_member_json, &as_str>>(),
      python::def<FAMILIES_ACTIVE,
                  on_directory<&cohort_ops::list_families_for_member_active_json, &as_str>>(),
      python::def<COMMUNITIES_ACTIVE,
                  on_directory<&cohort_ops::list_communities_for_member_active_json, &as_str>>(),
      python::def<FAMILY_REVOCATIONS,
                  on_directory<&cohort_ops::list_family_membership_revocations_for_json, &as_str>>(),
      python::def<COMMUNITY_REVOCATIONS,
                  on_directory<&cohort_ops::list_community_membership_revocations_for_json, &as_str>>(),
      python::def<ACTIVE_FAMILY, on_directory<&cohort_ops::active_family_members_json, &as_str>>(),
      python::def<ACTIVE_COMMUNITY, on_directory<&cohort_ops::active_community_members_json, &as_str>>(),
      python::def<ADD_COMMUNITY, &add_community>(),
  };
}

// Kept apart from the family and community list because these methods take the cohort or its scope
// as an argument. `crypto_tier` is bound directly and not through `on_directory`, which would
// bring the engine's directory into a pure lookup.
std::vector<PyMethodDef> cohort_member_methods() {
  return {
      python::def<CRYPTO_TIER, &crypto_tier>(),
      python::def<COHORT_ACTIVE_MEMBERS, on_directory<&cohort_ops::cohort_active_members_json, &as_str>>(),
      python::def<COHORT_ACTIVE_KEYS, on_directory<&cohort_ops::cohort_active_member_keys_json, &as_str>>(),
  };
}

}  // namespace morva::persist::ffi::cohort
