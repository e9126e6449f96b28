// The `Engine` methods over the versions of cohort groups and their membership quorum
// (persist/engine/cohort/versions.hpp).
#include "base/try.hpp"
#include "morva-verify-core/threshold.hpp"
#include "persist/engine/cohort/versions.hpp"
#include "persist/ffi/cohort/cohort_call.hpp"
#include "persist/ffi/engine_call.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::ffi::cohort {

namespace cohort_ops = engine::cohort;
namespace {

constexpr python::Parameter COHORT_SUPERSEDE_GROUP_ARGS[] = {
    {"cohort", "str", "", "the kind of group: \"self\", \"family\", \"community\" or \"affiliations\""},
    {"new_group_json", "str", "", "the group's new content, JSON object text of the cohort's record"},
    {"authorization_json", "str | None", "None", "the change's authorisation, JSON text; None: none"}};
constexpr python::Method COHORT_SUPERSEDE_GROUP{
    .class_name = "Engine",
    .name = "cohort_supersede_group",
    .parameters = COHORT_SUPERSEDE_GROUP_ARGS,
    .returns = "int",
    .summary = "Supersede a group with new content; the new version.",
    .raises_doc = COHORT_GROUP_WRITE_RAISES};
constexpr python::Parameter COHORT_HISTORY_ARGS[] = {
    {"cohort", "str", "", "the kind of group: \"self\", \"family\", \"community\" or \"affiliations\""},
    {"group_key_id", "str", "", "key id of the group"}};
constexpr python::Method COHORT_HISTORY{.class_name = "Engine",
                                        .name = "cohort_group_history",
                                        .parameters = COHORT_HISTORY_ARGS,
                                        .returns = "str",
                                        .summary = "The group's version chain.",
                                        .raises_doc = COHORT_GROUP_READ_RAISES};
constexpr python::Parameter COHORT_GROUP_AT_ARGS[] = {
    {"cohort", "str", "", "the kind of group: \"self\", \"family\", \"community\" or \"affiliations\""},
    {"group_key_id", "str", "", "key id of the group"},
    {"version", "int", "", "the version number wanted"}};
constexpr python::Method COHORT_GROUP_AT{.class_name = "Engine",
                                         .name = "cohort_group_at",
                                         .parameters = COHORT_GROUP_AT_ARGS,
                                         .returns = "str | None",
                                         .summary = "One version, or None.",
                                         .raises_doc = COHORT_VERSION_READ_RAISES};
constexpr python::Parameter COHORT_BUILD_ENVELOPE_ARGS[] = {
    {"cohort", "str", "", "the kind of group: \"self\", \"family\", \"community\" or \"affiliations\""},
    {"group_key_id", "str", "", "key id of the group"},
    {"new_member_key_ids_json", "str", "", "the new roster's key ids, a JSON array of texts"},
    {"entrenched", "bool", "", "True: the new version marks its consensus protocol entrenched"},
    {"consensus_protocol", "str | None", "None",
     "the new version's consensus protocol; None: a majority quorum of the new roster (\"quorum:m/n\")"}};
constexpr python::Method COHORT_BUILD_ENVELOPE{
    .class_name = "Engine",
    .name = "cohort_build_membership_change_envelope",
    .parameters = COHORT_BUILD_ENVELOPE_ARGS,
    .returns = "str",
    .summary = "The membership-change envelope for the members to cosign.",
    .raises_doc = COHORT_QUORUM_RAISES};
constexpr python::Parameter COHORT_VERIFY_QUORUM_ARGS[] = {
    {"cohort", "str", "", "the kind of group: \"self\", \"family\", \"community\" or \"affiliations\""},
    {"group_key_id", "str", "", "key id of the group"},
    {"change_envelope_json", "str", "", "the membership-change envelope, JSON object text"},
    {"signatures_json", "str", "", "the members' cosignatures, a JSON array"}};
constexpr python::Method COHORT_VERIFY_QUORUM{
    .class_name = "Engine",
    .name = "cohort_verify_membership_quorum",
    .parameters = COHORT_VERIFY_QUORUM_ARGS,
    .returns = "None",
    .summary = "Check that the group's quorum cosigned the envelope.",
    .raises_doc = COHORT_QUORUM_RAISES};
constexpr python::Parameter COHORT_QUORUM_SUPERSEDE_GROUP_ARGS[] = {
    {"cohort", "str", "", "the kind of group: \"self\", \"family\", \"community\" or \"affiliations\""},
    {"new_group_json", "str", "", "the group's new content, JSON object text of the cohort's record"},
    {"change_envelope_json", "str", "", "the membership-change envelope, JSON object text"},
    {"signatures_json", "str", "", "the members' cosignatures, a JSON array"}};
constexpr python::Method COHORT_QUORUM_SUPERSEDE_GROUP{
    .class_name = "Engine",
    .name = "cohort_supersede_group_with_quorum",
    .parameters = COHORT_QUORUM_SUPERSEDE_GROUP_ARGS,
    .returns = "int",
    .summary = "Supersede a group under its quorum's cosignatures; the new version.",
    .raises_doc = COHORT_QUORUM_RAISES};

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
  auto texts = call::Texts::bind(COHORT_SUPERSEDE_GROUP, args, nargs, kwnames);
  if (!texts) return python::fail(std::move(texts.error()));
  std::optional<std::string_view> authorization_text;
  if (texts->given("authorization_json")) {
    auto given = texts->get<&python::extract_optional_string_arg>("authorization_json");
    if (!given) return python::fail(std::move(given.error()));
    authorization_text = *given;
  }
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto cohort = cohort_from_text((*texts)["cohort"]);
  if (!cohort) return python::fail(std::move(cohort.error()));
  std::optional<json::Value> authorization;
  if (authorization_text) {
    auto parsed = decode_value(*authorization_text, "authorization_json: ");
    if (!parsed) return python::fail(std::move(parsed.error()));
    authorization = std::move(*parsed);
  }
  auto content = group_content(*cohort, (*texts)["new_group_json"], "cohort_supersede_group");
  if (!content) return python::fail(std::move(content.error()));
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::cohort_supersede_group(d, *cohort, std::move(*content), std::move(authorization));
      },
      as_u32);
}

