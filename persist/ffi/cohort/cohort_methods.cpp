// The `Engine` methods over identity occurrences, families, communities, accords, cohort groups,
// stewardship, delegation graphs and reachability: each binds its arguments, runs the alive
// check, decodes its JSON arguments (the method's own message prefix) and runs one operation of
// persist/engine/cohort through engine_call.hpp.
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "morva-verify-core/accord.hpp"
#include "morva-verify-core/threshold.hpp"
#include "persist/engine/cohort/accords.hpp"
#include "persist/engine/cohort/groups.hpp"
#include "persist/engine/cohort/occurrences.hpp"
#include "persist/engine/cohort/roster_changes.hpp"
#include "persist/engine/cohort/stewardship.hpp"
#include "persist/engine/cohort/versions.hpp"
#include "persist/ffi/cohort/cohort_accord_json.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/records/attestations/delegation.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/store/directory/directory_communities.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::ffi {
namespace {

namespace cohort_ops = engine::cohort;
using call::as_bool;
using call::as_none;
using call::as_optional_str;
using call::as_str;
using call::as_u32;
using call::decode;
using call::decode_value;
using call::Decoded;
using call::text_method;
using federation::FederationDirectory;
using python::Outcome;
using records::CohortKind;

// `ValueError` "unknown cohort {quoted} (expected one of: self | family | community | affiliations)".
Decoded<CohortKind> cohort_from_text(std::string_view text) {
  // The parser's own message is kept and wrapped as a ValueError. cohort_method() and the bodies
  // that bind their slots by hand all go through this function, so an unknown cohort reads the
  // same from each of them.
  auto kind = records::cohort_kind_from_text(text);
  if (kind) return *kind;
  return std::unexpected(python::PyErrorValue::value_error(kind.error().message()));
}

// ---- converters of the accord reads (JSON text of the stored rows) ----

template <class Stored>
Outcome optional_record(const std::optional<Stored>& stored) {
  // An empty optional means that no such row is stored, which the caller sees as None. It must not
  // become the text "null", since the methods using this converter declare "str | None" and
  // callers test for None.
  if (!stored) return python::none();
  return python::make_str(json::write_compact(*stored));
}

// The list counterpart of optional_record(): it turns the rows of an accord read into one JSON
// array text and keeps the order in which the operation returned them.
template <class Stored>
Outcome record_list(const std::vector<Stored>& stored) {
  // The brackets are added outside the loop, so an empty vector still gives the valid array "[]".
  // A caller can parse the answer without testing for a missing value first.
  std::string out = "[";
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // The comma goes before each element except the first, which avoids a trailing one: three rows
    // a, b and c give "[a,b,c]".
    if (i != 0) out += ',';
    out += json::write_compact(stored[i]);
  }
  out += ']';
  return python::make_str(out);
}

// ---- what the methods of this file raise ----

constexpr std::string_view COHORT_TEXT =
    "ValueError: \"unknown cohort ... (expected one of: self | family | community | affiliations)\"";
// This and the following fragments are combined by raises_lines into the Raises sections further
// down. They are separate so that a change of wording in one refusal reaches the docstrings of the
// methods that share it.
constexpr std::string_view DIRECTORY_REFUSAL =
    "ValueError: \"federation_invalid_argument: ...; mend the field named ...\" for an id or value the "
    "directory does not take";
// "<record>" stands for the name each body passes as its decode prefix: put_occurrence_body() uses
// "identity_occurrence decode: ", put_family_body() "family decode: " and put_community_body()
// "community decode: ".
constexpr std::string_view RECORD_WRITE =
    "ValueError: \"<record> decode: ...\" for a record that does not read; \"federation_conflict: ...\" when "
    "a row under its id holds other content; \"federation_invalid_argument: ...\"";
constexpr std::string_view MEMBER_WRITE =
    "ValueError: \"CommunityMember decode: ...\"; \"federation_unstewarded_community_member\" for a member "
    "that is not steward-bound; \"federation_invalid_argument: ...\"";
constexpr std::string_view ACCORD_WRITE =
    "ValueError: \"accord proposal decode: ...\", \"accord participation decode: ...\", \"accord decision "
    "decode: ...\"; \"federation_conflict: ...\" for an id stored with other content; "
    "\"federation_invalid_argument: ...\" (a nonce never issued, an unknown proposal)";
constexpr std::string_view FILTER_TEXT = "ValueError: \"FederationDirectoryFilter decode: ...\"";
// "<method>" is filled in by group_content(), which receives the name of the calling method and
// puts it in front of the refusal of `self`.
constexpr std::string_view GROUP_WRITE =
    "ValueError: \"<method>: the `self` cohort is not versioned\", \"supersede family JSON: ...\", "
    "\"supersede community JSON: ...\"; \"federation_invalid_argument: ...\" for a group, member or "
    "version the directory does not hold";
// The first three prefixes must agree with the strings used in quorum_args() and
// cohort_envelope_body(), since callers can tell from the prefix which JSON argument failed to
// read.
constexpr std::string_view QUORUM_CHECK =
    "ValueError: \"change_envelope_json: ...\", \"signatures_json: ...\", \"new_member_key_ids_json: "
    "...\"; \"federation_consensus_protocol_malformed: ...\"; \"federation_invalid_argument: ...\" when "
    "the signatures do not reach the group's quorum";

// For methods whose arguments are plain texts: a wrong type, an id the directory refuses, a
// backend failure and the engine's state. The halt and nonce writes use it as well, because they
// decode no JSON either.
constexpr std::string_view COHORT_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, DIRECTORY_REFUSAL, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view COHORT_DEPTH_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, DIRECTORY_REFUSAL,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
// Leaves out the refusal and backend lines that the other directory reads carry. For
// reachable_under_scope_with_reasons a failed read becomes a verdict token, so it has no exception
// to list.
constexpr std::string_view REACHABILITY_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, call::RAISES_STATE>;
constexpr std::string_view RECORD_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, RECORD_WRITE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view MEMBER_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, MEMBER_WRITE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view ACCORD_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, ACCORD_WRITE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view FILTER_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, FILTER_TEXT, DIRECTORY_REFUSAL, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view COHORT_GROUP_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, COHORT_TEXT, DIRECTORY_REFUSAL, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
// Adds the integer line to the group read text, because cohort_group_at takes a version number
// next to the cohort and the group key.
constexpr std::string_view COHORT_VERSION_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, COHORT_TEXT, DIRECTORY_REFUSAL,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
constexpr std::string_view COHORT_GROUP_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, COHORT_TEXT, GROUP_WRITE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
// Shared by the envelope builder, the quorum check and the supersede under quorum. It is the
// widest of these texts, as the last of the three both verifies cosignatures and writes new group
// content.
constexpr std::string_view COHORT_QUORUM_RAISES =
    python::raises_lines<call::RAISES_TYPE, COHORT_TEXT, QUORUM_CHECK, GROUP_WRITE,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;

// ---- identity occurrences, families, communities ----

constexpr python::Parameter PUT_OCCURRENCE_ARGS[] = {{"payload_json", "str"}};
// The Method is used twice, by the body to bind its arguments and by cohort_methods() to make the
// table row. The parameter array fixes the positions: its first entry is t[0] in the body.
constexpr python::Method PUT_OCCURRENCE{.class_name = "Engine",
                                        .name = "put_identity_occurrence_json",
                                        .parameters = PUT_OCCURRENCE_ARGS,
                                        .returns = "None",
                                        .summary = "Store one identity occurrence.",
                                        .raises_doc = RECORD_WRITE_RAISES};
