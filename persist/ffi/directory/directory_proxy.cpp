// The proxy class: each forwarded operation serialised to one capsule request and its reply
// matched to the expected variant. The static checks at the end keep the class and the operations
// list in step. A capsule of another ABI version is refused when the proxy is made.
#include "persist/ffi/directory/directory_proxy.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "morva-verify-core/accord.hpp"
#include "morva-verify-core/threshold.hpp"
#include "morva-verify-core/wholeness_witness.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/federation/shared_instance.hpp"
#include "persist/ffi/directory/directory_op_executor.hpp"  // Delivery
#include "persist/ffi/directory_ops_capsule.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/records/attestations/trust_grant.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/goal.hpp"
#include "persist/records/groups/partner_record.hpp"
#include "persist/records/keys/membership_revocation.hpp"

#include <fmt/format.h>

#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

namespace morva::persist::ffi {

namespace op = records::directory_op;
namespace reply = records::directory_result;
using federation::Result;
using federation::unsupported;

namespace {

// For a reply that reads well but is neither an Err nor the variant the operation asked for, for
// example a Unit where a PublicKey was due.
constexpr std::string_view UNEXPECTED_VARIANT = "directory ops proxy: unexpected result variant";

// A request as the capsule takes it, traced when asked.
Result<std::string> written(const records::DirectoryOp& request) {
  std::string text;
  // Writing may throw, while the directory's operations report failures as values. Catching here
  // keeps exceptions from leaving the proxy and makes the failure an ordinary backend error.
  try {
    text = json::write_compact(request);
  } catch (const std::exception& e) {
    return std::unexpected(
        records::federation::backend(fmt::format("directory ops proxy: op serialize failure: {}", e.what())));
  }
  // Traced after the writing succeeded, so a request that could not be written leaves no SEND
  // line.
  directory_trace("SEND", text);
  return text;
}

// The request takes part only in the trace: the RECV line repeats it, so it can be paired with its
// SEND line. The decoding uses the answer alone, and text that does not read becomes a backend
// error with its own prefix, distinct from an Err sent by the engine.
Result<records::DirectoryOpResult> read_reply(const std::string& sent, const std::string& answer) {
  directory_trace("RECV", sent);
  auto decoded = json::read_text<records::DirectoryOpResult>(answer);
  if (!decoded)
    return std::unexpected(records::federation::backend(
        fmt::format("directory ops proxy: result deserialize failure: {}", decoded.error().text())));
  return std::move(*decoded);
}

// Shared by the waiting path, the callback path and dropped_verification, so a lost reply reads
// the same wherever it is noticed.
federation::Error dropped() {
  return records::federation::backend(
      "directory ops proxy: directory op producer dropped without responding");
}

// Each forwarded operation builds an op, passes it through send and picks its variant out of the
// reply. The members are not changed after construction and per-call state is local. The executor
// is co-owned, but the capsule's data and table are raw pointers the class does not release, so
// they must stay valid as long as the proxy is used.
class DirectoryProxy final : public federation::FederationDirectory {
 public:
  // Checks nothing itself; make_directory_proxy has refused missing pointers and a wrong ABI
  // version before it gets here.
  DirectoryProxy(std::shared_ptr<const AsyncExecutor> executor, void* data, const OpCapsuleTable* table,
                 DirectoryProxyOptions options)
      : executor_(std::move(executor)), capsule_{data, table}, options_(std::move(options)) {}

  // A record's owner's own hand-over goes through the engine's delivered table, where this
  // library made the capsule; another capsule takes it as any put.
  [[nodiscard]] Result<records::DirectoryOpResult> send(const records::DirectoryOp& request,
                                                        Delivery delivery = Delivery::relayed) const {
    auto text = written(request);
    MORVA_TRY(text);
    // A copy, because the next lines may exchange its table. The change must hold for this one
    // call and not for later or concurrent ones through the same proxy.
    OpCapsuleHandle capsule = capsule_;
    if (delivery == Delivery::by_its_signer) {
      // When there is no delivered table for this capsule, the handle keeps its own table and the
      // record goes out as an ordinary put, without an error.
      if (const OpCapsuleTable* delivered = delivered_ops_table(capsule_.vtable)) capsule.vtable = delivered;
    }
    // Blocks the calling thread until the answer comes, the producer goes away or the reply
    // time-out passes.
    auto answer = call_op(capsule, *executor_, *text, options_.reply_timeout);
    if (!answer) {
      // Kept apart from a dropped producer, because a late reply says nothing about the outcome:
      // after a timed-out write the caller cannot tell whether the engine carried it out.
      if (answer.error() == OpCallEnd::timed_out) return std::unexpected(unanswered(options_.reply_timeout));
      return std::unexpected(dropped());
    }
    return read_reply(*text, *answer);
  }

