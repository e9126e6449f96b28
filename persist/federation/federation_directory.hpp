// FederationDirectory: the one road to the federation directory. The engine's operations, the
// admission and rooting rules, the engine services and the edge (through the directory capsule)
// read and write the directory only through these 128 operations, declared here in their fixed
// slot order (the order is the operations' numbering and must never change).
//
// Invariants: every operation is synchronous (database work blocks the calling thread) and
// returns its result or a federation::Error. A default operation is written once here against the
// interface and re-enters the implementor it runs on; an operation a backend has not built yet
// answers Unsupported with its own name; the fifteen "not implemented" defaults answer Backend
// "{name} not implemented for this backend" (the capsule proxy keeps those).
// Implementors: SqliteBackend and PostgresBackend (persist/store), the directory-capsule proxy.
// Not here: the SQL (each backend's own files), the admission checks (admission_checks.hpp).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/federation_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {
struct KeyRecord;
struct Attestation;
struct SignedAttestation;
struct LocalAttestationInput;
struct Revocation;
struct SignedRevocation;
struct IdentityOccurrence;
struct EncryptionPubkeys;
struct Family;
struct FamilyMember;
struct Community;
struct IdentityOccurrenceRevocation;
struct FamilyMembershipRevocation;
struct CommunityMembershipRevocation;
struct CommunityMember;
struct RosterMember;
struct LocationProof;
struct Organization;
struct OrgMembership;
struct SignedOrganization;
struct SignedOrgMembership;
struct PartnerRecord;
struct SignedPartnerRecord;
struct GroupRef;
struct GroupVersion;
struct RevokeSpec;
struct TrustGrant;
struct TrustRow;
struct TrustFilter;
struct Goal;
struct GoalsFilter;
struct PeerMetadataRow;
struct SharedInstanceLease;
struct TransportDestination;
struct HardCaseEvent;
struct WitnessCorpusRow;
struct FountainHeldMeta;
enum class CohortKind : std::uint8_t;
enum class TrustClass : std::uint8_t;
enum class FountainTier : std::uint8_t;
}  // namespace morva::persist::records

namespace morva {
struct Uuid;
}  // namespace morva

namespace morva::verify {
struct ThresholdMember;
struct ThresholdSignature;
struct WholenessWitness;
struct WitnessComparison;
struct AccordProposal;
struct AccordParticipation;
struct AccordDecision;
}  // namespace morva::verify

namespace morva::persist::federation {

struct StoredAccordProposal;
struct StoredAccordParticipation;
struct StoredAccordDecision;
struct ActiveHalt;
struct ConsentSlaReport;
struct PendingPqcRow;
enum class ConsentState : std::uint8_t;

using Error = records::federation::Error;
template <class T>
using Result = std::expected<T, Error>;

// The Unsupported answer of an operation this implementor does not provide.
[[nodiscard]] Error unsupported(std::string_view method);
// The Backend answer of the fifteen "not implemented" defaults.
[[nodiscard]] Error not_implemented(std::string_view method);

// Where an anti-entropy page resumes: after the row (asserted_at, attestation_id) in listing
// order. Without an id it resumes after every row asserted at that instant, which skips the rest
// of a tie group a page ended inside; a caller paging through passes the last row's id.
struct ListingCursor {
  Timestamp asserted_at;
  std::optional<std::string> attestation_id;
};

class FederationDirectory {
 public:
  template <class T>
  using Result = federation::Result<T>;
  using KeyRecord = records::KeyRecord;
  using Attestation = records::Attestation;
  using SignedAttestation = records::SignedAttestation;
  using LocalAttestationInput = records::LocalAttestationInput;
  using Revocation = records::Revocation;
  using SignedRevocation = records::SignedRevocation;
  using IdentityOccurrence = records::IdentityOccurrence;
  using EncryptionPubkeys = records::EncryptionPubkeys;
  using Family = records::Family;
  using FamilyMember = records::FamilyMember;
  using Community = records::Community;
  using IdentityOccurrenceRevocation = records::IdentityOccurrenceRevocation;
  using FamilyMembershipRevocation = records::FamilyMembershipRevocation;
  using CommunityMembershipRevocation = records::CommunityMembershipRevocation;
  using CommunityMember = records::CommunityMember;
  using RosterMember = records::RosterMember;
  using LocationProof = records::LocationProof;
  using Organization = records::Organization;
  using OrgMembership = records::OrgMembership;
  using SignedOrganization = records::SignedOrganization;
  using SignedOrgMembership = records::SignedOrgMembership;
  using PartnerRecord = records::PartnerRecord;
  using SignedPartnerRecord = records::SignedPartnerRecord;
  using GroupRef = records::GroupRef;
  using GroupVersion = records::GroupVersion;
  using RevokeSpec = records::RevokeSpec;
  using TrustGrant = records::TrustGrant;
  using TrustRow = records::TrustRow;
  using TrustFilter = records::TrustFilter;
  using Goal = records::Goal;
  using GoalsFilter = records::GoalsFilter;
  using PeerMetadataRow = records::PeerMetadataRow;
  using SharedInstanceLease = records::SharedInstanceLease;
  using TransportDestination = records::TransportDestination;
  using HardCaseEvent = records::HardCaseEvent;
  using WitnessCorpusRow = records::WitnessCorpusRow;
  using FountainHeldMeta = records::FountainHeldMeta;
  using CohortKind = records::CohortKind;
  using TrustClass = records::TrustClass;
  using FountainTier = records::FountainTier;
  using ThresholdMember = verify::ThresholdMember;
  using ThresholdSignature = verify::ThresholdSignature;
  using WholenessWitness = verify::WholenessWitness;
  using WitnessClassification = verify::WitnessComparison;
  using AccordProposal = verify::AccordProposal;
  using AccordParticipation = verify::AccordParticipation;
  using AccordDecision = verify::AccordDecision;