constexpr python::Parameter LIST_OCCURRENCES_ARGS[] = {{"identity_key_id", "str"}};
constexpr python::Method LIST_OCCURRENCES{.class_name = "Engine",
                                          .name = "list_identity_occurrences_for_json",
                                          .parameters = LIST_OCCURRENCES_ARGS,
                                          .returns = "str",
                                          .summary = "The identity's occurrences as a JSON array.",
                                          .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter LOOKUP_OCCURRENCE_ARGS[] = {{"occurrence_key_id", "str"}};
// An occurrence without a binding is a normal answer here, so the return type is "str | None" and
// the body converts with as_optional_str rather than as_str.
constexpr python::Method LOOKUP_OCCURRENCE{.class_name = "Engine",
                                           .name = "lookup_identity_for_occurrence_json",
                                           .parameters = LOOKUP_OCCURRENCE_ARGS,
                                           .returns = "str | None",
                                           .summary = "The occurrence's binding as JSON, or None.",
                                           .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter PUT_FAMILY_ARGS[] = {{"payload_json", "str"}};
constexpr python::Method PUT_FAMILY{.class_name = "Engine",
                                    .name = "put_family_json",
                                    .parameters = PUT_FAMILY_ARGS,
                                    .returns = "None",
                                    .summary = "Store one family.",
                                    .raises_doc = RECORD_WRITE_RAISES};
constexpr python::Parameter PUT_COMMUNITY_ARGS[] = {{"payload_json", "str"}};
constexpr python::Method PUT_COMMUNITY{.class_name = "Engine",
                                       .name = "put_community_json",
                                       .parameters = PUT_COMMUNITY_ARGS,
                                       .returns = "None",
                                       .summary = "Store one community.",
                                       .raises_doc = RECORD_WRITE_RAISES};
constexpr python::Parameter LOOKUP_FAMILY_ARGS[] = {{"family_key_id", "str"}};
constexpr python::Method LOOKUP_FAMILY{.class_name = "Engine",
                                       .name = "lookup_family_json",
                                       .parameters = LOOKUP_FAMILY_ARGS,
                                       .returns = "str | None",
                                       .summary = "The family as JSON, or None.",
                                       .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter LOOKUP_COMMUNITY_ARGS[] = {{"community_key_id", "str"}};
constexpr python::Method LOOKUP_COMMUNITY{.class_name = "Engine",
                                          .name = "lookup_community_json",
                                          .parameters = LOOKUP_COMMUNITY_ARGS,
                                          .returns = "str | None",
                                          .summary = "The community as JSON, or None.",
                                          .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter FAMILIES_FOR_ARGS[] = {{"member_identity_key_id", "str"}};
// Differs from FAMILIES_ACTIVE below in what counts as a match: here the family's listing of the
// key is enough, there the key has to be an active member. Choose between the two methods with
// that in mind.
constexpr python::Method FAMILIES_FOR{.class_name = "Engine",
                                      .name = "list_families_for_member_json",
                                      .parameters = FAMILIES_FOR_ARGS,
                                      .returns = "str",
                                      .summary = "The families listing the key.",
                                      .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter COMMUNITIES_FOR_ARGS[] = {{"member_identity_key_id", "str"}};
constexpr python::Method COMMUNITIES_FOR{.class_name = "Engine",
                                         .name = "list_communities_for_member_json",
                                         .parameters = COMMUNITIES_FOR_ARGS,
                                         .returns = "str",
                                         .summary = "The communities listing the key.",
                                         .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter FAMILIES_ACTIVE_ARGS[] = {{"member_identity_key_id", "str"}};
constexpr python::Method FAMILIES_ACTIVE{.class_name = "Engine",
                                         .name = "list_families_for_member_active_json",
                                         .parameters = FAMILIES_ACTIVE_ARGS,
                                         .returns = "str",
                                         .summary = "The families in which the key is an active member.",
                                         .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter COMMUNITIES_ACTIVE_ARGS[] = {{"member_identity_key_id", "str"}};
// The active counterpart of COMMUNITIES_FOR, with the same argument and the same kind of answer.
// The two differ in the operation bound to them in cohort_methods().
constexpr python::Method COMMUNITIES_ACTIVE{
    .class_name = "Engine",
    .name = "list_communities_for_member_active_json",
    .parameters = COMMUNITIES_ACTIVE_ARGS,
    .returns = "str",
    .summary = "The communities in which the key is an active member.",
    .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter FAMILY_REVOCATIONS_ARGS[] = {{"family_key_id", "str"}};
constexpr python::Method FAMILY_REVOCATIONS{.class_name = "Engine",
                                            .name = "list_family_membership_revocations_for_json",
                                            .parameters = FAMILY_REVOCATIONS_ARGS,
                                            .returns = "str",
                                            .summary = "The family's membership revocations.",
                                            .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter COMMUNITY_REVOCATIONS_ARGS[] = {{"community_key_id", "str"}};
constexpr python::Method COMMUNITY_REVOCATIONS{.class_name = "Engine",
                                               .name = "list_community_membership_revocations_for_json",
                                               .parameters = COMMUNITY_REVOCATIONS_ARGS,
                                               .returns = "str",
                                               .summary = "The community's membership revocations.",
                                               .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter ACTIVE_FAMILY_ARGS[] = {{"family_key_id", "str"}};
constexpr python::Method ACTIVE_FAMILY{.class_name = "Engine",
                                       .name = "active_family_members_json",
                                       .parameters = ACTIVE_FAMILY_ARGS,
                                       .returns = "str",
                                       .summary = "The family's active roster.",
                                       .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter ACTIVE_COMMUNITY_ARGS[] = {{"community_key_id", "str"}};
constexpr python::Method ACTIVE_COMMUNITY{.class_name = "Engine",
                                          .name = "active_community_members_json",
                                          .parameters = ACTIVE_COMMUNITY_ARGS,
                                          .returns = "str",
                                          .summary = "The community's active roster.",
                                          .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter ADD_COMMUNITY_ARGS[] = {{"community_key_id", "str"}, {"member_json", "str"}};
// The bool tells whether the roster changed: True for a member newly appended, False for one
// already listed. A repeated call with the same member is therefore answered and not refused.
constexpr python::Method ADD_COMMUNITY{
    .class_name = "Engine",
    .name = "add_community_member",
    .parameters = ADD_COMMUNITY_ARGS,
    .returns = "bool",
    .summary = "Append one member to a community's roster; False when already listed.",
    .raises_doc = MEMBER_WRITE_RAISES};

Outcome put_occurrence_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // text_method<1> stands for one bound text, seen in the lambda as t[0]. The lambda captures
  // nothing and gets the engine and the texts as parameters, so the JSON is decoded only once
  // binding has succeeded.
  return text_method<1>(
      PUT_OCCURRENCE, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
        auto occurrence = decode<records::IdentityOccurrence>(t[0], "identity_occurrence decode: ");
        // Wrapped in Outcome because a lambda without a declared return type must return the same
        // type from each branch, and the other branch returns the Outcome of run_on_directory. The
        // functions that declare Outcome themselves need no such wrapping.
        if (!occurrence) return Outcome(python::fail(std::move(occurrence.error())));
        return call::run_on_directory(
            engine,
            [&](const FederationDirectory& d) {
              // Hands the decoded record over instead of copying it. The record is spent
              // afterwards, so this operation must not be run a second time on the same capture.
              return cohort_ops::put_identity_occurrence(d, std::move(*occurrence));
            },
            as_none);
      });
}

Outcome list_occurrences_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(LIST_OCCURRENCES, self, args, nargs, kwnames,
                        [](const PyEngine& engine, const auto& t) {
                          return call::run_on_directory(
                              engine,
                              [&](const FederationDirectory& d) {
                                // The operation already builds the JSON text, as the `_json` in
                                // its name says and as_str confirms, so this body adds neither
                                // brackets nor encoding of its own.
                                return cohort_ops::list_identity_occurrences_for_json(d, t[0]);
                              },
                              as_str);
                        });
}

Outcome lookup_occurrence_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(LOOKUP_OCCURRENCE, self, args, nargs, kwnames,
                        [](const PyEngine& engine, const auto& t) {
                          return call::run_on_directory(
                              engine,
                              [&](const FederationDirectory& d) {
                                // Same frame as list_occurrences_body() above, with the optional
                                // converter: an empty result turns into None instead of text.
                                return cohort_ops::lookup_identity_for_occurrence_json(d, t[0]);
                              },
                              as_optional_str);
                        });
}

Outcome put_family_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Decoding happens before run_on_directory, so a family that does not read is refused without
  // the directory being touched. A conflict with a stored row can show only afterwards, from the
  // operation.
  return text_method<1>(PUT_FAMILY, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    auto family = decode<records::Family>(t[0], "family decode: ");
    if (!family) return Outcome(python::fail(std::move(family.error())));
    return call::run_on_directory(
        engine, [&](const FederationDirectory& d) { return cohort_ops::put_family(d, std::move(*family)); },
        as_none);
  });
}

Outcome put_community_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(PUT_COMMUNITY, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    // The prefix is part of what the caller sees and differs from the one in group_content(),
    // where the same record type is read under "supersede community JSON: ". The prefix thus tells
    // which method's argument was wrong.
    auto community = decode<records::Community>(t[0], "community decode: ");
    if (!community) return Outcome(python::fail(std::move(community.error())));
    return call::run_on_directory(
        engine,
        [&](const FederationDirectory& d) { return cohort_ops::put_community(d, std::move(*community)); },
        as_none);
  });
}

// A method of one key-id text answered by `op` and converted by `convert`.
template <const python::Method& S, auto Op, auto Convert>
Outcome one_text_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Method, operation and converter are template arguments, so the lambda can use them without
  // capturing and each instantiation is a separate plain function. That is what allows its address
  // to be given to fastcall_method in the table below.
  return text_method<1>(S, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    return call::run_on_directory(engine, [&](const FederationDirectory& d) { return Op(d, t[0]); }, Convert);
  });
}

// The same frame for two texts. The operation receives them in the order of the Method's parameter
// array, and since both are texts the compiler cannot notice when that order and the operation's
// parameters disagree.
template <const python::Method& S, auto Op, auto Convert>
Outcome two_text_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<2>(S, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    return call::run_on_directory(
        engine, [&](const FederationDirectory& d) { return Op(d, t[0], t[1]); }, Convert);
  });
}

