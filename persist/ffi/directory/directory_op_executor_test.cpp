// The directory operations run against both backends, in one sequence of accepted and refused
// requests (each written as the op text a consumer sends), and the three rule operations over an
// in-memory directory where their walks are easy to lay out.
#include "persist/ffi/directory/directory_op_executor.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace morva::persist::ffi {
namespace {

using federation::FederationDirectory;
using federation::testing::FakeDirectory;
using federation::testing::HybridSigner;

// The reply text of one op text (the op must read).
std::string run(const FederationDirectory& directory, const std::string& op_text) {
  // An op text that does not read becomes plain text starting "unreadable: ", which matches no
  // expected reply here, exact or prefix, so a mistyped op shows up as a failed comparison
  // carrying the reader's own error.
  auto op = json::read_text<records::DirectoryOp>(op_text);
  if (!op) return "unreadable: " + op.error().text();
  // Compact writing leaves no white space, so the tests can compare whole replies as strings. A
  // refusal arrives the same way, as an Err value in the text.
  return json::write_compact(execute_directory_op(directory, *op));
}

// Exact, or a prefix when `expected` ends in '*'.
void expect_reply(const std::string& got, const std::string& expected, const std::string& name) {
  // The empty check comes first because back() on an empty string is undefined. The star is cut
  // off before the comparison: {"Err":* has 8 characters and asks for the 7-character prefix
  // {"Err": at the start of the reply. An expected text can therefore not end in a literal star.
  if (!expected.empty() && expected.back() == '*')
    EXPECT_TRUE(got.starts_with(expected.substr(0, expected.size() - 1))) << name << ": " << got;
  else
    EXPECT_EQ(got, expected) << name;
}

// Built on first use and kept until the program ends, so the row registered as node-1 and the
// signatures checked against it later come from the same signer, in both backend runs.
const HybridSigner& node_signer() {
  static const HybridSigner signer("node", 0x21);
  return signer;
}
// A second identity whose key is never registered as node-1. Its signature under that key id must
// fail, and its Ed25519 public key also serves as the well-formed key of peer-1.
const HybridSigner& peer_signer() {
  static const HybridSigner signer("peer", 0x33);
  return signer;
}

// Goes through the record types and their writer, unlike the hand-written op texts in
// forwarding_steps, because the row's hash and signatures are computed when the test runs. The
// op's second member stays null.
std::string put_key_op(const records::KeyRecord& row) {
  return json::write_compact(
      records::DirectoryOp(records::directory_op::PutPublicKey{records::SignedKeyRecord{row}, std::nullopt}));
}

// The signer and the claimed key id are separate arguments, which lets a step sign with one key
// and name another. The policy is spliced in as raw JSON, so a plain name has to bring its own
// quotes, while an object such as {"Ed25519Fallback":null} goes in as it stands.
std::string verify_op(const std::string& key_id, const Bytes& message, const HybridSigner& by,
                      const std::string& policy) {
  // One call yields both signatures over the same bytes, so a step cannot pair a classical
  // signature with a post-quantum one made for another message.
  const HybridSigner::Pair pair = by.sign(message);
  // The message travels as an array of numbers: Bytes{1, 2, 3} becomes [1,2,3]. Each byte is
  // widened to a 64-bit integer so that it is written as a number.
  json::Array bytes;
  for (std::uint8_t b : message) bytes.emplace_back(static_cast<std::int64_t>(b));
  // The key id goes between the quotes without escaping, so it must contain no quote or backslash.
  // The base64 alphabet has neither, which is why the signatures can be spliced the same way.
  return R"({"VerifyHybridViaDirectory":{"canonical_bytes":)" +
         json::write_compact(json::Value(std::move(bytes))) + R"(,"signing_key_id":")" + key_id +
         R"(","ed25519_sig_b64":")" + base64_encode(pair.classical) + R"(","ml_dsa_65_sig_b64":")" +
         base64_encode(pair.pqc) + R"(","policy":)" + policy + R"(,"row_age":null}})";
}

// One row of a sequence that shares a directory: a step may rely on what earlier steps wrote, so
// steps cannot be reordered or dropped freely.
struct Step {
  std::string name;
  // A function and not a string because the heartbeat and release texts contain the lease that an
  // earlier reply returned, which does not exist yet when the list is built.
  std::function<std::string()> op;  // the op text, made when the step runs
  std::string reply;                // exact, or a prefix ending in '*'
};

