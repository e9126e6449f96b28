// The relational admission rules of an incoming attestation: withdraws authority, moderation and
// reconsideration authority, node agency, user-target steward binding and reserved type prefixes.
//
// Invariants: each rule applies only to the types it names and admits every other; standing is
// taken from stored rows only (the target of a withdraws, community rosters, delegation chains,
// key records), never from the submitted row's own subject list; the first failed read or check
// is returned unchanged. Rules read, never write.
// Not here: the graph walks (admission_checks.cpp), the write-path order of the rules' callers.
#include "persist/federation/admission/relational_rules.hpp"

#include "base/try.hpp"
#include "persist/federation/admission/admission_checks.hpp"
#include "persist/federation/admission/admission_moderators.hpp"
#include "persist/federation/admission_gate.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/federation/signed_terms.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/scores_dimension.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/signing/write_scope_gate.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::federation {
namespace {

namespace fe = records::federation;

// The colon belongs to the prefix, so "moderation:x" matches while a longer word such as
// "moderations" does not.
constexpr std::string_view MODERATION_PREFIX = "moderation:";
constexpr std::string_view RECONSIDERATION_PREFIX = "reconsideration:";
// Both walks in check_withdraws_rule take this limit, so the proxy rule and the delegation rule
// reach equally far.
constexpr std::size_t CONSENT_REVOCATION_WALK_DEPTH = 16;
constexpr std::string_view CAPACITY_PREFIX = "capacity:";
// This one has no closing colon, because check_reserved_type_prefixes refuses the bare text as
// well as anything that continues it after a colon.
constexpr std::string_view SELF_DECLARED_LEVEL = "age_self_declared:level";
constexpr std::string_view ACCORD_PREFIX = "accord:";
constexpr std::string_view HARD_CASE_PREFIX = "hard_case:";
constexpr std::string_view SUBSTRATE_PERSIST = "substrate_persist";

// The numbers leave this file as the result of check_withdraws_rule, so they must keep their
// values. They also follow the order of the tests there: an attester who qualifies in several ways
// gets the lowest number.
enum class WithdrawsRule : std::uint8_t { producer = 1, subject = 2, proxy = 3, delegation_chain = 4 };

// Wraps the number in an optional, since the callers use an empty optional for "admitted without a
// numbered rule".
std::optional<std::uint8_t> numbered(WithdrawsRule rule) { return static_cast<std::uint8_t>(rule); }

Error withdraws_refused(const records::Attestation& withdraws, const records::Attestation& target) {
  return fe::WithdrawsNotAdmitted{withdraws.attesting_key_id, target.attestation_id};
}

// Does one of the attester's "scores" rows bind it to a canonical subject in `subjects`?
Result<bool> has_canonical_binding_to(const FederationDirectory& directory, std::string_view attester,
                                      const KeyIdSet& subjects) {
  // Only rows issued by the attester are read. Rows of another type, without a dimension or
  // without the canonical prefix are passed over, and the first subject found in the set ends the
  // search.
  auto rows = directory.list_attestations_by(attester);
  MORVA_TRY(rows);
  for (const records::Attestation& row : *rows) {
    if (row.attestation_type != "scores" || !signs_type(row)) continue;
    const auto dimension = records::envelope_dimension(row.attestation_envelope);
    if (!dimension) continue;
    const auto subject = records::strip_canonical_binding_prefix(*dimension);
    if (subject && subjects.contains(*subject)) return true;
  }
  return false;
}

// One distinct role, and that role is "node".
bool is_node_only(std::string_view identity_type) {
  // std::all_of is true for an empty list, so the explicit test keeps a key without roles from
  // counting as a node. "node,node" qualifies, "node,user" does not.
  const std::vector<std::string> roles = records::split_commas(identity_type);
  return !roles.empty() &&
         std::all_of(roles.begin(), roles.end(), [](const std::string& r) { return r == "node"; });
}

}  // namespace