// The frame for three texts, used by the moderator and content-holder rows. The 3 given to
// text_method has to equal the number of parameters in S; for IS_NAMED_MODERATOR these are key_id,
// community_id and duty.
template <const python::Method& S, auto Op, auto Convert>
Outcome three_text_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<3>(S, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    return call::run_on_directory(
        engine, [&](const FederationDirectory& d) { return Op(d, t[0], t[1], t[2]); }, Convert);
  });
}

Outcome add_community_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<2>(ADD_COMMUNITY, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    // Only the second text is JSON; the first is the community's key id and goes to the operation
    // as it came. The member is read first, so a malformed member is reported even when the
    // community does not exist.
    auto member = decode<records::CommunityMember>(t[1], "CommunityMember decode: ");
    if (!member) return Outcome(python::fail(std::move(member.error())));
    return call::run_on_directory(
        engine,
        [&](const FederationDirectory& d) {
          // as_bool below passes on the operation's answer, so False means that the member was
          // already listed and not that the call failed. Failures come back as exceptions.
          return cohort_ops::add_community_member(d, t[0], std::move(*member));
        },
        as_bool);
  });
}

// ---- accords ----

constexpr python::Parameter PUT_PROPOSAL_ARGS[] = {{"payload_json", "str"}};
constexpr python::Method PUT_PROPOSAL{.class_name = "Engine",
                                      .name = "put_accord_proposal_json",
                                      .parameters = PUT_PROPOSAL_ARGS,
                                      .returns = "None",
                                      .summary = "Store one accord proposal.",
                                      .raises_doc = ACCORD_WRITE_RAISES};
constexpr python::Parameter GET_PROPOSAL_ARGS[] = {{"proposal_digest", "str"}};
constexpr python::Method GET_PROPOSAL{.class_name = "Engine",
                                      .name = "get_accord_proposal_json",
                                      .parameters = GET_PROPOSAL_ARGS,
                                      .returns = "str | None",
                                      .summary = "The stored proposal, or None.",
                                      .raises_doc = COHORT_READ_RAISES};
