// The operations and answers that cross the engine's capsules as JSON text: directory calls,
// outbound-queue calls and signer calls, with their result enumerations.
//
// Invariants: every enumeration is externally tagged; an operation without members is still an
// object ({"ListAccordHolders":{}}, also [] when read); the plain answers "Unit" and "Abandoned"
// are bare strings. Optional members are written as null and may be left out when read (the
// array form needs every member). Byte strings are arrays of numbers 0..255, never base64.
// Not here: executing the operations and carrying the texts through the capsules; the records
// carried inside (their own headers).
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/analytics/operational_records.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/blobs/fountain_records.hpp"
#include "persist/records/engine_payloads.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/groups/organization.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/location_proof.hpp"
#include "persist/records/keys/peer_metadata.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/records/keys/shared_instance_lease.hpp"
#include "persist/records/signing/hybrid_policy.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morva::persist::records {

using Sha256Bytes = std::array<std::uint8_t, 32>;

// --- directory capsule ------------------------------------------------------------------------

namespace directory_op {
struct LookupPublicKey {
  std::string key_id;
  friend bool operator==(const LookupPublicKey&, const LookupPublicKey&) = default;
};
struct PutTransportDestination {
  TransportDestination destination;
  friend bool operator==(const PutTransportDestination&, const PutTransportDestination&) = default;
};
struct ListTransportDestinationsFor {
  std::string occurrence_key_id;
  friend bool operator==(const ListTransportDestinationsFor&, const ListTransportDestinationsFor&) = default;
};
struct LookupSharedInstanceLease {
  std::string instance_name;
  friend bool operator==(const LookupSharedInstanceLease&, const LookupSharedInstanceLease&) = default;
};
struct AcquireSharedInstanceLease {
  std::string instance_name;
  std::int32_t owner_pid = 0;  // signed: -1 reads
  std::string owner_hostname;
  std::optional<Duration> stale_after;
  friend bool operator==(const AcquireSharedInstanceLease&, const AcquireSharedInstanceLease&) = default;
};
// The lease as its holder last saw it: the directory acts only where instance_name,
// lease_version and owner_pid all still match.
struct HeartbeatSharedInstance {
  SharedInstanceLease lease;
  friend bool operator==(const HeartbeatSharedInstance&, const HeartbeatSharedInstance&) = default;
};
struct ReleaseSharedInstanceLease {
  SharedInstanceLease lease;
  friend bool operator==(const ReleaseSharedInstanceLease&, const ReleaseSharedInstanceLease&) = default;
};
struct ListAccordHolders {
  friend bool operator==(const ListAccordHolders&, const ListAccordHolders&) = default;
};
struct PutRevocation {
  SignedRevocation revocation;
  friend bool operator==(const PutRevocation&, const PutRevocation&) = default;
};
struct PutPublicKey {
  SignedKeyRecord record;
  // "from_owner", read so that an op text naming it is refused: whether a record is its owner's
  // own hand-over is the replication bridge's word alone, never the op text's.
  std::optional<bool> from_owner;
  friend bool operator==(const PutPublicKey&, const PutPublicKey&) = default;
};
struct PutLocationProof {
  SignedLocationProof proof;
  friend bool operator==(const PutLocationProof&, const PutLocationProof&) = default;
};
struct PutIdentityOccurrence {
  SignedIdentityOccurrence occurrence;
  friend bool operator==(const PutIdentityOccurrence&, const PutIdentityOccurrence&) = default;
};
struct PutFamily {
  SignedFamily family;
  friend bool operator==(const PutFamily&, const PutFamily&) = default;
};
struct PutCommunity {
  SignedCommunity community;
  friend bool operator==(const PutCommunity&, const PutCommunity&) = default;
};
struct PutAttestation {
  SignedAttestation attestation;
  // "from_signer", read so that an op text naming it is refused (as PutPublicKey::from_owner).
  std::optional<bool> from_signer;
  friend bool operator==(const PutAttestation&, const PutAttestation&) = default;
};
struct PeerMetadataFor {
  std::string key_id;
  friend bool operator==(const PeerMetadataFor&, const PeerMetadataFor&) = default;
};
struct ListOrgMembershipsSince {
  std::optional<Timestamp> since;
  std::uint32_t limit = 0;
  friend bool operator==(const ListOrgMembershipsSince&, const ListOrgMembershipsSince&) = default;
};
struct ListOrganizationsSince {
  std::optional<Timestamp> since;
  std::uint32_t limit = 0;
  friend bool operator==(const ListOrganizationsSince&, const ListOrganizationsSince&) = default;
};
struct ListHeldFountainContent {
  std::string publisher_key_id;
  friend bool operator==(const ListHeldFountainContent&, const ListHeldFountainContent&) = default;
};
struct EvictFountainContentToTier {
  std::string content_id;
  std::string corpus_kind;
  FountainTier tier = FountainTier::Full;
  friend bool operator==(const EvictFountainContentToTier&, const EvictFountainContentToTier&) = default;
};
struct EvictFountainContentHardDelete {
  std::string content_id;
  std::string corpus_kind;
  friend bool operator==(const EvictFountainContentHardDelete&,
                         const EvictFountainContentHardDelete&) = default;
};
struct ReachableUnderScope {
  std::string root;
  std::string signer_key;
  std::string required_scope;
  std::uint32_t max_depth = 0;
  friend bool operator==(const ReachableUnderScope&, const ReachableUnderScope&) = default;
};
struct VerifyHybridViaDirectory {
  Bytes canonical_bytes;
  std::string signing_key_id;
  std::string ed25519_sig_b64;
  std::optional<std::string> ml_dsa_65_sig_b64;
  HybridPolicy policy;
  std::optional<Duration> row_age;
  friend bool operator==(const VerifyHybridViaDirectory&, const VerifyHybridViaDirectory&) = default;
};
struct BuildDelegationGraph {
  std::string from_key;
  std::uint32_t max_depth = 0;
  friend bool operator==(const BuildDelegationGraph&, const BuildDelegationGraph&) = default;
};
// The members of the payload record, and the peer's policy when it is to be stored with the add
// in one transaction (none: no policy, which an older sender never writes).
struct AddPeerRecord {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string identity_type;
  std::optional<std::string> transport_identity;
  std::optional<json::Value> policy;
  friend bool operator==(const AddPeerRecord&, const AddPeerRecord&) = default;
};
struct RemovePeerRecord {
  std::string key_id;
  bool hard = false;
  friend bool operator==(const RemovePeerRecord&, const RemovePeerRecord&) = default;
};
struct UpdatePeerAlias {
  std::string key_id;
  std::optional<std::string> alias;
  friend bool operator==(const UpdatePeerAlias&, const UpdatePeerAlias&) = default;
};
struct UpdatePeerTrust {
  std::string key_id;
  TrustClass trust = TrustClass::untrusted;
  friend bool operator==(const UpdatePeerTrust&, const UpdatePeerTrust&) = default;
};
struct UpdatePeerNotes {
  std::string key_id;
  std::optional<std::string> notes;
  friend bool operator==(const UpdatePeerNotes&, const UpdatePeerNotes&) = default;
};
struct UpdatePeerPolicy {
  std::string key_id;
  json::Value policy;  // carried unchanged
  friend bool operator==(const UpdatePeerPolicy&, const UpdatePeerPolicy&) = default;
};
// The attestations whose attested key is `key_id`, and those it signed: what replication offers of
// a subject. Read only.
struct ListAttestationsFor {
  std::string key_id;
  friend bool operator==(const ListAttestationsFor&, const ListAttestationsFor&) = default;
};
struct ListAttestationsBy {
  std::string key_id;
  friend bool operator==(const ListAttestationsBy&, const ListAttestationsBy&) = default;
};
// The revocations of `revoked_key_id`: what replication offers of a subject. Read only.
struct RevocationsFor {
  std::string revoked_key_id;
  friend bool operator==(const RevocationsFor&, const RevocationsFor&) = default;
};
// Which of these row hashes the stored keys carry, with each key's id. Read only.
struct KeysByRowHash {
  std::vector<std::string> row_hashes;
  friend bool operator==(const KeysByRowHash&, const KeysByRowHash&) = default;
};
}  // namespace directory_op