Outcome cohort_group_at_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto texts = call::Texts::bind(COHORT_GROUP_AT, args, nargs, kwnames);
  if (!texts) return python::fail(std::move(texts.error()));
  auto version = texts->get<&python::extract_u32_arg>("version");
  if (!version) return python::fail(std::move(version.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto cohort = cohort_from_text((*texts)["cohort"]);
  if (!cohort) return python::fail(std::move(cohort.error()));
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::cohort_group_at(d, *cohort, (*texts)["group_key_id"], *version);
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
    ids.emplace_back(element.as_string());
  }
  return ids;
}

Outcome cohort_envelope_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto texts = call::Texts::bind(COHORT_BUILD_ENVELOPE, args, nargs, kwnames);
  if (!texts) return python::fail(std::move(texts.error()));
  auto entrenched = texts->get<&python::extract_bool_arg>("entrenched");
  if (!entrenched) return python::fail(std::move(entrenched.error()));
  std::optional<std::string_view> protocol;
  if (texts->given("consensus_protocol")) {
    auto given = texts->get<&python::extract_optional_string_arg>("consensus_protocol");
    if (!given) return python::fail(std::move(given.error()));
    protocol = *given;
  }
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto cohort = cohort_from_text((*texts)["cohort"]);
  if (!cohort) return python::fail(std::move(cohort.error()));
  auto ids = key_id_list((*texts)["new_member_key_ids_json"], "new_member_key_ids_json");
  if (!ids) return python::fail(std::move(ids.error()));
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::cohort_build_membership_change_envelope(d, *cohort, (*texts)["group_key_id"], *ids,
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
  return cohort_method(COHORT_VERIFY_QUORUM, self, args, nargs, kwnames,
                       [](const PyEngine& engine, CohortKind cohort, const auto& t) {
                         auto quorum = quorum_args(t["change_envelope_json"], t["signatures_json"]);
                         if (!quorum) return Outcome(python::fail(std::move(quorum.error())));
                         return call::run_on_directory(
                             engine,
                             [&](const FederationDirectory& d) {
                               return cohort_ops::cohort_verify_membership_quorum(
                                   d, cohort, t["group_key_id"], quorum->envelope, quorum->signatures);
                             },
                             as_none);
                       });
}

Outcome cohort_quorum_supersede_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return cohort_method(COHORT_QUORUM_SUPERSEDE_GROUP, self, args, nargs, kwnames,
                       [](const PyEngine& engine, CohortKind cohort, const auto& t) {
                         auto quorum = quorum_args(t["change_envelope_json"], t["signatures_json"]);
                         if (!quorum) return Outcome(python::fail(std::move(quorum.error())));
                         auto content =
                             group_content(cohort, t["new_group_json"], "cohort_supersede_group_with_quorum");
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

}  // namespace

std::vector<PyMethodDef> version_methods() {
  using python::fastcall_method;
  return {
      fastcall_method<&cohort_supersede_body>(COHORT_SUPERSEDE_GROUP),
      fastcall_method<&cohort_key_body<COHORT_HISTORY, &cohort_ops::cohort_group_history, &as_str>>(
          COHORT_HISTORY),
      fastcall_method<&cohort_group_at_body>(COHORT_GROUP_AT),
      fastcall_method<&cohort_envelope_body>(COHORT_BUILD_ENVELOPE),
      fastcall_method<&cohort_verify_body>(COHORT_VERIFY_QUORUM),
      fastcall_method<&cohort_quorum_supersede_body>(COHORT_QUORUM_SUPERSEDE_GROUP),
  };
}

}  // namespace morva::persist::ffi::cohort