// The order matters beyond documentation: two_text_body passes entry 0 as the action and entry 1
// as the family digest to the operation.
constexpr python::Parameter PROPOSALS_BY_ANCHOR_ARGS[] = {{"action", "str"}, {"prior_family_digest", "str"}};
constexpr python::Method PROPOSALS_BY_ANCHOR{.class_name = "Engine",
                                             .name = "list_accord_proposals_by_anchor_json",
                                             .parameters = PROPOSALS_BY_ANCHOR_ARGS,
                                             .returns = "str",
                                             .summary = "The stored proposals of one anchor.",
                                             .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter PUT_PARTICIPATION_ARGS[] = {{"payload_json", "str"}};
// The roster inside the payload is one input of the check, but the summary states that the stored
// roster decides. Callers have to send both `participation` and `standing_roster`, as
// put_participation_body() reads both.
constexpr python::Method PUT_PARTICIPATION{
    .class_name = "Engine",
    .name = "put_accord_participation_json",
    .parameters = PUT_PARTICIPATION_ARGS,
    .returns = "None",
    .summary = "Store one participation, verified against the family's stored roster.",
    .raises_doc = ACCORD_WRITE_RAISES};
constexpr python::Parameter LIST_PARTICIPATIONS_ARGS[] = {{"proposal_digest", "str"}};
constexpr python::Method LIST_PARTICIPATIONS{.class_name = "Engine",
                                             .name = "list_accord_participations_json",
                                             .parameters = LIST_PARTICIPATIONS_ARGS,
                                             .returns = "str",
                                             .summary = "The stored participations of a proposal.",
                                             .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter PUT_DECISION_ARGS[] = {{"payload_json", "str"}};
constexpr python::Method PUT_DECISION{.class_name = "Engine",
                                      .name = "put_accord_decision_json",
                                      .parameters = PUT_DECISION_ARGS,
                                      .returns = "None",
                                      .summary = "Store one accord decision.",
                                      .raises_doc = ACCORD_WRITE_RAISES};
constexpr python::Parameter GET_DECISION_ARGS[] = {{"proposal_digest", "str"}};
constexpr python::Method GET_DECISION{.class_name = "Engine",
                                      .name = "get_accord_decision_json",
                                      .parameters = GET_DECISION_ARGS,
                                      .returns = "str | None",
                                      .summary = "The stored decision, or None.",
                                      .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter SET_HALT_ARGS[] = {{"family_key_id", "str"}, {"active_halt_id", "str"}};
// Setting replaces a halt set before, while clear_active_halt takes the halt's id as well and acts
// only when it is the current one. A caller who clears with an old id therefore does not remove a
// newer halt.
constexpr python::Method SET_HALT{.class_name = "Engine",
                                  .name = "set_active_halt",
                                  .parameters = SET_HALT_ARGS,
                                  .returns = "None",
                                  .summary = "Set the family's halt.",
                                  .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter CLEAR_HALT_ARGS[] = {{"family_key_id", "str"}, {"active_halt_id", "str"}};
constexpr python::Method CLEAR_HALT{.class_name = "Engine",
                                    .name = "clear_active_halt",
                                    .parameters = CLEAR_HALT_ARGS,
                                    .returns = "None",
                                    .summary = "Clear the family's halt when it is this one.",
                                    .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter GET_HALT_ARGS[] = {{"family_key_id", "str"}};
constexpr python::Method GET_HALT{.class_name = "Engine",
                                  .name = "get_active_halt_json",
                                  .parameters = GET_HALT_ARGS,
                                  .returns = "str | None",
                                  .summary = "The family's active halt, or None.",
                                  .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter ISSUE_NONCE_ARGS[] = {{"family_key_id", "str"}, {"nonce", "str"}};
// Issuing comes first in the life of a nonce: ACCORD_WRITE lists one that was never issued among
// the refused values. accord_nonce_issued below lets a caller look that up without writing.
constexpr python::Method ISSUE_NONCE{.class_name = "Engine",
                                     .name = "issue_accord_nonce",
                                     .parameters = ISSUE_NONCE_ARGS,
                                     .returns = "None",
                                     .summary = "Record a nonce as issued.",
                                     .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter NONCE_ISSUED_ARGS[] = {{"family_key_id", "str"}, {"nonce", "str"}};
constexpr python::Method NONCE_ISSUED{.class_name = "Engine",
                                      .name = "accord_nonce_issued",
                                      .parameters = NONCE_ISSUED_ARGS,
                                      .returns = "bool",
                                      .summary = "Whether the nonce was issued.",
                                      .raises_doc = COHORT_READ_RAISES};

// The member `name` of a payload object (null when absent or when the payload is no object).
const json::Value& member_or_null(const json::Value& payload, std::string_view name) {
  // One shared null with static storage, so that the function can return a reference on both
  // paths. It is const, so no caller can change the value the others see.
  static const json::Value null_value;
  // A payload that is an array, a number or a text has no members, and find() is not called on it.
  // It is treated like an empty object, so the complaint comes from reading the missing member and
  // not from the outer shape.
  const json::Value* found = payload.is_object() ? payload.find(name) : nullptr;
  return found == nullptr ? null_value : *found;
}

// Absent or null: none; any other value as given.
std::optional<json::Value> optional_member(const json::Value& payload, std::string_view name) {
  // Works on the reference from member_or_null(), so an absent member and one written as null are
  // the same from here on. The return below copies the value, and the copy stays valid when the
  // payload is gone.
  const json::Value& value = member_or_null(payload, name);
  if (value.is_null()) return std::nullopt;
  return value;
}

// The typed way to read a required part of a payload. It never reports absence itself: the reader
// of T is given null for an absent member, and its error is returned with the prefix in front.
template <class T>
Decoded<T> member_record(const json::Value& payload, std::string_view name, std::string_view prefix) {
  auto read = json::read_value<T>(member_or_null(payload, name));
  // Adds the colon and space, so callers pass bare words: "standing_roster decode" becomes
  // "standing_roster decode: ". A caller that passed its own colon would get two.
  if (!read) return std::unexpected(call::decode_error(fmt::format("{}: ", prefix), read.error()));
  // Moves the value out of the local result, since *read is an lvalue and would otherwise be
  // copied, which matters for a roster held in a vector.
  return std::move(*read);
}

Outcome put_proposal_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(PUT_PROPOSAL, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    // Two prefixes mark two levels: "accord proposal decode: " for a payload that is no JSON at
    // all, and "proposal decode: " for a payload that parses but whose `proposal` member does not
    // read.
    auto payload = decode_value(t[0], "accord proposal decode: ");
    if (!payload) return Outcome(python::fail(std::move(payload.error())));
    auto proposal = member_record<verify::AccordProposal>(*payload, "proposal", "proposal decode");
    if (!proposal) return Outcome(python::fail(std::move(proposal.error())));
    // The signature is left as raw JSON and cannot fail at this point. A caller may omit it or
    // send null, and the operation then receives an empty optional.
    auto signature = optional_member(*payload, "authority_signature");
    return call::run_on_directory(
        engine,
        [&](const FederationDirectory& d) {
          // Both values are moved from locals captured by reference. This is valid because they
          // are not used after run_on_directory, and it would no longer be if a line after the
          // call read the proposal again.
          return cohort_ops::put_accord_proposal(d, std::move(*proposal), std::move(signature));
        },
        as_none);
  });
}

Outcome put_participation_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(
      PUT_PARTICIPATION, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
        auto payload = decode_value(t[0], "accord participation decode: ");
        if (!payload) return Outcome(python::fail(std::move(payload.error())));
        // Read before the roster, so when both members are wrong the caller hears about the
        // participation first and about the roster on the next attempt.
        auto participation =
            member_record<verify::AccordParticipation>(*payload, "participation", "participation decode");
        if (!participation) return Outcome(python::fail(std::move(participation.error())));
        // Reads the whole array as typed members in one step; an element that does not fit fails
        // the entire roster and no partial list goes on to the operation.
        auto roster = member_record<std::vector<verify::ThresholdMember>>(*payload, "standing_roster",
                                                                          "standing_roster decode");
        if (!roster) return Outcome(python::fail(std::move(roster.error())));
        return call::run_on_directory(
            engine,
            [&](const FederationDirectory& d) {
              // The roster is passed without a move because the operation only has to see it next
              // to the participation, which is the value given away here.
              return cohort_ops::put_accord_participation(d, std::move(*participation), *roster);
            },
            as_none);
      });
}

Outcome put_decision_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Follows put_proposal_body() step by step with a decision in place of the proposal and
  // steward_signatures in place of the single authority signature. A change in how one of them
  // treats its payload usually concerns the other.
  return text_method<1>(PUT_DECISION, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    auto payload = decode_value(t[0], "accord decision decode: ");
    if (!payload) return Outcome(python::fail(std::move(payload.error())));
    auto decision = member_record<verify::AccordDecision>(*payload, "decision", "decision decode");
    if (!decision) return Outcome(python::fail(std::move(decision.error())));
    // One value even though the name is plural: the member is taken whole, whatever JSON it holds,
    // and is neither split nor checked as an array here.
    auto signatures = optional_member(*payload, "steward_signatures");
    return call::run_on_directory(
        engine,
        [&](const FederationDirectory& d) {
          return cohort_ops::put_accord_decision(d, std::move(*decision), std::move(signatures));
        },
        as_none);
  });
}

// ---- moderation, stewardship, reachability and graphs ----

constexpr python::Parameter IS_NAMED_MODERATOR_ARGS[] = {
    {"key_id", "str"}, {"community_id", "str"}, {"duty", "str"}};
// The answer is JSON text and not a Python bool. The non-empty str "false" counts as true in
// Python, so a caller has to parse or compare it and cannot use it directly in a condition.
constexpr python::Method IS_NAMED_MODERATOR{.class_name = "Engine",
                                            .name = "is_named_moderator_json",
                                            .parameters = IS_NAMED_MODERATOR_ARGS,
                                            .returns = "str",
                                            .summary = "\"true\" or \"false\".",
                                            .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter IS_STEWARD_BOUND_ARGS[] = {{"key_id", "str"}};
constexpr python::Method IS_STEWARD_BOUND{.class_name = "Engine",
                                          .name = "is_steward_bound_json",
                                          .parameters = IS_STEWARD_BOUND_ARGS,
                                          .returns = "str",
                                          .summary = "\"true\" or \"false\".",
                                          .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter AGE_BAND_ARGS[] = {{"key_id", "str"}};
// Being a JSON string, the answer carries its own quotes inside the Python str and has to be
// parsed before it is compared with a bare token.
constexpr python::Method AGE_BAND{.class_name = "Engine",
                                  .name = "age_band_json",
                                  .parameters = AGE_BAND_ARGS,
                                  .returns = "str",
                                  .summary = "The key's age band as a JSON string.",
                                  .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter COMMUNITY_HOLDERS_ARGS[] = {{"community_id", "str"}, {"duty", "str"}};
constexpr python::Method COMMUNITY_HOLDERS{.class_name = "Engine",
                                           .name = "duty_holders_for_community_json",
                                           .parameters = COMMUNITY_HOLDERS_ARGS,
                                           .returns = "str",
                                           .summary = "The community's duty holders.",
                                           .raises_doc = COHORT_READ_RAISES};
// The content digest comes first and the community second, while COMMUNITY_HOLDERS starts with the
// community. three_text_body passes them on in exactly this order.
constexpr python::Parameter CONTENT_HOLDERS_ARGS[] = {
    {"content_sha256", "str"}, {"community_id", "str"}, {"duty", "str"}};
constexpr python::Method CONTENT_HOLDERS{.class_name = "Engine",
                                         .name = "duty_holders_for_content_json",
                                         .parameters = CONTENT_HOLDERS_ARGS,
                                         .returns = "str",
                                         .summary = "The duty holders over a content item.",
                                         .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter MODERATORS_OF_ARGS[] = {{"community_key_id", "str"}, {"duty", "str"}};
constexpr python::Method MODERATORS_OF{.class_name = "Engine",
                                       .name = "moderators_of_json",
                                       .parameters = MODERATORS_OF_ARGS,
                                       .returns = "str",
                                       .summary = "The community's moderators.",
                                       .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter DELEGATIONS_TO_ARGS[] = {{"key_id", "str"}};
// Looks from the receiving side, at the attestations that name the key. The walk in the other
// direction, starting from a delegating key, is delegates_to_graph below.
constexpr python::Method DELEGATIONS_TO{.class_name = "Engine",
                                        .name = "delegations_to_json",
                                        .parameters = DELEGATIONS_TO_ARGS,
                                        .returns = "str",
                                        .summary = "The delegates_to attestations naming the key.",
                                        .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter STEWARD_BINDINGS_ARGS[] = {{"key_id", "str"}};
constexpr python::Method STEWARD_BINDINGS{.class_name = "Engine",
                                          .name = "steward_bindings_of_json",
                                          .parameters = STEWARD_BINDINGS_ARGS,
                                          .returns = "str",
                                          .summary = "The key's steward anchors.",
                                          .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter NODES_STEWARDED_ARGS[] = {{"steward_user_key_id", "str"}};
// The reverse of steward_bindings_of_json: this starts from the steward and lists keys, the other
// starts from a key and lists its anchors.
constexpr python::Method NODES_STEWARDED{.class_name = "Engine",
                                         .name = "nodes_stewarded_by_json",
                                         .parameters = NODES_STEWARDED_ARGS,
                                         .returns = "str",
                                         .summary = "The keys the user stewards.",
                                         .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter BINDING_CHAIN_ARGS[] = {{"key_id", "str"}};
constexpr python::Method BINDING_CHAIN{.class_name = "Engine",
                                       .name = "steward_binding_chain_json",
                                       .parameters = BINDING_CHAIN_ARGS,
                                       .returns = "str",
                                       .summary = "The key's binding path, anchor first.",
                                       .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter DIRECTORY_QUERY_ARGS[] = {{"filter_json", "str"}};
constexpr python::Method DIRECTORY_QUERY{.class_name = "Engine",
                                         .name = "federation_directory_query",
                                         .parameters = DIRECTORY_QUERY_ARGS,
                                         .returns = "str",
                                         .summary = "The trust topology as JSON.",
                                         .raises_doc = FILTER_READ_RAISES};
// The second parameter is an int, so the fixed text frames above do not fit and
// delegates_graph_body() binds and reads its slots itself.
constexpr python::Parameter DELEGATES_GRAPH_ARGS[] = {{"from_key", "str"}, {"max_depth", "int"}};
constexpr python::Method DELEGATES_GRAPH{.class_name = "Engine",
                                         .name = "delegates_to_graph",
                                         .parameters = DELEGATES_GRAPH_ARGS,
                                         .returns = "str",
                                         .summary = "The delegation graph as JSON.",
                                         .raises_doc = COHORT_DEPTH_READ_RAISES};
// Has the same four entries as REACHABLE_REASONS_ARGS below, and reach_args() relies on it: it
// reads three texts and then the depth from slot 3 for either method. A parameter added to one
// list needs the other list and that function changed too.
constexpr python::Parameter REACHABLE_ARGS[] = {
    {"issuer_key_id", "str"}, {"target_key_id", "str"}, {"scope", "str"}, {"max_depth", "int"}};
constexpr python::Method REACHABLE{
    .class_name = "Engine",
    .name = "reachable_under_scope",
    .parameters = REACHABLE_ARGS,
    .returns = "bool",
    .summary = "Whether a scoped delegation chain leads from the issuer to the target.",
    .raises_doc = REACHABILITY_RAISES};
constexpr python::Parameter REACHABLE_REASONS_ARGS[] = {
    {"issuer_key_id", "str"}, {"target_key_id", "str"}, {"scope", "str"}, {"max_depth", "int"}};
// Answers with a token where reachable_under_scope answers with a bool, so a caller can tell a
// chain that is missing from a directory that could not be read.
constexpr python::Method REACHABLE_REASONS{.class_name = "Engine",
                                           .name = "reachable_under_scope_with_reasons",
                                           .parameters = REACHABLE_REASONS_ARGS,
                                           .returns = "str",
                                           .summary = "The reachability verdict's token.",
                                           .raises_doc = REACHABILITY_RAISES};

// The one read of this group that takes a JSON argument. The filter is decoded first and passed
// without a move, and a filter that does not read is reported under "FederationDirectoryFilter
// decode: ".
Outcome directory_query_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(
      DIRECTORY_QUERY, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
        auto filter = decode<records::FederationDirectoryFilter>(t[0], "FederationDirectoryFilter decode: ");
        if (!filter) return Outcome(python::fail(std::move(filter.error())));
        return call::run_on_directory(
            engine,
            [&](const FederationDirectory& d) { return cohort_ops::federation_directory_query(d, *filter); },
            as_str);
      });
}

// Written out by hand because of its int argument, but in the same sequence as the text methods:
// bind, read the types, check that the engine is alive, then run. With a wrong type on a closed
// engine, the caller gets the type error.
Outcome delegates_graph_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<2>(DELEGATES_GRAPH, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto from = python::extract_string_arg((*slots)[0], "from_key");
  if (!from) return python::fail(std::move(from.error()));
  // Read as an unsigned 64-bit number, so a depth of 0 is passed on as given; what it means for
  // the walk is settled by the operation, and no upper limit is applied here.
  auto depth = python::extract_u64_arg((*slots)[1], "max_depth");
  if (!depth) return python::fail(std::move(depth.error()));
  // Checked after the arguments and before any directory access. The result holds a pointer, which
  // is why the call below writes **engine: once for the result and once for the pointer.
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) { return cohort_ops::delegates_to_graph(d, *from, *depth); }, as_str);
}

// The four arguments of both reachability methods.
struct ReachArgs {
  // Views of the caller's argument texts in the order issuer, target, scope. They own nothing, so
  // a ReachArgs must not be kept beyond the call whose arguments it was read from.
  std::array<std::string_view, 3> texts;
  std::uint64_t max_depth = 0;
};

// Does the argument part that both reachability methods share. The signature is a parameter so
// that binding is done against the method actually called, and each MORVA_TRY hands a failed step
// back to that method at once.
Decoded<ReachArgs> reach_args(const python::Method& signature, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  auto slots = call::bind<4>(signature, args, nargs, kwnames);
  MORVA_TRY(slots);
  // Covers slots 0 to 2 only. The depth in slot 3 is an integer and is read separately below; with
  // four texts requested it would be refused for its type.
  auto texts = call::texts<3>(signature, *slots);
  MORVA_TRY(texts);
  auto depth = python::extract_u64_arg((*slots)[3], "max_depth");
  MORVA_TRY(depth);
  return ReachArgs{*texts, *depth};
}

Outcome reachable_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto reach = reach_args(REACHABLE, args, nargs, kwnames);
  if (!reach) return python::fail(std::move(reach.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  // A short name for the three texts: t[0] is the issuer, t[1] the target and t[2] the scope. All
  // are views of the same type, so exchanging issuer and target would compile and silently reverse
  // the question.
  const auto& t = reach->texts;
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::reachable_under_scope(d, t[0], t[1], t[2], reach->max_depth);
      },
      as_bool);
}

// The same steps as reachable_body() up to the operation. Wrong argument types and a closed engine
// still raise here, since both are settled before the directory is read.
Outcome reachable_reasons_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto reach = reach_args(REACHABLE_REASONS, args, nargs, kwnames);
  if (!reach) return python::fail(std::move(reach.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  const auto& t = reach->texts;
  // Never an error: a failed read is the verdict "substrate_unavailable".
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) -> federation::Result<std::string> {
        // The return type is spelled out so that the verdict text reaches run_on_directory as a
        // successful Result, in the same form as the operations that can fail.
        return cohort_ops::reachable_under_scope_with_reasons(d, t[0], t[1], t[2], reach->max_depth);
      },
      as_str);
}

// ---- cohort groups ----

constexpr python::Parameter COHORT_ACTIVE_MEMBERS_ARGS[] = {{"cohort", "str"}, {"group_key_id", "str"}};
constexpr python::Method COHORT_ACTIVE_MEMBERS{.class_name = "Engine",
                                               .name = "cohort_active_members_json",
                                               .parameters = COHORT_ACTIVE_MEMBERS_ARGS,
                                               .returns = "str",
                                               .summary = "The group's active roster.",
                                               .raises_doc = COHORT_GROUP_READ_RAISES};
constexpr python::Parameter COHORT_ACTIVE_KEYS_ARGS[] = {{"cohort", "str"}, {"group_key_id", "str"}};
// Returns key records, while cohort_active_members_json returns the roster entries. The two take
// the same arguments and share cohort_key_body(), with a different operation in each.
constexpr python::Method COHORT_ACTIVE_KEYS{.class_name = "Engine",
                                            .name = "cohort_active_member_keys_json",
                                            .parameters = COHORT_ACTIVE_KEYS_ARGS,
                                            .returns = "str",
                                            .summary = "The key records of the group's active roster.",
                                            .raises_doc = COHORT_GROUP_READ_RAISES};
constexpr python::Parameter COHORT_LOOKUP_ARGS[] = {{"cohort", "str"}, {"group_key_id", "str"}};
constexpr python::Method COHORT_LOOKUP{.class_name = "Engine",
                                       .name = "cohort_lookup_group_json",
                                       .parameters = COHORT_LOOKUP_ARGS,
                                       .returns = "str | None",
                                       .summary = "The group reference, or None.",
                                       .raises_doc = COHORT_GROUP_READ_RAISES};
constexpr python::Parameter COHORT_GROUPS_OF_ARGS[] = {{"cohort", "str"}, {"member_key_id", "str"}};
// The second argument is a member's key and not a group's, unlike the neighbouring cohort reads.
// cohort_key_body() passes t[1] without knowing the difference, so the operation given in the
// table row has to match.
constexpr python::Method COHORT_GROUPS_OF{.class_name = "Engine",
                                          .name = "cohort_groups_of_json",
                                          .parameters = COHORT_GROUPS_OF_ARGS,
                                          .returns = "str",
                                          .summary = "The groups the key belongs to.",
                                          .raises_doc = COHORT_GROUP_READ_RAISES};
constexpr python::Parameter COHORT_ADD_MEMBER_ARGS[] = {
    {"cohort", "str"}, {"group_key_id", "str"}, {"member_json", "str"}};
constexpr python::Method COHORT_ADD_MEMBER{.class_name = "Engine",
                                           .name = "cohort_add_member",
                                           .parameters = COHORT_ADD_MEMBER_ARGS,
                                           .returns = "bool",
                                           .summary = "Add one member; False when already on the roster.",
                                           .raises_doc = COHORT_GROUP_WRITE_RAISES};
// Four texts, of which the last is JSON. The removed key is a plain id because the member is
// already on the roster, whereas cohort_add_member needs a full member object.
constexpr python::Parameter COHORT_REVOKE_MEMBER_ARGS[] = {
    {"cohort", "str"}, {"group_key_id", "str"}, {"removed_key_id", "str"}, {"revoke_spec_json", "str"}};
constexpr python::Method COHORT_REVOKE_MEMBER{.class_name = "Engine",
                                              .name = "cohort_revoke_member",
                                              .parameters = COHORT_REVOKE_MEMBER_ARGS,
                                              .returns = "None",
                                              .summary = "Revoke one member of the group's roster.",
                                              .raises_doc = COHORT_GROUP_WRITE_RAISES};
// The member leaving is given as a key id and the one joining as JSON. The revoke spec applies to
// the leaving member, although it stands after the joining one.
constexpr python::Parameter COHORT_SWAP_MEMBER_ARGS[] = {{"cohort", "str"},
                                                         {"group_key_id", "str"},
                                                         {"out_key_id", "str"},
                                                         {"in_member_json", "str"},
                                                         {"revoke_spec_json", "str"}};
constexpr python::Method COHORT_SWAP_MEMBER{
    .class_name = "Engine",
    .name = "cohort_swap_member",
    .parameters = COHORT_SWAP_MEMBER_ARGS,
    .returns = "bool",
    .summary = "Revoke one member and add another in one change; the add's answer.",
    .raises_doc = COHORT_GROUP_WRITE_RAISES};
// The third text of the last entry is its default, so the argument may be left out. The body then
// finds a null slot, which it has to test before reading.
constexpr python::Parameter COHORT_SUPERSEDE_GROUP_ARGS[] = {
    {"cohort", "str"}, {"new_group_json", "str"}, {"authorization_json", "str | None", "None"}};
// Answers with the new version number, which can be given to cohort_group_at later to read this
// version again.
constexpr python::Method COHORT_SUPERSEDE_GROUP{
    .class_name = "Engine",
    .name = "cohort_supersede_group",
    .parameters = COHORT_SUPERSEDE_GROUP_ARGS,
    .returns = "int",
    .summary = "Supersede a group with new content; the new version.",
    .raises_doc = COHORT_GROUP_WRITE_RAISES};
constexpr python::Parameter COHORT_HISTORY_ARGS[] = {{"cohort", "str"}, {"group_key_id", "str"}};
constexpr python::Method COHORT_HISTORY{.class_name = "Engine",
                                        .name = "cohort_group_history",
                                        .parameters = COHORT_HISTORY_ARGS,
                                        .returns = "str",
                                        .summary = "The group's version chain.",
                                        .raises_doc = COHORT_GROUP_READ_RAISES};
constexpr python::Parameter COHORT_GROUP_AT_ARGS[] = {
    {"cohort", "str"}, {"group_key_id", "str"}, {"version", "int"}};
// A version that does not exist is answered with None rather than an exception, so a caller can
// probe versions.
constexpr python::Method COHORT_GROUP_AT{.class_name = "Engine",
                                         .name = "cohort_group_at",
                                         .parameters = COHORT_GROUP_AT_ARGS,
                                         .returns = "str | None",
                                         .summary = "One version, or None.",
                                         .raises_doc = COHORT_VERSION_READ_RAISES};
// Mixes texts, a bool and an optional text. The three texts stand together at the front, which
// lets cohort_envelope_body() read them in one step and take slots 3 and 4 one by one.
constexpr python::Parameter COHORT_BUILD_ENVELOPE_ARGS[] = {{"cohort", "str"},
                                                            {"group_key_id", "str"},
                                                            {"new_member_key_ids_json", "str"},
                                                            {"entrenched", "bool"},
                                                            {"consensus_protocol", "str | None", "None"}};
// The first step of a change under quorum: this method builds the envelope, the members cosign it,
// and the envelope then goes with the signatures to cohort_verify_membership_quorum or
// cohort_supersede_group_with_quorum.
constexpr python::Method COHORT_BUILD_ENVELOPE{
    .class_name = "Engine",
    .name = "cohort_build_membership_change_envelope",
    .parameters = COHORT_BUILD_ENVELOPE_ARGS,
    .returns = "str",
    .summary = "The membership-change envelope for the members to cosign.",
    .raises_doc = COHORT_QUORUM_RAISES};
constexpr python::Parameter COHORT_VERIFY_QUORUM_ARGS[] = {
    {"cohort", "str"}, {"group_key_id", "str"}, {"change_envelope_json", "str"}, {"signatures_json", "str"}};
// Success is the absence of an exception: the method returns None and has no False answer. A
// caller must therefore not test the returned value to learn whether the quorum was reached.
constexpr python::Method COHORT_VERIFY_QUORUM{
    .class_name = "Engine",
    .name = "cohort_verify_membership_quorum",
    .parameters = COHORT_VERIFY_QUORUM_ARGS,
    .returns = "None",
    .summary = "Check that the group's quorum cosigned the envelope.",
    .raises_doc = COHORT_QUORUM_RAISES};
constexpr python::Parameter COHORT_QUORUM_SUPERSEDE_GROUP_ARGS[] = {{"cohort", "str"},
                                                                    {"new_group_json", "str"},
                                                                    {"change_envelope_json", "str"},
                                                                    {"signatures_json", "str"}};
// Takes the new group, the envelope and the signatures in one call. Unlike cohort_supersede_group
// it has no optional argument, so the cosignatures cannot be left out.
constexpr python::Method COHORT_QUORUM_SUPERSEDE_GROUP{
    .class_name = "Engine",
    .name = "cohort_supersede_group_with_quorum",
    .parameters = COHORT_QUORUM_SUPERSEDE_GROUP_ARGS,
    .returns = "int",
    .summary = "Supersede a group under its quorum's cosignatures; the new version.",
    .raises_doc = COHORT_QUORUM_RAISES};

// A cohort method whose other parameters are key-id texts: the cohort parse comes after the
// alive check and before anything else.
template <std::size_t N, class Body>
Outcome cohort_method(const python::Method& signature, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, Body body) {
  // N counts the cohort text as well, so a method with a cohort and two more texts uses 3. The
  // lambda captures `body` by reference, which holds as long as text_method runs it before
  // returning.
  return text_method<N>(signature, self, args, nargs, kwnames, [&](const PyEngine& engine, const auto& t) {
    auto cohort = cohort_from_text(t[0]);
    if (!cohort) return Outcome(python::fail(std::move(cohort.error())));
    // The body gets the parsed kind and still the whole array, so the indices do not shift: t[0]
    // is the cohort text and the first real argument is t[1].
    return body(engine, *cohort, t);
  });
}

// The cohort counterpart of one_text_body(): the operation receives the parsed kind and one key
// id. What that id names, a group or a member, depends on the Method and operation chosen in the
// table.
template <const python::Method& S, auto Op, auto Convert>
Outcome cohort_key_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return cohort_method<2>(
      S, self, args, nargs, kwnames, [](const PyEngine& engine, CohortKind cohort, const auto& t) {
        return call::run_on_directory(
            engine, [&](const FederationDirectory& d) { return Op(d, cohort, t[1]); }, Convert);
      });
}

Outcome cohort_add_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return cohort_method<3>(COHORT_ADD_MEMBER, self, args, nargs, kwnames,
                          [](const PyEngine& engine, CohortKind cohort, const auto& t) {
                            // The prefix names the method, because RosterMember is read by
                            // cohort_swap_member too and the two would otherwise give the same
                            // message for different arguments.
                            auto member =
                                decode<records::RosterMember>(t[2], "cohort_add_member member JSON: ");
                            if (!member) return Outcome(python::fail(std::move(member.error())));
                            return call::run_on_directory(
                                engine,
                                [&](const FederationDirectory& d) {
                                  // t[1] is the group's key id and t[2], the JSON text, is no
                                  // longer needed once the member is decoded. The member is given
                                  // away by the move and the answer False means it was on the
                                  // roster already.
                                  return cohort_ops::cohort_add_member(d, cohort, t[1], std::move(*member));
                                },
                                as_bool);
                          });
}

Outcome cohort_revoke_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return cohort_method<4>(COHORT_REVOKE_MEMBER, self, args, nargs, kwnames,
                          [](const PyEngine& engine, CohortKind cohort, const auto& t) {
                            // The fourth text, index 3, is the only JSON one. It is decoded before
                            // the group or the removed key is looked up, so a malformed spec hides
                            // an unknown group until it is corrected.
                            auto spec = decode<records::RevokeSpec>(t[3], "revoke_spec_json: ");
                            if (!spec) return Outcome(python::fail(std::move(spec.error())));
                            return call::run_on_directory(
                                engine,
                                [&](const FederationDirectory& d) {
                                  return cohort_ops::cohort_revoke_member(d, cohort, t[1], t[2],
                                                                          std::move(*spec));
                                },
                                as_none);
                          });
}

Outcome cohort_swap_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return cohort_method<5>(COHORT_SWAP_MEMBER, self, args, nargs, kwnames,
                          [](const PyEngine& engine, CohortKind cohort, const auto& t) {
                            auto member =
                                decode<records::RosterMember>(t[3], "cohort_swap_member in_member JSON: ");
                            if (!member) return Outcome(python::fail(std::move(member.error())));
                            // Both JSON arguments are decoded before the directory is reached. A
                            // spec that does not read therefore stops the call while neither the
                            // removal nor the addition has begun.
                            auto spec = decode<records::RevokeSpec>(t[4], "revoke_spec_json: ");
                            if (!spec) return Outcome(python::fail(std::move(spec.error())));
                            return call::run_on_directory(
                                engine,
                                [&](const FederationDirectory& d) {
                                  // The argument order follows the method's own: group, leaving
                                  // key, joining member, spec. One operation covers both halves,
                                  // and the bool is the answer of its add half.
                                  return cohort_ops::cohort_swap_member(d, cohort, t[1], t[2],
                                                                        std::move(*member), std::move(*spec));
                                },
                                as_bool);
                          });
}