  FederationDirectory() = default;
  FederationDirectory(const FederationDirectory&) = delete;
  FederationDirectory& operator=(const FederationDirectory&) = delete;
  virtual ~FederationDirectory() = default;

  // --- keys ---
  /* 0 */ virtual Result<void> put_public_key(KeyRecord record) const;
  /* 1 */ virtual Result<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) const;
  /* 2 */ virtual Result<std::vector<KeyRecord>> lookup_keys_for_identity(
      std::string_view identity_ref) const;
  /* 3 */ virtual Result<std::vector<KeyRecord>> list_keys_by_identity_type(
      std::string_view identity_type) const;

  // --- attestations ---
  /* 4 */ virtual Result<void> put_attestation(SignedAttestation attestation) const;
  /* 5 */ virtual Result<std::string> attestation_upsert_local(LocalAttestationInput input) const;
  /* 6 */ virtual Result<std::string> attestation_insert_local(LocalAttestationInput input) const;
  /* 7 */ virtual Result<std::vector<std::string>> attestation_upsert_local_many(
      std::vector<LocalAttestationInput> inputs) const;
  /* 8 */ virtual Result<std::vector<std::string>> attestation_insert_local_many(
      std::vector<LocalAttestationInput> inputs) const;
  /* 9 */ virtual Result<std::vector<Attestation>> list_attestations_for(std::string_view key_id) const;
  /* 10 */ virtual Result<std::vector<Attestation>> list_attestations_by(std::string_view key_id) const;
  /* 11 */ virtual Result<std::vector<Attestation>> list_trusted_publisher_attestations(
      std::string_view content_hash) const;
  /* 12 */ virtual Result<std::vector<Attestation>> attestations_binding_content(
      std::string_view content_id) const;

  // --- revocations ---
  /* 13 */ virtual Result<void> put_revocation(SignedRevocation revocation) const;
  /* 14 */ virtual Result<std::vector<Revocation>> revocations_for(std::string_view revoked_key_id) const;

  // --- identity occurrences ---
  /* 15 */ virtual Result<void> put_identity_occurrence(IdentityOccurrence occurrence) const;
  /* 16 */ virtual Result<std::vector<IdentityOccurrence>> list_identity_occurrences_for(
      std::string_view identity_key_id) const;
  /* 17 */ virtual Result<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(
      std::string_view occurrence_key_id) const;
  /* 18 */ virtual Result<std::optional<EncryptionPubkeys>> resolve_encryption_keys(
      std::string_view occurrence_key_id) const;

