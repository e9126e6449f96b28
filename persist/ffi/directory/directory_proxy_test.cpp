// The directory proxy against a fake serving side: what each forwarded call sends and how it maps
// the reply, the calls refused without a message, the defaults that run over the proxy, the send
// step's failures, the ABI check, the trace line and the reply text forms.
#include "persist/ffi/directory/directory_proxy.hpp"

#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "base/uuid.hpp"
#include "morva-verify-core/accord.hpp"
#include "morva-verify-core/threshold.hpp"
#include "morva-verify-core/wholeness_witness.hpp"
#include "persist/federation/directory_results.hpp"
#include "persist/federation/shared_instance.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/records/attestations/trust_grant.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/goal.hpp"
#include "persist/records/groups/partner_record.hpp"
#include "persist/records/keys/membership_revocation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace morva::persist::ffi {
namespace {

namespace reply = records::directory_result;
using federation::FederationDirectory;
using records::DirectoryOpResult;

// The serving side: records every request text and answers with the scripted reply text.
struct FakeServer {
  // Guards both the request list and the scripted reply while a request is being recorded, since
  // the proxy may be called from several threads. Tests write the reply text before the call that
  // reads it.
  std::mutex mutex;
  // Texts are kept in the order the requests were built, one entry per call to the build step,
  // whether or not its task is run afterwards.
  std::vector<std::string> requests;
  // The value is JSON text, so the inner quotes belong to it: it reads as the Unit variant. A test
  // that scripts nothing therefore gets a valid reply, which only the calls expecting Unit accept.
  std::string reply = "\"Unit\"";
};

// Fills the build slot of the capsule table. It records the request and prepares the task but does
// not answer yet: the reply reaches `callback` when the executor runs or drops the task. Here
// `data` is the FakeServer whose address was given to make_directory_proxy.
TaskOpaque* fake_build_op(void* data, const std::uint8_t* op, std::size_t length, OpReplyCallback callback,
                          void* context) {
  auto* server = static_cast<FakeServer*>(data);
  // Copied out under the lock and then captured by value, so the task reads nothing from the
  // server when it runs and the lock is not held while the task is made.
  std::string answer;
  {
    std::lock_guard lock(server->mutex);
    // The bytes are copied with their explicit length, so the record does not depend on `op`
    // outliving this call or on a terminating zero.
    server->requests.emplace_back(reinterpret_cast<const char*>(op), length);
    answer = server->reply;
  }
  // The first callable yields the reply text and the second hands the text it is given back
  // unchanged. The callback and context travel with the task, which is how the answer finds the
  // waiting call.
  return make_op_task([answer] { return answer; }, [](std::string_view what) { return std::string(what); },
                      callback, context);
}
// Serves as the release slot of both the capsule table and the executor table. It has nothing to
// free, because the server and the drop flag behind the two `data` pointers belong to the test's
// own objects.
void fake_drop(void*) {}
const OpCapsuleTable FAKE_TABLE{DIRECTORY_ABI_VERSION, 0, &fake_build_op, &fake_drop};

// The executor: runs the task at once, or drops it unrun when `data` points to true.
void fake_spawn(void* data, TaskOpaque* task) {
  // The flag is read through its address at each spawn, so a test may change it after the executor
  // and proxy are built. Each task goes to exactly one of the two branches, which settles it once.
  if (*static_cast<bool*>(data))
    drop_task(task);
  else
    run_task(task);
}
const AsyncExecutorTable FAKE_EXECUTOR_TABLE{ASYNC_EXECUTOR_ABI_VERSION, &fake_spawn, &fake_drop};

// The whole chain for one test: proxy, executor and serving side. Members refer to each other by
// address, so their order matters: the proxy is declared last and is destroyed first, while the
// executor, flag and server it points to still exist. The mutex inside the server also keeps a
// fixture from being copied or moved, which would leave those addresses behind.
struct Fixture {
  FakeServer server;
  // While false, tasks run inline on the calling thread, so the tests need no runtime or extra
  // thread to get a reply. Setting it to true makes the next call see a dropped task.
  bool drop_tasks = false;
  AsyncExecutor executor{&drop_tasks, &FAKE_EXECUTOR_TABLE};
  std::shared_ptr<FederationDirectory> proxy;