  // `send` without waiting: `answered` runs once, on the engine's thread, with what `send` would
  // give, unless the reply time-out, which is the caller's (`reply_timeout`), came first.
  void send_then(const records::DirectoryOp& request,
                 std::move_only_function<void(Result<records::DirectoryOpResult>)> answered) const {
    // A request that cannot be written is answered at once, on the calling thread and before this
    // method returns. A caller must therefore not hold a lock here that its callback also takes.
    auto text = written(request);
    if (!text) {
      answered(std::unexpected(std::move(text.error())));
      return;
    }
    // The request is kept for the reply's trace line only (an envelope's whole signing bytes).
    std::string sent = directory_trace_enabled() ? *text : std::string();
    // The capsule's own table is used without the choice that send makes, so this path suits
    // requests that need no by_its_signer delivery. No time-out is passed either; the caller has
    // to run its own clock. The callback captures no pointer to the proxy and so does not depend
    // on the proxy's lifetime.
    call_op_then(
        capsule_, *executor_, *text,
        [sent = std::move(sent), answered = std::move(answered)](std::optional<std::string> answer) mutable {
          // An empty answer means the producer ended without responding. A time-out cannot appear
          // here, as nothing on this path measures one.
          if (!answer) {
            answered(std::unexpected(dropped()));
            return;
          }
          // The same decoding as in send, so both paths give equal results and equal error texts
          // for the same answer.
          answered(read_reply(sent, *answer));
        });
  }

  // Lets verify_hybrid_through_proxy_then tell its caller how long to wait, since send_then does
  // not enforce the limit.
  [[nodiscard]] std::chrono::milliseconds reply_timeout() const { return options_.reply_timeout; }

  // Static so that unanswered_verification can produce the same error without a proxy at hand. A
  // limit of 250 ms reads "no reply within 250 ms".
  [[nodiscard]] static federation::Error unanswered(std::chrono::milliseconds timeout) {
    return records::federation::backend(
        fmt::format("directory ops proxy: no reply within {} ms", timeout.count()));
  }

  // The one key-in-force verification, run by the engine: its answer in one round trip.
  [[nodiscard]] Result<records::HybridVerifyResult> verify(op::VerifyHybridViaDirectory request) const {
    return verified(send(records::DirectoryOp{std::move(request)}));
  }
  // Takes the same steps as verify but returns before the answer is known; verified runs inside
  // the callback, so both forms interpret a reply alike.
  void verify_then(op::VerifyHybridViaDirectory request,
                   std::move_only_function<void(Result<records::HybridVerifyResult>)> answered) const {
    // The callback is move-only, so it is moved into the lambda, which is mutable because calling
    // and moving from it changes the capture.
    send_then(records::DirectoryOp{std::move(request)},
              [answered = std::move(answered)](Result<records::DirectoryOpResult> answer) mutable {
                answered(verified(std::move(answer)));
              });
  }
  // Two layers of failure are kept apart. The outer Result fails when no usable reply came or the
  // engine sent Err. A reply that arrived holds the verification's own Ok or Err, which counts as
  // a success at this level and is taken apart in outcome_of.
  static Result<records::HybridVerifyResult> verified(Result<records::DirectoryOpResult> answer) {
    auto r = expected_of<reply::HybridVerify>(std::move(answer));
    MORVA_TRY(r);
    return std::move(r->result);
  }

