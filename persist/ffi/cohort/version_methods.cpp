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

// Publishes to Python the superseding of cohort groups, the reading of their versions and the
// checks of a membership quorum. A quorum change runs in steps: build the envelope, have the
// members cosign it, then pass the same envelope and the signatures to verify or to supersede. The
// handlers decode every JSON argument before the directory is reached, sharing `group_content` for
// the new record and `quorum_args` for the envelope and signatures. The two version reads need no
// decoding and go through `on_directory`.
constexpr python::Signature COHORT_SUPERSEDE_GROUP{
    python::Method{.class_name = "Engine",
                   .name = "cohort_supersede_group",
                   .returns = "int",
                   .summary = "Supersede a group with new content; the new version.",
                   .raises_doc = COHORT_GROUP_WRITE_RAISES},
    COHORT_ARG,
    python::arg<python::Str>("new_group_json",
                             "the group's new content, JSON object text of the cohort's record"),
    python::arg<python::OptionalStr>("authorization_json",
                                     "the change's authorisation, JSON text; None: none", "None")};
constexpr python::Signature COHORT_HISTORY{python::Method{.class_name = "Engine",
                                                          .name = "cohort_group_history",
                                                          .returns = "str",
                                                          .summary = "The group's version chain.",
                                                          .raises_doc = COHORT_GROUP_READ_RAISES},
                                           COHORT_ARG,
                                           python::arg<python::Str>("group_key_id", "key id of the group")};
// The version is 32 bits wide, the same width as the number that the two supersede methods return,
// so a returned version can be passed back here. None answers for a version that does not exist.
constexpr python::Signature COHORT_GROUP_AT{python::Method{.class_name = "Engine",
                                                           .name = "cohort_group_at",
                                                           .returns = "str | None",
                                                           .summary = "One version, or None.",
                                                           .raises_doc = COHORT_VERSION_READ_RAISES},
                                            COHORT_ARG,
                                            python::arg<python::Str>("group_key_id", "key id of the group"),
                                            python::arg<python::U32>("version", "the version number wanted")};
// Nothing is signed or stored by this call; it gives the text that the members sign. The roster is
// the complete new one and not the difference: to add C to A and B, pass all three ids. With no
// protocol given, a majority of those three is two, so the text would be "quorum:2/3".
constexpr python::Signature COHORT_BUILD_ENVELOPE{
    python::Method{.class_name = "Engine",
                   .name = "cohort_build_membership_change_envelope",
                   .returns = "str",
                   .summary = "The membership-change envelope for the members to cosign.",
                   .raises_doc = COHORT_QUORUM_RAISES},
    COHORT_ARG,
    python::arg<python::Str>("group_key_id", "key id of the group"),
    python::arg<python::Str>("new_member_key_ids_json", "the new roster's key ids, a JSON array of texts"),
    python::arg<python::Bool>("entrenched", "True: the new version marks its consensus protocol entrenched"),
    python::arg<python::OptionalStr>(
        "consensus_protocol",
        "the new version's consensus protocol; None: a majority quorum of the new roster (\"quorum:m/n\")",
        "None")};
// A quorum that falls short is reported by raising. The None of a successful call counts as false
// in Python, so testing the return value would read success as failure.
constexpr python::Signature COHORT_VERIFY_QUORUM{
    python::Method{.class_name = "Engine",
                   .name = "cohort_verify_membership_quorum",
                   .returns = "None",
                   .summary = "Check that the group's quorum cosigned the envelope.",
                   .raises_doc = COHORT_QUORUM_RAISES},
    COHORT_ARG, python::arg<python::Str>("group_key_id", "key id of the group"),
    python::arg<python::Str>("change_envelope_json", "the membership-change envelope, JSON object text"),
    python::arg<python::Str>("signatures_json", "the members' cosignatures, a JSON array")};
