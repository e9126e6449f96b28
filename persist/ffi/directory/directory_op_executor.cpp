// The directory operations: one visit over the op, each arm a forwarding call or a rule.
#include "persist/ffi/directory/directory_op_executor.hpp"

#include "persist/federation/admission/admission_checks.hpp"
#include "persist/federation/admission_gate.hpp"
#include "persist/federation/register.hpp"
#include "persist/federation/topology.hpp"
#include "persist/federation/verify_hybrid_via_directory.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace morva::persist::ffi {

namespace {

namespace op = records::directory_op;
namespace reply = records::directory_result;
using federation::ACCORD_HOLDER;
using federation::Result;
using records::DirectoryOpResult;

DirectoryOpResult directory_err(const records::federation::Error& error) {
  return reply::Err{error.message()};
}

// The reply of a forwarding call: Err with the error's text, else `make` of its value.
template <class T, class Make>
DirectoryOpResult directory_answer(Result<T> result, Make make) {
  // A failed call ends here, so make runs only on a success. A Result<void> has no value, so make
  // then takes no argument; otherwise it gets the value by move, which lets the lambdas below pass
  // rows on without copying them.
  if (!result) return directory_err(result.error());
  if constexpr (std::is_void_v<T>) {
    return make();
  } else {
    return make(std::move(*result));
  }
}

// The make step for calls that return Result<void>. Pairing it with a call that answers a value
// does not compile, so a changed directory signature shows up at build time.
DirectoryOpResult unit() { return reply::Unit{}; }

// An op carries an instant and no more, so the cursor's second member stays empty. Without since
// there is no cursor at all, which is distinct from a cursor at the earliest time.
std::optional<federation::ListingCursor> cursor(const std::optional<Timestamp>& since) {
  if (!since) return std::nullopt;
  return federation::ListingCursor{*since, std::nullopt};
}

// An op text that says its record is its owner's own hand-over.
records::federation::Error delivery_claimed(std::string_view op, std::string_view member) {
  // Names both the op and the member, as in "PutPublicKey: `from_owner` is no member of the op
  // text: ...". The claim is answered with an error and not just dropped, so the sender learns
  // that it did not count.
  return records::federation::Error(records::federation::InvalidArgument{
      fmt::format("{}: `{}` is no member of the op text: only the replication bridge marks a record as its "
                  "owner's own hand-over, from the peer its transport authenticated",
                  op, member)});
}

}  // namespace

