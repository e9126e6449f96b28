// Slots 60-70, written once against the interface: the typed supersedes of families, communities
// and affiliations groups, a group's history and its point-in-time read, and the
// membership-change quorum that gates a roster change on the consent of the current members.
//
// Invariants: every operation re-enters the directory it runs on, one awaited operation after
// another, with no SQL, lock or transaction of its own; the only write is the final supersede
// (slot 58, one transaction). The quorum counts only members active now (membership revocations
// applied), over a denominator of the active members: a removed member neither signs nor makes a
// majority harder to reach. A signer counts once, through a key that is registered, inside its
// validity window and not revoked now; one key cannot fill two seats. The envelope must
// supersede exactly the stored roster and protocol of the group (anti-replay).
// Not here: the version chain's SQL (store/directory/directory_group_versions.cpp), the envelope
// form and the hybrid signature count (morva-verify-core membership_change and threshold).
#include "base/try.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/genesis.hpp"
#include "morva-verify-core/membership_change.hpp"
#include "morva-verify-core/threshold.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/federation/group_version_rules.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::federation {
namespace {

namespace fed = records::federation;
using records::CohortKind;
using verify::AccordFamilyError;

constexpr std::string_view NO_QUORUM_TEXT = "the `self` cohort has no quorum / membership-change envelope";

// Slots 60-62: the protocol's shape, then the versioned supersede of the record's JSON form.
template <class Record>
Result<std::uint32_t> supersede_record(const FederationDirectory& directory, CohortKind cohort,
                                       const Record& record, std::optional<json::Value> authorization) {
  if (!records::consensus_protocol_is_canonical(record.consensus_protocol))
    return std::unexpected(fed::ConsensusProtocolMalformed{record.consensus_protocol});
  return directory.supersede_group_row(cohort, json::to_value(record), std::move(authorization));
}

template <class Record>
json::Value consensus_context(std::string_view key_id, std::string_view name, const Record& record,
                              bool entrenched) {
  json::Object context;
  context.insert_or_assign("family_key_id", json::Value(key_id));
  context.insert_or_assign("family_name", json::Value(name));
  context.insert_or_assign("members", json::Value(collect_roster_in_place(roster_entries(record))));
  context.insert_or_assign("consensus_protocol", json::Value(record.consensus_protocol));
  context.insert_or_assign("consensus_protocol_entrenched", json::Value(entrenched));
  return json::Value(std::move(context));
}

// One entry per key id whose key is registered and in force, in the set's (byte) order.
Result<std::vector<verify::ThresholdMember>> key_roster(const FederationDirectory& directory,
                                                        const std::set<std::string>& key_ids, Timestamp now) {
  std::vector<verify::ThresholdMember> roster;
  for (const std::string& key_id : key_ids) {
    auto key = signing_key_in_force(directory, key_id, now);
    MORVA_TRY(key);
    if (key->standing != SigningKey::Standing::in_force) continue;
    roster.push_back(
        {key_id, key->key->pubkey_ed25519_base64, key->key->pubkey_ml_dsa_65_base64, std::nullopt});
  }
  return roster;
}

// Signatures a change needs from `active` members when the stored protocol asks `m` of the `n`
// stored members: the protocol's share of the active roster, rounded up, and never less than a
// strict majority of it.
std::size_t active_threshold(std::uint64_t m, std::uint64_t n, std::size_t active) {
  const std::uint64_t share = (m * active + n - 1) / n;  // m <= n and active <= n: no overflow in practice
  return std::max<std::size_t>(static_cast<std::size_t>(share), active / 2 + 1);
}

// The envelope rules, then the quorum of the active members over the envelope's canonical bytes.
std::expected<void, AccordFamilyError> authorise_change(
    const json::Value& context, const json::Value& envelope, const std::vector<std::string>& active_ids,
    std::span<const verify::ThresholdSignature> signatures,
    std::span<const verify::ThresholdMember> directory) {
  if (auto rules = verify::check_membership_envelope(context, envelope, directory); !rules) return rules;
  // The envelope's rules bind the prior roster; the prior protocol is bound here.
  const json::Value* supersedes = envelope.find("supersedes");
  const json::Value* prior_protocol =
      supersedes != nullptr ? supersedes->find("prior_consensus_protocol") : nullptr;
  if (prior_protocol == nullptr || *prior_protocol != *context.find("consensus_protocol"))
    return std::unexpected(
        AccordFamilyError::malformed("supersedes.prior_consensus_protocol does not match the prior group"));

  auto stored_threshold = verify::group_quorum_threshold(context);
  MORVA_TRY(stored_threshold);
  if (active_ids.empty())
    return std::unexpected(AccordFamilyError::malformed("the group has no active member to consent"));
  const std::size_t stored_members = context.find("members")->as_array().size();
  const std::size_t threshold = active_threshold(*stored_threshold, stored_members, active_ids.size());

  std::vector<verify::ThresholdMember> voters;
  for (const std::string& id : active_ids) {
    auto entry = std::find_if(directory.begin(), directory.end(),
                              [&](const verify::ThresholdMember& m) { return m.member_id == id; });
    if (entry != directory.end()) voters.push_back(*entry);
  }
  if (auto unique = verify::check_founder_keys_unique(voters); !unique) return unique;
  auto bytes = verify::jcs_canonical_bytes(envelope);
  if (!bytes)
    return std::unexpected(AccordFamilyError(AccordFamilyError::Canonicalize{bytes.error().message()}));
  auto count = verify::verify_threshold_signatures(*bytes, voters, signatures, threshold);
  if (count) return {};
  const verify::QuorumError& error = count.error();
  if (error.kind() == verify::QuorumError::Kind::Insufficient)
    return std::unexpected(
        AccordFamilyError(AccordFamilyError::QuorumNotMet{error.valid(), error.threshold()}));
  return std::unexpected(AccordFamilyError(AccordFamilyError::QuorumRejected{error.debug()}));
}

json::Value quorum_authorization(const json::Value& change_envelope,
                                 const std::vector<verify::ThresholdSignature>& signatures) {
  json::Object authorization;
  authorization.insert_or_assign("change_envelope", change_envelope);
  authorization.insert_or_assign("quorum_signatures", json::to_value(signatures));
  return json::Value(std::move(authorization));
}

// The authorization a quorum supersede stores: the envelope must supersede exactly `record`'s
// stored roster and protocol (and, with `entrenched`, carry the same entrenchment flag), and the
// group's active members must have signed it.
template <class Record>
Result<json::Value> checked_quorum_authorization(const FederationDirectory& directory, CohortKind cohort,
                                                 std::string_view group_key_id, const Record& record,
                                                 std::optional<bool> entrenched,
                                                 const json::Value& change_envelope,
                                                 const std::vector<verify::ThresholdSignature>& signatures) {
  MORVA_TRY(check_supersede_envelope(group_key_id, roster_entries(record), record.consensus_protocol,
                                     change_envelope));
  MORVA_TRY(check_supersede_envelope_name(group_name_of(record), change_envelope));
  if (entrenched) {
    // The verifier keeps entrenchment in the envelope; the row written must say the same.
    const json::Value* flag = change_envelope.find("consensus_protocol_entrenched");
    const bool envelope_entrenched = flag != nullptr && flag->is_bool() && flag->as_bool();
    if (envelope_entrenched != *entrenched) {
      return std::unexpected(fed::InvalidArgument{
          fmt::format("supersede: change_envelope consensus_protocol_entrenched {} != superseding row {}",
                      envelope_entrenched, *entrenched)});
    }
  }
  MORVA_TRY(directory.verify_membership_quorum(cohort, group_key_id, change_envelope, signatures));
  return quorum_authorization(change_envelope, signatures);
}

}  // namespace