  // --- forwarded ---
  [[nodiscard]] Result<void> put_public_key(KeyRecord record) const override {
    // The flag is read before the next line moves the record into the op; read afterwards, it
    // would come from a moved-from object.
    const Delivery delivery = record.from_owner ? Delivery::by_its_signer : Delivery::relayed;
    return unit(op::PutPublicKey{records::SignedKeyRecord{std::move(record)}, std::nullopt}, delivery);
  }
  // An unknown key is a success with an empty optional, from the reply {"PublicKey":null}. An
  // error means the lookup itself did not work, so callers must not treat the two alike.
  [[nodiscard]] Result<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) const override {
    auto r = expect<reply::PublicKey>(op::LookupPublicKey{std::string(key_id)});
    MORVA_TRY(r);
    return std::move(r->record);
  }
  [[nodiscard]] Result<std::vector<KeyRecord>> list_keys_by_identity_type(
      std::string_view identity_type) const override {
    // The message for this listing has no member for a type and stands for accord holders alone.
    // Another type is refused here without a round trip, since sending it would return accord
    // holders in answer to a different question.
    if (identity_type != "accord_holder")
      return std::unexpected(unsupported("list_keys_by_identity_type(non-accord)"));
    auto r = expect<reply::KeyRecords>(op::ListAccordHolders{});
    MORVA_TRY(r);
    return std::move(r->records);
  }
  [[nodiscard]] Result<void> put_attestation(SignedAttestation attestation) const override {
    // As with keys, the flag has to be read before the attestation is moved into the op.
    const Delivery delivery = attestation.from_signer ? Delivery::by_its_signer : Delivery::relayed;
    return unit(op::PutAttestation{std::move(attestation), std::nullopt}, delivery);
  }
  [[nodiscard]] Result<std::vector<Attestation>> list_attestations_for(
      std::string_view key_id) const override {
    return attestations(op::ListAttestationsFor{std::string(key_id)});
  }
  [[nodiscard]] Result<std::vector<Attestation>> list_attestations_by(
      std::string_view key_id) const override {
    return attestations(op::ListAttestationsBy{std::string(key_id)});
  }
  [[nodiscard]] Result<std::vector<KeyRowHash>> keys_by_row_hash(
      const std::vector<std::string>& row_hashes) const override {
    auto r = expect<reply::KeyRowHashes>(op::KeysByRowHash{row_hashes});
    MORVA_TRY(r);
    return std::move(r->keys);
  }
  [[nodiscard]] Result<std::vector<Revocation>> revocations_for(
      std::string_view revoked_key_id) const override {
    auto r = expect<reply::Revocations>(op::RevocationsFor{std::string(revoked_key_id)});
    MORVA_TRY(r);
    return std::move(r->revocations);
  }
  // Takes the default relayed delivery: unlike keys and attestations, no flag of the record is
  // consulted.
  [[nodiscard]] Result<void> put_revocation(SignedRevocation revocation) const override {
    return unit(op::PutRevocation{std::move(revocation)});
  }
  // The interface hands over the bare record while the message carries the signed wrapper, so it
  // is wrapped here, as are families, communities and location proofs.
  [[nodiscard]] Result<void> put_identity_occurrence(IdentityOccurrence occurrence) const override {
    return unit(op::PutIdentityOccurrence{records::SignedIdentityOccurrence{std::move(occurrence)}});
  }
  [[nodiscard]] Result<void> put_family(Family family) const override {
    return unit(op::PutFamily{records::SignedFamily{std::move(family)}});
  }
  [[nodiscard]] Result<void> put_community(Community community) const override {
    return unit(op::PutCommunity{records::SignedCommunity{std::move(community)}});
  }
  [[nodiscard]] Result<void> put_location_proof(LocationProof proof) const override {
    return unit(op::PutLocationProof{records::SignedLocationProof{std::move(proof)}});
  }
  // The message carries the cursor's time only; a cursor's tie-break id has no member there.
  [[nodiscard]] Result<std::vector<Organization>> list_organizations_since(
      std::optional<federation::ListingCursor> after, std::uint32_t limit) const override {
    // The limit is passed on unchanged; zero is not treated specially on this side.
    auto r = expect<reply::Organizations>(op::ListOrganizationsSince{since(after), limit});
    MORVA_TRY(r);
    return std::move(r->organizations);
  }
  [[nodiscard]] Result<std::vector<OrgMembership>> list_org_memberships_since(
      std::optional<federation::ListingCursor> after, std::uint32_t limit) const override {
    auto r = expect<reply::OrgMemberships>(op::ListOrgMembershipsSince{since(after), limit});
    MORVA_TRY(r);
    return std::move(r->memberships);
  }
  [[nodiscard]] Result<void> add_peer_record(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                             std::string_view identity_type,
                                             std::optional<std::string> transport_identity) const override {
    // The last member is the policy. Left empty, it asks for the plain add and not for an add with
    // an empty policy object.
    return unit(op::AddPeerRecord{std::string(key_id), std::string(pubkey_ed25519_base64),
                                  std::string(identity_type), std::move(transport_identity), std::nullopt});
  }
  // One AddPeerRecord carrying the policy: the engine stores both in one transaction.
  [[nodiscard]] Result<void> add_peer_record_with_policy(std::string_view key_id,
                                                         std::string_view pubkey_ed25519_base64,
                                                         std::string_view identity_type,
                                                         std::optional<std::string> transport_identity,
                                                         json::Value policy) const override {
    return unit(op::AddPeerRecord{std::string(key_id), std::string(pubkey_ed25519_base64),
                                  std::string(identity_type), std::move(transport_identity),
                                  std::move(policy)});
  }
  [[nodiscard]] Result<void> remove_peer_record(std::string_view key_id, bool hard) const override {
    return unit(op::RemovePeerRecord{std::string(key_id), hard});
  }
  [[nodiscard]] Result<void> update_peer_alias(std::string_view key_id,
                                               std::optional<std::string> alias) const override {
    return unit(op::UpdatePeerAlias{std::string(key_id), std::move(alias)});
  }
  [[nodiscard]] Result<void> update_peer_trust(std::string_view key_id, TrustClass trust) const override {
    return unit(op::UpdatePeerTrust{std::string(key_id), trust});
  }
  [[nodiscard]] Result<void> update_peer_notes(std::string_view key_id,
                                               std::optional<std::string> notes) const override {
    return unit(op::UpdatePeerNotes{std::string(key_id), std::move(notes)});
  }
  [[nodiscard]] Result<void> update_peer_policy(std::string_view key_id, json::Value policy) const override {
    return unit(op::UpdatePeerPolicy{std::string(key_id), std::move(policy)});
  }
  // A peer without metadata gives an empty optional, not an error.
  [[nodiscard]] Result<std::optional<PeerMetadataRow>> peer_metadata_for(
      std::string_view key_id) const override {
    auto r = expect<reply::PeerMetadata>(op::PeerMetadataFor{std::string(key_id)});
    MORVA_TRY(r);
    return std::move(r->row);
  }
  [[nodiscard]] Result<std::optional<SharedInstanceLease>> try_acquire_shared_instance(
      std::string_view instance_name, std::uint32_t owner_pid, std::string_view owner_hostname,
      std::optional<Duration> stale_after) const override {
    // The message's pid is signed: one above INT32_MAX is refused as the backends refuse it,
    // rather than sent as another (negative) process id.
    auto pid = federation::lease_owner_pid(owner_pid);
    // Returns before anything is sent. With a plain cast, pid 4294967295 would have travelled as
    // -1.
    MORVA_TRY(pid);
    // An empty optional is the normal answer when someone else holds a fresh lease, so the caller
    // has to look at the value as well as at the error.
    return lease(op::AcquireSharedInstanceLease{std::string(instance_name), *pid, std::string(owner_hostname),
                                                stale_after});
  }
  // The whole lease travels, not just its instance name. The reply may hold a renewed lease, which
  // the caller should keep for the next heartbeat or the release.
  [[nodiscard]] Result<std::optional<SharedInstanceLease>> heartbeat_shared_instance(
      const SharedInstanceLease& held) const override {
    return lease(op::HeartbeatSharedInstance{held});
  }
  [[nodiscard]] Result<std::optional<SharedInstanceLease>> lookup_shared_instance_lease(
      std::string_view instance_name) const override {
    return lease(op::LookupSharedInstanceLease{std::string(instance_name)});
  }
  [[nodiscard]] Result<void> release_shared_instance_lease(const SharedInstanceLease& held) const override {
    return unit(op::ReleaseSharedInstanceLease{held});
  }
  [[nodiscard]] Result<void> put_transport_destination(
      const TransportDestination& destination) const override {
    return unit(op::PutTransportDestination{destination});
  }
  [[nodiscard]] Result<std::vector<TransportDestination>> list_transport_destinations_for(
      std::string_view occurrence_key_id) const override {
    auto r = expect<reply::TransportDestinations>(
        op::ListTransportDestinationsFor{std::string(occurrence_key_id)});
    MORVA_TRY(r);
    return std::move(r->destinations);
  }
  [[nodiscard]] Result<std::vector<FountainHeldMeta>> list_held_fountain_content(
      std::string_view publisher_key_id) const override {
    auto r = expect<reply::FountainHeld>(op::ListHeldFountainContent{std::string(publisher_key_id)});
    MORVA_TRY(r);
    return std::move(r->held);
  }
  // The number comes from the engine's U64 reply; zero is a valid success, for instance when no
  // content matched.
  [[nodiscard]] Result<std::uint64_t> evict_fountain_content_to_tier(std::string_view content_id,
                                                                     std::string_view corpus_kind,
                                                                     FountainTier tier) const override {
    return count(op::EvictFountainContentToTier{std::string(content_id), std::string(corpus_kind), tier});
  }
  [[nodiscard]] Result<std::uint64_t> evict_fountain_content_hard_delete(
      std::string_view content_id, std::string_view corpus_kind) const override {
    return count(op::EvictFountainContentHardDelete{std::string(content_id), std::string(corpus_kind)});
  }