  // --- families and communities ---
  /* 19 */ virtual Result<void> put_family(Family family) const;
  /* 20 */ virtual Result<bool> add_family_member(std::string_view family_key_id, FamilyMember member) const;
  /* 21 */ virtual Result<std::optional<Family>> lookup_family(std::string_view family_key_id) const;
  /* 22 */ virtual Result<std::vector<Family>> list_families_for_member(std::string_view member_key_id) const;
  /* 23 */ virtual Result<void> put_community(Community community) const;
  /* 24 */ virtual Result<std::optional<Community>> lookup_community(std::string_view community_key_id) const;
  /* 25 */ virtual Result<std::vector<Community>> list_communities_for_member(
      std::string_view member_key_id) const;

  // --- membership and occurrence revocations ---
  /* 26 */ virtual Result<void> put_identity_occurrence_revocation(
      IdentityOccurrenceRevocation revocation) const;
  /* 27 */ virtual Result<void> put_family_membership_revocation(FamilyMembershipRevocation revocation) const;
  /* 28 */ virtual Result<void> put_community_membership_revocation(
      CommunityMembershipRevocation revocation) const;
  /* 29 */ virtual Result<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string_view identity_key_id) const;
  /* 30 */ virtual Result<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string_view family_key_id) const;
  /* 31 */ virtual Result<std::vector<CommunityMembershipRevocation>>
  list_community_membership_revocations_for(std::string_view community_key_id) const;

  // --- locations, organisations and partner records ---
  /* 32 */ virtual Result<void> put_location_proof(LocationProof proof) const;
  /* 33 */ virtual Result<std::vector<LocationProof>> list_location_proofs_for(
      std::string_view subject_key_id) const;
  /* 34 */ virtual Result<std::vector<Community>> communities_containing(std::string_view cell_id) const;
  /* 35 */ virtual Result<void> put_organization(SignedOrganization organization,
                                                 const std::vector<ThresholdMember>& key_directory,
                                                 const std::vector<std::string>& root_stewards) const;
  /* 36 */ virtual Result<void> put_org_membership(SignedOrgMembership membership,
                                                   const std::vector<ThresholdMember>& key_directory,
                                                   const std::vector<std::string>& root_stewards) const;
  /* 37 */ virtual Result<void> put_partner_record(SignedPartnerRecord record,
                                                   const std::vector<ThresholdMember>& steward_roster) const;
  /* 38 */ virtual Result<std::vector<Organization>> list_organizations_for(std::string_view org_id) const;
  /* 39 */ virtual Result<std::vector<OrgMembership>> list_org_memberships_for(std::string_view org_id) const;
  /* 40 */ virtual Result<std::vector<PartnerRecord>> list_partner_records_for(
      std::string_view license_id) const;
  /* 41 */ virtual Result<std::vector<Organization>> list_organizations_since(
      std::optional<ListingCursor> after, std::uint32_t limit) const;
  /* 42 */ virtual Result<std::vector<OrgMembership>> list_org_memberships_since(
      std::optional<ListingCursor> after, std::uint32_t limit) const;
  /* 43 */ virtual Result<std::vector<PartnerRecord>> list_partner_records_since(
      std::optional<ListingCursor> after, std::uint32_t limit) const;
  /* 44 */ virtual Result<std::vector<SignedPartnerRecord>> list_signed_partner_records_since(
      std::optional<ListingCursor> after, std::uint32_t limit) const;

  // --- active rosters and cohort groups ---
  /* 45 */ virtual Result<std::vector<IdentityOccurrence>> list_identity_occurrences_for_active(
      std::string_view identity_key_id) const;
  /* 46 */ virtual Result<std::vector<Family>> list_families_for_member_active(
      std::string_view member_identity_key_id) const;
  /* 47 */ virtual Result<std::vector<Community>> list_communities_for_member_active(
      std::string_view member_identity_key_id) const;
  /* 48 */ virtual Result<std::vector<FamilyMember>> active_family_members(
      std::string_view family_key_id) const;
  /* 49 */ virtual Result<std::vector<CommunityMember>> active_community_members(
      std::string_view community_key_id) const;
  /* 50 */ virtual Result<bool> add_community_member(std::string_view community_key_id,
                                                     CommunityMember member) const;
  /* 51 */ virtual Result<std::vector<RosterMember>> active_members(CohortKind cohort,
                                                                    std::string_view group_key_id) const;
  /* 52 */ virtual Result<std::vector<KeyRecord>> active_member_keys(CohortKind cohort,
                                                                     std::string_view group_key_id) const;
  /* 53 */ virtual Result<std::optional<GroupRef>> lookup_group(CohortKind cohort,
                                                                std::string_view group_key_id) const;
  /* 54 */ virtual Result<std::vector<GroupRef>> groups_of(CohortKind cohort,
                                                           std::string_view member_key_id) const;
  /* 55 */ virtual Result<bool> add_member(CohortKind cohort, std::string_view group_key_id,
                                           RosterMember member) const;
  /* 56 */ virtual Result<void> revoke_member(CohortKind cohort, std::string_view group_key_id,
                                              std::string_view removed_key_id, RevokeSpec removal) const;
  /* 57 */ virtual Result<bool> swap_member(CohortKind cohort, std::string_view group_key_id,
                                            std::string_view out_key_id, RosterMember in_member,
                                            RevokeSpec removal) const;

  // --- group versions and quorum ---
  /* 58 */ virtual Result<std::uint32_t> supersede_group_row(CohortKind cohort, json::Value new_group,
                                                             std::optional<json::Value> authorization) const;
  /* 59 */ virtual Result<std::vector<GroupVersion>> list_group_versions(CohortKind cohort,
                                                                         std::string_view group_key_id) const;
  /* 60 */ virtual Result<std::uint32_t> supersede_family(Family family,
                                                          std::optional<json::Value> authorization) const;
  /* 61 */ virtual Result<std::uint32_t> supersede_community(Community community,
                                                             std::optional<json::Value> authorization) const;
  /* 62 */ virtual Result<std::uint32_t> supersede_affiliations(
      Community community, std::optional<json::Value> authorization) const;
  /* 63 */ virtual Result<std::vector<GroupVersion>> group_history(CohortKind cohort,
                                                                   std::string_view group_key_id) const;
  /* 64 */ virtual Result<std::optional<GroupVersion>> group_at(CohortKind cohort,
                                                                std::string_view group_key_id,
                                                                std::uint32_t version) const;
  /* 65 */ virtual Result<void> verify_membership_quorum(
      CohortKind cohort, std::string_view group_key_id, const json::Value& change_envelope,
      const std::vector<ThresholdSignature>& signatures) const;
  /* 66 */ virtual Result<json::Value> group_consensus_context(CohortKind cohort,
                                                               std::string_view group_key_id) const;
  /* 67 */ virtual Result<json::Value> build_membership_change_envelope(
      CohortKind cohort, std::string_view group_key_id, const std::vector<std::string>& new_member_key_ids,
      bool entrenched, std::optional<std::string_view> consensus_protocol) const;
  /* 68 */ virtual Result<std::uint32_t> supersede_family_with_quorum(
      Family family, const json::Value& change_envelope,
      const std::vector<ThresholdSignature>& signatures) const;
  /* 69 */ virtual Result<std::uint32_t> supersede_community_with_quorum(
      Community community, const json::Value& change_envelope,
      const std::vector<ThresholdSignature>& signatures) const;
  /* 70 */ virtual Result<std::uint32_t> supersede_affiliations_with_quorum(
      Community community, const json::Value& change_envelope,
      const std::vector<ThresholdSignature>& signatures) const;

  // --- delegations and the write-scope gate ---
  /* 71 */ virtual Result<std::vector<Attestation>> delegations_to(std::string_view key_id) const;
  /* 72 */ virtual Result<void> check_write_scope(std::string_view writer_key_id, std::string_view write_path,
                                                  std::string_view cohort_scope,
                                                  std::optional<std::string_view> cohort_target_id) const;

  // --- post-quantum completion and promotion ---
  /* 73 */ virtual Result<void> attach_key_pqc_signature(std::string_view key_id,
                                                         std::string_view pubkey_ml_dsa_65_base64,
                                                         std::string_view scrub_signature_pqc) const;
  /* 74 */ virtual Result<void> attach_attestation_pqc_signature(std::string_view attestation_id,
                                                                 std::string_view scrub_signature_pqc) const;
  /* 75 */ virtual Result<void> attach_revocation_pqc_signature(std::string_view revocation_id,
                                                                std::string_view scrub_signature_pqc) const;
  /* 76 */ virtual Result<std::optional<Attestation>> get_attestation(std::string_view attestation_id) const;
  /* 77 */ virtual Result<bool> promote_attestation(std::string_view attestation_id,
                                                    std::string_view original_content_hash,
                                                    std::string_view scrub_signature_classical,
                                                    std::optional<std::string_view> scrub_signature_pqc,
                                                    std::string_view scrub_key_id,
                                                    Timestamp scrub_timestamp) const;
  // The pending rows `owner_key_id` completes, oldest first: its own key row; the attestations
  // and revocations whose classical half it made (scrub_key_id).
  /* 78 */ virtual Result<std::vector<PendingPqcRow>> list_hybrid_pending_keys(
      std::int64_t limit, std::string_view owner_key_id) const;
  /* 79 */ virtual Result<std::vector<PendingPqcRow>> list_hybrid_pending_attestations(
      std::int64_t limit, std::string_view owner_key_id) const;
  /* 80 */ virtual Result<std::vector<PendingPqcRow>> list_hybrid_pending_revocations(
      std::int64_t limit, std::string_view owner_key_id) const;

  // --- trust columns and goals ---
  /* 81 */ virtual Result<void> grant_trust(TrustGrant grant) const;
  /* 82 */ virtual Result<void> revoke_trust(std::string_view key_id, std::string_view revoked_by) const;
  /* 83 */ virtual Result<std::optional<TrustRow>> lookup_trust(std::string_view key_id) const;
  /* 84 */ virtual Result<std::vector<TrustRow>> list_trusted_keys(TrustFilter filter) const;
  /* 85 */ virtual Result<void> put_goal(Goal goal) const;
  /* 86 */ virtual Result<std::optional<Goal>> get_goal(const Uuid& goal_id) const;
  /* 87 */ virtual Result<std::vector<Goal>> list_goals(GoalsFilter filter) const;
  /* 88 */ virtual Result<void> retire_goal(const Uuid& goal_id, Timestamp retired_at) const;

  // --- peers ---
  /* 89 */ virtual Result<void> add_peer_record(std::string_view key_id,
                                                std::string_view pubkey_ed25519_base64,
                                                std::string_view identity_type,
                                                std::optional<std::string> transport_identity) const;
  /* 90 */ virtual Result<void> remove_peer_record(std::string_view key_id, bool hard) const;
  /* 91 */ virtual Result<void> update_peer_alias(std::string_view key_id,
                                                  std::optional<std::string> alias) const;
  /* 92 */ virtual Result<void> update_peer_trust(std::string_view key_id, TrustClass trust) const;
  /* 93 */ virtual Result<void> update_peer_notes(std::string_view key_id,
                                                  std::optional<std::string> notes) const;
  /* 94 */ virtual Result<void> update_peer_policy(std::string_view key_id, json::Value policy) const;
  /* 95 */ virtual Result<std::optional<PeerMetadataRow>> peer_metadata_for(std::string_view key_id) const;

  // --- shared-instance leases and transport destinations ---
  /* 96 */ virtual Result<std::optional<SharedInstanceLease>> try_acquire_shared_instance(
      std::string_view instance_name, std::uint32_t owner_pid, std::string_view owner_hostname,
      std::optional<Duration> stale_after) const;
  /* 97 */ virtual Result<std::optional<SharedInstanceLease>> heartbeat_shared_instance(
      const SharedInstanceLease& lease) const;
  /* 98 */ virtual Result<std::optional<SharedInstanceLease>> lookup_shared_instance_lease(
      std::string_view instance_name) const;
  /* 99 */ virtual Result<void> release_shared_instance_lease(const SharedInstanceLease& lease) const;
  /* 100 */ virtual Result<void> put_transport_destination(const TransportDestination& destination) const;
  /* 101 */ virtual Result<std::vector<TransportDestination>> list_transport_destinations_for(
      std::string_view occurrence_key_id) const;
  /* 102 */ virtual Result<bool> remove_transport_destination(std::string_view occurrence_key_id,
                                                              std::string_view transport_kind,
                                                              std::string_view destination) const;

  // --- hard cases, witnesses and consent ---
  /* 103 */ virtual Result<void> record_hard_case(HardCaseEvent event) const;
  /* 104 */ virtual Result<std::vector<HardCaseEvent>> list_hard_case_events(
      std::optional<std::string_view> kind, std::optional<Timestamp> since) const;
  /* 105 */ virtual Result<void> put_wholeness_witness(
      WholenessWitness witness, std::string_view signature,
      std::optional<std::string_view> signature_ml_dsa_65, std::string_view pqc_key_id,
      std::string_view producer_pubkey_ed25519_base64,
      std::optional<std::string_view> producer_pubkey_ml_dsa_65_base64,
      std::optional<std::vector<std::string>> disclosed_leaves) const;
  /* 106 */ virtual Result<std::vector<WitnessCorpusRow>> list_wholeness_witnesses_for_peer(
      std::string_view peer_id) const;
  /* 107 */ virtual Result<std::optional<std::uint64_t>> last_witness_epoch_for_peer(
      std::string_view peer_id) const;
  /* 108 */ virtual Result<WitnessClassification> detect_witness_equivocation(std::string_view peer_id,
                                                                              Timestamp detected_at) const;
  /* 109 */ virtual Result<std::optional<ConsentState>> consent_state(std::string_view target_key_id,
                                                                      std::string_view subject_key_id,
                                                                      Timestamp at) const;
  /* 110 */ virtual Result<std::vector<Attestation>> list_consent_revocations(
      std::optional<Timestamp> since) const;
  /* 111 */ virtual Result<ConsentSlaReport> check_consent_sla(Timestamp now,
                                                               Duration promotion_window) const;

  // --- held fountain content ---
  /* 112 */ virtual Result<std::vector<FountainHeldMeta>> list_held_fountain_content(
      std::string_view publisher_key_id) const;
  /* 113 */ virtual Result<std::uint64_t> evict_fountain_content_to_tier(std::string_view content_id,
                                                                         std::string_view corpus_kind,
                                                                         FountainTier tier) const;
  /* 114 */ virtual Result<std::uint64_t> evict_fountain_content_hard_delete(
      std::string_view content_id, std::string_view corpus_kind) const;

  // --- accords and halts ---
  /* 115 */ virtual Result<void> put_accord_proposal(AccordProposal proposal,
                                                     std::optional<json::Value> authority_signature) const;
  /* 116 */ virtual Result<std::optional<StoredAccordProposal>> get_accord_proposal(
      std::string_view proposal_digest) const;
  /* 117 */ virtual Result<std::vector<StoredAccordProposal>> list_accord_proposals_by_anchor(
      std::string_view action, std::string_view prior_family_digest) const;
  /* 118 */ virtual Result<void> put_accord_participation(
      AccordParticipation participation, const std::vector<ThresholdMember>& standing_roster) const;
  /* 119 */ virtual Result<std::vector<StoredAccordParticipation>> list_accord_participations(
      std::string_view proposal_digest) const;
  /* 120 */ virtual Result<void> put_accord_decision(AccordDecision decision,
                                                     std::optional<json::Value> steward_signatures) const;
  /* 121 */ virtual Result<std::optional<StoredAccordDecision>> get_accord_decision(
      std::string_view proposal_digest) const;
  /* 122 */ virtual Result<void> set_active_halt(std::string_view family_key_id,
                                                 std::string_view active_halt_id) const;
  /* 123 */ virtual Result<std::optional<ActiveHalt>> get_active_halt(std::string_view family_key_id) const;
  /* 124 */ virtual Result<void> clear_active_halt(std::string_view family_key_id,
                                                   std::string_view active_halt_id) const;
  /* 125 */ virtual Result<void> issue_accord_nonce(std::string_view family_key_id,
                                                    std::string_view nonce) const;
  /* 126 */ virtual Result<bool> accord_nonce_issued(std::string_view family_key_id,
                                                     std::string_view nonce) const;

  // --- peers, continued ---
  // add_peer_record then update_peer_policy as one change: a refused policy leaves no peer
  // behind. The default runs the two in turn, for implementors without transactions.
  /* 127 */ virtual Result<void> add_peer_record_with_policy(std::string_view key_id,
                                                             std::string_view pubkey_ed25519_base64,
                                                             std::string_view identity_type,
                                                             std::optional<std::string> transport_identity,
                                                             json::Value policy) const;
};

}  // namespace morva::persist::federation