// Two of the returned steps hold a reference to lease_text, so the caller's string must outlive
// the list, and the caller must fill it after the acquire step. Order matters elsewhere too:
// node-1 has to be admitted before signatures are verified against it, and peer-1 added before its
// alias, trust, notes and policy are updated.
std::vector<Step> forwarding_steps(std::string& lease_text) {
  const std::string peer_pub = base64_encode(peer_signer().ed_public);
  // The same signer and key id stand on both sides, which makes this a registration that vouches
  // for itself and can be admitted into an empty directory.
  records::KeyRecord node_row =
      federation::testing::key_row(node_signer(), "node-1", "agent", node_signer(), "node-1");
  // The copy keeps node-1's envelope, hash and signatures while both key ids change, so the row
  // does carry signatures, but none made for node-2. The lookup after its refusal shows that
  // nothing was stored.
  records::KeyRecord unsigned_row = node_row;
  unsigned_row.key_id = "node-2";
  unsigned_row.scrub_key_id = "node-2";
  // Here the envelope is replaced as well and names node-3, in agreement with the row's key id.
  // The stale hash is then what the refusal reports, as the expected original_content_hash
  // mismatch shows.
  records::KeyRecord tampered = node_row;
  tampered.key_id = "node-3";
  tampered.scrub_key_id = "node-3";
  tampered.identity_ref = "someone-else";  // hash and signature still cover the old envelope
  tampered.registration_envelope = json::Value(json::Object{{"key_id", json::Value("node-3")}});
  // Wraps a fixed string as a function so that constant texts and late-built ones fit the same
  // Step member.
  auto text = [](std::string t) { return [t] { return t; }; };
  // The lease rows form one story: pid 7 acquires, pid 8 gets null and no error because the lease
  // is younger than 3600 seconds, pid 7 renews and releases, and the lookup is null again. Some
  // texts leave out optional members such as stale_after, or give members by position as in
  // ["peer-1"], and must still read. The last row verifies with node-1 once more, showing that the
  // refused revocation had no effect on the key.
  return {
      // keys: only a registration that verifies is written
      {"lookup absent", text(R"({"LookupPublicKey":{"key_id":"node-1"}})"), R"({"PublicKey":null})"},
      {"put self-signed registration", [node_row] { return put_key_op(node_row); }, R"("Unit")"},
      {"put again, same record", [node_row] { return put_key_op(node_row); }, R"("Unit")"},
      {"lookup present", text(R"({"LookupPublicKey":{"key_id":"node-1"}})"),
       R"({"PublicKey":{"key_id":"node-1",*)"},
      {"put an unsigned record", [unsigned_row] { return put_key_op(unsigned_row); },
       R"({"Err":"scrub-signature verification failed: *)"},
      {"unsigned record not written", text(R"({"LookupPublicKey":{"key_id":"node-2"}})"),
       R"({"PublicKey":null})"},
      {"put a record whose hash does not cover it", [tampered] { return put_key_op(tampered); },
       R"({"Err":"scrub-signature verification failed: registration original_content_hash mismatch*)"},
      {"accord holders", text(R"({"ListAccordHolders":{}})"), R"({"KeyRecords":[]})"},
      // hybrid verification against the row just admitted
      {"verify by the registered key",
       [] { return verify_op("node-1", Bytes{1, 2, 3}, node_signer(), R"("Strict")"); },
       R"({"HybridVerify":{"Ok":*)"},
      {"verify a signature by another key",
       [] { return verify_op("node-1", Bytes{1, 2, 3}, peer_signer(), R"("Strict")"); },
       R"({"HybridVerify":{"Err":"crypto: *)"},
      {"verify with an unknown key",
       [] { return verify_op("nobody", Bytes{1}, node_signer(), R"("Strict")"); },
       R"({"HybridVerify":{"Err":"crypto: verify_unknown_key*)"},
      // peers
      {"peer metadata absent", text(R"({"PeerMetadataFor":{"key_id":"peer-1"}})"),
       R"({"PeerMetadata":null})"},
      {"add peer",
       text(R"({"AddPeerRecord":{"key_id":"peer-1","pubkey_ed25519_base64":")" + peer_pub +
            R"(","identity_type":"agent","transport_identity":null}})"),
       R"("Unit")"},
      {"add peer with a key that is not Ed25519",
       text(
           R"({"AddPeerRecord":{"key_id":"peer-2","pubkey_ed25519_base64":"AAAA","identity_type":"agent"}})"),
       R"({"Err":"invalid argument: *)"},
      {"alias", text(R"({"UpdatePeerAlias":{"key_id":"peer-1","alias":"p"}})"), R"("Unit")"},
      {"trust", text(R"({"UpdatePeerTrust":{"key_id":"peer-1","trust":"trusted"}})"), R"("Unit")"},
      {"notes", text(R"({"UpdatePeerNotes":{"key_id":"peer-1"}})"), R"("Unit")"},
      {"policy", text(R"({"UpdatePeerPolicy":{"key_id":"peer-1","policy":{"b":1,"a":[true]}}})"),
       R"("Unit")"},
      {"peer metadata present", text(R"({"PeerMetadataFor":{"key_id":"peer-1"}})"),
       R"({"PeerMetadata":{"key_id":"peer-1",*)"},
      {"alias of an unknown peer", text(R"({"UpdatePeerAlias":{"key_id":"peer-9","alias":"q"}})"),
       R"({"Err":"peer record not found for key_id=peer-9"})"},
      {"soft remove", text(R"({"RemovePeerRecord":{"key_id":"peer-1","hard":false}})"), R"("Unit")"},
      {"removed peer has no metadata", text(R"({"PeerMetadataFor":["peer-1"]})"), R"({"PeerMetadata":null})"},
      // shared-instance leases
      {"no lease yet", text(R"({"LookupSharedInstanceLease":{"instance_name":"edge"}})"),
       R"({"SharedLease":null})"},
      {"acquire",
       text(R"({"AcquireSharedInstanceLease":{"instance_name":"edge","owner_pid":7,"owner_hostname":"h"}})"),
       R"({"SharedLease":{"instance_name":"edge","owner_pid":7,"owner_hostname":"h",*)"},
      {"acquire while held and fresh",
       text(R"({"AcquireSharedInstanceLease":{"instance_name":"edge","owner_pid":8,"owner_hostname":"h2",)"
            R"("stale_after":{"secs":3600,"nanos":0}}})"),
       R"({"SharedLease":null})"},
      {"acquire with a negative pid",
       text(
           R"({"AcquireSharedInstanceLease":{"instance_name":"other","owner_pid":-1,"owner_hostname":"h"}})"),
       R"x({"Err":"invalid argument: owner_pid must not be negative (got -1)"})x"},
      {"lookup the lease", text(R"({"LookupSharedInstanceLease":{"instance_name":"edge"}})"),
       R"({"SharedLease":{"instance_name":"edge",*)"},
      {"heartbeat the held lease",
       [&lease_text] { return R"({"HeartbeatSharedInstance":{"lease":)" + lease_text + "}}"; },
       R"({"SharedLease":{"instance_name":"edge","owner_pid":7,*)"},
      {"release it",
       [&lease_text] { return R"({"ReleaseSharedInstanceLease":{"lease":)" + lease_text + "}}"; },
       R"("Unit")"},
      {"released", text(R"({"LookupSharedInstanceLease":{"instance_name":"edge"}})"),
       R"({"SharedLease":null})"},
      // transport destinations
      {"no destinations", text(R"({"ListTransportDestinationsFor":{"occurrence_key_id":"node-1"}})"),
       R"({"TransportDestinations":[]})"},
      {"put destination",
       text(
           R"({"PutTransportDestination":{"destination":{"occurrence_key_id":"node-1","transport_kind":"mesh",)"
           R"("destination":"addr-1","asserted_at":"2026-01-01T00:00:00Z","last_seen_at":null}}})"),
       R"("Unit")"},
      {"destinations", text(R"({"ListTransportDestinationsFor":{"occurrence_key_id":"node-1"}})"),
       R"({"TransportDestinations":[{"occurrence_key_id":"node-1","transport_kind":"mesh","destination":"addr-1",*)"},
      // organisations and memberships
      {"organizations", text(R"({"ListOrganizationsSince":{"since":null,"limit":10}})"),
       R"({"Organizations":[]})"},
      {"organizations since",
       text(R"({"ListOrganizationsSince":{"since":"2026-01-01T00:00:00+02:00","limit":0}})"), R"({*)"},
      {"memberships", text(R"({"ListOrgMembershipsSince":{"limit":10}})"), R"({"OrgMemberships":[]})"},
      // attestations, read only
      {"attestations for a key", text(R"({"ListAttestationsFor":{"key_id":"node-1"}})"),
       R"({"Attestations":[]})"},
      {"attestations by a key", text(R"({"ListAttestationsBy":{"key_id":"nobody"}})"),
       R"({"Attestations":[]})"},
      {"revocations of a key", text(R"({"RevocationsFor":{"revoked_key_id":"node-1"}})"),
       R"({"Revocations":[]})"},
      {"keys by row hash", text(R"({"KeysByRowHash":{"row_hashes":["00"]}})"), R"({"KeyRowHashes":[]})"},
      // fountain content
      {"held content", text(R"({"ListHeldFountainContent":{"publisher_key_id":"node-1"}})"),
       R"({"FountainHeld":[]})"},
      {"evict to a tier",
       text(R"({"EvictFountainContentToTier":{"content_id":"c","corpus_kind":"k","tier":"T3"}})"),
       R"({"U64":0})"},
      {"hard delete", text(R"({"EvictFountainContentHardDelete":{"content_id":"c","corpus_kind":"k"}})"),
       R"({"U64":0})"},
      // signed records whose signatures do not check out are refused by the store's own admission
      {"attestation by an unknown key",
       text(
           R"({"PutAttestation":{"attestation":{"attestation":{"attestation_id":"00000000-0000-4000-8000-000000000001",)"
           R"("attesting_key_id":"nobody","attested_key_id":"node-1","attestation_type":"vouches_for","weight":null,)"
           R"("asserted_at":"2026-01-01T00:00:00Z","expires_at":null,"attestation_envelope":{},)"
           R"("original_content_hash":"00","scrub_signature_classical":"","scrub_signature_pqc":null,)"
           R"("scrub_key_id":"nobody","scrub_timestamp":"2026-01-01T00:00:00Z","persist_row_hash":""}}}})"),
       R"({"Err":*)"},
      {"unsigned revocation",
       text(
           R"({"PutRevocation":{"revocation":{"revocation":{"revocation_id":"00000000-0000-4000-8000-000000000002",)"
           R"("revoked_key_id":"node-1","revoking_key_id":"node-1","reason":"compromised",)"
           R"("revoked_at":"2026-01-01T00:00:00Z","effective_at":"2026-01-01T00:00:00Z","revocation_envelope":{},)"
           R"("original_content_hash":"00","scrub_signature_classical":"","scrub_key_id":"node-1",)"
           R"("scrub_timestamp":"2026-01-01T00:00:00Z","persist_row_hash":""}}}})"),
       R"({"Err":*)"},
      {"key still unrevoked and verifying",
       [] { return verify_op("node-1", Bytes{9}, node_signer(), R"({"Ed25519Fallback":null})"); },
       R"({"HybridVerify":{"Ok":*)"},
  };
}

