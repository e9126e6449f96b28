// FederationDirectory: the one road to the federation directory. The engine's operations, the
// admission and rooting rules, the engine services and the edge (through the directory capsule)
// read and write the directory only through these 129 operations, listed once in their fixed
// slot order in directory_operations.def (the order is the operations' numbering and must never
// change) and declared here from that list.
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
struct KeyRowHash;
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
  using KeyRowHash = records::KeyRowHash;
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
  using ListingCursor = federation::ListingCursor;
  using StoredAccordProposal = federation::StoredAccordProposal;
  using StoredAccordParticipation = federation::StoredAccordParticipation;
  using StoredAccordDecision = federation::StoredAccordDecision;
  using ActiveHalt = federation::ActiveHalt;
  using ConsentSlaReport = federation::ConsentSlaReport;
  using PendingPqcRow = federation::PendingPqcRow;
  using ConsentState = federation::ConsentState;

  FederationDirectory() = default;
  FederationDirectory(const FederationDirectory&) = delete;
  FederationDirectory& operator=(const FederationDirectory&) = delete;
  virtual ~FederationDirectory() = default;

  // The operations, one virtual per entry of directory_operations.def (contracts there and in
  // the rules that use them).
#define MORVA_DIRECTORY_OP(result, name, params, args, default_body, proxy, backends) \
  [[nodiscard]] virtual result name params const;
#include "persist/federation/directory_operations.def"

  // A signer's key row as lookup_public_key finds it and, when there is one, the revocations of
  // its id as revocations_for lists them: what every signature check through the directory reads
  // (defined in key_in_force.hpp). Not an operation slot (no capsule message carries it): the
  // default makes the two reads; a backend that can reads both at once (one connection and one
  // look for other connections' commits, or one round trip).
  struct SigningRows;
  [[nodiscard]] virtual Result<SigningRows> signing_rows(std::string_view key_id) const;
};

}  // namespace morva::persist::federation