DirectoryOpResult execute_directory_op(const federation::FederationDirectory& directory,
                                       const records::DirectoryOp& request, Timestamp now,
                                       Delivery delivery) {
  const auto& d = directory;
  // The lambda states its return type because the arms return different types, such as
  // reply::Reachability and reply::HybridVerify, from which one could not be deduced. The if
  // constexpr chain compiles for each op only the arm that matches, so an arm may use members that
  // other ops lack. The cast at the end hands std::visit the variant base of DirectoryOp.
  return std::visit(
      [&](const auto& o) -> DirectoryOpResult {
        using Op = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<Op, op::LookupPublicKey>) {
          // An empty optional travels inside PublicKey as a success; Err is left for a lookup that
          // failed.
          return directory_answer(d.lookup_public_key(o.key_id), [](std::optional<records::KeyRecord> k) {
            return DirectoryOpResult(reply::PublicKey{std::move(k)});
          });
        } else if constexpr (std::is_same_v<Op, op::PutTransportDestination>) {
          return directory_answer(d.put_transport_destination(o.destination), unit);
        } else if constexpr (std::is_same_v<Op, op::ListTransportDestinationsFor>) {
          return directory_answer(d.list_transport_destinations_for(o.occurrence_key_id), [](auto rows) {
            return DirectoryOpResult(reply::TransportDestinations{std::move(rows)});
          });
        } else if constexpr (std::is_same_v<Op, op::LookupSharedInstanceLease>) {
          return directory_answer(d.lookup_shared_instance_lease(o.instance_name), [](auto lease) {
            return DirectoryOpResult(reply::SharedLease{std::move(lease)});
          });
        } else if constexpr (std::is_same_v<Op, op::AcquireSharedInstanceLease>) {
          // The op's pid is signed; a negative one names no process and would wrap to another.
          if (o.owner_pid < 0)
            return directory_err(records::federation::Error(records::federation::InvalidArgument{
                fmt::format("owner_pid must not be negative (got {})", o.owner_pid)}));
          // The cast relies on the check above: -1 would become 4294967295 here, while 4321 stays
          // 4321.
          return directory_answer(
              d.try_acquire_shared_instance(o.instance_name, static_cast<std::uint32_t>(o.owner_pid),
                                            o.owner_hostname, o.stale_after),
              [](auto lease) { return DirectoryOpResult(reply::SharedLease{std::move(lease)}); });
        } else if constexpr (std::is_same_v<Op, op::HeartbeatSharedInstance>) {
          return directory_answer(d.heartbeat_shared_instance(o.lease), [](auto lease) {
            return DirectoryOpResult(reply::SharedLease{std::move(lease)});
          });
        } else if constexpr (std::is_same_v<Op, op::ReleaseSharedInstanceLease>) {
          return directory_answer(d.release_shared_instance_lease(o.lease), unit);
        } else if constexpr (std::is_same_v<Op, op::ListAccordHolders>) {
          // This op is a key listing with the identity type fixed to ACCORD_HOLDER, so it reads
          // nothing from the op and answers with plain KeyRecords.
          return directory_answer(d.list_keys_by_identity_type(ACCORD_HOLDER), [](auto keys) {
            return DirectoryOpResult(reply::KeyRecords{std::move(keys)});
          });
        } else if constexpr (std::is_same_v<Op, op::PutRevocation>) {
          return directory_answer(d.put_revocation(o.revocation), unit);
        } else if constexpr (std::is_same_v<Op, op::PutPublicKey>) {
          if (o.from_owner) return directory_err(delivery_claimed("PutPublicKey", "from_owner"));
          // request is const, so the record is copied before its flag is set. from_owner then
          // comes from delivery alone: true for by_its_signer, false for relayed. The test for a
          // claim in the text has to come first, since this assignment would hide it.
          records::KeyRecord record = o.record.record;
          record.from_owner = delivery == Delivery::by_its_signer;
          // Goes through admit_key_registration and not straight to a put on d, because the
          // record's signature is checked there before the row is written. A direct put would skip
          // that admission.
          return directory_answer(federation::admit_key_registration(d, std::move(record)), unit);
        } else if constexpr (std::is_same_v<Op, op::PutLocationProof>) {
          // This arm and the three after it open the signed wrapper and pass on the record inside,
          // whereas PutAttestation below hands over the whole signed record.
          return directory_answer(d.put_location_proof(o.proof.location_proof), unit);
        } else if constexpr (std::is_same_v<Op, op::PutIdentityOccurrence>) {
          return directory_answer(d.put_identity_occurrence(o.occurrence.identity_occurrence), unit);
        } else if constexpr (std::is_same_v<Op, op::PutFamily>) {
          return directory_answer(d.put_family(o.family.family), unit);
        } else if constexpr (std::is_same_v<Op, op::PutCommunity>) {
          return directory_answer(d.put_community(o.community.community), unit);
        } else if constexpr (std::is_same_v<Op, op::PutAttestation>) {
          if (o.from_signer) return directory_err(delivery_claimed("PutAttestation", "from_signer"));
          // Copied for the same reason as the key record above, and from_signer follows the same
          // rule: the text may not set it, and delivery decides it.
          records::SignedAttestation attestation = o.attestation;
          attestation.from_signer = delivery == Delivery::by_its_signer;
          return directory_answer(d.put_attestation(std::move(attestation)), unit);
        } else if constexpr (std::is_same_v<Op, op::ListAttestationsFor>) {
          return directory_answer(d.list_attestations_for(o.key_id), [](auto rows) {
            return DirectoryOpResult(reply::Attestations{std::move(rows)});
          });
        } else if constexpr (std::is_same_v<Op, op::ListAttestationsBy>) {
          return directory_answer(d.list_attestations_by(o.key_id), [](auto rows) {
            return DirectoryOpResult(reply::Attestations{std::move(rows)});
          });
        } else if constexpr (std::is_same_v<Op, op::RevocationsFor>) {
          return directory_answer(d.revocations_for(o.revoked_key_id), [](auto rows) {
            return DirectoryOpResult(reply::Revocations{std::move(rows)});
          });
        } else if constexpr (std::is_same_v<Op, op::KeysByRowHash>) {
          return directory_answer(d.keys_by_row_hash(o.row_hashes), [](auto rows) {
            return DirectoryOpResult(reply::KeyRowHashes{std::move(rows)});
          });
        } else if constexpr (std::is_same_v<Op, op::PeerMetadataFor>) {
          return directory_answer(d.peer_metadata_for(o.key_id), [](auto row) {
            return DirectoryOpResult(reply::PeerMetadata{std::move(row)});
          });
        } else if constexpr (std::is_same_v<Op, op::ListOrgMembershipsSince>) {
          // cursor turns the plain instant into the form the listing takes. limit is passed on as
          // given, so this code sets no bound on it.
          return directory_answer(d.list_org_memberships_since(cursor(o.since), o.limit), [](auto rows) {
            return DirectoryOpResult(reply::OrgMemberships{std::move(rows)});
          });
        } else if constexpr (std::is_same_v<Op, op::ListOrganizationsSince>) {
          return directory_answer(d.list_organizations_since(cursor(o.since), o.limit), [](auto rows) {
            return DirectoryOpResult(reply::Organizations{std::move(rows)});
          });
        } else if constexpr (std::is_same_v<Op, op::ListHeldFountainContent>) {
          return directory_answer(d.list_held_fountain_content(o.publisher_key_id), [](auto rows) {
            return DirectoryOpResult(reply::FountainHeld{std::move(rows)});
          });
        } else if constexpr (std::is_same_v<Op, op::EvictFountainContentToTier>) {
          // Both evictions answer U64 with the number the directory returns, so 0 is a success and
          // not an Err.
          return directory_answer(d.evict_fountain_content_to_tier(o.content_id, o.corpus_kind, o.tier),
                                  [](std::uint64_t n) { return DirectoryOpResult(reply::U64{n}); });
        } else if constexpr (std::is_same_v<Op, op::EvictFountainContentHardDelete>) {
          return directory_answer(d.evict_fountain_content_hard_delete(o.content_id, o.corpus_kind),
                                  [](std::uint64_t n) { return DirectoryOpResult(reply::U64{n}); });
        } else if constexpr (std::is_same_v<Op, op::ReachableUnderScope>) {
          // directory_answer is not used because the walk returns its findings directly, with no
          // error to unwrap. max_depth goes in as given and the limit of 16 levels is applied by
          // the walk, so an op that asks for 40 gets 16.
          return reply::Reachability{federation::reachable_under_scope_with_reasons(
              d, o.root, o.signer_key, o.required_scope, o.max_depth, now)};
        } else if constexpr (std::is_same_v<Op, op::VerifyHybridViaDirectory>) {
          // pqc is a view into the op's own string, valid because request outlives the call. An
          // absent signature stays nullopt, while an empty one becomes a present view of length
          // zero, so the two remain distinct.
          std::optional<std::string_view> pqc;
          if (o.ml_dsa_65_sig_b64) pqc = *o.ml_dsa_65_sig_b64;
          auto verified = federation::verify_hybrid_via_directory(
              d, o.canonical_bytes, o.signing_key_id, o.ed25519_sig_b64, pqc, o.policy, o.row_age, now);
          // A refusal is still an answer to this op, so it sits inside HybridVerify; a caller that
          // looks for reply::Err alone would miss it. The text comes from the error nested in the
          // verify error.
          if (!verified)
            return reply::HybridVerify{records::verify_result::Err{verified.error().error.message()}};
          return reply::HybridVerify{records::verify_result::Ok{*verified}};
        } else if constexpr (std::is_same_v<Op, op::BuildDelegationGraph>) {
          // Unlike the reachability walk, this one returns a Result, so a failure becomes Err and
          // no graph is sent.
          return directory_answer(federation::build_delegation_graph(d, o.from_key, o.max_depth),
                                  [](records::DelegationGraph g) {
                                    return DirectoryOpResult(reply::DelegationGraph{std::move(g)});
                                  });
        } else if constexpr (std::is_same_v<Op, op::AddPeerRecord>) {
          // An absent policy selects the call without a policy parameter, so no default has to be
          // made up here; what such a peer gets is left to the directory.
          if (o.policy) {
            return directory_answer(
                d.add_peer_record_with_policy(o.key_id, o.pubkey_ed25519_base64, o.identity_type,
                                              o.transport_identity, *o.policy),
                unit);
          }
          return directory_answer(
              d.add_peer_record(o.key_id, o.pubkey_ed25519_base64, o.identity_type, o.transport_identity),
              unit);
        } else if constexpr (std::is_same_v<Op, op::RemovePeerRecord>) {
          return directory_answer(d.remove_peer_record(o.key_id, o.hard), unit);
        } else if constexpr (std::is_same_v<Op, op::UpdatePeerAlias>) {
          return directory_answer(d.update_peer_alias(o.key_id, o.alias), unit);
        } else if constexpr (std::is_same_v<Op, op::UpdatePeerTrust>) {
          return directory_answer(d.update_peer_trust(o.key_id, o.trust), unit);
        } else if constexpr (std::is_same_v<Op, op::UpdatePeerNotes>) {
          return directory_answer(d.update_peer_notes(o.key_id, o.notes), unit);
        } else {
          // The last op sits in the else branch so that an op type without an arm of its own lands
          // on this assertion and breaks the build, where it could otherwise be taken for
          // UpdatePeerPolicy. A new op needs its arm above this one.
          static_assert(std::is_same_v<Op, op::UpdatePeerPolicy>);
          return directory_answer(d.update_peer_policy(o.key_id, o.policy), unit);
        }
      },
      static_cast<const records::DirectoryOp::variant&>(request));
}

}  // namespace morva::persist::ffi