  // --- refused: no message carries them; the interface's default bodies for the rest ---
#define MORVA_PROXY_OP_forwarded(result, name, params, args)
// Writes a complete override from the list's columns. The args column is a parenthesised list, so
// "std::tie args" becomes a call such as std::tie(key_id, hard), which marks the parameters as
// used and avoids warnings. The operation's name, turned into a string, goes into the error.
#define MORVA_PROXY_OP_refused(result, name, params, args) \
  [[nodiscard]] result name params const override {        \
    static_cast<void>(std::tie args);                      \
    return std::unexpected(unsupported(#name));            \
  }
// Expands to nothing, so the base class's body stays in force; the forwarded form is empty too, as
// those operations are written out above.
#define MORVA_PROXY_OP_inherited(result, name, params, args)
// The proxy column is pasted onto the macro prefix and so selects one of the three forms; another
// word there would name no macro and fail to compile. The list is included again after the class
// with a new MORVA_DIRECTORY_OP, which the list itself has to undefine in between.
#define MORVA_DIRECTORY_OP(result, name, params, args, default_body, proxy, backends) \
  MORVA_PROXY_OP_##proxy(result, name, params, args)
#include "persist/federation/directory_operations.def"
#undef MORVA_PROXY_OP_forwarded
#undef MORVA_PROXY_OP_refused
#undef MORVA_PROXY_OP_inherited

 private:
  // Maps a missing cursor to a missing time. A page that ends among rows with equal times
  // therefore cannot be resumed by id: two cursors with the same asserted_at and different ids
  // send the same request.
  static std::optional<Timestamp> since(const std::optional<federation::ListingCursor>& after) {
    if (!after) return std::nullopt;
    return after->asserted_at;
  }

  // The reply's payload when it is the `Expected` variant; Err's text as Backend; else the
  // unexpected-variant error.
  template <class Expected>
  Result<Expected> expect(records::DirectoryOp request) const {
    // Sends with the default relayed delivery and waits; the two operations that choose a delivery
    // go through unit instead.
    return expected_of<Expected>(send(request));
  }
  template <class Expected>
  static Result<Expected> expected_of(Result<records::DirectoryOpResult> answer) {
    // Failures of the exchange come first: without a decoded reply there is no variant to inspect.
    MORVA_TRY(answer);
    // The engine's text is kept but its kind is not. A reply {"Err":"peer record not found for
    // key_id=peer-9"} reaches the caller as a backend error with that message, so callers cannot
    // tell a missing peer from other failures by the kind of error.
    if (auto* failed = std::get_if<reply::Err>(&*answer))
      return std::unexpected(records::federation::backend(std::move(failed->message)));
    if (auto* payload = std::get_if<Expected>(&*answer)) return std::move(*payload);
    return std::unexpected(records::federation::backend(std::string(UNEXPECTED_VARIANT)));
  }
  // Unit carries no data, but its type is still checked: a reply of another variant is an error
  // and is not taken as a successful write.
  Result<void> unit(records::DirectoryOp request, Delivery delivery = Delivery::relayed) const {
    auto r = expected_of<reply::Unit>(send(request, delivery));
    MORVA_TRY(r);
    return {};
  }
  // Serves acquire, heartbeat and lookup, which share the SharedLease reply. The optional is
  // handed on as received, with null meaning no lease.
  Result<std::optional<SharedInstanceLease>> lease(records::DirectoryOp request) const {
    auto r = expect<reply::SharedLease>(std::move(request));
    MORVA_TRY(r);
    return std::move(r->lease);
  }
  Result<std::vector<Attestation>> attestations(records::DirectoryOp request) const {
    auto r = expect<reply::Attestations>(std::move(request));
    MORVA_TRY(r);
    return std::move(r->attestations);
  }
  Result<std::uint64_t> count(records::DirectoryOp request) const {
    auto r = expect<reply::U64>(std::move(request));
    MORVA_TRY(r);
    return r->value;
  }

  // Shared ownership keeps the executor alive while the proxy exists, whatever the maker does with
  // its own pointer.
  std::shared_ptr<const AsyncExecutor> executor_;
  // The handle as given at construction; send copies it before choosing a table.
  OpCapsuleHandle capsule_;
  DirectoryProxyOptions options_;
};

// The list's proxy column matches the class: a forwarded operation is written above, an
// inherited one is not.
#define MORVA_PROXY_INHERITS(name) \
  std::is_same_v<decltype(&DirectoryProxy::name), decltype(&federation::FederationDirectory::name)>
// The test rests on a language rule: &DirectoryProxy::name has the type of a FederationDirectory
// member when the class merely inherits it, and of a DirectoryProxy member once it is declared
// there. An overloaded name would make the expression ambiguous, so an operation's name must be
// unique within the class.
#define MORVA_PROXY_CHECK_forwarded(name) \
  static_assert(!MORVA_PROXY_INHERITS(name), #name " is forwarded but not written in the proxy");
// Nothing to check: refused overrides are generated from the same list and cannot disagree with
// it.
#define MORVA_PROXY_CHECK_refused(name)
// Catches the opposite mistake, a hand-written operation whose list entry still says inherited.
#define MORVA_PROXY_CHECK_inherited(name) \
  static_assert(MORVA_PROXY_INHERITS(name), #name " is written in the proxy but listed as inherited");
// The second pass over the list, placed after the class because taking the members' addresses
// needs the complete type.
#define MORVA_DIRECTORY_OP(result, name, params, args, default_body, proxy, backends) \
  MORVA_PROXY_CHECK_##proxy(name)
#include "persist/federation/directory_operations.def"
#undef MORVA_PROXY_INHERITS
#undef MORVA_PROXY_CHECK_forwarded
#undef MORVA_PROXY_CHECK_refused
#undef MORVA_PROXY_CHECK_inherited

}  // namespace

namespace {

// Copies the views into an op that owns its data, so the caller's buffers need not outlive the
// call, which matters for the callback form.
op::VerifyHybridViaDirectory verification_op(ByteView canonical_bytes, std::string_view key_id,
                                             std::string_view ed25519_sig_b64,
                                             std::optional<std::string_view> ml_dsa_65_sig_b64,
                                             const records::HybridPolicy& policy,
                                             std::optional<Duration> row_age) {
  // An absent post-quantum signature stays absent and is not turned into an empty text, so the
  // engine can tell "not given" from "given but empty".
  std::optional<std::string> pqc;
  if (ml_dsa_65_sig_b64) pqc.emplace(*ml_dsa_65_sig_b64);
  // The members are filled by position. Key id and classical signature are both strings, so
  // swapping them would still compile.
  return op::VerifyHybridViaDirectory{Bytes(canonical_bytes.begin(), canonical_bytes.end()),
                                      std::string(key_id),
                                      std::string(ed25519_sig_b64),
                                      std::move(pqc),
                                      policy,
                                      row_age};
}

// Folds the two failure layers into one verification outcome: no usable answer becomes
// lookup_failed, the engine's Ok gives its outcome, and the engine's Err is turned back into a
// reason from its text.
federation::DirectoryVerification outcome_of(Result<records::HybridVerifyResult> answer) {
  using records::HybridVerifyError;
  if (!answer) {
    // The message is read before the error is moved into the failure below. Both are kept: the
    // prefixed text for display and the original error for callers that need its cause.
    auto text = fmt::format("federation directory lookup: {}", answer.error().message());
    return std::unexpected(federation::DirectoryVerifyFailure{
        federation::DirectoryVerifyFailure::Reason::lookup_failed, HybridVerifyError::crypto(std::move(text)),
        std::move(answer.error())});
  }
  if (auto* ok = std::get_if<records::verify_result::Ok>(&*answer)) return ok->outcome;
  // The engine's failure travels as its display text, whose fixed forms give its reason back.
  return std::unexpected(
      federation::directory_verify_failure_from_text(std::get<records::verify_result::Err>(*answer).message));
}

}  // namespace

// An empty optional means that the directory is not a proxy and nothing was sent, so the caller
// has to verify another way. A filled one may still hold a failed verification, so both levels
// need checking.
std::optional<federation::DirectoryVerification> verify_hybrid_through_proxy(
    const federation::FederationDirectory& directory, ByteView canonical_bytes, std::string_view key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    const records::HybridPolicy& policy, std::optional<Duration> row_age) {
  // The proxy class is local to its file, so other code cannot make this test itself. It
  // recognises the object handed in, not a proxy wrapped inside another directory.
  const auto* proxy = dynamic_cast<const DirectoryProxy*>(&directory);
  if (proxy == nullptr) return std::nullopt;
  return outcome_of(proxy->verify(
      verification_op(canonical_bytes, key_id, ed25519_sig_b64, ml_dsa_65_sig_b64, policy, row_age)));
}

// Returns how long the caller should wait for the callback before giving up, using
// unanswered_verification for the result. With an empty return the callback was taken but is
// destroyed without being called, so the caller must not wait for it.
std::optional<std::chrono::milliseconds> verify_hybrid_through_proxy_then(
    const federation::FederationDirectory& directory, ByteView canonical_bytes, std::string_view key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    const records::HybridPolicy& policy, std::optional<Duration> row_age,
    std::move_only_function<void(federation::DirectoryVerification)> answered) {
  const auto* proxy = dynamic_cast<const DirectoryProxy*>(&directory);
  if (proxy == nullptr) return std::nullopt;
  // The callback may already have run when this returns, for example when the request could not be
  // written; whatever it needs must be set up beforehand.
  proxy->verify_then(
      verification_op(canonical_bytes, key_id, ed25519_sig_b64, ml_dsa_65_sig_b64, policy, row_age),
      [answered = std::move(answered)](Result<records::HybridVerifyResult> answer) mutable {
        answered(outcome_of(std::move(answer)));
      });
  return proxy->reply_timeout();
}

// For callers that wait on their own clock: it gives the failure that the blocking form would give
// after the same time-out.
federation::DirectoryVerification unanswered_verification(std::chrono::milliseconds timeout) {
  return outcome_of(std::unexpected(DirectoryProxy::unanswered(timeout)));
}

// The counterpart for a producer that went away; it too has the reason lookup_failed.
federation::DirectoryVerification dropped_verification() { return outcome_of(std::unexpected(dropped())); }

// The one place that constructs the proxy, returned as the plain interface. It rejects a bad
// capsule before any operation is sent, so the proxy's methods need not repeat these checks.
Result<std::shared_ptr<federation::FederationDirectory>> make_directory_proxy(
    std::shared_ptr<const AsyncExecutor> executor, void* data, const OpCapsuleTable* table,
    DirectoryProxyOptions options) {
  // The order matters: the executor is tested before its vtable is read, and the table before its
  // version is read below. The data pointer is passed on without being examined.
  if (!executor || executor->vtable == nullptr || table == nullptr)
    return std::unexpected(records::federation::backend("directory ops proxy: capsule or executor missing"));
  // The versions must be equal, so a newer capsule is refused just as an older one is. The error
  // names both numbers.
  const std::uint32_t announced = announced_abi_version(*table);
  if (announced != DIRECTORY_ABI_VERSION)
    return std::unexpected(records::federation::backend(fmt::format(
        "directory ops proxy: directory capsule ABI version mismatch (capsule={}, expected={}) — pin "
        "floor too low",
        announced, DIRECTORY_ABI_VERSION)));
  return std::make_shared<DirectoryProxy>(std::move(executor), data, table, std::move(options));
}

}  // namespace morva::persist::ffi
