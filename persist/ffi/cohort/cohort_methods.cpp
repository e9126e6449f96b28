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
using call::FILTER_PARAMS;
using call::PAYLOAD_PARAMS;
using call::text_method;
using federation::FederationDirectory;
using python::Outcome;
using python::Signature;
using records::CohortKind;

// `ValueError` "unknown cohort {quoted} (expected one of: self | family | community | affiliations)".
Decoded<CohortKind> cohort_from_text(std::string_view text) {
  auto kind = records::cohort_kind_from_text(text);
  if (kind) return *kind;
  return std::unexpected(python::PyErrorValue::value_error(
      fmt::format("unknown cohort {} (expected one of: self | family | community | affiliations)",
                  text::debug_str(text))));
}

// ---- converters of the accord reads (JSON text of the stored rows) ----

template <class Stored>
Outcome optional_record(const std::optional<Stored>& stored) {
  if (!stored) return python::none();
  return python::make_str(json::write_compact(*stored));
}

template <class Stored>
Outcome record_list(const std::vector<Stored>& stored) {
  std::string out = "[";
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (i != 0) out += ',';
    out += json::write_compact(stored[i]);
  }
  out += ']';
  return python::make_str(out);
}

#define MORVA_COHORT_PARAMS(NAME, ...) constexpr std::string_view NAME##_PARAMS[] = {__VA_ARGS__}

// ---- identity occurrences, families, communities ----

MORVA_COHORT_PARAMS(IDENTITY, "identity_key_id");
MORVA_COHORT_PARAMS(OCCURRENCE, "occurrence_key_id");
MORVA_COHORT_PARAMS(FAMILY_KEY, "family_key_id");
MORVA_COHORT_PARAMS(COMMUNITY_KEY, "community_key_id");
MORVA_COHORT_PARAMS(MEMBER_IDENTITY, "member_identity_key_id");
MORVA_COHORT_PARAMS(ADD_COMMUNITY_MEMBER, "community_key_id", "member_json");

constexpr Signature PUT_OCCURRENCE{"Engine", "put_identity_occurrence_json", PAYLOAD_PARAMS, 1};
constexpr Signature LIST_OCCURRENCES{"Engine", "list_identity_occurrences_for_json", IDENTITY_PARAMS, 1};
constexpr Signature LOOKUP_OCCURRENCE{"Engine", "lookup_identity_for_occurrence_json", OCCURRENCE_PARAMS, 1};
constexpr Signature PUT_FAMILY{"Engine", "put_family_json", PAYLOAD_PARAMS, 1};
constexpr Signature PUT_COMMUNITY{"Engine", "put_community_json", PAYLOAD_PARAMS, 1};
constexpr Signature LOOKUP_FAMILY{"Engine", "lookup_family_json", FAMILY_KEY_PARAMS, 1};
constexpr Signature LOOKUP_COMMUNITY{"Engine", "lookup_community_json", COMMUNITY_KEY_PARAMS, 1};
constexpr Signature FAMILIES_FOR{"Engine", "list_families_for_member_json", MEMBER_IDENTITY_PARAMS, 1};
constexpr Signature COMMUNITIES_FOR{"Engine", "list_communities_for_member_json", MEMBER_IDENTITY_PARAMS, 1};
constexpr Signature FAMILIES_ACTIVE{"Engine", "list_families_for_member_active_json", MEMBER_IDENTITY_PARAMS,
                                    1};
constexpr Signature COMMUNITIES_ACTIVE{"Engine", "list_communities_for_member_active_json",
                                       MEMBER_IDENTITY_PARAMS, 1};
constexpr Signature FAMILY_REVOCATIONS{"Engine", "list_family_membership_revocations_for_json",
                                       FAMILY_KEY_PARAMS, 1};
constexpr Signature COMMUNITY_REVOCATIONS{"Engine", "list_community_membership_revocations_for_json",
                                          COMMUNITY_KEY_PARAMS, 1};
constexpr Signature ACTIVE_FAMILY{"Engine", "active_family_members_json", FAMILY_KEY_PARAMS, 1};
constexpr Signature ACTIVE_COMMUNITY{"Engine", "active_community_members_json", COMMUNITY_KEY_PARAMS, 1};
constexpr Signature ADD_COMMUNITY{"Engine", "add_community_member", ADD_COMMUNITY_MEMBER_PARAMS, 2};

Outcome put_occurrence_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(
      PUT_OCCURRENCE, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
        auto occurrence = decode<records::IdentityOccurrence>(t[0], "identity_occurrence decode: ");
        if (!occurrence) return Outcome(python::fail(std::move(occurrence.error())));
        return call::run_on_directory(
            engine,
            [&](const FederationDirectory& d) {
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
                                return cohort_ops::lookup_identity_for_occurrence_json(d, t[0]);
                              },
                              as_optional_str);
                        });
}

Outcome put_family_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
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
    auto community = decode<records::Community>(t[0], "community decode: ");
    if (!community) return Outcome(python::fail(std::move(community.error())));
    return call::run_on_directory(
        engine,
        [&](const FederationDirectory& d) { return cohort_ops::put_community(d, std::move(*community)); },
        as_none);
  });
}