// The same list with the same expected replies runs on each backend, so a difference between the
// two in these answers fails the test.
TEST(DirectoryOpExecutor, ForwardedOperationsOnBothBackends) {
  store::testing::DualBackends b;
  b.on_both([](FederationDirectory& directory) {
    // Declared inside the callback, so each backend starts with an empty text and a lease from one
    // run cannot reach the other. It must come before the loop, whose steps refer to it.
    std::string lease_text;
    for (const Step& step : forwarding_steps(lease_text)) {
      // The op text is made here, after the previous step's reply has been handled, so the release
      // step sees the lease as the heartbeat left it.
      const std::string got = run(directory, step.op());
      expect_reply(got, step.reply, step.name);
      // These names tie the loop to the list: if the acquire row were renamed, lease_text would
      // stay empty and the heartbeat op would no longer be readable JSON. The heartbeat's reply
      // replaces the acquired lease, so the release sends the latest one.
      if (step.name == "acquire" || step.name == "heartbeat the held lease") {
        auto reply = json::parse_text(got);
        // Fatal, because the next line dereferences the parsed reply.
        ASSERT_TRUE(reply.has_value());
        // Keeps the inner object only: from {"SharedLease":{"instance_name":"edge",...}} the part
        // after the first colon is saved, ready to be spliced in as the "lease" member.
        lease_text = json::write_compact(*reply->find("SharedLease"));
      }
    }
  });
}