// The versioned supersede and the chain read are the backends' own (one transaction each).
auto FederationDirectory::supersede_group_row(CohortKind, json::Value, std::optional<json::Value>) const
    -> Result<std::uint32_t> {
  return std::unexpected(unsupported("supersede_group_row"));
}

auto FederationDirectory::list_group_versions(CohortKind, std::string_view) const
    -> Result<std::vector<GroupVersion>> {
  return std::unexpected(unsupported("list_group_versions"));
}

auto FederationDirectory::supersede_family(Family family, std::optional<json::Value> authorization) const
    -> Result<std::uint32_t> {
  return supersede_record(*this, CohortKind::family, family, std::move(authorization));
}

auto FederationDirectory::supersede_community(Community community,
                                              std::optional<json::Value> authorization) const
    -> Result<std::uint32_t> {
  return supersede_record(*this, CohortKind::community, community, std::move(authorization));
}

auto FederationDirectory::supersede_affiliations(Community community,
                                                 std::optional<json::Value> authorization) const
    -> Result<std::uint32_t> {
  return supersede_record(*this, CohortKind::affiliations, community, std::move(authorization));
}

auto FederationDirectory::group_history(CohortKind cohort, std::string_view group_key_id) const
    -> Result<std::vector<GroupVersion>> {
  return list_group_versions(cohort, group_key_id);
}