// There are three outcomes: a number names the rule that gave authority, an empty optional admits
// without naming one, and an error refuses or passes on a failed read. The ways to gain authority
// are tried from the cheapest to the graph walks.
Result<std::optional<std::uint8_t>> check_withdraws_rule(const FederationDirectory& directory,
                                                         const records::Attestation& attestation) {
  if (attestation.attestation_type != WITHDRAWS) return std::nullopt;
  const auto reference = references_attestation_id_of(attestation.attestation_envelope);
  if (!reference) return std::nullopt;
  auto found = directory.get_attestation(*reference);
  MORVA_TRY(found);
  // A failed read has already returned above. This is the other case, a read that worked and found
  // no such row, and there is no target to judge then.
  if (!found->has_value()) return std::nullopt;
  // The reference points into found, which therefore has to stay alive and unchanged until the end
  // of the function.
  const records::Attestation& target = **found;
  const std::string& attester = attestation.attesting_key_id;

  // A held-bytes announcement is its holder's claim alone: only the holder may take it back.
  if (target.attestation_type.starts_with(HOLDS_BYTES_PREFIX)) {
    // This branch always returns, so the subject, proxy and delegation rules below never apply to
    // such a target. The holder is admitted with an empty optional and not as producer.
    if (attester == target.attesting_key_id) return std::nullopt;
    return std::unexpected(withdraws_refused(attestation, target));
  }
  if (attester == target.attesting_key_id) return numbered(WithdrawsRule::producer);

  const KeyIdSet subjects(target.subject_key_ids.begin(), target.subject_key_ids.end());
  // A target without subjects skips the subject and proxy rules and goes straight to the last
  // walk, which then looks for the producer alone.
  if (!subjects.empty()) {
    if (subjects.contains(attester)) return numbered(WithdrawsRule::subject);
    // A canonical binding counts as being the subject, so it yields the same number as a direct
    // match, at the cost of one more read.
    auto bound = has_canonical_binding_to(directory, attester, subjects);
    MORVA_TRY(bound);
    if (*bound) return numbered(WithdrawsRule::subject);
    auto proxy =
        reaches_any_under_consent_revocation(directory, attester, subjects, CONSENT_REVOCATION_WALK_DEPTH);
    MORVA_TRY(proxy);
    if (*proxy) return numbered(WithdrawsRule::proxy);
  }

  // The last walk also accepts the producer as its goal. With subjects A and B and producer P,
  // reaching A has already returned proxy above, so what this walk adds is a path to P.
  KeyIdSet subjects_and_producer = subjects;
  subjects_and_producer.insert(target.attesting_key_id);
  auto chain = reaches_any_under_consent_revocation(directory, attester, subjects_and_producer,
                                                    CONSENT_REVOCATION_WALK_DEPTH);
  MORVA_TRY(chain);
  if (*chain) return numbered(WithdrawsRule::delegation_chain);
  return std::unexpected(withdraws_refused(attestation, target));
}

// Only "scores" rows whose dimension starts with one of the two prefixes are judged. The prefix
// decides which scope the attester needs: "moderation:x" asks for "moderate", "reconsideration:x"
// for "review".
Result<void> check_moderation_authority(const FederationDirectory& directory,
                                        const records::Attestation& attestation) {
  if (attestation.attestation_type != "scores") return {};
  const auto dimension = records::envelope_dimension(attestation.attestation_envelope);
  if (!dimension) return {};
  std::string_view scope;
  if (dimension->starts_with(MODERATION_PREFIX))
    scope = "moderate";
  else if (dimension->starts_with(RECONSIDERATION_PREFIX))
    scope = "review";
  else
    return {};

  // as_object is called only after is_object has confirmed the type. A community_id that is absent
  // or not a text becomes an empty string, and is_named_moderator gives the decision.
  const json::Value* community_member =
      attestation.attestation_envelope.is_object()
          ? attestation.attestation_envelope.as_object().find("community_id")
          : nullptr;
  const std::string community_id = community_member != nullptr && community_member->is_string()
                                       ? std::string(community_member->as_string())
                                       : std::string();

  // Authority comes from the stored roster only: the submitted row's own subject list is the
  // attester's to choose, so it grants nothing.
  const std::string& attester = attestation.attesting_key_id;
  auto named = is_named_moderator(directory, attester, community_id, scope);
  MORVA_TRY(named);
  if (*named) return {};
  return std::unexpected(fe::DelegatedScopeUnauthorized{attester, *dimension, std::string(scope)});
}

// The attested key is the one that receives the delegation. If it is unknown, or has any role
// besides "node", this rule does not limit its scopes.
Result<void> check_node_agency(const FederationDirectory& directory,
                               const records::Attestation& attestation) {
  if (attestation.attestation_type != DELEGATES_TO) return {};
  auto key = directory.lookup_public_key(attestation.attested_key_id);
  MORVA_TRY(key);
  if (!key->has_value() || !is_node_only((*key)->identity_type)) return {};

  const std::set<std::string> scopes =
      records::delegation_scope_from_envelope(attestation.attestation_envelope);
  if (records::all_infra_scopes(scopes)) return {};
  // The refusal lists only the scopes at fault: from "infra:a" and "publish" it keeps "publish".
  std::vector<std::string> offending;  // ascending: the set is ordered
  for (const std::string& scope : scopes)
    if (!scope.starts_with("infra:")) offending.push_back(scope);
  return std::unexpected(fe::NodeAgencyForbidden{attestation.attested_key_id, std::move(offending)});
}