// A method of one key-id text answered by `op` and converted by `convert`.
template <const Signature& S, auto Op, auto Convert>
Outcome one_text_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(S, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    return call::run_on_directory(engine, [&](const FederationDirectory& d) { return Op(d, t[0]); }, Convert);
  });
}

template <const Signature& S, auto Op, auto Convert>
Outcome two_text_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<2>(S, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    return call::run_on_directory(
        engine, [&](const FederationDirectory& d) { return Op(d, t[0], t[1]); }, Convert);
  });
}

template <const Signature& S, auto Op, auto Convert>
Outcome three_text_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<3>(S, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    return call::run_on_directory(
        engine, [&](const FederationDirectory& d) { return Op(d, t[0], t[1], t[2]); }, Convert);
  });
}

Outcome add_community_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<2>(ADD_COMMUNITY, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    auto member = decode<records::CommunityMember>(t[1], "CommunityMember decode: ");
    if (!member) return Outcome(python::fail(std::move(member.error())));
    return call::run_on_directory(
        engine,
        [&](const FederationDirectory& d) {
          return cohort_ops::add_community_member(d, t[0], std::move(*member));
        },
        as_bool);
  });
}

// ---- accords ----

MORVA_COHORT_PARAMS(DIGEST, "proposal_digest");
MORVA_COHORT_PARAMS(ANCHOR, "action", "prior_family_digest");
MORVA_COHORT_PARAMS(HALT, "family_key_id", "active_halt_id");
MORVA_COHORT_PARAMS(NONCE, "family_key_id", "nonce");

constexpr Signature PUT_PROPOSAL{"Engine", "put_accord_proposal_json", PAYLOAD_PARAMS, 1};
constexpr Signature GET_PROPOSAL{"Engine", "get_accord_proposal_json", DIGEST_PARAMS, 1};
constexpr Signature PROPOSALS_BY_ANCHOR{"Engine", "list_accord_proposals_by_anchor_json", ANCHOR_PARAMS, 2};
constexpr Signature PUT_PARTICIPATION{"Engine", "put_accord_participation_json", PAYLOAD_PARAMS, 1};
constexpr Signature LIST_PARTICIPATIONS{"Engine", "list_accord_participations_json", DIGEST_PARAMS, 1};
constexpr Signature PUT_DECISION{"Engine", "put_accord_decision_json", PAYLOAD_PARAMS, 1};
constexpr Signature GET_DECISION{"Engine", "get_accord_decision_json", DIGEST_PARAMS, 1};
constexpr Signature SET_HALT{"Engine", "set_active_halt", HALT_PARAMS, 2};
constexpr Signature CLEAR_HALT{"Engine", "clear_active_halt", HALT_PARAMS, 2};
constexpr Signature GET_HALT{"Engine", "get_active_halt_json", FAMILY_KEY_PARAMS, 1};
constexpr Signature ISSUE_NONCE{"Engine", "issue_accord_nonce", NONCE_PARAMS, 2};
constexpr Signature NONCE_ISSUED{"Engine", "accord_nonce_issued", NONCE_PARAMS, 2};

// The member `name` of a payload object (null when absent or when the payload is no object).
const json::Value& member_or_null(const json::Value& payload, std::string_view name) {
  static const json::Value null_value;
  const json::Value* found = payload.is_object() ? payload.find(name) : nullptr;
  return found == nullptr ? null_value : *found;
}

// Absent or null: none; any other value as given.
std::optional<json::Value> optional_member(const json::Value& payload, std::string_view name) {
  const json::Value& value = member_or_null(payload, name);
  if (value.is_null()) return std::nullopt;
  return value;
}

template <class T>
Decoded<T> member_record(const json::Value& payload, std::string_view name, std::string_view prefix) {
  auto read = json::read_value<T>(member_or_null(payload, name));
  if (!read) return std::unexpected(call::decode_error(fmt::format("{}: ", prefix), read.error()));
  return std::move(*read);
}

Outcome put_proposal_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(PUT_PROPOSAL, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    auto payload = decode_value(t[0], "accord proposal decode: ");
    if (!payload) return Outcome(python::fail(std::move(payload.error())));
    auto proposal = member_record<verify::AccordProposal>(*payload, "proposal", "proposal decode");
    if (!proposal) return Outcome(python::fail(std::move(proposal.error())));
    auto signature = optional_member(*payload, "authority_signature");
    return call::run_on_directory(
        engine,
        [&](const FederationDirectory& d) {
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
        auto participation =
            member_record<verify::AccordParticipation>(*payload, "participation", "participation decode");
        if (!participation) return Outcome(python::fail(std::move(participation.error())));
        auto roster = member_record<std::vector<verify::ThresholdMember>>(*payload, "standing_roster",
                                                                          "standing_roster decode");
        if (!roster) return Outcome(python::fail(std::move(roster.error())));
        return call::run_on_directory(
            engine,
            [&](const FederationDirectory& d) {
              return cohort_ops::put_accord_participation(d, std::move(*participation), *roster);
            },
            as_none);
      });
}