// The new content of a supersede by cohort; `self` is refused with the method's own text.
Decoded<cohort_ops::GroupContent> group_content(CohortKind cohort, std::string_view text,
                                                std::string_view method) {
  // Tested before any parsing, so `self` is refused in the same way whether the text is valid JSON
  // or not. With "cohort_supersede_group" the message reads "cohort_supersede_group: the `self`
  // cohort is not versioned".
  if (cohort == CohortKind::self) {
    return std::unexpected(
        python::PyErrorValue::value_error(std::string(method) + ": the `self` cohort is not versioned"));
  }
  // The cohort argument alone decides which record type the text is read as; the text is not
  // inspected to guess it. A community given under "family" is therefore read as a Family.
  if (cohort == CohortKind::family) {
    auto family = decode<records::Family>(text, "supersede family JSON: ");
    MORVA_TRY(family);
    return cohort_ops::GroupContent(std::move(*family));
  }
  // Reached by both remaining kinds, community and affiliations, which share the Community form. A
  // new CohortKind would fall through to this line as well unless it gets a branch above.
  auto community = decode<records::Community>(text, "supersede community JSON: ");
  MORVA_TRY(community);
  return cohort_ops::GroupContent(std::move(*community));
}

// Binds by hand because of the optional third argument. The order is types, alive check, cohort,
// authorization, content; for cohort "self" with a malformed authorization the caller sees the
// authorization error, since group_content() comes last.
Outcome cohort_supersede_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<3>(COHORT_SUPERSEDE_GROUP, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto texts = call::texts<2>(COHORT_SUPERSEDE_GROUP, *slots);
  if (!texts) return python::fail(std::move(texts.error()));
  std::optional<std::string_view> authorization_text;
  // A null slot means that the argument was not passed, and the extractor must not be called on
  // it. Both an omitted argument and None leave the call without an authorization.
  if ((*slots)[2] != nullptr) {
    auto given = python::extract_optional_string_arg((*slots)[2], "authorization_json");
    if (!given) return python::fail(std::move(given.error()));
    authorization_text = *given;
  }
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto cohort = cohort_from_text((*texts)[0]);
  if (!cohort) return python::fail(std::move(cohort.error()));
  std::optional<json::Value> authorization;
  // A text that is present has to parse. The JSON text "null" yields a stored null value and is
  // thus not the same as leaving the argument out, which keeps the optional empty.
  if (authorization_text) {
    auto parsed = decode_value(*authorization_text, "authorization_json: ");
    if (!parsed) return python::fail(std::move(parsed.error()));
    authorization = std::move(*parsed);
  }
  // Receives the method's public name because the quorum variant uses the same function, and the
  // refusal of `self` has to name the method the caller used.
  auto content = group_content(*cohort, (*texts)[1], "cohort_supersede_group");
  if (!content) return python::fail(std::move(content.error()));
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) {
        // The content and the authorization are moved, while the cohort is passed by its value.
        // The operation's number goes through as_u32 and becomes the int that the Method declares.
        return cohort_ops::cohort_supersede_group(d, *cohort, std::move(*content), std::move(authorization));
      },
      as_u32);
}