  Fixture() {
    // The aliasing constructor with an empty owner gives a shared_ptr that points at the member
    // but owns nothing. An ordinary shared_ptr made from this address would try to delete a member
    // of the fixture.
    auto made = make_directory_proxy(std::shared_ptr<const AsyncExecutor>(std::shared_ptr<void>(), &executor),
                                     &server, &FAKE_TABLE);
    // EXPECT is used because the fatal ASSERT macros return from the function and cannot be used
    // in a constructor. If the proxy was not made, the pointer stays null and the failure is
    // already recorded.
    EXPECT_TRUE(made.has_value());
    if (made) proxy = *made;
  }
  // Writes the reply as JSON text, so each scripted result also passes through the proxy's own
  // reading step. Tests that need text which does not read set `server.reply` directly.
  void answer(const DirectoryOpResult& result) { server.reply = json::write_compact(result); }
  // Returns a copy taken under the lock, so a test can look at the list without holding the mutex.
  std::vector<std::string> sent() {
    std::lock_guard lock(server.mutex);
    return server.requests;
  }
};

// Turns results of different types into one comparable string, so a single table can hold calls
// that return nothing, an optional, a list or a number. The checks run from top to bottom and the
// first form that fits decides: an empty optional gives "none", a list of two gives "list 2", the
// number 0 gives "count 0", and a result with no value type gives "ok".
template <class R>
std::string outcome(const R& r) {
  // Must come first: the lines below look inside the value, which does not exist on failure. The
  // message carries its kind as a prefix, such as "backend: ", and the tables expect it there.
  if (!r) return r.error().message();
  // Each requires test asks whether the expression compiles for this result type. A type that does
  // not support it skips the branch at compile time and causes no error.
  if constexpr (requires { r->has_value(); }) return r->has_value() ? "some" : "none";
  if constexpr (requires { r->size(); }) return "list " + std::to_string(r->size());
  if constexpr (requires { std::to_string(*r); }) return "count " + std::to_string(*r);
  return "ok";
}

// One fixed lease used both as an argument and as a scripted reply. The heartbeat row relies on
// the instance name "edge" in the request text it expects.
records::SharedInstanceLease a_lease() {
  records::SharedInstanceLease lease;
  lease.instance_name = "edge";
  lease.owner_pid = 7;
  lease.owner_hostname = "h";
  lease.lease_version = 3;
  return lease;
}

// One row describes a full round trip: the call to make, the request text it must send, the reply
// to script, and the string that `outcome` must give for the mapped result.
struct ForwardedCase {
  std::string_view name;
  std::function<std::string(const FederationDirectory&)> call;
  std::string request;  // the exact text, or its beginning when it ends in '*'
  // Sent back whatever the request was, which lets a row pair a call with a reply of the wrong
  // variant and check that the proxy refuses it.
  DirectoryOpResult answer;
  std::string result;
};

// The function-local static is built on first use and lives until the program ends. The suite asks
// for it twice, once for the values and once for the row names, and both uses see the same rows in
// the same order.
const std::vector<ForwardedCase>& forwarded_cases() {
  static const std::vector<ForwardedCase> cases = {
      {"lookup_public_key absent", [](const auto& d) { return outcome(d.lookup_public_key("k1")); },
       R"({"LookupPublicKey":{"key_id":"k1"}})", reply::PublicKey{}, "none"},
      {"lookup_public_key present", [](const auto& d) { return outcome(d.lookup_public_key("k1")); },
       R"({"LookupPublicKey":{"key_id":"k1"}})", reply::PublicKey{records::KeyRecord{}}, "some"},
      {"accord holders, unfiltered",
       [](const auto& d) { return outcome(d.list_keys_by_identity_type("accord_holder")); },
       R"({"ListAccordHolders":{}})", reply::KeyRecords{{records::KeyRecord{}, records::KeyRecord{}}},
       "list 2"},
      {"put_public_key", [](const auto& d) { return outcome(d.put_public_key(records::KeyRecord{})); },
       R"({"PutPublicKey":{"record":{"record":*)", reply::Unit{}, "ok"},
      {"acquire without stale_after",
       [](const auto& d) { return outcome(d.try_acquire_shared_instance("edge", 7, "h", std::nullopt)); },
       R"({"AcquireSharedInstanceLease":{"instance_name":"edge","owner_pid":7,"owner_hostname":"h","stale_after":null}})",
       reply::SharedLease{}, "none"},
      {"acquire with stale_after",
       [](const auto& d) { return outcome(d.try_acquire_shared_instance("edge", 7, "h", Duration{5, 250})); },
       R"({"AcquireSharedInstanceLease":{"instance_name":"edge","owner_pid":7,"owner_hostname":"h","stale_after":{"secs":5,"nanos":250}}})",
       reply::SharedLease{a_lease()}, "some"},
      {"heartbeat", [](const auto& d) { return outcome(d.heartbeat_shared_instance(a_lease())); },
       R"({"HeartbeatSharedInstance":{"lease":{"instance_name":"edge",*)", reply::SharedLease{a_lease()},
       "some"},
      {"release", [](const auto& d) { return outcome(d.release_shared_instance_lease(a_lease())); },
       R"({"ReleaseSharedInstanceLease":{"lease":*)", reply::Unit{}, "ok"},
      {"organizations without a cursor",
       [](const auto& d) { return outcome(d.list_organizations_since(std::nullopt, 25)); },
       R"({"ListOrganizationsSince":{"since":null,"limit":25}})", reply::Organizations{}, "list 0"},
      {"memberships since a time",
       [](const auto& d) {
         // Of the cursor only the time crosses the capsule: 1'700'000'000 seconds is written as
         // "2023-11-14T22:13:20Z", and the cursor's "id" does not appear in the expected request.
         return outcome(d.list_org_memberships_since(
             federation::ListingCursor{Timestamp::from_unix_seconds(1'700'000'000), "id"}, 3));
       },
       R"({"ListOrgMembershipsSince":{"since":"2023-11-14T22:13:20Z","limit":3}})", reply::OrgMemberships{},
       "list 0"},
      {"add_peer_record",
       [](const auto& d) { return outcome(d.add_peer_record("k", "pk", "user", std::nullopt)); },
       R"({"AddPeerRecord":{"key_id":"k","pubkey_ed25519_base64":"pk","identity_type":"user","transport_identity":null,)"
       R"("policy":null}})",
       reply::Unit{}, "ok"},
      {"add_peer_record_with_policy",
       [](const auto& d) {
         // This call shares the AddPeerRecord message with add_peer_record, which sends `policy`
         // as null. Here the policy is embedded as a JSON object, not as a quoted string holding
         // JSON.
         return outcome(
             d.add_peer_record_with_policy("k", "pk", "agent", "t", json::Value(json::Object{{"a", 1}})));
       },
       R"({"AddPeerRecord":{"key_id":"k","pubkey_ed25519_base64":"pk","identity_type":"agent","transport_identity":"t",)"
       R"("policy":{"a":1}}})",
       reply::Unit{}, "ok"},
      {"remove_peer_record", [](const auto& d) { return outcome(d.remove_peer_record("k", true)); },
       R"({"RemovePeerRecord":{"key_id":"k","hard":true}})", reply::Unit{}, "ok"},
      {"update_peer_alias", [](const auto& d) { return outcome(d.update_peer_alias("k", "a")); },
       R"({"UpdatePeerAlias":{"key_id":"k","alias":"a"}})", reply::Unit{}, "ok"},
      {"update_peer_trust",
       [](const auto& d) { return outcome(d.update_peer_trust("k", records::TrustClass::blocked)); },
       R"({"UpdatePeerTrust":{"key_id":"k","trust":"blocked"}})", reply::Unit{}, "ok"},
      {"update_peer_notes", [](const auto& d) { return outcome(d.update_peer_notes("k", std::nullopt)); },
       R"({"UpdatePeerNotes":{"key_id":"k","notes":null}})", reply::Unit{}, "ok"},
      {"update_peer_policy",
       [](const auto& d) {
         // An array is used to show that the policy need not be an object: the value goes into the
         // request as it is, as [1].
         return outcome(d.update_peer_policy("k", json::Value(json::Array{json::Value(1)})));
       },
       R"({"UpdatePeerPolicy":{"key_id":"k","policy":[1]}})", reply::Unit{}, "ok"},
      {"peer_metadata_for", [](const auto& d) { return outcome(d.peer_metadata_for("k")); },
       R"({"PeerMetadataFor":{"key_id":"k"}})", reply::PeerMetadata{}, "none"},
      {"lookup lease", [](const auto& d) { return outcome(d.lookup_shared_instance_lease("edge")); },
       R"({"LookupSharedInstanceLease":{"instance_name":"edge"}})", reply::SharedLease{}, "none"},
      {"transport destinations",
       [](const auto& d) { return outcome(d.list_transport_destinations_for("o")); },
       R"({"ListTransportDestinationsFor":{"occurrence_key_id":"o"}})", reply::TransportDestinations{},
       "list 0"},
      {"attestations for a key", [](const auto& d) { return outcome(d.list_attestations_for("k")); },
       R"({"ListAttestationsFor":{"key_id":"k"}})",
       reply::Attestations{{records::Attestation{}, records::Attestation{}}}, "list 2"},
      {"attestations by a key", [](const auto& d) { return outcome(d.list_attestations_by("k")); },
       R"({"ListAttestationsBy":{"key_id":"k"}})", reply::Attestations{}, "list 0"},
      {"attestations answered with another listing",
       [](const auto& d) { return outcome(d.list_attestations_by("k")); },
       R"({"ListAttestationsBy":{"key_id":"k"}})", reply::KeyRecords{},
       "backend: directory ops proxy: unexpected result variant"},
      {"revocations of a key", [](const auto& d) { return outcome(d.revocations_for("k")); },
       R"({"RevocationsFor":{"revoked_key_id":"k"}})", reply::Revocations{{records::Revocation{}}}, "list 1"},
      {"keys by row hash", [](const auto& d) { return outcome(d.keys_by_row_hash({"aa", "bb"})); },
       R"({"KeysByRowHash":{"row_hashes":["aa","bb"]}})",
       reply::KeyRowHashes{{records::KeyRowHash{"k", "aa"}}}, "list 1"},
      {"held fountain content", [](const auto& d) { return outcome(d.list_held_fountain_content("p")); },
       R"({"ListHeldFountainContent":{"publisher_key_id":"p"}})", reply::FountainHeld{}, "list 0"},
      {"evict to tier, count 0 unchanged",
       [](const auto& d) {
         // The scripted reply is a count of 0, which must come back as a successful result holding
         // 0. Treating zero as an absence or an error would break this row.
         return outcome(d.evict_fountain_content_to_tier("c", "k", records::FountainTier::T3));
       },
       R"({"EvictFountainContentToTier":{"content_id":"c","corpus_kind":"k","tier":"T3"}})", reply::U64{0},
       "count 0"},
      {"hard delete", [](const auto& d) { return outcome(d.evict_fountain_content_hard_delete("c", "k")); },
       R"({"EvictFountainContentHardDelete":{"content_id":"c","corpus_kind":"k"}})", reply::U64{4},
       "count 4"},
      {"Err keeps the serving side's text",
       [](const auto& d) { return outcome(d.put_family(records::Family{})); }, R"({"PutFamily":{"family":*)",
       reply::Err{"signature_invalid: \"bad\""}, "backend: signature_invalid: \"bad\""},
      {"lookup answered with Unit", [](const auto& d) { return outcome(d.lookup_public_key("k1")); },
       R"({"LookupPublicKey":{"key_id":"k1"}})", reply::Unit{},
       "backend: directory ops proxy: unexpected result variant"},
      {"put answered with a count, no coercion",
       [](const auto& d) { return outcome(d.put_public_key(records::KeyRecord{})); }, R"({"PutPublicKey":*)",
       reply::U64{1}, "backend: directory ops proxy: unexpected result variant"},
  };
  return cases;
}

class DirectoryProxyForwarded : public ::testing::TestWithParam<ForwardedCase> {};

// Checks both directions of one call: the text that went out and the result that came back. Rows
// cover matching replies, an Err reply, and replies of another variant, which must fail instead of
// being converted.
TEST_P(DirectoryProxyForwarded, ForwardedCallsSendOneMessageAndMapTheirReply) {
  const ForwardedCase& c = GetParam();
  Fixture f;
  // Has to precede the call, because the reply text is copied while the request is being handled.
  f.answer(c.answer);
  EXPECT_EQ(c.call(*f.proxy), c.result);
  auto sent = f.sent();
  // Exactly one request also shows that a failed or unexpected reply is not retried. The check is
  // fatal because the lines below read the first element.
  ASSERT_EQ(sent.size(), 1u);
  // A trailing '*' marks a prefix match, with the star itself cut off first: `{"PutPublicKey":*`
  // accepts any request that begins with `{"PutPublicKey":`. Rows without it must match to the
  // last byte.
  if (c.request.ends_with('*'))
    EXPECT_TRUE(sent[0].starts_with(c.request.substr(0, c.request.size() - 1))) << sent[0];
  else
    EXPECT_EQ(sent[0], c.request);
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryProxyForwarded, ::testing::ValuesIn(forwarded_cases()),
                         morva::test::row_names(forwarded_cases(), &ForwardedCase::name));

// The serving side's text describes a failed threshold, yet the caller gets the general backend
// kind. The proxy does not try to recover a more specific kind from the wording.
TEST(DirectoryProxy, AnErrReplyIsABackendErrorWhateverFailedThere) {
  Fixture f;
  f.answer(reply::Err{"trust score below threshold"});
  auto r = f.proxy->put_revocation({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind_token(), "federation_backend");
  // The "backend: " prefix is added by the error's own message, since the scripted text does not
  // contain it. What follows it is the reply text, character for character.
  EXPECT_EQ(r.error().message(), "backend: trust score below threshold");
}

// One row for a call that must be answered without a request. It expects either a refusal naming a
// method or, when `method` is empty, the complete message in `backend`.
struct AnsweredHereCase {
  std::function<std::string(const FederationDirectory&)> call;
  // The name expected in the refusal can differ from the method called. A default body that calls
  // a refused operation reports that inner operation, as lookup_group does with "lookup_family".
  std::string_view method;  // Unsupported naming it; empty: `backend` below
  std::string backend = {};
};

// Builds the expected message from the error type itself, so the rows fix which method is named
// and not how the refusal is worded.
std::string unsupported(std::string_view method) {
  return records::federation::Error(records::federation::Unsupported{method}).message();
}

// Most arguments are empty or default-built, because these calls must be answered without
// depending on the serving side. The identity type rows show that the match is exact:
// "Accord_Holder" and the empty string are refused, while "accord_holder" is forwarded in the
// table above.
const std::vector<AnsweredHereCase>& answered_here_cases() {
  using records::CohortKind;
  static const std::vector<AnsweredHereCase> cases = {
      {[](const auto& d) { return outcome(d.lookup_keys_for_identity("r")); }, "lookup_keys_for_identity"},
      {[](const auto& d) { return outcome(d.list_keys_by_identity_type("Accord_Holder")); },
       "list_keys_by_identity_type(non-accord)"},
      {[](const auto& d) { return outcome(d.list_keys_by_identity_type("trusted_publisher")); },
       "list_keys_by_identity_type(non-accord)"},
      {[](const auto& d) { return outcome(d.list_keys_by_identity_type("")); },
       "list_keys_by_identity_type(non-accord)"},
      {[](const auto& d) { return outcome(d.attestation_upsert_local({})); }, "attestation_upsert_local"},
      {[](const auto& d) { return outcome(d.attestation_insert_local({})); }, "attestation_insert_local"},
      {[](const auto& d) {
         // The list holds one input so that there is a row to refuse. The error names the
         // single-row method, which shows that the batch call works through it.
         return outcome(d.attestation_upsert_local_many({records::LocalAttestationInput{}}));
       },
       "attestation_upsert_local"},
      {[](const auto& d) { return outcome(d.attestations_binding_content("c")); },
       "attestations_binding_content"},
      {[](const auto& d) { return outcome(d.list_identity_occurrences_for("k")); },
       "list_identity_occurrences_for"},
      {[](const auto& d) { return outcome(d.lookup_identity_for_occurrence("k")); },
       "lookup_identity_for_occurrence"},
      {[](const auto& d) { return outcome(d.add_family_member("f", {})); }, "add_family_member"},
      {[](const auto& d) { return outcome(d.lookup_family("f")); }, "lookup_family"},
      {[](const auto& d) { return outcome(d.list_families_for_member("m")); }, "list_families_for_member"},
      {[](const auto& d) { return outcome(d.lookup_community("c")); }, "lookup_community"},
      {[](const auto& d) { return outcome(d.list_communities_for_member("m")); },
       "list_communities_for_member"},
      {[](const auto& d) { return outcome(d.put_identity_occurrence_revocation({})); },
       "put_identity_occurrence_revocation"},
      {[](const auto& d) { return outcome(d.put_family_membership_revocation({})); },
       "put_family_membership_revocation"},
      {[](const auto& d) { return outcome(d.put_community_membership_revocation({})); },
       "put_community_membership_revocation"},
      {[](const auto& d) { return outcome(d.list_identity_occurrence_revocations_for("k")); },
       "list_identity_occurrence_revocations_for"},
      {[](const auto& d) { return outcome(d.list_family_membership_revocations_for("k")); },
       "list_family_membership_revocations_for"},
      {[](const auto& d) { return outcome(d.list_community_membership_revocations_for("k")); },
       "list_community_membership_revocations_for"},
      {[](const auto& d) { return outcome(d.list_location_proofs_for("k")); }, "list_location_proofs_for"},
      {[](const auto& d) { return outcome(d.communities_containing("cell")); }, "communities_containing"},
      {[](const auto& d) { return outcome(d.put_organization({}, {}, {})); }, "put_organization"},
      {[](const auto& d) { return outcome(d.put_org_membership({}, {}, {})); }, "put_org_membership"},
      {[](const auto& d) { return outcome(d.put_partner_record({}, {})); }, "put_partner_record"},
      {[](const auto& d) { return outcome(d.list_organizations_for("o")); }, "list_organizations_for"},
      {[](const auto& d) { return outcome(d.list_org_memberships_for("o")); }, "list_org_memberships_for"},
      {[](const auto& d) { return outcome(d.list_partner_records_for("l")); }, "list_partner_records_for"},
      {[](const auto& d) { return outcome(d.list_partner_records_since(std::nullopt, 1)); },
       "list_partner_records_since"},
      {[](const auto& d) { return outcome(d.list_signed_partner_records_since(std::nullopt, 1)); },
       "list_signed_partner_records_since"},
      {[](const auto& d) { return outcome(d.add_community_member("c", {})); }, "add_community_member"},
      {[](const auto& d) {
         // A null JSON value is no usable group row, yet the expected answer is still Unsupported:
         // the refusal does not depend on what the row contains.
         return outcome(d.supersede_group_row(CohortKind::family, json::Value(), std::nullopt));
       },
       "supersede_group_row"},
      {[](const auto& d) { return outcome(d.list_group_versions(CohortKind::family, "g")); },
       "list_group_versions"},
      {[](const auto& d) { return outcome(d.attach_key_pqc_signature("k", "p", "s")); },
       "attach_key_pqc_signature"},
      {[](const auto& d) { return outcome(d.attach_attestation_pqc_signature("a", "s")); },
       "attach_attestation_pqc_signature"},
      {[](const auto& d) { return outcome(d.attach_revocation_pqc_signature("r", "s")); },
       "attach_revocation_pqc_signature"},
      {[](const auto& d) { return outcome(d.get_attestation("a")); }, "get_attestation"},
      {[](const auto& d) {
         return outcome(d.promote_attestation("a", "h", "s", std::nullopt, "k", Timestamp()));
       },
       "promote_attestation"},
      {[](const auto& d) { return outcome(d.list_hybrid_pending_keys(1, "k")); }, "list_hybrid_pending_keys"},
      {[](const auto& d) { return outcome(d.list_hybrid_pending_attestations(1, "k")); },
       "list_hybrid_pending_attestations"},
      {[](const auto& d) { return outcome(d.list_hybrid_pending_revocations(1, "k")); },
       "list_hybrid_pending_revocations"},
      {[](const auto& d) { return outcome(d.get_accord_proposal("p")); }, "get_accord_proposal"},
      {[](const auto& d) { return outcome(d.list_accord_proposals_by_anchor("a", "p")); },
       "list_accord_proposals_by_anchor"},
      {[](const auto& d) { return outcome(d.list_accord_participations("p")); },
       "list_accord_participations"},
      {[](const auto& d) { return outcome(d.get_accord_decision("p")); }, "get_accord_decision"},
      {[](const auto& d) { return outcome(d.set_active_halt("f", "h")); }, "set_active_halt"},
      {[](const auto& d) { return outcome(d.get_active_halt("f")); }, "get_active_halt"},
      {[](const auto& d) { return outcome(d.clear_active_halt("f", "h")); }, "clear_active_halt"},
      {[](const auto& d) { return outcome(d.issue_accord_nonce("f", "n")); }, "issue_accord_nonce"},
      {[](const auto& d) { return outcome(d.accord_nonce_issued("f", "n")); }, "accord_nonce_issued"},
      // Defaults whose body reaches a refused call get that call's refusal.
      {[](const auto& d) { return outcome(d.lookup_group(CohortKind::family, "f")); }, "lookup_family"},
      {[](const auto& d) { return outcome(d.lookup_group(CohortKind::community, "c")); }, "lookup_community"},
      {[](const auto& d) { return outcome(d.list_trusted_publisher_attestations(std::string(64, 'a'))); },
       "list_keys_by_identity_type(non-accord)"},
      // The fifteen not-implemented defaults answer at once.
      {[](const auto& d) { return outcome(d.list_goals({})); }, "",
       "backend: list_goals not implemented for this backend"},
      {[](const auto& d) { return outcome(d.lookup_trust("k")); }, "",
       "backend: lookup_trust not implemented for this backend"},
      {[](const auto& d) { return outcome(d.record_hard_case({})); }, "",
       "backend: record_hard_case not implemented for this backend"},
      {[](const auto& d) { return outcome(d.remove_transport_destination("o", "t", "d")); }, "",
       "backend: remove_transport_destination not implemented for this backend"},
      {[](const auto& d) { return outcome(d.list_consent_revocations(std::nullopt)); }, "",
       "backend: list_consent_revocations not implemented for this backend"},
  };
  return cases;
}

// Calls the proxy answers itself: nothing reaches the capsule.
class DirectoryProxyAnsweredHere : public ::testing::TestWithParam<AnsweredHereCase> {};

// Compares the message first and then checks that the serving side saw nothing. Both are needed,
// since a call could give the right text and still have sent a request.
TEST_P(DirectoryProxyAnsweredHere, RefusedAndNotImplementedCallsSendNothing) {
  const AnsweredHereCase& c = GetParam();
  Fixture f;
  f.drop_tasks = true;  // a call that did reach the capsule would fail differently
  EXPECT_EQ(c.call(*f.proxy), c.method.empty() ? c.backend : unsupported(c.method));
  // The fake records a request when the task is built, before the executor decides to run or drop
  // it. So even a dropped request would show up here.
  EXPECT_TRUE(f.sent().empty());
}

// Named by the refused method, or by the not-implemented text.
INSTANTIATE_TEST_SUITE_P(Rows, DirectoryProxyAnsweredHere, ::testing::ValuesIn(answered_here_cases()),
                         morva::test::row_names(answered_here_cases(), [](const AnsweredHereCase& c) {
                           // Follows the same choice as the test body: an empty `method` means the
                           // row is identified by its expected backend text.
                           return c.method.empty() ? c.backend : std::string(c.method);
                         }));

// For the `self` kind, the default lookup_group finds its group through lookup_public_key, which
// is forwarded. This shows an inherited body calling back into the proxy's own operation.
TEST(DirectoryProxy, DefaultsOverForwardedCallsWork) {
  Fixture f;
  f.answer(reply::PublicKey{records::KeyRecord{}});
  auto group = f.proxy->lookup_group(records::CohortKind::self, "k1");
  ASSERT_TRUE(group.has_value()) << group.error().message();
  ASSERT_TRUE(group->has_value());
  // The scripted key record is default-built and sets no id here, so the "k1" in the group comes
  // from the id that was asked for.
  EXPECT_EQ((*group)->group_key_id, "k1");
  EXPECT_EQ(f.sent(), std::vector<std::string>{R"({"LookupPublicKey":{"key_id":"k1"}})"});
}

// Three ways for a call to fail around the send step: the task is dropped, the reply does not
// read, or an argument is refused before anything is sent. Each block has its own fixture, so
// scripts and recorded requests do not carry over.
TEST(DirectoryProxy, SendStepFailures) {
  {
    Fixture f;
    // The dropped task still answers its callback, so the caller gets an error of its own for this
    // case and does not have to wait for the time-out.
    f.drop_tasks = true;
    EXPECT_EQ(outcome(f.proxy->lookup_public_key("k")),
              "backend: directory ops proxy: directory op producer dropped without responding");
  }
  {
    Fixture f;
    // This is well-formed JSON, but its key names no reply variant, so it fails when read as a
    // DirectoryOpResult. Only the beginning of the message is compared, because the rest is the
    // reader's own description.
    f.server.reply = R"({"Nope":1})";
    const std::string got = outcome(f.proxy->lookup_public_key("k"));
    EXPECT_TRUE(got.starts_with("backend: directory ops proxy: result deserialize failure: ")) << got;
  }
  {
    Fixture f;
    f.server.reply = "1";
    // The process id 2'147'483'648 is 2^31, one more than a signed 32-bit integer can hold. The
    // expected text comes from lease_owner_pid itself, wrapped in a Result so that `outcome` can
    // format it, and the empty request list shows that the check runs before the send.
    EXPECT_EQ(outcome(f.proxy->try_acquire_shared_instance("edge", 2'147'483'648u, "h", std::nullopt)),
              outcome(federation::Result<void>(
                  std::unexpected(federation::lease_owner_pid(2'147'483'648u).error()))));
    EXPECT_TRUE(f.sent().empty());
  }
}

// Builds its parts by hand because the fixture's constructor expects the proxy to be made, which
// must not happen here.
TEST(DirectoryProxy, RefusesAnotherAbiVersion) {
  FakeServer server;
  bool drop = false;
  AsyncExecutor executor{&drop, &FAKE_EXECUTOR_TABLE};
  // A copy of the working table with one field changed, so the version number alone accounts for
  // the refusal.
  OpCapsuleTable two = FAKE_TABLE;
  two.abi_version = 2;
  auto made = make_directory_proxy(std::shared_ptr<const AsyncExecutor>(std::shared_ptr<void>(), &executor),
                                   &server, &two);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(),
            "backend: directory ops proxy: directory capsule ABI version mismatch (capsule=2, expected=1) — "
            "pin floor "
            "too low");
}

// The limit counts bytes of the traced text and leaves out the fixed prefix and tag. Text of 100
// bytes is cut to 90, and a shorter text is kept whole.
TEST(DirectoryProxy, TraceLineKeepsNinetyBytesOfWholeCharacters) {
  const std::string ascii(100, 'a');
  EXPECT_EQ(directory_trace_line("SEND", ascii), "[morva_persist directory_op] SEND " + std::string(90, 'a'));
  EXPECT_EQ(directory_trace_line("RECV", "\"Unit\""), "[morva_persist directory_op] RECV \"Unit\"");
  // "é" is two bytes; one starting at byte 89 would end past the limit and is left out.
  const std::string spanning = std::string(89, 'a') + "\xc3\xa9" + "zz";
  // The 89 letters fill bytes 0 to 88 and the two-byte character would take bytes 89 and 90.
  // Cutting at 90 would leave half a character, so the line ends after 89 bytes, and the "zz"
  // behind it is not moved up to fill the gap.
  EXPECT_EQ(directory_trace_line("SEND", spanning),
            "[morva_persist directory_op] SEND " + std::string(89, 'a'));
}

// Checks that a traced call writes two lines in order and that both show the request; the reply
// text does not appear in the trace.
TEST(DirectoryProxy, TraceWritesSendThenRecvWithTheRequest) {
  Fixture f;
  f.answer(reply::PeerMetadata{});
  ::setenv("MORVA_PERSIST_TRACE", "1", 1);
  // The variable is read once per process, so an earlier test may already have fixed the answer as
  // off. Without this reset, setting the variable would have no effect on the call below.
  testing::reset_directory_trace_flag();
  ::testing::internal::CaptureStderr();
  // The scripted metadata is absent, but the call itself succeeded: has_value() here speaks of the
  // result, which holds an empty optional.
  EXPECT_TRUE(f.proxy->peer_metadata_for("k1").has_value());
  const std::string captured = ::testing::internal::GetCapturedStderr();
  ::unsetenv("MORVA_PERSIST_TRACE");
  // Clears the remembered answer again after the variable is removed, so later tests in the same
  // process do not go on tracing.
  testing::reset_directory_trace_flag();
  const std::string request = R"({"PeerMetadataFor":{"key_id":"k1"}})";
  // The request is 35 bytes long, well under the 90-byte limit, so both lines show it complete.
  EXPECT_EQ(captured, "[morva_persist directory_op] SEND " + request +
                          "\n[morva_persist directory_op] RECV " + request + "\n");
}

// Fixes the JSON forms that both sides of the capsule must agree on: a variant without data is a
// bare string, the others are an object with the variant's name as its one key, and an absent
// lease is null.
TEST(DirectoryProxy, ReplyTextForms) {
  const std::vector<std::pair<DirectoryOpResult, std::string>> cases = {
      {reply::Unit{}, R"("Unit")"},
      {reply::U64{0}, R"({"U64":0})"},
      {reply::SharedLease{}, R"({"SharedLease":null})"},
      {reply::Err{"a \"quoted\" text"}, R"({"Err":"a \"quoted\" text"})"},
      {reply::KeyRecords{}, R"({"KeyRecords":[]})"},
  };
  for (const auto& [result, text] : cases) {
    EXPECT_EQ(json::write_compact(result), text);
    // Reads the expected text, not the text just written, so reading is checked on its own and a
    // matching mistake in both directions would not pass.
    auto back = json::read_text<DirectoryOpResult>(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, result);
  }
}

// Hybrid verification runs in the engine when the directory is the proxy; any other directory
// leaves it to the caller.
TEST(DirectoryProxy, HybridVerificationGoesThroughTheProxyOnly) {
  const Bytes canonical = {'{', '}'};
  const records::HybridPolicy policy = records::policy::Ed25519Fallback{};
  // Overrides nothing and can still be created, because the interface has a body for every
  // operation. It stands for any directory that is not the proxy.
  struct Plain final : FederationDirectory {};
  const Plain plain;
  // The empty outer optional means "not a proxy, verify it yourself", which is different from a
  // verification that ran and failed.
  EXPECT_FALSE(verify_hybrid_through_proxy(plain, canonical, "k1", "c2ln", std::nullopt, policy, std::nullopt)
                   .has_value());
}

using Reason = federation::DirectoryVerifyFailure::Reason;

// One row pairs a scripted reply with the verification result expected from it. The reason is
// compared on failures only, so it has no effect in the "ok" row.
struct ProxyVerifyCase {
  std::string_view name;
  DirectoryOpResult answer;
  // An empty text means that the detail is not compared and the reason alone decides, as in the
  // strict policy row.
  std::string result;  // "ok" or the error's detail
  // Rows that give no reason expect `refused`, the outcome for engine texts that match none of the
  // fixed forms.
  Reason reason = Reason::refused;
};

// The "crypto: " prefix is taken off, so "crypto: verify_unknown_key" gives the detail
// "verify_unknown_key", while text without the prefix is kept whole. "signing key k1 is revoked"
// stays `refused` although it mentions a revocation, and so does "verify_key_not_in_force-strict",
// which merely begins like a known form. A failed lookup can come from two places: the engine's
// own text or an Err reply to the round trip.
const std::vector<ProxyVerifyCase>& proxy_verify_cases() {
  namespace vr = records::verify_result;
  // The engine's failure crosses as its display text; its reason comes back from the text's fixed
  // form, never from a word that merely appears in it.
  static const std::vector<ProxyVerifyCase> cases = {
      {"verified", reply::HybridVerify{vr::Ok{records::outcome::Ed25519VerifiedFallback{}}}, "ok"},
      {"a refused signature", reply::HybridVerify{vr::Err{"crypto: ed25519 signature mismatch"}},
       "ed25519 signature mismatch"},
      {"the engine's free text", reply::HybridVerify{vr::Err{"signing key k1 is revoked"}},
       "signing key k1 is revoked"},
      {"an unknown key", reply::HybridVerify{vr::Err{"crypto: verify_unknown_key"}}, "verify_unknown_key",
       Reason::unknown_key},
      {"a key not in force",
       reply::HybridVerify{
           vr::Err{"crypto: verify_key_not_in_force: k1 is outside its validity window or revoked"}},
       "verify_key_not_in_force: k1 is outside its validity window or revoked", Reason::not_in_force},
      {"a strict policy refusal",
       reply::HybridVerify{vr::Err{"hybrid-pending row rejected by Strict policy"}}, "",
       Reason::pending_rejected},
      {"the engine's failed lookup",
       reply::HybridVerify{vr::Err{"crypto: federation directory lookup: backend: database is locked"}},
       "federation directory lookup: backend: database is locked", Reason::lookup_failed},
      {"a strict-looking key id", reply::HybridVerify{vr::Err{"crypto: verify_key_not_in_force-strict"}},
       "verify_key_not_in_force-strict"},
      {"a failed round trip", reply::Err{"directory closed"},
       "federation directory lookup: backend: directory closed", Reason::lookup_failed},
  };
  return cases;
}

// Hybrid verification through the proxy: the engine's answer mapped back to its reason.
class DirectoryProxyVerify : public ::testing::TestWithParam<ProxyVerifyCase> {};

// Runs one verification per row and checks the mapped reason, the detail and the request that was
// sent.
TEST_P(DirectoryProxyVerify, HybridVerificationGoesThroughTheProxyOnly) {
  const ProxyVerifyCase& c = GetParam();
  const Bytes canonical = {'{', '}'};
  const records::HybridPolicy policy = records::policy::Ed25519Fallback{};
  Fixture f;
  f.answer(c.answer);
  auto verified =
      verify_hybrid_through_proxy(*f.proxy, canonical, "k1", "c2ln", std::nullopt, policy, std::nullopt);
  // First makes sure that the directory was recognised as a proxy; the lines below then look at
  // the verification inside the optional.
  ASSERT_TRUE(verified.has_value());
  if (c.result == "ok") {
    ASSERT_TRUE(verified->has_value()) << verified->error().error.message();
    // The first dereference opens the optional and the second the verification result, which
    // leaves the outcome variant to test.
    EXPECT_TRUE(std::holds_alternative<records::outcome::Ed25519VerifiedFallback>(**verified));
  } else {
    ASSERT_FALSE(verified->has_value());
    EXPECT_EQ(verified->error().reason, c.reason);
    // The underlying lookup error must be present exactly when the reason is `lookup_failed`,
    // including the row where the failure reached the proxy only as the engine's text.
    EXPECT_EQ(verified->error().lookup.has_value(), c.reason == Reason::lookup_failed);
    if (!c.result.empty()) {
      EXPECT_EQ(verified->error().error.detail(), c.result);
    }
  }
  const auto sent = f.sent();
  // Holds for the failing rows as well: a failed round trip is reported after one request and not
  // tried again.
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_TRUE(sent[0].starts_with(R"({"VerifyHybridViaDirectory":{)")) << sent[0];
  // The key id passed as "k1" crosses under the name `signing_key_id`. A search is used here, so
  // the row does not depend on where the field stands in the message.
  EXPECT_NE(sent[0].find(R"("signing_key_id":"k1")"), std::string::npos) << sent[0];
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryProxyVerify, ::testing::ValuesIn(proxy_verify_cases()),
                         morva::test::row_names(proxy_verify_cases(), &ProxyVerifyCase::name));

}  // namespace
}  // namespace morva::persist::ffi