Outcome put_decision_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method<1>(PUT_DECISION, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    auto payload = decode_value(t[0], "accord decision decode: ");
    if (!payload) return Outcome(python::fail(std::move(payload.error())));
    auto decision = member_record<verify::AccordDecision>(*payload, "decision", "decision decode");
    if (!decision) return Outcome(python::fail(std::move(decision.error())));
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

MORVA_COHORT_PARAMS(KEY, "key_id");
MORVA_COHORT_PARAMS(NAMED_MODERATOR, "key_id", "community_id", "duty");
MORVA_COHORT_PARAMS(COMMUNITY_DUTY, "community_id", "duty");
MORVA_COHORT_PARAMS(CONTENT_DUTY, "content_sha256", "community_id", "duty");
MORVA_COHORT_PARAMS(MODERATORS, "community_key_id", "duty");
MORVA_COHORT_PARAMS(STEWARD_USER, "steward_user_key_id");
MORVA_COHORT_PARAMS(GRAPH, "from_key", "max_depth");
MORVA_COHORT_PARAMS(REACH, "issuer_key_id", "target_key_id", "scope", "max_depth");

constexpr Signature IS_NAMED_MODERATOR{"Engine", "is_named_moderator_json", NAMED_MODERATOR_PARAMS, 3};
constexpr Signature IS_STEWARD_BOUND{"Engine", "is_steward_bound_json", KEY_PARAMS, 1};
constexpr Signature AGE_BAND{"Engine", "age_band_json", KEY_PARAMS, 1};
constexpr Signature COMMUNITY_HOLDERS{"Engine", "duty_holders_for_community_json", COMMUNITY_DUTY_PARAMS, 2};
constexpr Signature CONTENT_HOLDERS{"Engine", "duty_holders_for_content_json", CONTENT_DUTY_PARAMS, 3};
constexpr Signature MODERATORS_OF{"Engine", "moderators_of_json", MODERATORS_PARAMS, 2};
constexpr Signature DELEGATIONS_TO{"Engine", "delegations_to_json", KEY_PARAMS, 1};
constexpr Signature STEWARD_BINDINGS{"Engine", "steward_bindings_of_json", KEY_PARAMS, 1};
constexpr Signature NODES_STEWARDED{"Engine", "nodes_stewarded_by_json", STEWARD_USER_PARAMS, 1};
constexpr Signature BINDING_CHAIN{"Engine", "steward_binding_chain_json", KEY_PARAMS, 1};
constexpr Signature DIRECTORY_QUERY{"Engine", "federation_directory_query", FILTER_PARAMS, 1};
constexpr Signature DELEGATES_GRAPH{"Engine", "delegates_to_graph", GRAPH_PARAMS, 2};
constexpr Signature REACHABLE{"Engine", "reachable_under_scope", REACH_PARAMS, 4};
constexpr Signature REACHABLE_REASONS{"Engine", "reachable_under_scope_with_reasons", REACH_PARAMS, 4};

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

Outcome delegates_graph_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<2>(DELEGATES_GRAPH, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto from = python::extract_string_arg((*slots)[0], "from_key");
  if (!from) return python::fail(std::move(from.error()));
  auto depth = python::extract_u64_arg((*slots)[1], "max_depth");
  if (!depth) return python::fail(std::move(depth.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) { return cohort_ops::delegates_to_graph(d, *from, *depth); }, as_str);
}

// The four arguments of both reachability methods.
struct ReachArgs {
  std::array<std::string_view, 3> texts;
  std::uint64_t max_depth = 0;
};

Decoded<ReachArgs> reach_args(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  auto slots = call::bind<4>(signature, args, nargs, kwnames);
  MORVA_TRY(slots);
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
  const auto& t = reach->texts;
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::reachable_under_scope(d, t[0], t[1], t[2], reach->max_depth);
      },
      as_bool);
}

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
        return cohort_ops::reachable_under_scope_with_reasons(d, t[0], t[1], t[2], reach->max_depth);
      },
      as_str);
}

// ---- cohort groups ----

MORVA_COHORT_PARAMS(COHORT_GROUP, "cohort", "group_key_id");
MORVA_COHORT_PARAMS(COHORT_MEMBER, "cohort", "member_key_id");
MORVA_COHORT_PARAMS(COHORT_ADD, "cohort", "group_key_id", "member_json");
MORVA_COHORT_PARAMS(COHORT_REVOKE, "cohort", "group_key_id", "removed_key_id", "revoke_spec_json");
MORVA_COHORT_PARAMS(COHORT_SWAP, "cohort", "group_key_id", "out_key_id", "in_member_json",
                    "revoke_spec_json");
MORVA_COHORT_PARAMS(COHORT_SUPERSEDE, "cohort", "new_group_json", "authorization_json");
MORVA_COHORT_PARAMS(COHORT_AT, "cohort", "group_key_id", "version");
MORVA_COHORT_PARAMS(COHORT_ENVELOPE, "cohort", "group_key_id", "new_member_key_ids_json", "entrenched",
                    "consensus_protocol");
MORVA_COHORT_PARAMS(COHORT_VERIFY, "cohort", "group_key_id", "change_envelope_json", "signatures_json");
MORVA_COHORT_PARAMS(COHORT_QUORUM_SUPERSEDE, "cohort", "new_group_json", "change_envelope_json",
                    "signatures_json");