Outcome cohort_group_at_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<3>(COHORT_GROUP_AT, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto texts = call::texts<2>(COHORT_GROUP_AT, *slots);
  if (!texts) return python::fail(std::move(texts.error()));
  // Unsigned and 32 bits wide, matching the as_u32 converter of the supersede methods, so a
  // version they return can be passed back here unchanged.
  auto version = python::extract_u32_arg((*slots)[2], "version");
  if (!version) return python::fail(std::move(version.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto cohort = cohort_from_text((*texts)[0]);
  if (!cohort) return python::fail(std::move(cohort.error()));
  // The captured texts are views of the caller's arguments, and (*texts)[1] is the group's key id.
  // An empty result becomes None through as_optional_str, so a missing version does not raise.
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::cohort_group_at_json(d, *cohort, (*texts)[1], *version);
      },
      as_optional_str);
}

// A JSON array of texts, in order.
Decoded<std::vector<std::string>> key_id_list(std::string_view text, std::string_view prefix) {
  // Text that is no JSON fails here under "new_member_key_ids_json: ", the same form that refuse()
  // below builds, so the caller sees one prefix for both kinds of failure.
  auto parsed = decode_value(text, fmt::format("{}: ", prefix));
  MORVA_TRY(parsed);
  // Builds the errors for JSON that parses but has the wrong shape. For ["a", 1] the message is
  // "new_member_key_ids_json: invalid type: expected a string in the sequence of key ids".
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(
        python::Failure(python::PyErrorValue::value_error(fmt::format("{}: {}", prefix, why))));
  };
  if (!parsed->is_array()) return refuse("invalid type: expected a sequence of key id strings");
  // Filled in the order of the array. Duplicates and empty strings are kept and "[]" gives an
  // empty list without an error; this function judges the types and leaves the ids themselves to
  // the operation.
  std::vector<std::string> ids;
  for (const json::Value& element : parsed->as_array()) {
    // The first element that is no string ends the read, and the ids gathered so far are dropped.
    // The result is thus the full list or an error, never a shortened list.
    if (!element.is_string()) return refuse("invalid type: expected a string in the sequence of key ids");
    ids.push_back(element.as_string());
  }
  return ids;
}