struct DirectoryOp
    : std::variant<
          directory_op::LookupPublicKey, directory_op::PutTransportDestination,
          directory_op::ListTransportDestinationsFor, directory_op::LookupSharedInstanceLease,
          directory_op::AcquireSharedInstanceLease, directory_op::HeartbeatSharedInstance,
          directory_op::ReleaseSharedInstanceLease, directory_op::ListAccordHolders,
          directory_op::PutRevocation, directory_op::PutPublicKey, directory_op::PutLocationProof,
          directory_op::PutIdentityOccurrence, directory_op::PutFamily, directory_op::PutCommunity,
          directory_op::PutAttestation, directory_op::PeerMetadataFor, directory_op::ListOrgMembershipsSince,
          directory_op::ListOrganizationsSince, directory_op::ListHeldFountainContent,
          directory_op::EvictFountainContentToTier, directory_op::EvictFountainContentHardDelete,
          directory_op::ReachableUnderScope, directory_op::VerifyHybridViaDirectory,
          directory_op::BuildDelegationGraph, directory_op::AddPeerRecord, directory_op::RemovePeerRecord,
          directory_op::UpdatePeerAlias, directory_op::UpdatePeerTrust, directory_op::UpdatePeerNotes,
          directory_op::UpdatePeerPolicy, directory_op::ListAttestationsFor, directory_op::ListAttestationsBy,
          directory_op::KeysByRowHash, directory_op::RevocationsFor> {
  using variant::variant;
};