// Here the envelope and signatures are required, where `cohort_supersede_group` takes one optional
// authorisation.
constexpr python::Signature COHORT_QUORUM_SUPERSEDE_GROUP{
    python::Method{.class_name = "Engine",
                   .name = "cohort_supersede_group_with_quorum",
                   .returns = "int",
                   .summary = "Supersede a group under its quorum's cosignatures; the new version.",
                   .raises_doc = COHORT_QUORUM_RAISES},
    COHORT_ARG,
    python::arg<python::Str>("new_group_json",
                             "the group's new content, JSON object text of the cohort's record"),
    python::arg<python::Str>("change_envelope_json", "the membership-change envelope, JSON object text"),
    python::arg<python::Str>("signatures_json", "the members' cosignatures, a JSON array")};

// The new content of a supersede by cohort; `self` is refused with the method's own text.
Decoded<cohort_ops::GroupContent> group_content(CohortKind cohort, std::string_view text,
                                                std::string_view method) {
  // Tested before any parsing, so `self` gives this error even when the text is malformed.
  // `method` is the Python name, giving for example "cohort_supersede_group: the `self` cohort is
  // not versioned"; it has to follow a rename in the signature.
  if (cohort == CohortKind::self) {
    return std::unexpected(
        python::PyErrorValue::value_error(std::string(method) + ": the `self` cohort is not versioned"));
  }
  // The kind alone picks the record type, and the JSON is never inspected to guess it. A
  // community's text sent with the family cohort is decoded as a family.
  if (cohort == CohortKind::family) {
    auto family = decode<records::Family>(text, "supersede family JSON: ");
    MORVA_TRY(family);
    return cohort_ops::GroupContent(std::move(*family));
  }
  // Reached by every kind other than `self` and `family`, so a kind added to `CohortKind` would be
  // read as a community unless it gets a branch of its own.
  auto community = decode<records::Community>(text, "supersede community JSON: ");
  MORVA_TRY(community);
  return cohort_ops::GroupContent(std::move(*community));
}

// Decodes the authorisation first and the content second, so when both are malformed the
// authorisation's error is raised.
Outcome cohort_supersede(const PyEngine& engine, CohortKind cohort, std::string_view new_group_json,
                         std::optional<std::string_view> authorization_json) {
  // Stays empty when Python passes None. The JSON text `null` is not the same: once parsed, it is
  // a present value that holds null, and the operation sees the difference.
  std::optional<json::Value> authorization;
  if (authorization_json) {
    auto parsed = decode_value(*authorization_json, "authorization_json: ");
    if (!parsed) return python::fail(std::move(parsed.error()));
    authorization = std::move(*parsed);
  }
  auto content = group_content(cohort, new_group_json, "cohort_supersede_group");
  if (!content) return python::fail(std::move(content.error()));
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) {
        // Content and authorisation are both moved out of the handler's locals, which limits the
        // lambda to a single run.
        return cohort_ops::cohort_supersede_group(d, cohort, std::move(*content), std::move(authorization));
      },
      as_u32);
}

// A JSON array of texts, in order.
Decoded<std::vector<std::string>> key_id_list(std::string_view text, std::string_view prefix) {
  // The syntax error and the type errors below are given the same prefix, so all of them name the
  // argument. The bare name is passed in and the colon is added here.
  auto parsed = decode_value(text, fmt::format("{}: ", prefix));
  MORVA_TRY(parsed);
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(
        python::Failure(python::PyErrorValue::value_error(fmt::format("{}: {}", prefix, why))));
  };
  // A single id such as `"k1"` is valid JSON but is refused here: it has to be sent as `["k1"]`.
  if (!parsed->is_array()) return refuse("invalid type: expected a sequence of key id strings");
  std::vector<std::string> ids;
  // Stops at the first element that is not a string: `["k1", 7]` is refused whole and gives no
  // partial list. Empty arrays and repeated ids pass through unchanged, so any rule on roster size
  // or duplicates lies with the operation. The ids are copied into strings of their own because
  // `parsed` ends with this function.
  for (const json::Value& element : parsed->as_array()) {
    if (!element.is_string()) return refuse("invalid type: expected a string in the sequence of key ids");
    ids.emplace_back(element.as_string());
  }
  return ids;
}