constexpr Signature COHORT_ACTIVE_MEMBERS{"Engine", "cohort_active_members_json", COHORT_GROUP_PARAMS, 2};
constexpr Signature COHORT_ACTIVE_KEYS{"Engine", "cohort_active_member_keys_json", COHORT_GROUP_PARAMS, 2};
constexpr Signature COHORT_LOOKUP{"Engine", "cohort_lookup_group_json", COHORT_GROUP_PARAMS, 2};
constexpr Signature COHORT_GROUPS_OF{"Engine", "cohort_groups_of_json", COHORT_MEMBER_PARAMS, 2};
constexpr Signature COHORT_ADD_MEMBER{"Engine", "cohort_add_member", COHORT_ADD_PARAMS, 3};
constexpr Signature COHORT_REVOKE_MEMBER{"Engine", "cohort_revoke_member", COHORT_REVOKE_PARAMS, 4};
constexpr Signature COHORT_SWAP_MEMBER{"Engine", "cohort_swap_member", COHORT_SWAP_PARAMS, 5};
constexpr Signature COHORT_SUPERSEDE_GROUP{"Engine", "cohort_supersede_group", COHORT_SUPERSEDE_PARAMS, 2};
constexpr Signature COHORT_HISTORY{"Engine", "cohort_group_history", COHORT_GROUP_PARAMS, 2};
constexpr Signature COHORT_GROUP_AT{"Engine", "cohort_group_at", COHORT_AT_PARAMS, 3};
constexpr Signature COHORT_BUILD_ENVELOPE{"Engine", "cohort_build_membership_change_envelope",
                                          COHORT_ENVELOPE_PARAMS, 4};
constexpr Signature COHORT_VERIFY_QUORUM{"Engine", "cohort_verify_membership_quorum", COHORT_VERIFY_PARAMS,
                                         4};
constexpr Signature COHORT_QUORUM_SUPERSEDE_GROUP{"Engine", "cohort_supersede_group_with_quorum",
                                                  COHORT_QUORUM_SUPERSEDE_PARAMS, 4};

// A cohort method whose other parameters are key-id texts: the cohort parse comes after the
// alive check and before anything else.
template <std::size_t N, class Body>
Outcome cohort_method(const Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Body body) {
  return text_method<N>(signature, self, args, nargs, kwnames, [&](const PyEngine& engine, const auto& t) {
    auto cohort = cohort_from_text(t[0]);
    if (!cohort) return Outcome(python::fail(std::move(cohort.error())));
    return body(engine, *cohort, t);
  });
}

template <const Signature& S, auto Op, auto Convert>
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
                            auto member =
                                decode<records::RosterMember>(t[2], "cohort_add_member member JSON: ");
                            if (!member) return Outcome(python::fail(std::move(member.error())));
                            return call::run_on_directory(
                                engine,
                                [&](const FederationDirectory& d) {
                                  return cohort_ops::cohort_add_member(d, cohort, t[1], std::move(*member));
                                },
                                as_bool);
                          });
}

Outcome cohort_revoke_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return cohort_method<4>(COHORT_REVOKE_MEMBER, self, args, nargs, kwnames,
                          [](const PyEngine& engine, CohortKind cohort, const auto& t) {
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
                            auto spec = decode<records::RevokeSpec>(t[4], "revoke_spec_json: ");
                            if (!spec) return Outcome(python::fail(std::move(spec.error())));
                            return call::run_on_directory(
                                engine,
                                [&](const FederationDirectory& d) {
                                  return cohort_ops::cohort_swap_member(d, cohort, t[1], t[2],
                                                                        std::move(*member), std::move(*spec));
                                },
                                as_bool);
                          });
}

// The new content of a supersede by cohort; `self` is refused with the method's own text.
Decoded<cohort_ops::GroupContent> group_content(CohortKind cohort, std::string_view text,
                                                std::string_view method) {
  if (cohort == CohortKind::self) {
    return std::unexpected(
        python::PyErrorValue::value_error(std::string(method) + ": the `self` cohort is not versioned"));
  }
  if (cohort == CohortKind::family) {
    auto family = decode<records::Family>(text, "supersede family JSON: ");
    MORVA_TRY(family);
    return cohort_ops::GroupContent(std::move(*family));
  }
  auto community = decode<records::Community>(text, "supersede community JSON: ");
  MORVA_TRY(community);
  return cohort_ops::GroupContent(std::move(*community));
}

Outcome cohort_supersede_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<3>(COHORT_SUPERSEDE_GROUP, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto texts = call::texts<2>(COHORT_SUPERSEDE_GROUP, *slots);
  if (!texts) return python::fail(std::move(texts.error()));
  std::optional<std::string_view> authorization_text;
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
  if (authorization_text) {
    auto parsed = decode_value(*authorization_text, "authorization_json: ");
    if (!parsed) return python::fail(std::move(parsed.error()));
    authorization = std::move(*parsed);
  }
  auto content = group_content(*cohort, (*texts)[1], "cohort_supersede_group");
  if (!content) return python::fail(std::move(content.error()));
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::cohort_supersede_group(d, *cohort, std::move(*content), std::move(authorization));
      },
      as_u32);
}