// A row sets up a directory and names the verdict for one fixed question: whether signer S is
// reached under scope x within max_depth links.
struct ReachabilityCase {
  std::string name;
  std::function<void(FakeDirectory&)> fixture;
  std::uint32_t max_depth;
  // The bare verdict name; the test puts it into the {"Reachability":"..."} reply.
  std::string verdict;
};

// Returns a reference to a static list because the suite below reads it twice, for the values and
// for the names, and the two must agree row by row.
const std::vector<ReachabilityCase>& directory_op_executor_reachability_cases() {
  // The rows separate verdicts that are easily confused. A root with no delegation gives
  // NoTrustRoots, even if it vouches for S. Delegations that never lead to S give SignerUnreached.
  // A delegation straight to S without scope x gives MissingScope.
  static const std::vector<ReachabilityCase> cases = {
      {"depth 0 answers without a read", [](FakeDirectory& d) { d.delegate("R", "S", {"x"}); }, 0,
       "SignerUnreached"},
      {"root delegates to the signer with the scope",
       [](FakeDirectory& d) { d.delegate("R", "S", {"y", "x"}); }, 3, "Reachable"},
      {"scope does not match", [](FakeDirectory& d) { d.delegate("R", "S", {"y"}); }, 3, "MissingScope"},
      {"withdrawn at the root",
       [](FakeDirectory& d) {
         // The grant alone would give Reachable; the later withdrawal by the same key for the same
         // subject overrides it.
         d.delegate("R", "S", {"x"});
         d.attest("R", "S", "withdraws");
       },
       3, "RetractedAtRoot"},
      {"no delegations at all", [](FakeDirectory& d) { d.attest("R", "S", "vouches_for"); }, 3,
       "NoTrustRoots"},
      {"delegations that never reach the signer", [](FakeDirectory& d) { d.delegate("R", "A", {"x"}); }, 3,
       "SignerUnreached"},
      {"second level with sub-delegation",
       [](FakeDirectory& d) {
         // The trailing true allows A to pass the scope on, so the path R to A to S counts.
         d.delegate("R", "A", {"x"}, true);
         d.delegate("A", "S", {"x"});
       },
       3, "Reachable"},
      {"second level without sub-delegation",
       [](FakeDirectory& d) {
         // The same two links without that permission: A's grant to S exists, yet the walk does
         // not go through A, and the verdict is the one for a signer never met.
         d.delegate("R", "A", {"x"});
         d.delegate("A", "S", {"x"});
       },
       3, "SignerUnreached"},
      {"second level wider than the first",
       [](FakeDirectory& d) {
         // A holds x alone but grants x and z. The wider grant does not count at all, not even for
         // the x that A does hold.
         d.delegate("R", "A", {"x"}, true);
         d.delegate("A", "S", {"x", "z"});
       },
       3, "SignerUnreached"},
      {"withdrawn below the root",
       [](FakeDirectory& d) {
         // The retraction comes from A and uses "recants" where the root row uses "withdraws".
         // Both give RetractedAtRoot, so that verdict does not mean the root itself took the grant
         // back.
         d.delegate("R", "A", {"x"}, true);
         d.delegate("A", "S", {"x"});
         d.attest("A", "S", "recants");
       },
       3, "RetractedAtRoot"},
      {"a root equal to the signer is not reached by itself",
       [](FakeDirectory& d) { d.delegate("S", "A", {"x"}); }, 3, "SignerUnreached"},
      {"listing fails", [](FakeDirectory& d) { d.failing.insert("list_attestations_by"); }, 3,
       "SubstrateUnavailable"},
  };
  return cases;
}

