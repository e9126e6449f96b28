// What an implementor inherits for slots 32 to 127 until it provides them: Unsupported, or for
// the fifteen operations that only the database backends provide, Backend "{name} not
// implemented for this backend".
#include "base/uuid.hpp"
#include "morva-verify-core/accord.hpp"
#include "morva-verify-core/threshold.hpp"
#include "morva-verify-core/wholeness_witness.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/attestations/trust_grant.hpp"
#include "persist/records/blobs/fountain_records.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/groups/goal.hpp"
#include "persist/records/groups/organization.hpp"
#include "persist/records/groups/partner_record.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/location_proof.hpp"
#include "persist/records/keys/peer_metadata.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/records/keys/shared_instance_lease.hpp"
#include "persist/records/signing/wholeness_witness_checks.hpp"

#include <utility>

namespace morva::persist::federation {

auto FederationDirectory::put_location_proof(LocationProof) const -> Result<void> {
  return std::unexpected(unsupported("put_location_proof"));
}
auto FederationDirectory::list_location_proofs_for(std::string_view) const
    -> Result<std::vector<LocationProof>> {
  return std::unexpected(unsupported("list_location_proofs_for"));
}
auto FederationDirectory::communities_containing(std::string_view) const -> Result<std::vector<Community>> {
  return std::unexpected(unsupported("communities_containing"));
}
auto FederationDirectory::put_organization(SignedOrganization, const std::vector<ThresholdMember>&,
                                           const std::vector<std::string>&) const -> Result<void> {
  return std::unexpected(unsupported("put_organization"));
}
auto FederationDirectory::put_org_membership(SignedOrgMembership, const std::vector<ThresholdMember>&,
                                             const std::vector<std::string>&) const -> Result<void> {
  return std::unexpected(unsupported("put_org_membership"));
}
auto FederationDirectory::put_partner_record(SignedPartnerRecord, const std::vector<ThresholdMember>&) const
    -> Result<void> {
  return std::unexpected(unsupported("put_partner_record"));
}
auto FederationDirectory::list_organizations_for(std::string_view) const
    -> Result<std::vector<Organization>> {
  return std::unexpected(unsupported("list_organizations_for"));
}
auto FederationDirectory::list_org_memberships_for(std::string_view) const
    -> Result<std::vector<OrgMembership>> {
  return std::unexpected(unsupported("list_org_memberships_for"));
}
auto FederationDirectory::list_partner_records_for(std::string_view) const
    -> Result<std::vector<PartnerRecord>> {
  return std::unexpected(unsupported("list_partner_records_for"));
}
auto FederationDirectory::list_organizations_since(std::optional<ListingCursor>, std::uint32_t) const
    -> Result<std::vector<Organization>> {
  return std::unexpected(unsupported("list_organizations_since"));
}
auto FederationDirectory::list_org_memberships_since(std::optional<ListingCursor>, std::uint32_t) const
    -> Result<std::vector<OrgMembership>> {
  return std::unexpected(unsupported("list_org_memberships_since"));
}
auto FederationDirectory::list_partner_records_since(std::optional<ListingCursor>, std::uint32_t) const
    -> Result<std::vector<PartnerRecord>> {
  return std::unexpected(unsupported("list_partner_records_since"));
}
auto FederationDirectory::list_signed_partner_records_since(std::optional<ListingCursor>, std::uint32_t) const
    -> Result<std::vector<SignedPartnerRecord>> {
  return std::unexpected(unsupported("list_signed_partner_records_since"));
}
auto FederationDirectory::attach_key_pqc_signature(std::string_view, std::string_view, std::string_view) const
    -> Result<void> {
  return std::unexpected(unsupported("attach_key_pqc_signature"));
}
auto FederationDirectory::attach_attestation_pqc_signature(std::string_view, std::string_view) const
    -> Result<void> {
  return std::unexpected(unsupported("attach_attestation_pqc_signature"));
}
auto FederationDirectory::attach_revocation_pqc_signature(std::string_view, std::string_view) const
    -> Result<void> {
  return std::unexpected(unsupported("attach_revocation_pqc_signature"));
}
auto FederationDirectory::promote_attestation(std::string_view, std::string_view, std::string_view,
                                              std::optional<std::string_view>, std::string_view,
                                              Timestamp) const -> Result<bool> {
  return std::unexpected(unsupported("promote_attestation"));
}
auto FederationDirectory::list_hybrid_pending_keys(std::int64_t, std::string_view) const
    -> Result<std::vector<PendingPqcRow>> {
  return std::unexpected(unsupported("list_hybrid_pending_keys"));
}
auto FederationDirectory::list_hybrid_pending_attestations(std::int64_t, std::string_view) const
    -> Result<std::vector<PendingPqcRow>> {
  return std::unexpected(unsupported("list_hybrid_pending_attestations"));
}
auto FederationDirectory::list_hybrid_pending_revocations(std::int64_t, std::string_view) const
    -> Result<std::vector<PendingPqcRow>> {
  return std::unexpected(unsupported("list_hybrid_pending_revocations"));
}
auto FederationDirectory::grant_trust(TrustGrant) const -> Result<void> {
  return std::unexpected(not_implemented("grant_trust"));
}
auto FederationDirectory::revoke_trust(std::string_view, std::string_view) const -> Result<void> {
  return std::unexpected(not_implemented("revoke_trust"));
}
auto FederationDirectory::lookup_trust(std::string_view) const -> Result<std::optional<TrustRow>> {
  return std::unexpected(not_implemented("lookup_trust"));
}
auto FederationDirectory::list_trusted_keys(TrustFilter) const -> Result<std::vector<TrustRow>> {
  return std::unexpected(not_implemented("list_trusted_keys"));
}
auto FederationDirectory::put_goal(Goal) const -> Result<void> {
  return std::unexpected(not_implemented("put_goal"));
}
auto FederationDirectory::get_goal(const Uuid&) const -> Result<std::optional<Goal>> {
  return std::unexpected(not_implemented("get_goal"));
}
auto FederationDirectory::list_goals(GoalsFilter) const -> Result<std::vector<Goal>> {
  return std::unexpected(not_implemented("list_goals"));
}
auto FederationDirectory::retire_goal(const Uuid&, Timestamp) const -> Result<void> {
  return std::unexpected(not_implemented("retire_goal"));
}
auto FederationDirectory::add_peer_record(std::string_view, std::string_view, std::string_view,
                                          std::optional<std::string>) const -> Result<void> {
  return std::unexpected(unsupported("add_peer_record"));
}
auto FederationDirectory::remove_peer_record(std::string_view, bool) const -> Result<void> {
  return std::unexpected(unsupported("remove_peer_record"));
}
auto FederationDirectory::update_peer_alias(std::string_view, std::optional<std::string>) const
    -> Result<void> {
  return std::unexpected(unsupported("update_peer_alias"));
}
auto FederationDirectory::update_peer_trust(std::string_view, TrustClass) const -> Result<void> {
  return std::unexpected(unsupported("update_peer_trust"));
}
auto FederationDirectory::update_peer_notes(std::string_view, std::optional<std::string>) const
    -> Result<void> {
  return std::unexpected(unsupported("update_peer_notes"));
}
auto FederationDirectory::update_peer_policy(std::string_view, json::Value) const -> Result<void> {
  return std::unexpected(unsupported("update_peer_policy"));
}
auto FederationDirectory::peer_metadata_for(std::string_view) const
    -> Result<std::optional<PeerMetadataRow>> {
  return std::unexpected(unsupported("peer_metadata_for"));
}
auto FederationDirectory::try_acquire_shared_instance(std::string_view, std::uint32_t, std::string_view,
                                                      std::optional<Duration>) const
    -> Result<std::optional<SharedInstanceLease>> {
  return std::unexpected(unsupported("try_acquire_shared_instance"));
}
auto FederationDirectory::heartbeat_shared_instance(const SharedInstanceLease&) const
    -> Result<std::optional<SharedInstanceLease>> {
  return std::unexpected(unsupported("heartbeat_shared_instance"));
}
auto FederationDirectory::lookup_shared_instance_lease(std::string_view) const
    -> Result<std::optional<SharedInstanceLease>> {
  return std::unexpected(unsupported("lookup_shared_instance_lease"));
}
auto FederationDirectory::release_shared_instance_lease(const SharedInstanceLease&) const -> Result<void> {
  return std::unexpected(unsupported("release_shared_instance_lease"));
}
auto FederationDirectory::put_transport_destination(const TransportDestination&) const -> Result<void> {
  return std::unexpected(unsupported("put_transport_destination"));
}
auto FederationDirectory::list_transport_destinations_for(std::string_view) const
    -> Result<std::vector<TransportDestination>> {
  return std::unexpected(unsupported("list_transport_destinations_for"));
}
auto FederationDirectory::remove_transport_destination(std::string_view, std::string_view,
                                                       std::string_view) const -> Result<bool> {
  return std::unexpected(not_implemented("remove_transport_destination"));
}
auto FederationDirectory::record_hard_case(HardCaseEvent) const -> Result<void> {
  return std::unexpected(not_implemented("record_hard_case"));
}
auto FederationDirectory::list_hard_case_events(std::optional<std::string_view>,
                                                std::optional<Timestamp>) const
    -> Result<std::vector<HardCaseEvent>> {
  return std::unexpected(not_implemented("list_hard_case_events"));
}
auto FederationDirectory::put_wholeness_witness(WholenessWitness, std::string_view,
                                                std::optional<std::string_view>, std::string_view,
                                                std::string_view, std::optional<std::string_view>,
                                                std::optional<std::vector<std::string>>) const
    -> Result<void> {
  return std::unexpected(not_implemented("put_wholeness_witness"));
}
auto FederationDirectory::list_wholeness_witnesses_for_peer(std::string_view) const
    -> Result<std::vector<WitnessCorpusRow>> {
  return std::unexpected(not_implemented("list_wholeness_witnesses_for_peer"));
}
auto FederationDirectory::last_witness_epoch_for_peer(std::string_view) const
    -> Result<std::optional<std::uint64_t>> {
  return std::unexpected(not_implemented("last_witness_epoch_for_peer"));
}
auto FederationDirectory::list_consent_revocations(std::optional<Timestamp>) const
    -> Result<std::vector<Attestation>> {
  return std::unexpected(not_implemented("list_consent_revocations"));
}
auto FederationDirectory::list_held_fountain_content(std::string_view) const
    -> Result<std::vector<FountainHeldMeta>> {
  return std::unexpected(unsupported("list_held_fountain_content"));
}
auto FederationDirectory::evict_fountain_content_to_tier(std::string_view, std::string_view,
                                                         FountainTier) const -> Result<std::uint64_t> {
  return std::unexpected(unsupported("evict_fountain_content_to_tier"));
}
auto FederationDirectory::evict_fountain_content_hard_delete(std::string_view, std::string_view) const
    -> Result<std::uint64_t> {
  return std::unexpected(unsupported("evict_fountain_content_hard_delete"));
}
auto FederationDirectory::put_accord_proposal(AccordProposal, std::optional<json::Value>) const
    -> Result<void> {
  return std::unexpected(unsupported("put_accord_proposal"));
}
auto FederationDirectory::get_accord_proposal(std::string_view) const
    -> Result<std::optional<StoredAccordProposal>> {
  return std::unexpected(unsupported("get_accord_proposal"));
}
auto FederationDirectory::list_accord_proposals_by_anchor(std::string_view, std::string_view) const
    -> Result<std::vector<StoredAccordProposal>> {
  return std::unexpected(unsupported("list_accord_proposals_by_anchor"));
}
auto FederationDirectory::put_accord_participation(AccordParticipation,
                                                   const std::vector<ThresholdMember>&) const
    -> Result<void> {
  return std::unexpected(unsupported("put_accord_participation"));
}
auto FederationDirectory::list_accord_participations(std::string_view) const
    -> Result<std::vector<StoredAccordParticipation>> {
  return std::unexpected(unsupported("list_accord_participations"));
}
auto FederationDirectory::put_accord_decision(AccordDecision, std::optional<json::Value>) const
    -> Result<void> {
  return std::unexpected(unsupported("put_accord_decision"));
}
auto FederationDirectory::get_accord_decision(std::string_view) const
    -> Result<std::optional<StoredAccordDecision>> {
  return std::unexpected(unsupported("get_accord_decision"));
}
auto FederationDirectory::set_active_halt(std::string_view, std::string_view) const -> Result<void> {
  return std::unexpected(unsupported("set_active_halt"));
}
auto FederationDirectory::get_active_halt(std::string_view) const -> Result<std::optional<ActiveHalt>> {
  return std::unexpected(unsupported("get_active_halt"));
}
auto FederationDirectory::clear_active_halt(std::string_view, std::string_view) const -> Result<void> {
  return std::unexpected(unsupported("clear_active_halt"));
}
auto FederationDirectory::issue_accord_nonce(std::string_view, std::string_view) const -> Result<void> {
  return std::unexpected(unsupported("issue_accord_nonce"));
}
auto FederationDirectory::accord_nonce_issued(std::string_view, std::string_view) const -> Result<bool> {
  return std::unexpected(unsupported("accord_nonce_issued"));
}
auto FederationDirectory::add_peer_record_with_policy(std::string_view key_id,
                                                      std::string_view pubkey_ed25519_base64,
                                                      std::string_view identity_type,
                                                      std::optional<std::string> transport_identity,
                                                      json::Value policy) const -> Result<void> {
  if (auto added =
          add_peer_record(key_id, pubkey_ed25519_base64, identity_type, std::move(transport_identity));
      !added) {
    return added;
  }
  return update_peer_policy(key_id, std::move(policy));
}

}  // namespace morva::persist::federation