// Reads the five slots by position: texts in 0 to 2, the bool in 3, the optional protocol in 4. A
// type error in one of them is raised before the engine is checked, and the cohort name and the id
// list are judged after it.
Outcome cohort_envelope_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<5>(COHORT_BUILD_ENVELOPE, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto texts = call::texts<3>(COHORT_BUILD_ENVELOPE, *slots);
  if (!texts) return python::fail(std::move(texts.error()));
  // Slot 3 is read without a null test, because `entrenched` has no default and is required; only
  // the protocol in slot 4 may be missing.
  auto entrenched = python::extract_bool_arg((*slots)[3], "entrenched");
  if (!entrenched) return python::fail(std::move(entrenched.error()));
  std::optional<std::string_view> protocol;
  // The protocol is kept as an optional view and forwarded without being checked, so an omitted
  // one reaches the operation as an empty optional and not as an empty text.
  if ((*slots)[4] != nullptr) {
    auto given = python::extract_optional_string_arg((*slots)[4], "consensus_protocol");
    if (!given) return python::fail(std::move(given.error()));
    protocol = *given;
  }
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto cohort = cohort_from_text((*texts)[0]);
  if (!cohort) return python::fail(std::move(cohort.error()));
  // Parsed after the cohort, so an unknown cohort is reported before a malformed id list when both
  // are wrong.
  auto ids = key_id_list((*texts)[2], "new_member_key_ids_json");
  if (!ids) return python::fail(std::move(ids.error()));
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) {
        // The operation returns the finished JSON text. The ids are passed without a move, and
        // `protocol` is a view into the argument, so the operation has to finish within this call.
        return cohort_ops::cohort_build_membership_change_envelope_json(d, *cohort, (*texts)[1], *ids,
                                                                        *entrenched, protocol);
      },
      as_str);
}

// The two decoded inputs of a quorum check. Unlike ReachArgs it owns its values, so it does not
// depend on the argument texts once it has been built.
struct QuorumArgs {
  json::Value envelope;
  std::vector<verify::ThresholdSignature> signatures;
};

// Shared by the check and by the supersede under quorum, so both read the cosignatures under the
// same rules and with the same prefixes. The envelope is read first and its error therefore wins.
Decoded<QuorumArgs> quorum_args(std::string_view envelope_text, std::string_view signatures_text) {
  // The envelope stays a generic JSON value here: it only has to be valid JSON at this point, and
  // its meaning is judged by the operation that receives it.
  auto envelope = decode_value(envelope_text, "change_envelope_json: ");
  MORVA_TRY(envelope);
  // Typed reading of the whole list: one signature that does not fit fails the call. An empty
  // array is passed on, so a quorum missed for lack of signatures is reported by the operation and
  // not by this decode.
  auto signatures = decode<std::vector<verify::ThresholdSignature>>(signatures_text, "signatures_json: ");
  MORVA_TRY(signatures);
  return QuorumArgs{std::move(*envelope), std::move(*signatures)};
}

Outcome cohort_verify_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return cohort_method<4>(COHORT_VERIFY_QUORUM, self, args, nargs, kwnames,
                          [](const PyEngine& engine, CohortKind cohort, const auto& t) {
                            auto quorum = quorum_args(t[2], t[3]);
                            if (!quorum) return Outcome(python::fail(std::move(quorum.error())));
                            return call::run_on_directory(
                                engine,
                                [&](const FederationDirectory& d) {
                                  // Envelope and signatures are passed as they are, without a
                                  // move, since the operation only inspects them. A quorum that is
                                  // not reached comes back as an error, and as_none turns success
                                  // into None.
                                  return cohort_ops::cohort_verify_membership_quorum(
                                      d, cohort, t[1], quorum->envelope, quorum->signatures);
                                },
                                as_none);
                          });
}