// Holds no state of its own; it makes every row a separate test, so one failing row does not hide
// the others.
class DirectoryOpExecutorReachability : public ::testing::TestWithParam<ReachabilityCase> {};

TEST_P(DirectoryOpExecutorReachability, ReachabilityWalk) {
  const ReachabilityCase& c = GetParam();
  // A new directory per row, so that an injected failure or a retraction from one fixture cannot
  // affect another.
  FakeDirectory directory;
  c.fixture(directory);
  // The root is chosen by the row's name. Renaming that row would start the walk at R, which has
  // no delegations in its fixture, and so ask a different question.
  const std::string root = c.name.starts_with("a root equal") ? "S" : "R";
  // The signer and the scope are fixed in the text, which is why the fixtures use S and x
  // throughout.
  EXPECT_EQ(run(directory, R"({"ReachableUnderScope":{"root":")" + root +
                               R"(","signer_key":"S","required_scope":"x","max_depth":)" +
                               std::to_string(c.max_depth) + "}}"),
            R"({"Reachability":")" + c.verdict + R"("})")
      << c.name;
}

// The rows' names become the test names, which gtest requires to be distinct within a suite.
INSTANTIATE_TEST_SUITE_P(Rows, DirectoryOpExecutorReachability,
                         ::testing::ValuesIn(directory_op_executor_reachability_cases()),
                         morva::test::row_names(directory_op_executor_reachability_cases(),
                                                &ReachabilityCase::name));