auto FederationDirectory::group_at(CohortKind cohort, std::string_view group_key_id,
                                   std::uint32_t version) const -> Result<std::optional<GroupVersion>> {
  auto chain = list_group_versions(cohort, group_key_id);
  MORVA_TRY(chain);
  return find_by_version(std::move(*chain), version);
}

auto FederationDirectory::group_consensus_context(CohortKind cohort, std::string_view group_key_id) const
    -> Result<json::Value> {
  if (cohort == CohortKind::self) return std::unexpected(fed::InvalidArgument{std::string(NO_QUORUM_TEXT)});
  if (cohort == CohortKind::family) {
    auto family = lookup_family(group_key_id);
    MORVA_TRY(family);
    if (!*family)
      return std::unexpected(fed::InvalidArgument{fmt::format("unknown family group {}", group_key_id)});
    const Family& f = **family;
    return consensus_context(f.family_key_id, f.family_name, f, f.consensus_protocol_entrenched);
  }
  auto community = lookup_community(group_key_id);
  MORVA_TRY(community);
  if (!*community)
    return std::unexpected(fed::InvalidArgument{fmt::format("unknown community group {}", group_key_id)});
  const Community& c = **community;
  return consensus_context(c.community_key_id, c.community_name, c, false);
}

auto FederationDirectory::build_membership_change_envelope(
    CohortKind cohort, std::string_view group_key_id, const std::vector<std::string>& new_member_key_ids,
    bool entrenched, std::optional<std::string_view> consensus_protocol) const -> Result<json::Value> {
  auto context = group_consensus_context(cohort, group_key_id);
  MORVA_TRY(context);
  const verify::Role role = cohort == CohortKind::family ? verify::Role::founder : verify::Role::member;
  return verify::build_membership_change(*context, new_member_key_ids, role, entrenched, consensus_protocol);
}

auto FederationDirectory::verify_membership_quorum(CohortKind cohort, std::string_view group_key_id,
                                                   const json::Value& change_envelope,
                                                   const std::vector<ThresholdSignature>& signatures) const
    -> Result<void> {
  auto context = group_consensus_context(cohort, group_key_id);
  MORVA_TRY(context);
  auto active = active_members(cohort, group_key_id);
  MORVA_TRY(active);

  std::vector<std::string> active_ids;
  std::set<std::string> key_ids;
  for (const RosterMember& member : *active) {
    if (key_ids.insert(member.key_id).second) active_ids.push_back(member.key_id);
  }
  if (const json::Value* proposed = change_envelope.find("members");
      proposed != nullptr && proposed->is_array()) {
    for (const json::Value& member : proposed->as_array()) {
      const json::Value* key_id = member.is_object() ? member.find("key_id") : nullptr;
      if (key_id != nullptr && key_id->is_string()) key_ids.emplace(key_id->as_string());
    }
  }
  auto directory = key_roster(*this, key_ids, Timestamp::now());
  MORVA_TRY(directory);

  auto authorised = authorise_change(*context, change_envelope, active_ids, signatures, *directory);
  if (!authorised) {
    return std::unexpected(fed::InvalidArgument{fmt::format(
        "verify_membership_quorum: membership change not authorized: {}", authorised.error().message())});
  }
  return {};
}

auto FederationDirectory::supersede_family_with_quorum(
    Family family, const json::Value& change_envelope,
    const std::vector<ThresholdSignature>& signatures) const -> Result<std::uint32_t> {
  auto authorization =
      checked_quorum_authorization(*this, CohortKind::family, family.family_key_id, family,
                                   family.consensus_protocol_entrenched, change_envelope, signatures);
  MORVA_TRY(authorization);
  return supersede_family(std::move(family), std::move(*authorization));
}

auto FederationDirectory::supersede_community_with_quorum(
    Community community, const json::Value& change_envelope,
    const std::vector<ThresholdSignature>& signatures) const -> Result<std::uint32_t> {
  auto authorization = checked_quorum_authorization(*this, CohortKind::community, community.community_key_id,
                                                    community, std::nullopt, change_envelope, signatures);
  MORVA_TRY(authorization);
  return supersede_community(std::move(community), std::move(*authorization));
}

auto FederationDirectory::supersede_affiliations_with_quorum(
    Community community, const json::Value& change_envelope,
    const std::vector<ThresholdSignature>& signatures) const -> Result<std::uint32_t> {
  auto authorization =
      checked_quorum_authorization(*this, CohortKind::affiliations, community.community_key_id, community,
                                   std::nullopt, change_envelope, signatures);
  MORVA_TRY(authorization);
  return supersede_affiliations(std::move(community), std::move(*authorization));
}

}  // namespace morva::persist::federation