// The result form of a hybrid verification: {"Ok": VerifyOutcome} or {"Err": "message"}.
namespace verify_result {
struct Ok {
  VerifyOutcome outcome;
  friend bool operator==(const Ok&, const Ok&) = default;
};
struct Err {
  std::string message;
  friend bool operator==(const Err&, const Err&) = default;
};
}  // namespace verify_result

struct HybridVerifyResult : std::variant<verify_result::Ok, verify_result::Err> {
  using variant::variant;
};

namespace directory_result {
struct Err {
  std::string message;
  friend bool operator==(const Err&, const Err&) = default;
};
struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};
struct PublicKey {
  std::optional<KeyRecord> record;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};
struct KeyRecords {
  std::vector<KeyRecord> records;
  friend bool operator==(const KeyRecords&, const KeyRecords&) = default;
};
struct TransportDestinations {
  std::vector<TransportDestination> destinations;
  friend bool operator==(const TransportDestinations&, const TransportDestinations&) = default;
};
// null when there is no lease (or the existing one is still fresh, for an acquire).
struct SharedLease {
  std::optional<SharedInstanceLease> lease;
  friend bool operator==(const SharedLease&, const SharedLease&) = default;
};
struct PeerMetadata {
  std::optional<PeerMetadataRow> row;
  friend bool operator==(const PeerMetadata&, const PeerMetadata&) = default;
};
struct OrgMemberships {
  std::vector<OrgMembership> memberships;
  friend bool operator==(const OrgMemberships&, const OrgMemberships&) = default;
};
struct Organizations {
  std::vector<Organization> organizations;
  friend bool operator==(const Organizations&, const Organizations&) = default;
};
struct FountainHeld {
  std::vector<FountainHeldMeta> held;
  friend bool operator==(const FountainHeld&, const FountainHeld&) = default;
};
struct U64 {
  std::uint64_t value = 0;
  friend bool operator==(const U64&, const U64&) = default;
};
struct Reachability {
  ReachabilityVerdict verdict = ReachabilityVerdict::Reachable;
  friend bool operator==(const Reachability&, const Reachability&) = default;
};
struct HybridVerify {
  HybridVerifyResult result;
  friend bool operator==(const HybridVerify&, const HybridVerify&) = default;
};
struct DelegationGraph {
  records::DelegationGraph graph;
  friend bool operator==(const DelegationGraph&, const DelegationGraph&) = default;
};
struct Attestations {
  std::vector<Attestation> attestations;
  friend bool operator==(const Attestations&, const Attestations&) = default;
};
struct Revocations {
  std::vector<Revocation> revocations;
  friend bool operator==(const Revocations&, const Revocations&) = default;
};
struct KeyRowHashes {
  std::vector<KeyRowHash> keys;
  friend bool operator==(const KeyRowHashes&, const KeyRowHashes&) = default;
};
}  // namespace directory_result

struct DirectoryOpResult
    : std::variant<
          directory_result::Err, directory_result::Unit, directory_result::PublicKey,
          directory_result::KeyRecords, directory_result::TransportDestinations,
          directory_result::SharedLease, directory_result::PeerMetadata, directory_result::OrgMemberships,
          directory_result::Organizations, directory_result::FountainHeld, directory_result::U64,
          directory_result::Reachability, directory_result::HybridVerify, directory_result::DelegationGraph,
          directory_result::Attestations, directory_result::KeyRowHashes, directory_result::Revocations> {
  using variant::variant;
};