TEST(DirectoryOpExecutor, ReachabilityWalk) {
  // A chain of 20 sub-delegating links: the walk stops at 16 whatever the request asks.
  FakeDirectory chain;
  // Link i runs from k<i> to k<i+1>, so the target's number is its distance from k0. Every link
  // has scope x and may be passed on, which leaves depth as the sole reason for stopping.
  for (int i = 0; i < 20; ++i)
    chain.delegate("k" + std::to_string(i), "k" + std::to_string(i + 1), {"x"}, true);
  auto reach = [&](int target, int depth) {
    return run(chain, R"({"ReachableUnderScope":{"root":"k0","signer_key":"k)" + std::to_string(target) +
                          R"(","required_scope":"x","max_depth":)" + std::to_string(depth) + "}}");
  };
  // The two sides of the limit: k16 is 16 links away and is still reached. k17 needs a 17th link,
  // which exists and lies within the requested 100, but the walk has ended by then.
  EXPECT_EQ(reach(16, 100), R"({"Reachability":"Reachable"})");
  EXPECT_EQ(reach(17, 100), R"({"Reachability":"SignerUnreached"})");
}

// Two keys that delegate to each other, with one of the grants withdrawn, so a single request
// shows cycle handling, scope text and retraction marks.
TEST(DirectoryOpExecutor, DelegationGraph) {
  FakeDirectory directory;
  directory.delegate("A", "B", {"a", "b"}, true);
  // The link back is written as a plain attestation whose envelope has a dimension and no list of
  // scopes, the other source an edge's scope text can come from.
  directory.attest("B", "A", "delegates_to", json::Value(json::Object{{"dimension", json::Value("dim")}}));
  // The withdrawal does not take the edge out of the graph; the edge is still listed and names
  // what withdrew it.
  directory.attest("A", "B", "withdraws");
  const std::string graph = run(directory, R"({"BuildDelegationGraph":{"from_key":"A","max_depth":5}})");
  auto value = json::parse_text(graph);
  ASSERT_TRUE(value.has_value()) << graph;
  const json::Value& g = *value->find("DelegationGraph");
  EXPECT_EQ(g.find("root_key")->as_string(), "A");
  // The edges are A to B and B to A. A was visited already and is not expanded again, although
  // depth 5 would allow it. The check is fatal because the edges are indexed next.
  ASSERT_EQ(g.find("edges")->as_array().size(), 2u) << graph;  // the cycle ends at the visited set
  const json::Value& first = g.find("edges")->as_array()[0];
  const json::Value& second = g.find("edges")->as_array()[1];
  // Several scopes are joined by a comma without a space: {"a", "b"} reads "a,b".
  EXPECT_EQ(first.find("scope")->as_string(), "a,b");
  EXPECT_EQ(first.find("withdrawn_by")->find("kind")->as_string(), "withdraws");
  EXPECT_EQ(second.find("scope")->as_string(), "dim");
  EXPECT_EQ(second.find("from_key")->as_string(), "B");

  EXPECT_EQ(run(directory, R"({"BuildDelegationGraph":{"from_key":"","max_depth":5}})"),
            R"({"Err":"invalid argument: from_key must be non-empty"})");
  // Depth 0 is a valid request with an empty answer, whereas the empty key above is refused.
  EXPECT_EQ(run(directory, R"({"BuildDelegationGraph":{"from_key":"A","max_depth":0}})"),
            R"({"DelegationGraph":{"root_key":"A","max_depth":0,"edges":[]}})");
  // The reply reports the depth used and not the one asked for: 100 comes back as 16.
  EXPECT_TRUE(run(directory, R"({"BuildDelegationGraph":{"from_key":"A","max_depth":100}})")
                  .starts_with(R"({"DelegationGraph":{"root_key":"A","max_depth":16,)"));
  // A failed listing turns the whole reply into an error and not a partial graph. The reachability
  // op reports the same failure as its SubstrateUnavailable verdict.
  directory.failing.insert("list_attestations_by");
  EXPECT_EQ(run(directory, R"({"BuildDelegationGraph":{"from_key":"A","max_depth":5}})"),
            R"({"Err":"backend: list_attestations_by failed"})");
}

