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

// Passed to python::def as a template argument in accord_methods(), so it has to be a constant
// expression. Its one argument reaches put_proposal() as payload_json; the argument list here and
// the parameters of the body must keep the same order and types.
constexpr python::Signature PUT_PROPOSAL{
    python::Method{.class_name = "Engine",
                   .name = "put_accord_proposal_json",
                   .returns = "None",
                   .summary = "Store one accord proposal.",
                   .raises_doc = ACCORD_WRITE_RAISES},
    python::arg<python::Str>("payload_json", "the accord proposal, JSON object text")};
constexpr python::Signature GET_PROPOSAL{
    python::Method{.class_name = "Engine",
                   .name = "get_accord_proposal_json",
                   .returns = "str | None",
                   .summary = "The stored proposal, or None.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("proposal_digest", "digest of the proposal, as stored with it")};
// Both arguments are texts handed on in this order to list_accord_proposals_by_anchor, so swapping
// the two lines would still compile and would query with the digest as the action.
constexpr python::Signature PROPOSALS_BY_ANCHOR{
    python::Method{.class_name = "Engine",
                   .name = "list_accord_proposals_by_anchor_json",
                   .returns = "str",
                   .summary = "The stored proposals of one anchor.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("action", "the accord action the proposals are for"),
    python::arg<python::Str>("prior_family_digest", "digest of the family version the proposals start from")};
constexpr python::Signature PUT_PARTICIPATION{
    python::Method{.class_name = "Engine",
                   .name = "put_accord_participation_json",
                   .returns = "None",
                   .summary = "Store one participation, verified against the family's stored roster.",
                   .raises_doc = ACCORD_WRITE_RAISES},
    python::arg<python::Str>("payload_json", "the participation, JSON object text")};
constexpr python::Signature LIST_PARTICIPATIONS{
    python::Method{.class_name = "Engine",
                   .name = "list_accord_participations_json",
                   .returns = "str",
                   .summary = "The stored participations of a proposal.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("proposal_digest", "digest of the proposal")};
constexpr python::Signature PUT_DECISION{
    python::Method{.class_name = "Engine",
                   .name = "put_accord_decision_json",
                   .returns = "None",
                   .summary = "Store one accord decision.",
                   .raises_doc = ACCORD_WRITE_RAISES},
    python::arg<python::Str>("payload_json", "the accord decision, JSON object text")};
constexpr python::Signature GET_DECISION{
    python::Method{.class_name = "Engine",
                   .name = "get_accord_decision_json",
                   .returns = "str | None",
                   .summary = "The stored decision, or None.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("proposal_digest", "digest of the proposal decided")};
// The body decodes no JSON, which is why the read text serves as its Raises section although the
// method writes: it names a refused id, a backend failure and the engine's state, but no decode
// error.
constexpr python::Signature SET_HALT{
    python::Method{.class_name = "Engine",
                   .name = "set_active_halt",
                   .returns = "None",
                   .summary = "Set the family's halt.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("family_key_id", "key id of the family"),
    python::arg<python::Str>("active_halt_id", "id of the halt, replacing any set before")};
constexpr python::Signature CLEAR_HALT{
    python::Method{.class_name = "Engine",
                   .name = "clear_active_halt",
                   .returns = "None",
                   .summary = "Clear the family's halt when it is this one.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("family_key_id", "key id of the family"),
    python::arg<python::Str>("active_halt_id", "id of the halt to clear; another halt stays")};
constexpr python::Signature GET_HALT{python::Method{.class_name = "Engine",
                                                    .name = "get_active_halt_json",
                                                    .returns = "str | None",
                                                    .summary = "The family's active halt, or None.",
                                                    .raises_doc = COHORT_READ_RAISES},
                                     python::arg<python::Str>("family_key_id", "key id of the family")};
// ACCORD_WRITE names a nonce never issued among the refusals, so this call has to come before the
// record that relies on the nonce is stored.
constexpr python::Signature ISSUE_NONCE{python::Method{.class_name = "Engine",
                                                       .name = "issue_accord_nonce",
                                                       .returns = "None",
                                                       .summary = "Record a nonce as issued.",
                                                       .raises_doc = COHORT_READ_RAISES},
                                        python::arg<python::Str>("family_key_id", "key id of the family"),
                                        python::arg<python::Str>("nonce", "the nonce text")};
constexpr python::Signature NONCE_ISSUED{python::Method{.class_name = "Engine",
                                                        .name = "accord_nonce_issued",
                                                        .returns = "bool",
                                                        .summary = "Whether the nonce was issued.",
                                                        .raises_doc = COHORT_READ_RAISES},
                                         python::arg<python::Str>("family_key_id", "key id of the family"),
                                         python::arg<python::Str>("nonce", "the nonce text")};

// The member `name` of a payload object (null when absent or when the payload is no object).
const json::Value& member_or_null(const json::Value& payload, std::string_view name) {
  // Static, because the function returns a reference: a local null would be gone on return. The
  // other result points into the payload, so the payload must outlive whatever is returned here.
  static const json::Value null_value;
  // The type is tested first so that find() is asked only of an object; a payload such as [1] or
  // "x" gives null, like an object without the member.
  const json::Value* found = payload.is_object() ? payload.find(name) : nullptr;
  return found == nullptr ? null_value : *found;
}

// Absent or null: none; any other value as given.
std::optional<json::Value> optional_member(const json::Value& payload, std::string_view name) {
  const json::Value& value = member_or_null(payload, name);
  // For example {"authority_signature": null} and {} both give no signature, while
  // {"authority_signature": {}} gives an empty object that is not checked here. The value returned
  // below is a copy, so it does not depend on the payload's lifetime.
  if (value.is_null()) return std::nullopt;
  return value;
}

// Reads one member of the payload as a T. An absent member is handed to the reader as null, so it
// is the reader of T that accepts or refuses it, and a refusal comes back under the given prefix.
template <class T>
Decoded<T> member_record(const json::Value& payload, std::string_view name, std::string_view prefix) {
  auto read = json::read_value<T>(member_or_null(payload, name));
  // The prefix arrives without its colon: "proposal decode" becomes "proposal decode: " here. The
  // decode_value() calls below pass theirs with the colon and space already in place.
  if (!read) return std::unexpected(call::decode_error(fmt::format("{}: ", prefix), read.error()));
  return std::move(*read);
}

// Decodes the outer object, then the typed proposal, then picks out the raw signature, and reaches
// the directory only when the first two steps succeeded. A failure before that leaves through
// python::fail with nothing written.
Outcome put_proposal(const PyEngine& engine, std::string_view payload_json) {
  auto payload = decode_value(payload_json, "accord proposal decode: ");
  if (!payload) return python::fail(std::move(payload.error()));
  auto proposal = member_record<verify::AccordProposal>(*payload, "proposal", "proposal decode");
  if (!proposal) return python::fail(std::move(proposal.error()));
  auto signature = optional_member(*payload, "authority_signature");
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) {
        // Moves out of the captured locals, so the operation may run once at most; a second run
        // would pass on moved-from values. The captures are references, so it must also end before
        // this function returns.
        return cohort_ops::put_accord_proposal(d, std::move(*proposal), std::move(signature));
      },
      as_none);
}

// The payload carries two typed members, the participation itself and standing_roster, a list of
// ThresholdMember. The participation is read first, so when both are malformed its error is the
// one raised.
Outcome put_participation(const PyEngine& engine, std::string_view payload_json) {
  auto payload = decode_value(payload_json, "accord participation decode: ");
  if (!payload) return python::fail(std::move(payload.error()));
  auto participation =
      member_record<verify::AccordParticipation>(*payload, "participation", "participation decode");
  if (!participation) return python::fail(std::move(participation.error()));
  auto roster = member_record<std::vector<verify::ThresholdMember>>(*payload, "standing_roster",
                                                                    "standing_roster decode");
  if (!roster) return python::fail(std::move(roster.error()));
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) {
        // The participation is moved into the operation, while the roster is passed as it stands
        // and remains owned by this function.
        return cohort_ops::put_accord_participation(d, std::move(*participation), *roster);
      },
      as_none);
}

Outcome put_decision(const PyEngine& engine, std::string_view payload_json) {
  auto payload = decode_value(payload_json, "accord decision decode: ");
  if (!payload) return python::fail(std::move(payload.error()));
  auto decision = member_record<verify::AccordDecision>(*payload, "decision", "decision decode");
  if (!decision) return python::fail(std::move(decision.error()));
  // Stays an unparsed JSON value: no shape is checked here, and absent or null both mean no
  // signatures. The typed read above covers the decision alone.
  auto signatures = optional_member(*payload, "steward_signatures");
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::put_accord_decision(d, std::move(*decision), std::move(signatures));
      },
      as_none);
}

}  // namespace

// Bodies come in two kinds. The three stores parse a payload object first and so have functions of
// their own. The other rows use on_directory, which takes the C++ parameter types from the
// operation, with a converter that must fit the `returns` text of the Signature: optional_record
// for "str | None", record_list for "str", as_none for "None", as_bool for "bool".
std::vector<PyMethodDef> accord_methods() {
  return {
      python::def<PUT_PROPOSAL, &put_proposal>(),
      python::def<GET_PROPOSAL, on_directory<&cohort_ops::get_accord_proposal,
                                             &optional_record<federation::StoredAccordProposal>>>(),
      python::def<PROPOSALS_BY_ANCHOR, on_directory<&cohort_ops::list_accord_proposals_by_anchor,
                                                    &record_list<federation::StoredAccordProposal>>>(),
      python::def<PUT_PARTICIPATION, &put_participation>(),
      python::def<LIST_PARTICIPATIONS, on_directory<&cohort_ops::list_accord_participations,
                                                    &record_list<federation::StoredAccordParticipation>>>(),
      python::def<PUT_DECISION, &put_decision>(),
      python::def<GET_DECISION, on_directory<&cohort_ops::get_accord_decision,
                                             &optional_record<federation::StoredAccordDecision>>>(),
      python::def<SET_HALT, on_directory<&cohort_ops::set_active_halt, &as_none>>(),
      python::def<CLEAR_HALT, on_directory<&cohort_ops::clear_active_halt, &as_none>>(),
      python::def<GET_HALT,
                  on_directory<&cohort_ops::get_active_halt, &optional_record<federation::ActiveHalt>>>(),
      python::def<ISSUE_NONCE, on_directory<&cohort_ops::issue_accord_nonce, &as_none>>(),
      python::def<NONCE_ISSUED, on_directory<&cohort_ops::accord_nonce_issued, &as_bool>>(),
  };
}

}  // namespace morva::persist::ffi::cohort