// --- outbound-queue capsule ---------------------------------------------------------------------

namespace queue_op {
struct EnqueueOutbound {
  std::string sender_key_id;
  std::string destination_key_id;
  std::string message_type;
  std::string edge_schema_version;
  Bytes envelope_bytes;
  Sha256Bytes body_sha256{};
  std::int32_t body_size_bytes = 0;
  bool requires_ack = false;
  std::optional<std::int64_t> ack_timeout_seconds;
  std::int32_t max_attempts = 0;
  std::int64_t ttl_seconds = 0;
  Timestamp initial_next_attempt_after;
  friend bool operator==(const EnqueueOutbound&, const EnqueueOutbound&) = default;
};
struct ClaimPendingOutbound {
  std::int64_t batch_size = 0;
  std::int64_t claim_duration_seconds = 0;
  std::string claimed_by;
  friend bool operator==(const ClaimPendingOutbound&, const ClaimPendingOutbound&) = default;
};
// The reporting ops also name who reports (declared last, after the common members): a
// transport report counts only from the claim holding the row, an acknowledgement or a replay
// answer only from the row's destination.
struct MarkTransportDelivered {
  std::string queue_id;
  std::string transport;
  std::string claimed_by;
  friend bool operator==(const MarkTransportDelivered&, const MarkTransportDelivered&) = default;
};
struct MarkTransportFailed {
  std::string queue_id;
  std::string error_class;
  std::string error_detail;
  std::string transport;
  Timestamp next_attempt_after;
  std::string claimed_by;
  friend bool operator==(const MarkTransportFailed&, const MarkTransportFailed&) = default;
};
struct MarkReplayResolved {
  std::string queue_id;
  std::string responder_key_id;
  friend bool operator==(const MarkReplayResolved&, const MarkReplayResolved&) = default;
};
// in_reply_to_sha256 is the SHA-256 of the body being acknowledged.
struct MatchAckToOutbound {
  Sha256Bytes in_reply_to_sha256{};
  std::string ack_sender_key_id;
  friend bool operator==(const MatchAckToOutbound&, const MatchAckToOutbound&) = default;
};
struct MarkAckReceived {
  std::string queue_id;
  Bytes ack_envelope_bytes;
  std::string ack_sender_key_id;
  friend bool operator==(const MarkAckReceived&, const MarkAckReceived&) = default;
};
struct SweepAckTimeouts {
  friend bool operator==(const SweepAckTimeouts&, const SweepAckTimeouts&) = default;
};
struct SweepTtlExpired {
  friend bool operator==(const SweepTtlExpired&, const SweepTtlExpired&) = default;
};
struct SweepExpiredClaims {
  friend bool operator==(const SweepExpiredClaims&, const SweepExpiredClaims&) = default;
};
struct OutboundStatusOf {
  std::string queue_id;
  friend bool operator==(const OutboundStatusOf&, const OutboundStatusOf&) = default;
};
struct ListOutbound {
  OutboundFilter filter;
  std::uint64_t limit = 0;  // unsigned: a negative limit is refused when read
  friend bool operator==(const ListOutbound&, const ListOutbound&) = default;
};
struct CancelOutbound {
  std::string queue_id;
  friend bool operator==(const CancelOutbound&, const CancelOutbound&) = default;
};
struct ReplayAbandoned {
  std::string queue_id;
  friend bool operator==(const ReplayAbandoned&, const ReplayAbandoned&) = default;
};
}  // namespace queue_op

struct OutboundQueueOp
    : std::variant<queue_op::EnqueueOutbound, queue_op::ClaimPendingOutbound,
                   queue_op::MarkTransportDelivered, queue_op::MarkTransportFailed,
                   queue_op::MarkReplayResolved, queue_op::MatchAckToOutbound, queue_op::MarkAckReceived,
                   queue_op::SweepAckTimeouts, queue_op::SweepTtlExpired, queue_op::SweepExpiredClaims,
                   queue_op::OutboundStatusOf, queue_op::ListOutbound, queue_op::CancelOutbound,
                   queue_op::ReplayAbandoned> {
  using variant::variant;
};

// What a transport failure did to a queue row: "Abandoned" or {"Retrying":{"attempt":n}}.
namespace failure_outcome {
struct Abandoned {
  friend bool operator==(const Abandoned&, const Abandoned&) = default;
};
struct Retrying {
  std::int32_t attempt = 0;
  friend bool operator==(const Retrying&, const Retrying&) = default;
};
}  // namespace failure_outcome

