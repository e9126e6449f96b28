// The `Engine` methods over accord proposals, participations, decisions, halts and nonces
// (persist/engine/cohort/accords.hpp).
#include "base/try.hpp"
#include "morva-verify-core/accord.hpp"
#include "persist/engine/cohort/accords.hpp"
#include "persist/ffi/cohort/cohort_accord_json.hpp"
#include "persist/ffi/cohort/cohort_call.hpp"
#include "persist/ffi/engine_call.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::ffi::cohort {

namespace cohort_ops = engine::cohort;
namespace {

constexpr python::Parameter PUT_PROPOSAL_ARGS[] = {
    {"payload_json", "str", "", "the accord proposal, JSON object text"}};
constexpr python::Method PUT_PROPOSAL{.class_name = "Engine",
                                      .name = "put_accord_proposal_json",
                                      .parameters = PUT_PROPOSAL_ARGS,
                                      .returns = "None",
                                      .summary = "Store one accord proposal.",
                                      .raises_doc = ACCORD_WRITE_RAISES};
constexpr python::Parameter GET_PROPOSAL_ARGS[] = {
    {"proposal_digest", "str", "", "digest of the proposal, as stored with it"}};
constexpr python::Method GET_PROPOSAL{.class_name = "Engine",
                                      .name = "get_accord_proposal_json",
                                      .parameters = GET_PROPOSAL_ARGS,
                                      .returns = "str | None",
                                      .summary = "The stored proposal, or None.",
                                      .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter PROPOSALS_BY_ANCHOR_ARGS[] = {
    {"action", "str", "", "the accord action the proposals are for"},
    {"prior_family_digest", "str", "", "digest of the family version the proposals start from"}};
constexpr python::Method PROPOSALS_BY_ANCHOR{.class_name = "Engine",
                                             .name = "list_accord_proposals_by_anchor_json",
                                             .parameters = PROPOSALS_BY_ANCHOR_ARGS,
                                             .returns = "str",
                                             .summary = "The stored proposals of one anchor.",
                                             .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter PUT_PARTICIPATION_ARGS[] = {
    {"payload_json", "str", "", "the participation, JSON object text"}};
constexpr python::Method PUT_PARTICIPATION{
    .class_name = "Engine",
    .name = "put_accord_participation_json",
    .parameters = PUT_PARTICIPATION_ARGS,
    .returns = "None",
    .summary = "Store one participation, verified against the family's stored roster.",
    .raises_doc = ACCORD_WRITE_RAISES};
constexpr python::Parameter LIST_PARTICIPATIONS_ARGS[] = {
    {"proposal_digest", "str", "", "digest of the proposal"}};
constexpr python::Method LIST_PARTICIPATIONS{.class_name = "Engine",
                                             .name = "list_accord_participations_json",
                                             .parameters = LIST_PARTICIPATIONS_ARGS,
                                             .returns = "str",
                                             .summary = "The stored participations of a proposal.",
                                             .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter PUT_DECISION_ARGS[] = {
    {"payload_json", "str", "", "the accord decision, JSON object text"}};
constexpr python::Method PUT_DECISION{.class_name = "Engine",
                                      .name = "put_accord_decision_json",
                                      .parameters = PUT_DECISION_ARGS,
                                      .returns = "None",
                                      .summary = "Store one accord decision.",
                                      .raises_doc = ACCORD_WRITE_RAISES};
constexpr python::Parameter GET_DECISION_ARGS[] = {
    {"proposal_digest", "str", "", "digest of the proposal decided"}};
constexpr python::Method GET_DECISION{.class_name = "Engine",
                                      .name = "get_accord_decision_json",
                                      .parameters = GET_DECISION_ARGS,
                                      .returns = "str | None",
                                      .summary = "The stored decision, or None.",
                                      .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter SET_HALT_ARGS[] = {
    {"family_key_id", "str", "", "key id of the family"},
    {"active_halt_id", "str", "", "id of the halt, replacing any set before"}};
constexpr python::Method SET_HALT{.class_name = "Engine",
                                  .name = "set_active_halt",
                                  .parameters = SET_HALT_ARGS,
                                  .returns = "None",
                                  .summary = "Set the family's halt.",
                                  .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter CLEAR_HALT_ARGS[] = {
    {"family_key_id", "str", "", "key id of the family"},
    {"active_halt_id", "str", "", "id of the halt to clear; another halt stays"}};
constexpr python::Method CLEAR_HALT{.class_name = "Engine",
                                    .name = "clear_active_halt",
                                    .parameters = CLEAR_HALT_ARGS,
                                    .returns = "None",
                                    .summary = "Clear the family's halt when it is this one.",
                                    .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter GET_HALT_ARGS[] = {{"family_key_id", "str", "", "key id of the family"}};
constexpr python::Method GET_HALT{.class_name = "Engine",
                                  .name = "get_active_halt_json",
                                  .parameters = GET_HALT_ARGS,
                                  .returns = "str | None",
                                  .summary = "The family's active halt, or None.",
                                  .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter ISSUE_NONCE_ARGS[] = {{"family_key_id", "str", "", "key id of the family"},
                                                  {"nonce", "str", "", "the nonce text"}};
constexpr python::Method ISSUE_NONCE{.class_name = "Engine",
                                     .name = "issue_accord_nonce",
                                     .parameters = ISSUE_NONCE_ARGS,
                                     .returns = "None",
                                     .summary = "Record a nonce as issued.",
                                     .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter NONCE_ISSUED_ARGS[] = {{"family_key_id", "str", "", "key id of the family"},
                                                   {"nonce", "str", "", "the nonce text"}};
constexpr python::Method NONCE_ISSUED{.class_name = "Engine",
                                      .name = "accord_nonce_issued",
                                      .parameters = NONCE_ISSUED_ARGS,
                                      .returns = "bool",
                                      .summary = "Whether the nonce was issued.",
                                      .raises_doc = COHORT_READ_RAISES};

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
  return text_method(PUT_PROPOSAL, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    auto payload = decode_value(t["payload_json"], "accord proposal decode: ");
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
  return text_method(
      PUT_PARTICIPATION, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
        auto payload = decode_value(t["payload_json"], "accord participation decode: ");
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
  return text_method(PUT_DECISION, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    auto payload = decode_value(t["payload_json"], "accord decision decode: ");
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

}  // namespace

std::vector<PyMethodDef> accord_methods() {
  using python::fastcall_method;
  return {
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
  };
}

}  // namespace morva::persist::ffi::cohort