Outcome cohort_group_at_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<3>(COHORT_GROUP_AT, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto texts = call::texts<2>(COHORT_GROUP_AT, *slots);
  if (!texts) return python::fail(std::move(texts.error()));
  auto version = python::extract_u32_arg((*slots)[2], "version");
  if (!version) return python::fail(std::move(version.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto cohort = cohort_from_text((*texts)[0]);
  if (!cohort) return python::fail(std::move(cohort.error()));
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::cohort_group_at_json(d, *cohort, (*texts)[1], *version);
      },
      as_optional_str);
}

// A JSON array of texts, in order.
Decoded<std::vector<std::string>> key_id_list(std::string_view text, std::string_view prefix) {
  auto parsed = decode_value(text, fmt::format("{}: ", prefix));
  MORVA_TRY(parsed);
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(
        python::Failure(python::PyErrorValue::value_error(fmt::format("{}: {}", prefix, why))));
  };
  if (!parsed->is_array()) return refuse("invalid type: expected a sequence of key id strings");
  std::vector<std::string> ids;
  for (const json::Value& element : parsed->as_array()) {
    if (!element.is_string()) return refuse("invalid type: expected a string in the sequence of key ids");
    ids.push_back(element.as_string());
  }
  return ids;
}

Outcome cohort_envelope_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<5>(COHORT_BUILD_ENVELOPE, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto texts = call::texts<3>(COHORT_BUILD_ENVELOPE, *slots);
  if (!texts) return python::fail(std::move(texts.error()));
  auto entrenched = python::extract_bool_arg((*slots)[3], "entrenched");
  if (!entrenched) return python::fail(std::move(entrenched.error()));
  std::optional<std::string_view> protocol;
  if ((*slots)[4] != nullptr) {
    auto given = python::extract_optional_string_arg((*slots)[4], "consensus_protocol");
    if (!given) return python::fail(std::move(given.error()));
    protocol = *given;
  }
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto cohort = cohort_from_text((*texts)[0]);
  if (!cohort) return python::fail(std::move(cohort.error()));
  auto ids = key_id_list((*texts)[2], "new_member_key_ids_json");
  if (!ids) return python::fail(std::move(ids.error()));
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::cohort_build_membership_change_envelope_json(d, *cohort, (*texts)[1], *ids,
                                                                        *entrenched, protocol);
      },
      as_str);
}

struct QuorumArgs {
  json::Value envelope;
  std::vector<verify::ThresholdSignature> signatures;
};

Decoded<QuorumArgs> quorum_args(std::string_view envelope_text, std::string_view signatures_text) {
  auto envelope = decode_value(envelope_text, "change_envelope_json: ");
  MORVA_TRY(envelope);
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
                            auto quorum = quorum_args(t[2], t[3]);
                            if (!quorum) return Outcome(python::fail(std::move(quorum.error())));
                            auto content = group_content(cohort, t[1], "cohort_supersede_group_with_quorum");
                            if (!content) return Outcome(python::fail(std::move(content.error())));
                            return call::run_on_directory(
                                engine,
                                [&](const FederationDirectory& d) {
                                  return cohort_ops::cohort_supersede_group_with_quorum(
                                      d, cohort, std::move(*content), quorum->envelope, quorum->signatures);
                                },
                                as_u32);
                          });
}

MORVA_COHORT_PARAMS(CRYPTO_TIER, "cohort_scope", "cohort_subkind");
#undef MORVA_COHORT_PARAMS
constexpr Signature CRYPTO_TIER{"Engine", "cohort_scope_crypto_tier", CRYPTO_TIER_PARAMS, 1};

// Pure: no alive check, so it answers on a closed engine and in a forked child.
Outcome crypto_tier_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = call::bind<2>(CRYPTO_TIER, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto texts = call::texts<1>(CRYPTO_TIER, *slots);
  if (!texts) return python::fail(std::move(texts.error()));
  std::optional<std::string_view> subkind;
  if ((*slots)[1] != nullptr) {
    auto given = python::extract_optional_string_arg((*slots)[1], "cohort_subkind");
    if (!given) return python::fail(std::move(given.error()));
    subkind = *given;
  }
  return python::make_str(store::crypto_tier_name(store::crypto_tier((*texts)[0], subkind)));
}

// Docstrings: the signature line, then one sentence.
#define MORVA_COHORT_DOC(SIGNATURE, TEXT) SIGNATURE "\n--\n\n" TEXT

}  // namespace

