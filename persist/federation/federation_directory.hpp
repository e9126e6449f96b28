// FederationDirectory: the one road to the federation directory. The engine's operations, the
// admission and rooting rules, the engine services and the edge (through the directory capsule)
// read and write the directory only through these 127 operations, declared here in their fixed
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

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persist/records/federation_error.hpp"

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
}  // namespace morva::persist::records

namespace morva::persist::federation {

using Error = records::federation::Error;
template <class T>
using Result = std::expected<T, Error>;

// The Unsupported answer of an operation this implementor does not provide.
[[nodiscard]] Error unsupported(std::string_view method);
// The Backend answer of the fifteen "not implemented" defaults.
[[nodiscard]] Error not_implemented(std::string_view method);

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

  FederationDirectory() = default;
  FederationDirectory(const FederationDirectory&) = delete;
  FederationDirectory& operator=(const FederationDirectory&) = delete;
  virtual ~FederationDirectory() = default;

  // --- keys ---
  /* 0 */ virtual Result<void> put_public_key(KeyRecord record) const;
  /* 1 */ virtual Result<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) const;
  /* 2 */ virtual Result<std::vector<KeyRecord>> lookup_keys_for_identity(std::string_view identity_ref) const;
  /* 3 */ virtual Result<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view identity_type) const;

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
  /* 12 */ virtual Result<std::vector<Attestation>> attestations_binding_content(std::string_view content_id) const;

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
  /* 25 */ virtual Result<std::vector<Community>> list_communities_for_member(std::string_view member_key_id) const;

  // --- membership and occurrence revocations ---
  /* 26 */ virtual Result<void> put_identity_occurrence_revocation(IdentityOccurrenceRevocation revocation) const;
  /* 27 */ virtual Result<void> put_family_membership_revocation(FamilyMembershipRevocation revocation) const;
  /* 28 */ virtual Result<void> put_community_membership_revocation(CommunityMembershipRevocation revocation) const;
  /* 29 */ virtual Result<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
      std::string_view identity_key_id) const;
  /* 30 */ virtual Result<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string_view family_key_id) const;
  /* 31 */ virtual Result<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string_view community_key_id) const;

  // --- slots 32 to 126 ---
  /* 72 */ virtual Result<void> check_write_scope(std::string_view writer_key_id, std::string_view write_path,
                                                  std::string_view cohort_scope,
                                                  std::optional<std::string_view> cohort_target_id) const;
  /* 76 */ virtual Result<std::optional<Attestation>> get_attestation(std::string_view attestation_id) const;
};

}  // namespace morva::persist::federation