// The in-memory directory with the identity-type listing the accord-holder op needs.
struct ListingDirectory : FakeDirectory {
  // Filters by exact match and returns copies, in the order the directory holds them; no match
  // gives an empty list, not an error.
  Result<std::vector<records::KeyRecord>> list_keys_by_identity_type(std::string_view type) const override {
    std::vector<records::KeyRecord> found;
    for (const auto& key : keys)
      if (key.identity_type == type) found.push_back(key);
    return found;
  }
};

TEST(DirectoryOpExecutor, AccordHoldersAndLookupFailures) {
  ListingDirectory directory;
  directory.add_key("h1", "accord_holder");
  directory.add_key("u1", "user");
  // The op has no members, and its empty payload may be an array as here or an object as in
  // forwarding_steps.
  const std::string holders = run(directory, R"({"ListAccordHolders":[]})");
  EXPECT_NE(holders.find(R"("key_id":"h1")"), std::string::npos) << holders;
  EXPECT_EQ(holders.find(R"("key_id":"u1")"), std::string::npos) << holders;
  // The same failure shows up in two shapes: a lookup answers with a plain Err, while a
  // verification wraps it inside its HybridVerify result.
  directory.failing.insert("lookup_public_key");
  EXPECT_EQ(run(directory, R"({"LookupPublicKey":{"key_id":"h1"}})"),
            R"({"Err":"backend: lookup_public_key failed"})");
  // The members are given by position, in the order verify_op names them: bytes, key id, the two
  // signatures, policy, row age.
  EXPECT_TRUE(run(directory, R"({"VerifyHybridViaDirectory":[[1],"h1","",null,"Strict",null]})")
                  .starts_with(R"({"HybridVerify":{"Err":"crypto: federation directory lookup: backend: )"));
}

// Which of the two add operations an AddPeerRecord reaches, with what.
struct AddRecorder : FederationDirectory {
  // Mutable because the directory's operations are const, yet the double has to note the call.
  mutable std::string called;
  Result<void> add_peer_record(std::string_view key_id, std::string_view, std::string_view,
                               std::optional<std::string>) const override {
    called = "add " + std::string(key_id);
    return {};
  }
  Result<void> add_peer_record_with_policy(std::string_view key_id, std::string_view, std::string_view,
                                           std::optional<std::string>, json::Value policy) const override {
    // The policy is written back as JSON so that the test sees its content as well as which
    // operation was chosen.
    called = "add with policy " + std::string(key_id) + " " + json::write_compact(policy);
    return {};
  }
};

struct AddPeerRecordCase {
  const char* name;
  std::string op;
  std::string called;
};

const std::vector<AddPeerRecordCase>& directory_op_executor_add_peer_record_cases() {
  // Left open on purpose: each row adds its further members and then the two closing braces.
  const std::string head =
      R"({"AddPeerRecord":{"key_id":"k","pubkey_ed25519_base64":"P","identity_type":"agent")";
  // An absent policy and a null one mean the same and reach the plain add. An object takes the
  // other operation and arrives unchanged.
  static const std::vector<AddPeerRecordCase> cases = {
      {"no policy member", head + "}}", "add k"},
      {"a null policy", head + R"(,"transport_identity":"t","policy":null}})", "add k"},
      {"a policy", head + R"(,"policy":{"max_queue_depth":5}}})",
       R"(add with policy k {"max_queue_depth":5})"},
  };
  return cases;
}

class DirectoryOpExecutorAddPeerRecord : public ::testing::TestWithParam<AddPeerRecordCase> {};

TEST_P(DirectoryOpExecutorAddPeerRecord, AddPeerRecordWithAPolicyIsOneCall) {
  const AddPeerRecordCase& c = GetParam();
  AddRecorder directory;
  // The reply is the same Unit for either operation, so the recorder is what tells them apart.
  EXPECT_EQ(run(directory, c.op), R"("Unit")") << c.name;
  EXPECT_EQ(directory.called, c.called) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryOpExecutorAddPeerRecord,
                         ::testing::ValuesIn(directory_op_executor_add_peer_record_cases()),
                         morva::test::row_names(directory_op_executor_add_peer_record_cases(),
                                                &AddPeerRecordCase::name));

}  // namespace
}  // namespace morva::persist::ffi