struct FailureOutcome : std::variant<failure_outcome::Abandoned, failure_outcome::Retrying> {
  using variant::variant;
};

namespace queue_result {
struct Enqueued {
  std::string queue_id;
  friend bool operator==(const Enqueued&, const Enqueued&) = default;
};
struct Rows {
  std::vector<OutboundQueueRow> rows;
  friend bool operator==(const Rows&, const Rows&) = default;
};
struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};
struct Count {
  std::int64_t count = 0;
  friend bool operator==(const Count&, const Count&) = default;
};
// All 28 columns of one row, or null.
struct MaybeRowDetailed {
  std::optional<OutboundQueueRow> row;
  friend bool operator==(const MaybeRowDetailed&, const MaybeRowDetailed&) = default;
};
struct Failure {
  records::FailureOutcome outcome;
  friend bool operator==(const Failure&, const Failure&) = default;
};
struct Err {
  std::string message;
  friend bool operator==(const Err&, const Err&) = default;
};
}  // namespace queue_result

struct OutboundQueueOpResult
    : std::variant<queue_result::Enqueued, queue_result::Rows, queue_result::Unit, queue_result::Count,
                   queue_result::MaybeRowDetailed, queue_result::Failure, queue_result::Err> {
  using variant::variant;
};

// --- signer capsule -----------------------------------------------------------------------------

namespace signer_op {
struct Sign {
  Bytes data;
  friend bool operator==(const Sign&, const Sign&) = default;
};
struct PqcSign {
  Bytes data;
  friend bool operator==(const PqcSign&, const PqcSign&) = default;
};
struct PublicKey {
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};
struct PqcPublicKey {
  friend bool operator==(const PqcPublicKey&, const PqcPublicKey&) = default;
};
struct KeyId {
  friend bool operator==(const KeyId&, const KeyId&) = default;
};
}  // namespace signer_op

struct SignerOp : std::variant<signer_op::Sign, signer_op::PqcSign, signer_op::PublicKey,
                               signer_op::PqcPublicKey, signer_op::KeyId> {
  using variant::variant;
};

namespace signer_result {
struct KeyId {
  std::string key_id;
  friend bool operator==(const KeyId&, const KeyId&) = default;
};
struct PublicKey {
  Bytes key;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};
struct Signature {
  Bytes signature;
  friend bool operator==(const Signature&, const Signature&) = default;
};
struct MaybePublicKey {
  std::optional<Bytes> key;
  friend bool operator==(const MaybePublicKey&, const MaybePublicKey&) = default;
};
struct MaybeSignature {
  std::optional<Bytes> signature;
  friend bool operator==(const MaybeSignature&, const MaybeSignature&) = default;
};
struct Err {
  std::string message;
  friend bool operator==(const Err&, const Err&) = default;
};
}  // namespace signer_result

struct SignerOpResult
    : std::variant<signer_result::KeyId, signer_result::PublicKey, signer_result::Signature,
                   signer_result::MaybePublicKey, signer_result::MaybeSignature, signer_result::Err> {
  using variant::variant;
};

// --- reading an op text -------------------------------------------------------------------------

// The capsules' readers of one op text (UTF-8 JSON bytes): the declared forms above, with one
// difference from a nested read: a bare variant name as the whole text fails with the
// unit-variant message and no position, as a consumer's own reader reports it.
[[nodiscard]] std::expected<DirectoryOp, json::ReadError> directory_op_from_slice(ByteView text);
[[nodiscard]] std::expected<OutboundQueueOp, json::ReadError> outbound_queue_op_from_slice(ByteView text);
[[nodiscard]] std::expected<SignerOp, json::ReadError> signer_op_from_slice(ByteView text);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::DirectoryOp>;
extern template struct morva::json::Codecs<morva::persist::records::HybridVerifyResult>;
extern template struct morva::json::Codecs<morva::persist::records::DirectoryOpResult>;
extern template struct morva::json::Codecs<morva::persist::records::OutboundQueueOp>;
extern template struct morva::json::Codecs<morva::persist::records::FailureOutcome>;
extern template struct morva::json::Codecs<morva::persist::records::OutboundQueueOpResult>;
extern template struct morva::json::Codecs<morva::persist::records::SignerOp>;
extern template struct morva::json::Codecs<morva::persist::records::SignerOpResult>;