// The protocol stays optional all the way down, so the default quorum is worked out by the
// operation and not here. An empty text is a given protocol and does not ask for the default.
Outcome cohort_envelope(const PyEngine& engine, CohortKind cohort, std::string_view group_key_id,
                        std::string_view new_member_key_ids_json, bool entrenched,
                        std::optional<std::string_view> protocol) {
  auto ids = key_id_list(new_member_key_ids_json, "new_member_key_ids_json");
  if (!ids) return python::fail(std::move(ids.error()));
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::cohort_build_membership_change_envelope(d, cohort, group_key_id, *ids, entrenched,
                                                                   protocol);
      },
      as_str);
}

// Owns both parts of a cosigned change, so the operations can take them by reference while the
// handler's frame lives. The envelope stays a plain JSON value, passed on as parsed, while the
// signatures are decoded into their type.
struct QuorumArgs {
  json::Value envelope;
  std::vector<verify::ThresholdSignature> signatures;
};

// Shared by the verify and the supersede, so both read a quorum in the same way and raise the same
// errors. The envelope comes first and its error hides one in the signatures.
Decoded<QuorumArgs> quorum_args(std::string_view envelope_text, std::string_view signatures_text) {
  auto envelope = decode_value(envelope_text, "change_envelope_json: ");
  MORVA_TRY(envelope);
  auto signatures = decode<std::vector<verify::ThresholdSignature>>(signatures_text, "signatures_json: ");
  MORVA_TRY(signatures);
  return QuorumArgs{std::move(*envelope), std::move(*signatures)};
}

// Only checks and stores nothing. `cohort_supersede_group_with_quorum` takes the same envelope and
// signatures itself, so this call is a way to test them beforehand.
Outcome cohort_verify(const PyEngine& engine, CohortKind cohort, std::string_view group_key_id,
                      std::string_view change_envelope_json, std::string_view signatures_json) {
  auto quorum = quorum_args(change_envelope_json, signatures_json);
  if (!quorum) return python::fail(std::move(quorum.error()));
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::cohort_verify_membership_quorum(d, cohort, group_key_id, quorum->envelope,
                                                           quorum->signatures);
      },
      as_none);
}

// Decodes the quorum before the content. With the `self` cohort and a malformed envelope, the
// caller therefore sees the envelope's error and not the one about `self`.
Outcome cohort_quorum_supersede(const PyEngine& engine, CohortKind cohort, std::string_view new_group_json,
                                std::string_view change_envelope_json, std::string_view signatures_json) {
  auto quorum = quorum_args(change_envelope_json, signatures_json);
  if (!quorum) return python::fail(std::move(quorum.error()));
  auto content = group_content(cohort, new_group_json, "cohort_supersede_group_with_quorum");
  if (!content) return python::fail(std::move(content.error()));
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) {
        // Envelope, signatures and content go down in one call, so the check and the write can be
        // kept together by the operation. Only the content is moved; the other two are read in
        // place.
        return cohort_ops::cohort_supersede_group_with_quorum(d, cohort, std::move(*content),
                                                              quorum->envelope, quorum->signatures);
      },
      as_u32);
}

}  // namespace

// Both supersede handlers answer through `as_u32`, matching the "int" in their signatures.
// `cohort_group_at` needs `as_optional_str`, because a version may be absent, while the history is
// always a text.
std::vector<PyMethodDef> version_methods() {
  return {
      python::def<COHORT_SUPERSEDE_GROUP, &cohort_supersede>(),
      python::def<COHORT_HISTORY, on_directory<&cohort_ops::cohort_group_history, &as_str>>(),
      python::def<COHORT_GROUP_AT, on_directory<&cohort_ops::cohort_group_at, &as_optional_str>>(),
      python::def<COHORT_BUILD_ENVELOPE, &cohort_envelope>(),
      python::def<COHORT_VERIFY_QUORUM, &cohort_verify>(),
      python::def<COHORT_QUORUM_SUPERSEDE_GROUP, &cohort_quorum_supersede>(),
  };
}

}  // namespace morva::persist::ffi::cohort