// The target is judged completely before the granter is read, so when both are unsuitable the
// reason given is about the target. To pass, a delegation to a user needs a target whose age band
// is neither adult nor unknown, and a granter who is an adult user.
Result<void> check_user_target_steward_binding(const FederationDirectory& directory,
                                               const records::Attestation& attestation) {
  if (attestation.attestation_type != DELEGATES_TO) return {};
  const std::string& target_id = attestation.attested_key_id;
  // All refusals name the target, even when the granter is the cause; the reason tells them apart.
  // The reasons are literals, so a view of them stays valid after the function returns.
  const auto refuse = [&](std::string_view reason) -> Result<void> {
    return std::unexpected(fe::UserTargetStewardBindingForbidden{target_id, reason});
  };

  auto target = directory.lookup_public_key(target_id);
  MORVA_TRY(target);
  // One "user" role among several is enough here, unlike is_node_only, which demands that no other
  // role be present.
  if (!target->has_value() || !records::csv_contains((*target)->identity_type, "user")) return {};

  auto target_band = age_band(directory, target_id);
  MORVA_TRY(target_band);
  if (*target_band == AgeBand::adult) return refuse("target_is_self_sovereign");
  if (*target_band == AgeBand::unknown) return refuse("target_age_unverified");

  auto granter = directory.lookup_public_key(attestation.attesting_key_id);
  MORVA_TRY(granter);
  // An unknown granter is refused, while an unknown target above is outside the rule and admitted.
  if (!granter->has_value()) return refuse("granter_unresolved");
  if (!records::csv_contains((*granter)->identity_type, "user")) return refuse("granter_not_adult_user");
  auto granter_band = age_band(directory, attestation.attesting_key_id);
  MORVA_TRY(granter_band);
  // The comparison is with adult alone, so a granter of unknown age is refused too, with the same
  // reason as one who is not a user.
  if (*granter_band != AgeBand::adult) return refuse("granter_not_adult_user");
  return {};
}

// The first two refusals depend on the row alone and come before any read. The rest compare the
// attester's registered identity with what the prefix of the type demands.
Result<void> check_reserved_type_prefixes(const FederationDirectory& directory,
                                          const records::Attestation& attestation) {
  const std::string& type = attestation.attestation_type;
  const std::string& attester = attestation.attesting_key_id;
  // Only a row about oneself is refused here; the same type from another attester goes on to the
  // checks below.
  if (type.starts_with(CAPACITY_PREFIX) && attester == attestation.attested_key_id)
    return std::unexpected(fe::CapacitySelfEmissionRejected{attester, type});
  // The added colon keeps the match to whole segments: "age_self_declared:level:x" is refused,
  // "age_self_declared:levels" is not caught by this test.
  if (type == SELF_DECLARED_LEVEL || type.starts_with(std::string(SELF_DECLARED_LEVEL) + ":"))
    return std::unexpected(fe::DimensionRejected{type, "self_declared_level_reserved"});

  const bool accord = type.starts_with(ACCORD_PREFIX);
  const bool hard_case = type.starts_with(HARD_CASE_PREFIX);
  std::optional<records::ReservedNamespace> reserved;
  // The first namespace in list order whose prefix matches is used, so the order matters if
  // prefixes overlap.
  for (records::ReservedNamespace& ns : records::reserved_dimension_namespaces()) {
    if (!type.starts_with(ns.prefix)) continue;
    reserved = std::move(ns);
    break;
  }
  // Types without a restricted prefix leave here, so they cost no key lookup and cannot fail
  // because of one.
  if (!accord && !hard_case && !reserved) return {};

  auto key = directory.lookup_public_key(attester);
  MORVA_TRY(key);
  // The whole identity_type is compared, not its roles: a listed role does not qualify.
  const std::string emitter = key->has_value() ? (*key)->identity_type : std::string();

  // The three tests are independent. A type that matches both a fixed prefix and a listed
  // namespace has to satisfy both, and the fixed prefix is reported first.
  if (accord && emitter != ACCORD_HOLDER)
    return std::unexpected(fe::AccordDimensionRequiresAccordHolder{type, emitter});
  if (hard_case && emitter != SUBSTRATE_PERSIST)
    return std::unexpected(fe::ReservedPrefixEmitterMismatch{
        type, std::string(HARD_CASE_PREFIX), {std::string(SUBSTRATE_PERSIST)}, emitter});
  if (reserved &&
      std::find(reserved->required.begin(), reserved->required.end(), emitter) == reserved->required.end()) {
    // Sorting happens only on the way to a refusal, to report the accepted identities in a fixed
    // order; the search above does not depend on it.
    std::sort(reserved->required.begin(), reserved->required.end());
    return std::unexpected(
        fe::ReservedPrefixEmitterMismatch{type, reserved->prefix, reserved->required, emitter});
  }
  return {};
}

// Runs the rules in a fixed order and stops at the first error, so a row that breaks several is
// refused by the earliest.
Result<std::optional<std::uint8_t>> check_relational_rules(const FederationDirectory& directory,
                                                           const records::Attestation& attestation) {
  // The result is kept while the other rules run, because the number may be handed out only after
  // all of them have admitted the row.
  auto rule = check_withdraws_rule(directory, attestation);
  if (!rule) return rule;
  MORVA_TRY(check_moderation_authority(directory, attestation));
  MORVA_TRY(check_node_agency(directory, attestation));
  MORVA_TRY(check_user_target_steward_binding(directory, attestation));
  MORVA_TRY(check_reserved_type_prefixes(directory, attestation));
  return rule;
}

}  // namespace morva::persist::federation
