// JSON declarations of the capsule operations and their results. Each variant's members are
// declared once here; the enumeration tables give the variant names in declaration order, which
// is also the order the unknown-variant message lists them in.
//
// Invariants: optional members are `optional` (absent or null reads as none, the array form
// still needs the element) and written as null. Payload-free operations are struct variants with
// no members, so they take {} or [] and refuse the bare name.
#include "persist/records/capsule_ops.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
namespace dop = morva::persist::records::directory_op;
namespace dres = morva::persist::records::directory_result;
namespace qop = morva::persist::records::queue_op;
namespace qres = morva::persist::records::queue_result;
namespace sop = morva::persist::records::signer_op;
namespace sres = morva::persist::records::signer_result;

namespace morva::json {

// --- directory operations -------------------------------------------------------------------

template <>
struct Record<dop::LookupPublicKey> {
  // An entry pairs the name used in JSON with the member it fills. Renaming the C++ member leaves
  // the format as it is; changing the string changes what senders must write. The order of entries
  // is the order of elements in the array form, so it is part of the format too.
  static constexpr auto fields = std::tuple{required("key_id", &dop::LookupPublicKey::key_id)};
};
template <>
struct Record<dop::PutTransportDestination> {
  static constexpr auto fields =
      std::tuple{required("destination", &dop::PutTransportDestination::destination)};
};
template <>
struct Record<dop::ListTransportDestinationsFor> {
  // The name is occurrence_key_id, not the plain key_id that LookupPublicKey takes. As a required
  // member it makes a text with the wrong name fail to read.
  static constexpr auto fields =
      std::tuple{required("occurrence_key_id", &dop::ListTransportDestinationsFor::occurrence_key_id)};
};
template <>
struct Record<dop::LookupSharedInstanceLease> {
  static constexpr auto fields =
      std::tuple{required("instance_name", &dop::LookupSharedInstanceLease::instance_name)};
};
template <>
struct Record<dop::AcquireSharedInstanceLease> {
  using T = dop::AcquireSharedInstanceLease;
  // stale_after may be missing from the object form, but the array form needs all four elements,
  // with null in the last place when there is no value. The other three have no fallback, so a
  // text without one of them is refused.
  static constexpr auto fields = std::tuple{
      required("instance_name", &T::instance_name),
      required("owner_pid", &T::owner_pid),
      required("owner_hostname", &T::owner_hostname),
      optional("stale_after", &T::stale_after, null_when_none),
  };
};
template <>
struct Record<dop::HeartbeatSharedInstance> {
  // Takes the whole lease, as the release operation does, whereas looking up and acquiring go by
  // instance_name. A caller therefore has to keep the lease it holds in order to renew it or give
  // it up.
  static constexpr auto fields = std::tuple{required("lease", &dop::HeartbeatSharedInstance::lease)};
};
template <>
struct Record<dop::ReleaseSharedInstanceLease> {
  static constexpr auto fields = std::tuple{required("lease", &dop::ReleaseSharedInstanceLease::lease)};
};
template <>
struct Record<dop::ListAccordHolders> {
  // An empty tuple still has to be declared, since the variant table below lists this operation as
  // a struct variant. Adding a required member would make the {} that callers send today
  // unreadable.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<dop::PutRevocation> {
  static constexpr auto fields = std::tuple{required("revocation", &dop::PutRevocation::revocation)};
};
// No op text marks a record as its owner's or signer's own hand-over: only the replication
// bridge does, from the peer its transport authenticated (the capsule's delivered table). The
// members are read only to refuse them.
template <>
struct Record<dop::PutPublicKey> {
  using T = dop::PutPublicKey;
  // omit_when_none differs from the null_when_none used for other members: an operation without
  // from_owner is written with no trace of that member. Written as null, it would appear in every
  // PutPublicKey text.
  static constexpr auto fields =
      std::tuple{required("record", &T::record), optional("from_owner", &T::from_owner, omit_when_none)};
};
template <>
struct Record<dop::PutLocationProof> {
  static constexpr auto fields = std::tuple{required("proof", &dop::PutLocationProof::proof)};
};
template <>
struct Record<dop::PutIdentityOccurrence> {
  static constexpr auto fields = std::tuple{required("occurrence", &dop::PutIdentityOccurrence::occurrence)};
};
template <>
struct Record<dop::PutFamily> {
  static constexpr auto fields = std::tuple{required("family", &dop::PutFamily::family)};
};
template <>
struct Record<dop::PutCommunity> {
  static constexpr auto fields = std::tuple{required("community", &dop::PutCommunity::community)};
};
template <>
struct Record<dop::PutAttestation> {
  using T = dop::PutAttestation;
  // from_signer follows the same rule as from_owner in PutPublicKey: it is read if present and
  // left out of the written text when there is none.
  static constexpr auto fields = std::tuple{required("attestation", &T::attestation),
                                            optional("from_signer", &T::from_signer, omit_when_none)};
};
template <>
struct Record<dop::PeerMetadataFor> {
  static constexpr auto fields = std::tuple{required("key_id", &dop::PeerMetadataFor::key_id)};
};
template <>
struct Record<dop::ListOrgMembershipsSince> {
  using T = dop::ListOrgMembershipsSince;
  // The optional member comes first, so the array form cannot simply drop it: a limit of 10 with
  // no starting point is [null,10]. In [10] the number would stand in the place of `since`. In the
  // object form {"limit":10} is enough.
  static constexpr auto fields =
      std::tuple{optional("since", &T::since, null_when_none), required("limit", &T::limit)};
};
template <>
struct Record<dop::ListOrganizationsSince> {
  using T = dop::ListOrganizationsSince;
  // Has the same members in the same order as ListOrgMembershipsSince. The two operations are told
  // apart by the variant name, not by their contents.
  static constexpr auto fields =
      std::tuple{optional("since", &T::since, null_when_none), required("limit", &T::limit)};
};
template <>
struct Record<dop::ListHeldFountainContent> {
  static constexpr auto fields =
      std::tuple{required("publisher_key_id", &dop::ListHeldFountainContent::publisher_key_id)};
};
template <>
struct Record<dop::EvictFountainContentToTier> {
  using T = dop::EvictFountainContentToTier;
  // tier is required. Because the hard delete is a variant of its own, a text that forgets the
  // tier fails to read and cannot turn into a deletion.
  static constexpr auto fields = std::tuple{
      required("content_id", &T::content_id),
      required("corpus_kind", &T::corpus_kind),
      required("tier", &T::tier),
  };
};
template <>
struct Record<dop::EvictFountainContentHardDelete> {
  using T = dop::EvictFountainContentHardDelete;
  // Names the content by the same pair as the tier eviction, content_id first and corpus_kind
  // second, and has no tier to give.
  static constexpr auto fields =
      std::tuple{required("content_id", &T::content_id), required("corpus_kind", &T::corpus_kind)};
};
template <>
struct Record<dop::ReachableUnderScope> {
  using T = dop::ReachableUnderScope;
  // In the array form position alone tells root from signer_key, so reordering these entries would
  // change the meaning of texts that still read without an error. max_depth has no default here;
  // the caller must state a bound.
  static constexpr auto fields = std::tuple{
      required("root", &T::root),
      required("signer_key", &T::signer_key),
      required("required_scope", &T::required_scope),
      required("max_depth", &T::max_depth),
  };
};
template <>
struct Record<dop::VerifyHybridViaDirectory> {
  using T = dop::VerifyHybridViaDirectory;
  // The two optional members are not both at the end. In the array form policy is the fifth
  // element, so a call without an ML-DSA-65 signature must still put null in fourth place. In the
  // object form both optional members may be left out.
  static constexpr auto fields = std::tuple{
      required("canonical_bytes", &T::canonical_bytes),
      required("signing_key_id", &T::signing_key_id),
      required("ed25519_sig_b64", &T::ed25519_sig_b64),
      optional("ml_dsa_65_sig_b64", &T::ml_dsa_65_sig_b64, null_when_none),
      required("policy", &T::policy),
      optional("row_age", &T::row_age, null_when_none),
  };
};
template <>
struct Record<dop::BuildDelegationGraph> {
  using T = dop::BuildDelegationGraph;
  static constexpr auto fields =
      std::tuple{required("from_key", &T::from_key), required("max_depth", &T::max_depth)};
};
// The record AddPeerRecordPayload of the engine payloads; the AddPeerRecord operation adds a
// policy to its members.
template <>
struct Record<rec::AddPeerRecordPayload> {
  using T = rec::AddPeerRecordPayload;
  // This record is read on its own, not as a variant of DirectoryOp, and has its own codec
  // instantiation at the end of the file. That is why it has a name here, which the plain
  // operation records do without.
  static constexpr std::string_view name = "AddPeerRecordPayload";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  // The four names and their order are the same as the first four of AddPeerRecord below. A change
  // to one list usually has to be made in the other as well.
  static constexpr auto fields = std::tuple{
      required("key_id", &T::key_id),
      required("pubkey_ed25519_base64", &T::pubkey_ed25519_base64),
      required("identity_type", &T::identity_type),
      // May also be left off the end of the array form; written as null like every optional
      // capsule member.
      defaulted("transport_identity", &T::transport_identity, null_when_none),
  };
};
template <>
struct Record<dop::AddPeerRecord> {
  using T = dop::AddPeerRecord;
  // The two defaulted members stand last because they may be left off the end of the array form,
  // which can thus have three, four or five elements. To give a policy without a transport
  // identity, the array needs null in fourth place. A new member put before them would shift the
  // positions older senders rely on.
  static constexpr auto fields = std::tuple{
      required("key_id", &T::key_id),
      required("pubkey_ed25519_base64", &T::pubkey_ed25519_base64),
      required("identity_type", &T::identity_type),
      defaulted("transport_identity", &T::transport_identity, null_when_none),
      // Absent in a message from an older sender.
      defaulted("policy", &T::policy, null_when_none),
  };
};
template <>
struct Record<dop::RemovePeerRecord> {
  using T = dop::RemovePeerRecord;
  // `hard` has no default, so the sender has to choose the kind of removal; a text with key_id
  // alone is refused.
  static constexpr auto fields = std::tuple{required("key_id", &T::key_id), required("hard", &T::hard)};
};
template <>
struct Record<dop::UpdatePeerAlias> {
  using T = dop::UpdatePeerAlias;
  // A missing alias and a null alias both read as none. The operation therefore cannot tell "not
  // mentioned" from "explicitly null", while the array form still needs two elements.
  static constexpr auto fields =
      std::tuple{required("key_id", &T::key_id), optional("alias", &T::alias, null_when_none)};
};
template <>
struct Record<dop::UpdatePeerTrust> {
  using T = dop::UpdatePeerTrust;
  // Unlike alias and notes, trust must be present: there is no text that updates trust without
  // giving a value.
  static constexpr auto fields = std::tuple{required("key_id", &T::key_id), required("trust", &T::trust)};
};
template <>
struct Record<dop::UpdatePeerNotes> {
  using T = dop::UpdatePeerNotes;
  // Works like alias above: {"key_id":"a"} and {"key_id":"a","notes":null} read as the same
  // operation.
  static constexpr auto fields =
      std::tuple{required("key_id", &T::key_id), optional("notes", &T::notes, null_when_none)};
};
template <>
struct Record<dop::UpdatePeerPolicy> {
  using T = dop::UpdatePeerPolicy;
  // policy is required here although it may be missing when a peer is added, because this
  // operation has nothing else to change.
  static constexpr auto fields = std::tuple{required("key_id", &T::key_id), required("policy", &T::policy)};
};
template <>
struct Record<dop::ListAttestationsFor> {
  // Has the same single member as ListAttestationsBy. The variant name alone decides which of the
  // two lists is asked for, so mixing the names up gives no read error.
  static constexpr auto fields = std::tuple{required("key_id", &dop::ListAttestationsFor::key_id)};
};
template <>
struct Record<dop::ListAttestationsBy> {
  static constexpr auto fields = std::tuple{required("key_id", &dop::ListAttestationsBy::key_id)};
};
template <>
struct Record<dop::RevocationsFor> {
  // The member is revoked_key_id, not key_id. A text copied from one of the attestation queries
  // with its member name unchanged lacks this required member and is refused.
  static constexpr auto fields = std::tuple{required("revoked_key_id", &dop::RevocationsFor::revoked_key_id)};
};
template <>
struct Record<dop::KeysByRowHash> {
  static constexpr auto fields = std::tuple{required("row_hashes", &dop::KeysByRowHash::row_hashes)};
};

template <>
struct Enum<rec::DirectoryOp> {
  static constexpr std::string_view name = "DirectoryOp";
  // A new operation needs both its Record above and a row here; without the row its name is
  // unknown to the reader. The order of the Records has no meaning, but the order of these rows
  // does: KeysByRowHash stands before RevocationsFor here, though their Records come the other way
  // round.
  static constexpr auto variants = std::tuple{
      struct_variant<dop::LookupPublicKey>("LookupPublicKey"),
      struct_variant<dop::PutTransportDestination>("PutTransportDestination"),
      struct_variant<dop::ListTransportDestinationsFor>("ListTransportDestinationsFor"),
      struct_variant<dop::LookupSharedInstanceLease>("LookupSharedInstanceLease"),
      struct_variant<dop::AcquireSharedInstanceLease>("AcquireSharedInstanceLease"),
      struct_variant<dop::HeartbeatSharedInstance>("HeartbeatSharedInstance"),
      struct_variant<dop::ReleaseSharedInstanceLease>("ReleaseSharedInstanceLease"),
      struct_variant<dop::ListAccordHolders>("ListAccordHolders"),
      struct_variant<dop::PutRevocation>("PutRevocation"),
      struct_variant<dop::PutPublicKey>("PutPublicKey"),
      struct_variant<dop::PutLocationProof>("PutLocationProof"),
      struct_variant<dop::PutIdentityOccurrence>("PutIdentityOccurrence"),
      struct_variant<dop::PutFamily>("PutFamily"),
      struct_variant<dop::PutCommunity>("PutCommunity"),
      struct_variant<dop::PutAttestation>("PutAttestation"),
      struct_variant<dop::PeerMetadataFor>("PeerMetadataFor"),
      struct_variant<dop::ListOrgMembershipsSince>("ListOrgMembershipsSince"),
      struct_variant<dop::ListOrganizationsSince>("ListOrganizationsSince"),
      struct_variant<dop::ListHeldFountainContent>("ListHeldFountainContent"),
      struct_variant<dop::EvictFountainContentToTier>("EvictFountainContentToTier"),
      struct_variant<dop::EvictFountainContentHardDelete>("EvictFountainContentHardDelete"),
      struct_variant<dop::ReachableUnderScope>("ReachableUnderScope"),
      struct_variant<dop::VerifyHybridViaDirectory>("VerifyHybridViaDirectory"),
      struct_variant<dop::BuildDelegationGraph>("BuildDelegationGraph"),
      struct_variant<dop::AddPeerRecord>("AddPeerRecord"),
      struct_variant<dop::RemovePeerRecord>("RemovePeerRecord"),
      struct_variant<dop::UpdatePeerAlias>("UpdatePeerAlias"),
      struct_variant<dop::UpdatePeerTrust>("UpdatePeerTrust"),
      struct_variant<dop::UpdatePeerNotes>("UpdatePeerNotes"),
      struct_variant<dop::UpdatePeerPolicy>("UpdatePeerPolicy"),
      struct_variant<dop::ListAttestationsFor>("ListAttestationsFor"),
      struct_variant<dop::ListAttestationsBy>("ListAttestationsBy"),
      struct_variant<dop::KeysByRowHash>("KeysByRowHash"),
      struct_variant<dop::RevocationsFor>("RevocationsFor"),
  };
};

// --- directory results ----------------------------------------------------------------------

template <>
struct Enum<rec::HybridVerifyResult> {
  // The name given is "Result", not the C++ type's name.
  static constexpr std::string_view name = "Result";
  // These Ok and Err belong to the verification's own result. The Err variant of DirectoryOpResult
  // below is a separate one, so a reader of results must look at which level an Err stands on.
  static constexpr auto variants = std::tuple{
      newtype_variant("Ok", &rec::verify_result::Ok::outcome),
      newtype_variant("Err", &rec::verify_result::Err::message),
  };
};

template <>
struct Enum<rec::DirectoryOpResult> {
  static constexpr std::string_view name = "DirectoryOpResult";
  // newtype_variant takes a pointer to the one member that holds the value. The value stands
  // directly under the variant's name, and the member's own name, such as `record`, does not
  // appear in the text. Renaming that member is therefore harmless, while renaming the string
  // breaks readers. Unit has no value and is declared with `unit`, unlike the operations without
  // members, which are empty struct variants.
  static constexpr auto variants = std::tuple{
      newtype_variant("Err", &dres::Err::message),
      unit<dres::Unit>("Unit"),
      newtype_variant("PublicKey", &dres::PublicKey::record),
      newtype_variant("KeyRecords", &dres::KeyRecords::records),
      newtype_variant("TransportDestinations", &dres::TransportDestinations::destinations),
      newtype_variant("SharedLease", &dres::SharedLease::lease),
      newtype_variant("PeerMetadata", &dres::PeerMetadata::row),
      newtype_variant("OrgMemberships", &dres::OrgMemberships::memberships),
      newtype_variant("Organizations", &dres::Organizations::organizations),
      newtype_variant("FountainHeld", &dres::FountainHeld::held),
      newtype_variant("U64", &dres::U64::value),
      newtype_variant("Reachability", &dres::Reachability::verdict),
      newtype_variant("HybridVerify", &dres::HybridVerify::result),
      newtype_variant("DelegationGraph", &dres::DelegationGraph::graph),
      newtype_variant("Attestations", &dres::Attestations::attestations),
      newtype_variant("KeyRowHashes", &dres::KeyRowHashes::keys),
      newtype_variant("Revocations", &dres::Revocations::revocations),
  };
};

// --- outbound-queue operations and results ----------------------------------------------------

template <>
struct Record<qop::EnqueueOutbound> {
  using T = qop::EnqueueOutbound;
  // ack_timeout_seconds is the one member that may be none, and that holds whatever requires_ack
  // says. It is ninth of twelve, so the array form needs a null there to keep max_attempts,
  // ttl_seconds and initial_next_attempt_after in their places. Retry limits and lifetimes have no
  // defaults at this level: the sender must state them.
  static constexpr auto fields = std::tuple{
      required("sender_key_id", &T::sender_key_id),
      required("destination_key_id", &T::destination_key_id),
      required("message_type", &T::message_type),
      required("edge_schema_version", &T::edge_schema_version),
      required("envelope_bytes", &T::envelope_bytes),
      required("body_sha256", &T::body_sha256),
      required("body_size_bytes", &T::body_size_bytes),
      required("requires_ack", &T::requires_ack),
      optional("ack_timeout_seconds", &T::ack_timeout_seconds, null_when_none),
      required("max_attempts", &T::max_attempts),
      required("ttl_seconds", &T::ttl_seconds),
      required("initial_next_attempt_after", &T::initial_next_attempt_after),
  };
};
template <>
struct Record<qop::ClaimPendingOutbound> {
  using T = qop::ClaimPendingOutbound;
  // claimed_by names the claimant. The two operations that report how a delivery went ask for
  // claimed_by again, so a worker has to keep the value it claimed with.
  static constexpr auto fields = std::tuple{
      required("batch_size", &T::batch_size),
      required("claim_duration_seconds", &T::claim_duration_seconds),
      required("claimed_by", &T::claimed_by),
  };
};
template <>
struct Record<qop::MarkTransportDelivered> {
  using T = qop::MarkTransportDelivered;
  // claimed_by is required next to queue_id: a report that does not say who held the claim cannot
  // be read.
  static constexpr auto fields =
      std::tuple{required("queue_id", &T::queue_id), required("transport", &T::transport),
                 required("claimed_by", &T::claimed_by)};
};
template <>
struct Record<qop::MarkTransportFailed> {
  using T = qop::MarkTransportFailed;
  // next_attempt_after is required in every failure report, including one whose outcome turns out
  // to be Abandoned, because the sender does not choose the outcome here. Error class and detail
  // are separate members, and both must be given.
  static constexpr auto fields = std::tuple{
      required("queue_id", &T::queue_id),
      required("error_class", &T::error_class),
      required("error_detail", &T::error_detail),
      required("transport", &T::transport),
      required("next_attempt_after", &T::next_attempt_after),
      required("claimed_by", &T::claimed_by),
  };
};
template <>
struct Record<qop::MarkReplayResolved> {
  using T = qop::MarkReplayResolved;
  // There is no claimed_by here, in contrast to the two transport reports above; the row is given
  // by queue_id and the other party by responder_key_id.
  static constexpr auto fields =
      std::tuple{required("queue_id", &T::queue_id), required("responder_key_id", &T::responder_key_id)};
};
template <>
struct Record<qop::MatchAckToOutbound> {
  using T = qop::MatchAckToOutbound;
  // There is no queue_id here: the acknowledgement is described by the hash it replies to and by
  // its sender. MarkAckReceived below is the one that needs the queue_id of a row.
  static constexpr auto fields = std::tuple{required("in_reply_to_sha256", &T::in_reply_to_sha256),
                                            required("ack_sender_key_id", &T::ack_sender_key_id)};
};
template <>
struct Record<qop::MarkAckReceived> {
  using T = qop::MarkAckReceived;
  // Takes the acknowledgement's bytes together with its sender's key id, so both parts must be at
  // hand when the row is marked.
  static constexpr auto fields =
      std::tuple{required("queue_id", &T::queue_id), required("ack_envelope_bytes", &T::ack_envelope_bytes),
                 required("ack_sender_key_id", &T::ack_sender_key_id)};
};
template <>
struct Record<qop::SweepAckTimeouts> {
  // The three sweeps take no members, so a caller cannot pass a cutoff time or a limit in the
  // text.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<qop::SweepTtlExpired> {
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<qop::SweepExpiredClaims> {
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<qop::OutboundStatusOf> {
  // OutboundStatusOf, CancelOutbound and ReplayAbandoned all carry just a queue_id. Their texts
  // differ in the variant name alone, so a wrong name asks for a different action without any read
  // error.
  static constexpr auto fields = std::tuple{required("queue_id", &qop::OutboundStatusOf::queue_id)};
};
template <>
struct Record<qop::ListOutbound> {
  using T = qop::ListOutbound;
  // filter is required even when the caller wants no restriction, and limit has no default, so a
  // listing always states its bound.
  static constexpr auto fields = std::tuple{required("filter", &T::filter), required("limit", &T::limit)};
};
template <>
struct Record<qop::CancelOutbound> {
  static constexpr auto fields = std::tuple{required("queue_id", &qop::CancelOutbound::queue_id)};
};
template <>
struct Record<qop::ReplayAbandoned> {
  static constexpr auto fields = std::tuple{required("queue_id", &qop::ReplayAbandoned::queue_id)};
};

template <>
struct Enum<rec::OutboundQueueOp> {
  static constexpr std::string_view name = "OutboundQueueOp";
  // The rows follow the same rule as in DirectoryOp: the string is the name senders write, and an
  // operation without a row cannot be read. The three sweeps are struct variants too, so they are
  // sent with an empty {} or [] after their name.
  static constexpr auto variants = std::tuple{
      struct_variant<qop::EnqueueOutbound>("EnqueueOutbound"),
      struct_variant<qop::ClaimPendingOutbound>("ClaimPendingOutbound"),
      struct_variant<qop::MarkTransportDelivered>("MarkTransportDelivered"),
      struct_variant<qop::MarkTransportFailed>("MarkTransportFailed"),
      struct_variant<qop::MarkReplayResolved>("MarkReplayResolved"),
      struct_variant<qop::MatchAckToOutbound>("MatchAckToOutbound"),
      struct_variant<qop::MarkAckReceived>("MarkAckReceived"),
      struct_variant<qop::SweepAckTimeouts>("SweepAckTimeouts"),
      struct_variant<qop::SweepTtlExpired>("SweepTtlExpired"),
      struct_variant<qop::SweepExpiredClaims>("SweepExpiredClaims"),
      struct_variant<qop::OutboundStatusOf>("OutboundStatusOf"),
      struct_variant<qop::ListOutbound>("ListOutbound"),
      struct_variant<qop::CancelOutbound>("CancelOutbound"),
      struct_variant<qop::ReplayAbandoned>("ReplayAbandoned"),
  };
};

template <>
struct Record<rec::failure_outcome::Retrying> {
  // `attempt` appears by name in the text because Retrying is a struct variant. As a newtype
  // variant it would be written as the bare value.
  static constexpr auto fields = std::tuple{required("attempt", &rec::failure_outcome::Retrying::attempt)};
};
template <>
struct Enum<rec::FailureOutcome> {
  static constexpr std::string_view name = "FailureOutcome";
  // The two outcomes have different shapes: Abandoned has no value at all, while Retrying has an
  // object with its attempt. Code that reads results must handle both.
  static constexpr auto variants = std::tuple{
      unit<rec::failure_outcome::Abandoned>("Abandoned"),
      struct_variant<rec::failure_outcome::Retrying>("Retrying"),
  };
};

template <>
struct Enum<rec::OutboundQueueOpResult> {
  static constexpr std::string_view name = "OutboundQueueOpResult";
  // The strings need not match the C++ names: qres::Failure is written as "FailureOutcome". Err
  // stands last here but first in DirectoryOpResult, so code must not rely on a shared position
  // for it.
  static constexpr auto variants = std::tuple{
      newtype_variant("Enqueued", &qres::Enqueued::queue_id),
      newtype_variant("Rows", &qres::Rows::rows),
      unit<qres::Unit>("Unit"),
      newtype_variant("Count", &qres::Count::count),
      newtype_variant("MaybeRowDetailed", &qres::MaybeRowDetailed::row),
      newtype_variant("FailureOutcome", &qres::Failure::outcome),
      newtype_variant("Err", &qres::Err::message),
  };
};

// --- signer operations and results -------------------------------------------------------------

template <>
struct Record<sop::Sign> {
  // Sign and PqcSign have the same single member, so the variant name alone selects which
  // signature is made.
  static constexpr auto fields = std::tuple{required("data", &sop::Sign::data)};
};
template <>
struct Record<sop::PqcSign> {
  static constexpr auto fields = std::tuple{required("data", &sop::PqcSign::data)};
};
template <>
struct Record<sop::PublicKey> {
  // The three queries for the public keys and the key id have no members; what is asked for is
  // expressed by the variant name alone.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<sop::PqcPublicKey> {
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<sop::KeyId> {
  static constexpr auto fields = std::tuple{};
};

template <>
struct Enum<rec::SignerOp> {
  static constexpr std::string_view name = "SignerOp";
  // The names KeyId and PublicKey occur both here and among the results below. They do not clash,
  // because the reader is told by its type argument whether it reads an operation or a result.
  static constexpr auto variants = std::tuple{
      struct_variant<sop::Sign>("Sign"),           struct_variant<sop::PqcSign>("PqcSign"),
      struct_variant<sop::PublicKey>("PublicKey"), struct_variant<sop::PqcPublicKey>("PqcPublicKey"),
      struct_variant<sop::KeyId>("KeyId"),
  };
};

template <>
struct Enum<rec::SignerOpResult> {
  static constexpr std::string_view name = "SignerOpResult";
  // Plain and "Maybe" variants are separate names, so a reader can tell from the name which kind
  // of answer it has. The order is independent of SignerOp: KeyId comes first here and last there.
  static constexpr auto variants = std::tuple{
      newtype_variant("KeyId", &sres::KeyId::key_id),
      newtype_variant("PublicKey", &sres::PublicKey::key),
      newtype_variant("Signature", &sres::Signature::signature),
      newtype_variant("MaybePublicKey", &sres::MaybePublicKey::key),
      newtype_variant("MaybeSignature", &sres::MaybeSignature::signature),
      newtype_variant("Err", &sres::Err::message),
  };
};

}  // namespace morva::json

// These lines make the compiler generate the codecs in this translation unit. They must stay below
// all the Record and Enum specializations: specializing a template after it has already been
// instantiated is ill-formed.
template struct morva::json::Codecs<rec::AddPeerRecordPayload>;
template struct morva::json::Codecs<rec::DirectoryOp>;
template struct morva::json::Codecs<rec::HybridVerifyResult>;
template struct morva::json::Codecs<rec::DirectoryOpResult>;
template struct morva::json::Codecs<rec::OutboundQueueOp>;
// FailureOutcome gets its own instantiation besides being the value inside a queue result, so it
// can also be read and written by itself.
template struct morva::json::Codecs<rec::FailureOutcome>;
template struct morva::json::Codecs<rec::OutboundQueueOpResult>;
template struct morva::json::Codecs<rec::SignerOp>;
template struct morva::json::Codecs<rec::SignerOpResult>;

namespace morva::persist::records {

namespace {

// `name_null`: the queue and signer operation readers name a JSON null "null" in their
// invalid-type messages.
template <class Op>
std::expected<Op, json::ReadError> read_op_text(ByteView text, bool name_null) {
  // The reader works on a view of the caller's bytes without copying them, so `text` must stay
  // alive until this function returns.
  json::Reader in(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), true);
  // Must come before the read, because it changes the wording of errors that the read produces. It
  // has no effect on which texts are accepted.
  if (name_null) in.name_null_as_null();
  Op op{};
  // Both parts must succeed: one value is read, then finish() has to accept what is left. The &&
  // keeps finish() from running after a failed read, so the error fetched below is the one from
  // the read. A partly filled `op` is dropped on failure.
  if (json::Codec<Op>::read(in, op) && in.finish()) return op;
  // From here on the text has been refused; the remaining code only decides whether the error
  // keeps its position.
  json::ReadError error = in.error();
  // Skips the four JSON whitespace characters to find the first real one. An empty or blank text
  // leaves `first` at text.size(), which the condition below tests before indexing. For a text
  // that is just "Sign" in quotes, the first character is a quote and the message says that a unit
  // variant was found, so line and column are set to 0. An unknown name has a different message
  // and keeps its position.
  std::size_t first = 0;
  while (first < text.size() &&
         (text[first] == ' ' || text[first] == '\t' || text[first] == '\n' || text[first] == '\r'))
    ++first;
  // A string as the whole text can only fail as a name: unknown (placed) or naming a variant.
  if (first < text.size() && text[first] == '"' && error.message.starts_with("invalid type: unit variant,"))
    error.line = error.column = 0;
  return std::unexpected(std::move(error));
}

}  // namespace

// Passes false, so a null in a directory operation keeps the reader's default wording in
// invalid-type messages. The queue and signer readers below pass true. Callers that compare
// message texts depend on this difference.
std::expected<DirectoryOp, json::ReadError> directory_op_from_slice(ByteView text) {
  return read_op_text<DirectoryOp>(text, false);
}
// Accepts exactly one operation per text; a refused text yields the error and no operation, so
// nothing partly read reaches the caller.
std::expected<OutboundQueueOp, json::ReadError> outbound_queue_op_from_slice(ByteView text) {
  return read_op_text<OutboundQueueOp>(text, true);
}
// Behaves like the queue reader, including the naming of null; the type argument alone decides
// which table of variants applies.
std::expected<SignerOp, json::ReadError> signer_op_from_slice(ByteView text) {
  return read_op_text<SignerOp>(text, true);
}

}  // namespace morva::persist::records