std::vector<PyMethodDef> cohort_methods() {
  using python::fastcall_method;
  return {
      // identity occurrences
      fastcall_method<&put_occurrence_body>(
          "put_identity_occurrence_json",
          MORVA_COHORT_DOC("put_identity_occurrence_json($self, payload_json)",
                           "Store one identity occurrence.")),
      fastcall_method<&list_occurrences_body>(
          "list_identity_occurrences_for_json",
          MORVA_COHORT_DOC("list_identity_occurrences_for_json($self, identity_key_id)",
                           "The identity's occurrences as a JSON array.")),
      fastcall_method<&lookup_occurrence_body>(
          "lookup_identity_for_occurrence_json",
          MORVA_COHORT_DOC("lookup_identity_for_occurrence_json($self, occurrence_key_id)",
                           "The occurrence's binding as JSON, or None.")),
      // families and communities
      fastcall_method<&put_family_body>(
          "put_family_json", MORVA_COHORT_DOC("put_family_json($self, payload_json)", "Store one family.")),
      fastcall_method<&put_community_body>(
          "put_community_json",
          MORVA_COHORT_DOC("put_community_json($self, payload_json)", "Store one community.")),
      fastcall_method<&one_text_body<LOOKUP_FAMILY, &cohort_ops::lookup_family_json, &as_optional_str>>(
          "lookup_family_json",
          MORVA_COHORT_DOC("lookup_family_json($self, family_key_id)", "The family as JSON, or None.")),
      fastcall_method<&one_text_body<LOOKUP_COMMUNITY, &cohort_ops::lookup_community_json, &as_optional_str>>(
          "lookup_community_json", MORVA_COHORT_DOC("lookup_community_json($self, community_key_id)",
                                                    "The community as JSON, or None.")),
      fastcall_method<&one_text_body<FAMILIES_FOR, &cohort_ops::list_families_for_member_json, &as_str>>(
          "list_families_for_member_json",
          MORVA_COHORT_DOC("list_families_for_member_json($self, member_identity_key_id)",
                           "The families listing the key.")),
      fastcall_method<
          &one_text_body<COMMUNITIES_FOR, &cohort_ops::list_communities_for_member_json, &as_str>>(
          "list_communities_for_member_json",
          MORVA_COHORT_DOC("list_communities_for_member_json($self, member_identity_key_id)",
                           "The communities listing the key.")),
      fastcall_method<
          &one_text_body<FAMILIES_ACTIVE, &cohort_ops::list_families_for_member_active_json, &as_str>>(
          "list_families_for_member_active_json",
          MORVA_COHORT_DOC("list_families_for_member_active_json($self, member_identity_key_id)",
                           "The families in which the key is an active member.")),
      fastcall_method<
          &one_text_body<COMMUNITIES_ACTIVE, &cohort_ops::list_communities_for_member_active_json, &as_str>>(
          "list_communities_for_member_active_json",
          MORVA_COHORT_DOC("list_communities_for_member_active_json($self, member_identity_key_id)",
                           "The communities in which the key is an active member.")),
      fastcall_method<&one_text_body<FAMILY_REVOCATIONS,
                                     &cohort_ops::list_family_membership_revocations_for_json, &as_str>>(
          "list_family_membership_revocations_for_json",
          MORVA_COHORT_DOC("list_family_membership_revocations_for_json($self, family_key_id)",
                           "The family's membership revocations.")),
      fastcall_method<&one_text_body<COMMUNITY_REVOCATIONS,
                                     &cohort_ops::list_community_membership_revocations_for_json, &as_str>>(
          "list_community_membership_revocations_for_json",
          MORVA_COHORT_DOC("list_community_membership_revocations_for_json($self, community_key_id)",
                           "The community's membership revocations.")),
      fastcall_method<&one_text_body<ACTIVE_FAMILY, &cohort_ops::active_family_members_json, &as_str>>(
          "active_family_members_json", MORVA_COHORT_DOC("active_family_members_json($self, family_key_id)",
                                                         "The family's active roster.")),
      fastcall_method<&one_text_body<ACTIVE_COMMUNITY, &cohort_ops::active_community_members_json, &as_str>>(
          "active_community_members_json",
          MORVA_COHORT_DOC("active_community_members_json($self, community_key_id)",
                           "The community's active roster.")),
      fastcall_method<&add_community_body>(
          "add_community_member",
          MORVA_COHORT_DOC("add_community_member($self, community_key_id, member_json)",
                           "Append one member to a community's roster; False when already listed.")),
      // accords
      fastcall_method<&put_proposal_body>(
          "put_accord_proposal_json",
          MORVA_COHORT_DOC("put_accord_proposal_json($self, payload_json)", "Store one accord proposal.")),
      fastcall_method<&one_text_body<GET_PROPOSAL, &cohort_ops::get_accord_proposal,
                                     &optional_record<federation::StoredAccordProposal>>>(
          "get_accord_proposal_json", MORVA_COHORT_DOC("get_accord_proposal_json($self, proposal_digest)",
                                                       "The stored proposal, or None.")),
      fastcall_method<&two_text_body<PROPOSALS_BY_ANCHOR, &cohort_ops::list_accord_proposals_by_anchor,
                                     &record_list<federation::StoredAccordProposal>>>(
          "list_accord_proposals_by_anchor_json",
          MORVA_COHORT_DOC("list_accord_proposals_by_anchor_json($self, action, prior_family_digest)",
                           "The stored proposals of one anchor.")),
      fastcall_method<&put_participation_body>(
          "put_accord_participation_json",
          MORVA_COHORT_DOC("put_accord_participation_json($self, payload_json)",
                           "Store one participation, verified against the family's stored roster.")),
      fastcall_method<&one_text_body<LIST_PARTICIPATIONS, &cohort_ops::list_accord_participations,
                                     &record_list<federation::StoredAccordParticipation>>>(
          "list_accord_participations_json",
          MORVA_COHORT_DOC("list_accord_participations_json($self, proposal_digest)",
                           "The stored participations of a proposal.")),
      fastcall_method<&put_decision_body>(
          "put_accord_decision_json",
          MORVA_COHORT_DOC("put_accord_decision_json($self, payload_json)", "Store one accord decision.")),
      fastcall_method<&one_text_body<GET_DECISION, &cohort_ops::get_accord_decision,
                                     &optional_record<federation::StoredAccordDecision>>>(
          "get_accord_decision_json", MORVA_COHORT_DOC("get_accord_decision_json($self, proposal_digest)",
                                                       "The stored decision, or None.")),
      fastcall_method<&two_text_body<SET_HALT, &cohort_ops::set_active_halt, &as_none>>(
          "set_active_halt", MORVA_COHORT_DOC("set_active_halt($self, family_key_id, active_halt_id)",
                                              "Set the family's halt.")),
      fastcall_method<&two_text_body<CLEAR_HALT, &cohort_ops::clear_active_halt, &as_none>>(
          "clear_active_halt", MORVA_COHORT_DOC("clear_active_halt($self, family_key_id, active_halt_id)",
                                                "Clear the family's halt when it is this one.")),
      fastcall_method<
          &one_text_body<GET_HALT, &cohort_ops::get_active_halt, &optional_record<federation::ActiveHalt>>>(
          "get_active_halt_json", MORVA_COHORT_DOC("get_active_halt_json($self, family_key_id)",
                                                   "The family's active halt, or None.")),
      fastcall_method<&two_text_body<ISSUE_NONCE, &cohort_ops::issue_accord_nonce, &as_none>>(
          "issue_accord_nonce",
          MORVA_COHORT_DOC("issue_accord_nonce($self, family_key_id, nonce)", "Record a nonce as issued.")),
      fastcall_method<&two_text_body<NONCE_ISSUED, &cohort_ops::accord_nonce_issued, &as_bool>>(
          "accord_nonce_issued", MORVA_COHORT_DOC("accord_nonce_issued($self, family_key_id, nonce)",
                                                  "Whether the nonce was issued.")),
      // moderation, stewardship, age
      fastcall_method<&three_text_body<IS_NAMED_MODERATOR, &cohort_ops::is_named_moderator_json, &as_str>>(
          "is_named_moderator_json",
          MORVA_COHORT_DOC("is_named_moderator_json($self, key_id, community_id, duty)",
                           "\"true\" or \"false\".")),
      fastcall_method<&one_text_body<IS_STEWARD_BOUND, &cohort_ops::is_steward_bound_json, &as_str>>(
          "is_steward_bound_json",
          MORVA_COHORT_DOC("is_steward_bound_json($self, key_id)", "\"true\" or \"false\".")),
      fastcall_method<&one_text_body<AGE_BAND, &cohort_ops::age_band_json, &as_str>>(
          "age_band_json",
          MORVA_COHORT_DOC("age_band_json($self, key_id)", "The key's age band as a JSON string.")),
      fastcall_method<
          &two_text_body<COMMUNITY_HOLDERS, &cohort_ops::duty_holders_for_community_json, &as_str>>(
          "duty_holders_for_community_json",
          MORVA_COHORT_DOC("duty_holders_for_community_json($self, community_id, duty)",
                           "The community's duty holders.")),
      fastcall_method<&three_text_body<CONTENT_HOLDERS, &cohort_ops::duty_holders_for_content_json, &as_str>>(
          "duty_holders_for_content_json",
          MORVA_COHORT_DOC("duty_holders_for_content_json($self, content_sha256, community_id, duty)",
                           "The duty holders over a content item.")),
      fastcall_method<&two_text_body<MODERATORS_OF, &cohort_ops::moderators_of_json, &as_str>>(
          "moderators_of_json", MORVA_COHORT_DOC("moderators_of_json($self, community_key_id, duty)",
                                                 "The community's moderators.")),
      fastcall_method<&one_text_body<DELEGATIONS_TO, &cohort_ops::delegations_to_json, &as_str>>(
          "delegations_to_json", MORVA_COHORT_DOC("delegations_to_json($self, key_id)",
                                                  "The delegates_to attestations naming the key.")),
      fastcall_method<&one_text_body<STEWARD_BINDINGS, &cohort_ops::steward_bindings_of_json, &as_str>>(
          "steward_bindings_of_json",
          MORVA_COHORT_DOC("steward_bindings_of_json($self, key_id)", "The key's steward anchors.")),
      fastcall_method<&one_text_body<NODES_STEWARDED, &cohort_ops::nodes_stewarded_by_json, &as_str>>(
          "nodes_stewarded_by_json", MORVA_COHORT_DOC("nodes_stewarded_by_json($self, steward_user_key_id)",
                                                      "The keys the user stewards.")),
      fastcall_method<&one_text_body<BINDING_CHAIN, &cohort_ops::steward_binding_chain_json, &as_str>>(
          "steward_binding_chain_json", MORVA_COHORT_DOC("steward_binding_chain_json($self, key_id)",
                                                         "The key's binding path, anchor first.")),
      fastcall_method<&reachable_body>(
          "reachable_under_scope",
          MORVA_COHORT_DOC("reachable_under_scope($self, issuer_key_id, target_key_id, scope, max_depth)",
                           "Whether a scoped delegation chain leads from the issuer to the target.")),
      fastcall_method<&reachable_reasons_body>(
          "reachable_under_scope_with_reasons",
          MORVA_COHORT_DOC(
              "reachable_under_scope_with_reasons($self, issuer_key_id, target_key_id, scope, max_depth)",
              "The reachability verdict's token.")),
      fastcall_method<&directory_query_body>(
          "federation_directory_query",
          MORVA_COHORT_DOC("federation_directory_query($self, filter_json)", "The trust topology as JSON.")),
      fastcall_method<&delegates_graph_body>(
          "delegates_to_graph", MORVA_COHORT_DOC("delegates_to_graph($self, from_key, max_depth)",
                                                 "The delegation graph as JSON.")),
      // cohort groups
      fastcall_method<&crypto_tier_body>(
          "cohort_scope_crypto_tier",
          MORVA_COHORT_DOC("cohort_scope_crypto_tier($self, cohort_scope, cohort_subkind=None)",
                           "The at-rest crypto tier of a cohort-scope token.")),
      fastcall_method<
          &cohort_key_body<COHORT_ACTIVE_MEMBERS, &cohort_ops::cohort_active_members_json, &as_str>>(
          "cohort_active_members_json",
          MORVA_COHORT_DOC("cohort_active_members_json($self, cohort, group_key_id)",
                           "The group's active roster.")),
      fastcall_method<
          &cohort_key_body<COHORT_ACTIVE_KEYS, &cohort_ops::cohort_active_member_keys_json, &as_str>>(
          "cohort_active_member_keys_json",
          MORVA_COHORT_DOC("cohort_active_member_keys_json($self, cohort, group_key_id)",
                           "The key records of the group's active roster.")),
      fastcall_method<
          &cohort_key_body<COHORT_LOOKUP, &cohort_ops::cohort_lookup_group_json, &as_optional_str>>(
          "cohort_lookup_group_json",
          MORVA_COHORT_DOC("cohort_lookup_group_json($self, cohort, group_key_id)",
                           "The group reference, or None.")),
      fastcall_method<&cohort_key_body<COHORT_GROUPS_OF, &cohort_ops::cohort_groups_of_json, &as_str>>(
          "cohort_groups_of_json", MORVA_COHORT_DOC("cohort_groups_of_json($self, cohort, member_key_id)",
                                                    "The groups the key belongs to.")),
      fastcall_method<&cohort_add_body>(
          "cohort_add_member", MORVA_COHORT_DOC("cohort_add_member($self, cohort, group_key_id, member_json)",
                                                "Add one member; False when already on the roster.")),
      fastcall_method<&cohort_revoke_body>(
          "cohort_revoke_member",
          MORVA_COHORT_DOC(
              "cohort_revoke_member($self, cohort, group_key_id, removed_key_id, revoke_spec_json)",
              "Revoke one member of the group's roster.")),
      fastcall_method<&cohort_swap_body>(
          "cohort_swap_member",
          MORVA_COHORT_DOC(
              "cohort_swap_member($self, cohort, group_key_id, out_key_id, in_member_json, revoke_spec_json)",
              "Revoke one member and add another in one change; the add's answer.")),
      fastcall_method<&cohort_supersede_body>(
          "cohort_supersede_group",
          MORVA_COHORT_DOC("cohort_supersede_group($self, cohort, new_group_json, authorization_json=None)",
                           "Supersede a group with new content; the new version.")),
      fastcall_method<&cohort_key_body<COHORT_HISTORY, &cohort_ops::cohort_group_history_json, &as_str>>(
          "cohort_group_history", MORVA_COHORT_DOC("cohort_group_history($self, cohort, group_key_id)",
                                                   "The group's version chain.")),
      fastcall_method<&cohort_group_at_body>(
          "cohort_group_at",
          MORVA_COHORT_DOC("cohort_group_at($self, cohort, group_key_id, version)", "One version, or None.")),
      fastcall_method<&cohort_envelope_body>(
          "cohort_build_membership_change_envelope",
          MORVA_COHORT_DOC("cohort_build_membership_change_envelope($self, cohort, group_key_id, "
                           "new_member_key_ids_json, entrenched, consensus_protocol=None)",
                           "The membership-change envelope for the members to cosign.")),
      fastcall_method<&cohort_verify_body>(
          "cohort_verify_membership_quorum",
          MORVA_COHORT_DOC(
              "cohort_verify_membership_quorum($self, cohort, group_key_id, change_envelope_json, "
              "signatures_json)",
              "Check that the group's quorum cosigned the envelope.")),
      fastcall_method<&cohort_quorum_supersede_body>(
          "cohort_supersede_group_with_quorum",
          MORVA_COHORT_DOC(
              "cohort_supersede_group_with_quorum($self, cohort, new_group_json, change_envelope_json, "
              "signatures_json)",
              "Supersede a group under its quorum's cosignatures; the new version.")),
  };
}
#undef MORVA_COHORT_DOC

}  // namespace morva::persist::ffi