Outcome cohort_quorum_supersede_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return cohort_method<4>(COHORT_QUORUM_SUPERSEDE_GROUP, self, args, nargs, kwnames,
                          [](const PyEngine& engine, CohortKind cohort, const auto& t) {
                            // Read before the content, with indices 2 and 3, as the new group
                            // stands at index 1. When the envelope and the group are both
                            // malformed, the envelope is the one reported.
                            auto quorum = quorum_args(t[2], t[3]);
                            if (!quorum) return Outcome(python::fail(std::move(quorum.error())));
                            // Comes after the quorum arguments, so for cohort "self" a malformed
                            // envelope or signature list is reported before the refusal of `self`.
                            auto content = group_content(cohort, t[1], "cohort_supersede_group_with_quorum");
                            if (!content) return Outcome(python::fail(std::move(content.error())));
                            return call::run_on_directory(
                                engine,
                                [&](const FederationDirectory& d) {
                                  // Checking the cosignatures and writing the content are left to
                                  // a single operation. No separate call to
                                  // cohort_verify_membership_quorum is made here, and the new
                                  // version number is the answer.
                                  return cohort_ops::cohort_supersede_group_with_quorum(
                                      d, cohort, std::move(*content), quorum->envelope, quorum->signatures);
                                },
                                as_u32);
                          });
}

// The subkind may be left out, and the first text is a scope token rather than one of the cohort
// names accepted by cohort_from_text(); this method does not use that parser.
constexpr python::Parameter CRYPTO_TIER_ARGS[] = {{"cohort_scope", "str"},
                                                  {"cohort_subkind", "str | None", "None"}};
constexpr python::Method CRYPTO_TIER{.class_name = "Engine",
                                     .name = "cohort_scope_crypto_tier",
                                     .parameters = CRYPTO_TIER_ARGS,
                                     .returns = "str",
                                     .summary = "The at-rest crypto tier of a cohort-scope token.",
                                     .raises_doc = call::RAISES_TYPE};

// Pure: no alive check, so it answers on a closed engine and in a forked child.
Outcome crypto_tier_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The first parameter, the engine object, is unnamed and unused. Two slots are bound, but only
  // the first is required.
  auto slots = call::bind<2>(CRYPTO_TIER, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto texts = call::texts<1>(CRYPTO_TIER, *slots);
  if (!texts) return python::fail(std::move(texts.error()));
  // Stays empty when the argument is omitted, so the tier is then chosen from the scope token
  // alone. The views are used before the function returns, which keeps them within the lifetime of
  // the arguments.
  std::optional<std::string_view> subkind;
  if ((*slots)[1] != nullptr) {
    auto given = python::extract_optional_string_arg((*slots)[1], "cohort_subkind");
    if (!given) return python::fail(std::move(given.error()));
    subkind = *given;
  }
  // There is no error branch for the token: the tier picked by store::crypto_tier is turned into
  // its name directly. That agrees with the Method above, whose Raises text names wrong types and
  // nothing else.
  return python::make_str(store::crypto_tier_name(store::crypto_tier((*texts)[0], subkind)));
}

}  // namespace

// Builds the rows from the bodies and constants above. The template bodies take their Method as a
// template argument and fastcall_method takes it again in parentheses; both must be the same
// constant, or a method would bind its arguments under another one's signature.
std::vector<PyMethodDef> cohort_methods() {
  using python::fastcall_method;
  // The list holds real rows only and no empty closing row, which CPython requires at the end of a
  // method table, so it has to be joined into a table before use. A new method needs its Method
  // constant, a body or frame, and a row here.
  return {
      // identity occurrences
      fastcall_method<&put_occurrence_body>(PUT_OCCURRENCE),
      fastcall_method<&list_occurrences_body>(LIST_OCCURRENCES),
      fastcall_method<&lookup_occurrence_body>(LOOKUP_OCCURRENCE),
      // families and communities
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
      // accords
      fastcall_method<&put_proposal_body>(PUT_PROPOSAL),
      fastcall_method<&one_text_body<GET_PROPOSAL, &cohort_ops::get_accord_proposal,
                                     &optional_record<federation::StoredAccordProposal>>>(GET_PROPOSAL),
      fastcall_method<&two_text_body<PROPOSALS_BY_ANCHOR, &cohort_ops::list_accord_proposals_by_anchor,
                                     &record_list<federation::StoredAccordProposal>>>(PROPOSALS_BY_ANCHOR),
      fastcall_method<&put_participation_body>(PUT_PARTICIPATION),
      fastcall_method<&one_text_body<LIST_PARTICIPATIONS, &cohort_ops::list_accord_participations,
                                     &record_list<federation::StoredAccordParticipation>>>(
          LIST_PARTICIPATIONS),
      fastcall_method<&put_decision_body>(PUT_DECISION),
      fastcall_method<&one_text_body<GET_DECISION, &cohort_ops::get_accord_decision,
                                     &optional_record<federation::StoredAccordDecision>>>(GET_DECISION),
      fastcall_method<&two_text_body<SET_HALT, &cohort_ops::set_active_halt, &as_none>>(SET_HALT),
      fastcall_method<&two_text_body<CLEAR_HALT, &cohort_ops::clear_active_halt, &as_none>>(CLEAR_HALT),
      fastcall_method<
          &one_text_body<GET_HALT, &cohort_ops::get_active_halt, &optional_record<federation::ActiveHalt>>>(
          GET_HALT),
      fastcall_method<&two_text_body<ISSUE_NONCE, &cohort_ops::issue_accord_nonce, &as_none>>(ISSUE_NONCE),
      fastcall_method<&two_text_body<NONCE_ISSUED, &cohort_ops::accord_nonce_issued, &as_bool>>(NONCE_ISSUED),
      // moderation, stewardship, age
      fastcall_method<&three_text_body<IS_NAMED_MODERATOR, &cohort_ops::is_named_moderator_json, &as_str>>(
          IS_NAMED_MODERATOR),
      fastcall_method<&one_text_body<IS_STEWARD_BOUND, &cohort_ops::is_steward_bound_json, &as_str>>(
          IS_STEWARD_BOUND),
      fastcall_method<&one_text_body<AGE_BAND, &cohort_ops::age_band_json, &as_str>>(AGE_BAND),
      fastcall_method<
          &two_text_body<COMMUNITY_HOLDERS, &cohort_ops::duty_holders_for_community_json, &as_str>>(
          COMMUNITY_HOLDERS),
      fastcall_method<&three_text_body<CONTENT_HOLDERS, &cohort_ops::duty_holders_for_content_json, &as_str>>(
          CONTENT_HOLDERS),
      fastcall_method<&two_text_body<MODERATORS_OF, &cohort_ops::moderators_of_json, &as_str>>(MODERATORS_OF),
      fastcall_method<&one_text_body<DELEGATIONS_TO, &cohort_ops::delegations_to_json, &as_str>>(
          DELEGATIONS_TO),
      fastcall_method<&one_text_body<STEWARD_BINDINGS, &cohort_ops::steward_bindings_of_json, &as_str>>(
          STEWARD_BINDINGS),
      fastcall_method<&one_text_body<NODES_STEWARDED, &cohort_ops::nodes_stewarded_by_json, &as_str>>(
          NODES_STEWARDED),
      fastcall_method<&one_text_body<BINDING_CHAIN, &cohort_ops::steward_binding_chain_json, &as_str>>(
          BINDING_CHAIN),
      fastcall_method<&reachable_body>(REACHABLE),
      fastcall_method<&reachable_reasons_body>(REACHABLE_REASONS),
      fastcall_method<&directory_query_body>(DIRECTORY_QUERY),
      fastcall_method<&delegates_graph_body>(DELEGATES_GRAPH),
      // cohort groups
      fastcall_method<&crypto_tier_body>(CRYPTO_TIER),
      fastcall_method<
          &cohort_key_body<COHORT_ACTIVE_MEMBERS, &cohort_ops::cohort_active_members_json, &as_str>>(
          COHORT_ACTIVE_MEMBERS),
      fastcall_method<
          &cohort_key_body<COHORT_ACTIVE_KEYS, &cohort_ops::cohort_active_member_keys_json, &as_str>>(
          COHORT_ACTIVE_KEYS),
      fastcall_method<
          &cohort_key_body<COHORT_LOOKUP, &cohort_ops::cohort_lookup_group_json, &as_optional_str>>(
          COHORT_LOOKUP),
      fastcall_method<&cohort_key_body<COHORT_GROUPS_OF, &cohort_ops::cohort_groups_of_json, &as_str>>(
          COHORT_GROUPS_OF),
      fastcall_method<&cohort_add_body>(COHORT_ADD_MEMBER),
      fastcall_method<&cohort_revoke_body>(COHORT_REVOKE_MEMBER),
      fastcall_method<&cohort_swap_body>(COHORT_SWAP_MEMBER),
      fastcall_method<&cohort_supersede_body>(COHORT_SUPERSEDE_GROUP),
      fastcall_method<&cohort_key_body<COHORT_HISTORY, &cohort_ops::cohort_group_history_json, &as_str>>(
          COHORT_HISTORY),
      fastcall_method<&cohort_group_at_body>(COHORT_GROUP_AT),
      fastcall_method<&cohort_envelope_body>(COHORT_BUILD_ENVELOPE),
      fastcall_method<&cohort_verify_body>(COHORT_VERIFY_QUORUM),
      fastcall_method<&cohort_quorum_supersede_body>(COHORT_QUORUM_SUPERSEDE_GROUP),
  };
}

}  // namespace morva::persist::ffi
