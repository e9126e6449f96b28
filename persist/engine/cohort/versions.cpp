// The supersede paths and the quorum check: who decides a roster, protocol or entrenchment change
// under each rule, the deciders' signatures over the change envelope, and the refusal of a row
// whose rule names signers its roster does not hold, since it could never be changed again.
#include "persist/engine/cohort/versions.hpp"

#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/threshold.hpp"
#include "persist/engine/cohort/cohort_json.hpp"
#include "persist/engine/cohort/roster_authority.hpp"
#include "persist/federation/group_version_rules.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/store/directory/directory_communities.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <utility>

namespace morva::persist::engine::cohort {
namespace {

namespace fed = records::federation;
using federation::FederationDirectory;
using federation::Result;
using records::CohortKind;

fed::Error content_mismatch(CohortKind cohort) {
  return fed::InvalidArgument{fmt::format("supersede: the {} cohort takes {} content",
                                          records::cohort_kind_text(cohort),
                                          cohort == CohortKind::family ? "family" : "community")};
}

// The roster with each member's role: promoting or demoting a member changes who decides.
template <class Record>
std::set<std::pair<std::string, std::optional<std::string>>> roster_with_roles(const Record& record) {
  std::set<std::pair<std::string, std::optional<std::string>>> roster;
  for (const auto& member : record.members) roster.emplace(member.key_id, member.role);
  return roster;
}

template <class Record>
bool entrenched(const Record& record) {
  if constexpr (std::is_same_v<Record, records::Family>) {
    return record.consensus_protocol_entrenched;
  } else {
    return false;
  }
}

// Who the live group's rule names to decide a change of its roster, protocol or entrenchment, and
// how many of them must sign: "founder_only" its founders, every one; "unanimous" every member;
// "majority" more than half of them. None for a rule no signature count here can show ("quorum:"
// has its own gated supersede; "weighted:" and "custom:" name no signers).
struct Deciders {
  std::vector<std::string> key_ids;
  std::size_t needed = 0;
};
template <class Record>
std::optional<Deciders> deciders_of(const Record& live) {
  Deciders d;
  const std::string_view protocol = live.consensus_protocol;
  std::set<std::string> seen;
  for (const auto& member : live.members) {
    if (protocol == "founder_only" && member.role != std::optional<std::string>("founder")) continue;
    if (seen.insert(member.key_id).second) d.key_ids.push_back(member.key_id);
  }
  if (protocol == "founder_only" || protocol == "unanimous") {
    d.needed = d.key_ids.size();
  } else if (protocol == "majority") {
    d.needed = d.key_ids.size() / 2 + 1;
  } else {
    return std::nullopt;
  }
  if (d.key_ids.empty()) return std::nullopt;
  return d;
}

// A row whose rule names signers ("founder_only", "unanimous", "majority") but whose roster holds
// none of them could never authorise another change, so it is refused.
template <class Record>
Result<void> check_rule_names_someone(CohortKind cohort, const Record& next, std::string_view group_key_id) {
  const std::string_view protocol = next.consensus_protocol;
  if (protocol != "founder_only" && protocol != "unanimous" && protocol != "majority") return {};
  if (deciders_of(next)) return {};
  return std::unexpected(fed::InvalidArgument{fmt::format(
      "supersede: {} group {} under {} would have no {} on its roster, and no later change could be "
      "authorised",
      records::cohort_kind_text(cohort), text::debug_str(group_key_id), text::debug_str(protocol),
      protocol == "founder_only" ? "member with role \"founder\"" : "member")});
}

// The deciders' hybrid signatures, through keys in force now, over the change envelope, which must
// name exactly the new row (group, protocol, roster) and supersede the live one (the store checks
// the live roster and protocol it names inside its transaction).
template <class Record>
Result<void> check_deciders_signed(const FederationDirectory& directory, const Deciders& deciders,
                                   const Record& next, std::string_view group_key_id,
                                   const json::Value& authorization, const std::string& refusal) {
  const json::Value* envelope = authorization.is_object() ? authorization.find("change_envelope") : nullptr;
  const json::Value* listed = authorization.is_object() ? authorization.find("quorum_signatures") : nullptr;
  if (envelope == nullptr || listed == nullptr || envelope->find("supersedes") == nullptr)
    return std::unexpected(fed::InvalidArgument{refusal});
  MORVA_TRY(federation::check_supersede_envelope(group_key_id, federation::roster_entries(next),
                                                 next.consensus_protocol, *envelope));
  MORVA_TRY(federation::check_supersede_envelope_name(federation::group_name_of(next), *envelope));
  auto signatures = json::read_value<std::vector<verify::ThresholdSignature>>(*listed);
  if (!signatures)
    return std::unexpected(fed::InvalidArgument{
        fmt::format("supersede: authorization quorum_signatures: {}", signatures.error().text())});
  std::vector<verify::ThresholdMember> voters;
  for (const std::string& key_id : deciders.key_ids) {
    auto key = federation::signing_key_in_force(directory, key_id, Timestamp::now());
    MORVA_TRY(key);
    if (key->standing != federation::SigningKey::Standing::in_force) continue;
    voters.push_back(
        {key_id, key->key->pubkey_ed25519_base64, key->key->pubkey_ml_dsa_65_base64, std::nullopt});
  }
  auto bytes = verify::jcs_canonical_bytes(*envelope);
  if (!bytes)
    return std::unexpected(
        fed::InvalidArgument{fmt::format("supersede: change_envelope: {}", bytes.error().message())});
  if (voters.size() < deciders.needed)
    return std::unexpected(fed::InvalidArgument{refusal + " (too few of them hold a key in force)"});
  auto count = verify::verify_threshold_signatures(*bytes, voters, *signatures, deciders.needed);
  if (!count) return std::unexpected(fed::InvalidArgument{refusal + ": " + count.error().message()});
  return {};
}

// A plain supersede may rename a group, but a change of its roster (a member's role included),
// consensus protocol or entrenchment is for those its rule names: the quorum
// (cohort_supersede_group_with_quorum) for a "quorum:" group, the signatures of deciders_of in the
// authorization for the others. A caller's word is never enough, since anyone could otherwise replace a
// founder's family.
template <class Record>
Result<void> check_plain_change(const FederationDirectory& directory, CohortKind cohort, const Record& live,
                                const Record& next, std::string_view group_key_id,
                                const std::optional<json::Value>& authorization) {
  if (roster_with_roles(live) == roster_with_roles(next) &&
      live.consensus_protocol == next.consensus_protocol && entrenched(live) == entrenched(next))
    return {};
  if (quorum_governed(live.consensus_protocol)) {
    return std::unexpected(
        fed::InvalidArgument{fmt::format("supersede: {} group {} is governed by {}; a change of its roster, "
                                         "consensus protocol or entrenchment needs "
                                         "the membership quorum (cohort_supersede_group_with_quorum)",
                                         records::cohort_kind_text(cohort), text::debug_str(group_key_id),
                                         text::debug_str(live.consensus_protocol))});
  }
  const std::optional<Deciders> deciders = deciders_of(live);
  const std::string refusal = fmt::format(
      "supersede: {} group {} is governed by {}; a change of its roster, consensus protocol or entrenchment "
      "needs {} in its authorization {{\"change_envelope\", \"quorum_signatures\"}}",
      records::cohort_kind_text(cohort), text::debug_str(group_key_id),
      text::debug_str(live.consensus_protocol),
      !deciders
          ? std::string("signers its rule names, and it names none")
          : fmt::format("the signatures of {} of {}", deciders->needed, fmt::join(deciders->key_ids, ", ")));
  if (!deciders || !authorization) return std::unexpected(fed::InvalidArgument{refusal});
  return check_deciders_signed(directory, *deciders, next, group_key_id, *authorization, refusal);
}

Result<std::uint32_t> supersede_family(const FederationDirectory& directory, records::Family family,
                                       std::optional<json::Value> authorization) {
  if (!records::consensus_protocol_is_canonical(family.consensus_protocol))
    return std::unexpected(fed::ConsensusProtocolMalformed{family.consensus_protocol});
  MORVA_TRY(check_rule_names_someone(CohortKind::family, family, family.family_key_id));
  auto live = directory.lookup_family(family.family_key_id);
  MORVA_TRY(live);
  if (*live) {
    MORVA_TRY(check_plain_change(directory, CohortKind::family, **live, family, family.family_key_id,
                                 authorization));
  }
  return directory.supersede_family(std::move(family), std::move(authorization));
}

Result<std::uint32_t> supersede_community(const FederationDirectory& directory, CohortKind cohort,
                                          records::Community community,
                                          std::optional<json::Value> authorization) {
  if (!records::consensus_protocol_is_canonical(community.consensus_protocol))
    return std::unexpected(fed::ConsensusProtocolMalformed{community.consensus_protocol});
  MORVA_TRY(check_rule_names_someone(cohort, community, community.community_key_id));
  auto live = directory.lookup_community(community.community_key_id);
  MORVA_TRY(live);
  if (*live) {
    MORVA_TRY(store::check_community_admission(directory, community));
    MORVA_TRY(
        check_plain_change(directory, cohort, **live, community, community.community_key_id, authorization));
  }
  if (cohort == CohortKind::affiliations)
    return directory.supersede_affiliations(std::move(community), std::move(authorization));
  return directory.supersede_community(std::move(community), std::move(authorization));
}

}  // namespace

Result<std::uint32_t> cohort_supersede_group(const FederationDirectory& directory, CohortKind cohort,
                                             GroupContent content, std::optional<json::Value> authorization) {
  if (cohort == CohortKind::self)
    return std::unexpected(fed::InvalidArgument{"supersede: the `self` cohort is not versioned"});
  if (cohort == CohortKind::family) {
    auto* family = std::get_if<records::Family>(&content);
    if (family == nullptr) return std::unexpected(content_mismatch(cohort));
    return supersede_family(directory, std::move(*family), std::move(authorization));
  }
  auto* community = std::get_if<records::Community>(&content);
  if (community == nullptr) return std::unexpected(content_mismatch(cohort));
  return supersede_community(directory, cohort, std::move(*community), std::move(authorization));
}

Result<std::string> cohort_group_history(const FederationDirectory& directory, CohortKind cohort,
                                         std::string_view group_key_id) {
  auto history = directory.group_history(cohort, group_key_id);
  MORVA_TRY(history);
  return json_array_text(*history);
}

Result<std::optional<std::string>> cohort_group_at(const FederationDirectory& directory, CohortKind cohort,
                                                   std::string_view group_key_id, std::uint32_t version) {
  auto at = directory.group_at(cohort, group_key_id, version);
  MORVA_TRY(at);
  if (!*at) return std::optional<std::string>();
  return std::optional<std::string>(json::write_compact(**at));
}

Result<std::string> cohort_build_membership_change_envelope(
    const FederationDirectory& directory, CohortKind cohort, std::string_view group_key_id,
    const std::vector<std::string>& new_member_key_ids, bool entrenched_flag,
    std::optional<std::string_view> consensus_protocol) {
  auto envelope = directory.build_membership_change_envelope(cohort, group_key_id, new_member_key_ids,
                                                             entrenched_flag, consensus_protocol);
  MORVA_TRY(envelope);
  return json::write_compact(*envelope);
}

Result<void> cohort_verify_membership_quorum(const FederationDirectory& directory, CohortKind cohort,
                                             std::string_view group_key_id,
                                             const json::Value& change_envelope,
                                             const std::vector<verify::ThresholdSignature>& signatures) {
  return directory.verify_membership_quorum(cohort, group_key_id, change_envelope, signatures);
}

Result<std::uint32_t> cohort_supersede_group_with_quorum(
    const FederationDirectory& directory, CohortKind cohort, GroupContent content,
    const json::Value& change_envelope, const std::vector<verify::ThresholdSignature>& signatures) {
  if (cohort == CohortKind::self)
    return std::unexpected(fed::InvalidArgument{"supersede: the `self` cohort is not versioned"});
  if (cohort == CohortKind::family) {
    auto* family = std::get_if<records::Family>(&content);
    if (family == nullptr) return std::unexpected(content_mismatch(cohort));
    MORVA_TRY(check_rule_names_someone(cohort, *family, family->family_key_id));
    return directory.supersede_family_with_quorum(std::move(*family), change_envelope, signatures);
  }
  auto* community = std::get_if<records::Community>(&content);
  if (community == nullptr) return std::unexpected(content_mismatch(cohort));
  MORVA_TRY(check_rule_names_someone(cohort, *community, community->community_key_id));
  // The new roster joins under the community's admission, as put_community's does.
  MORVA_TRY(store::check_community_admission(directory, *community));
  if (cohort == CohortKind::affiliations)
    return directory.supersede_affiliations_with_quorum(std::move(*community), change_envelope, signatures);
  return directory.supersede_community_with_quorum(std::move(*community), change_envelope, signatures);
}

}  // namespace morva::persist::engine::cohort
