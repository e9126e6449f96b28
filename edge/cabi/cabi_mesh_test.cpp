// The C interface's link, routing, blackhole and identity operations: refused without a mesh,
// on one edge with a mesh transport, and between two edges on loopback that root each other.
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "base/test_wait.hpp"
#include "edge/cabi/cabi_mesh_test_support.hpp"
#include "edge/cabi/cabi_test_support.hpp"
#include "edge/cabi/mesh_access.hpp"
#include "edge/cabi/morva_edge.h"
#include "mesh-core/identity.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/driver/builder.hpp"
#include "mesh-std/driver/interface.hpp"
#include "mesh-std/driver/mesh_node.hpp"
#include "morva-crypto/primitives.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace morva::edge::cabi {
namespace {

using testing::buf;
using testing::MeshEdge;
using testing::opt_text;
using testing::RunningEdge;
using testing::Status;
using testing::take;

// Builds an argument holding one byte sequence. The sequence carries its length, so an empty one
// is still a well-formed argument and reaches the operation's own length check.
WireWriter bytes_arg(ByteView bytes) {
  WireWriter w;
  w.byte_sequence(bytes);
  return w;
}
// A lone zero tag, the wire form of an optional without a value.
WireWriter absent() {
  WireWriter w;
  w.u8(0);
  return w;
}

using morva::test::eventually;

// One call that returns a buffer (or nothing), reduced to its status.
using Call = std::function<void(MorvaEdgeCallStatus*)>;

// Returns 0 when the call succeeded, so one comparison covers both accepted and refused calls. A
// call that yields a buffer has to pass it through `take` itself, since the result is not visible
// here.
int error_of(const Call& call) {
  Status st;
  call(st.p());
  return st.error();
}

// One byte short of the 16-byte hashes these operations expect, for testing the length check.
const Bytes SHORT(15, 1);
// The right length but an identity or link that nothing in these tests has registered beforehand,
// which separates "unknown" from "malformed".
const Bytes SIXTEEN(16, 2);

using NamedCall = std::pair<const char*, Call>;

// The table is a function-local static, built on first use, so it does not depend on the order in
// which other globals are initialised. Several rows pass arguments that an edge with a mesh
// refuses as invalid.
const std::vector<NamedCall>& mesh_calls() {
  static const std::vector<NamedCall> calls = {
      {"link_open", [](auto* s) { (void)take(morva_edge_fn_link_open(buf(bytes_arg(SHORT)), 0, s)); }},
      {"link_teardown", [](auto* s) { morva_edge_fn_link_teardown(buf(bytes_arg(SHORT)), s); }},
      {"link_count", [](auto* s) { (void)morva_edge_fn_link_count(s); }},
      {"link_list", [](auto* s) { (void)take(morva_edge_fn_link_list(s)); }},
      {"link_request",
       [](auto* s) {
         (void)take(morva_edge_fn_link_request(buf(bytes_arg(SHORT)), buf("p"), buf(bytes_arg({})), 0, s));
       }},
      {"routing_path_table", [](auto* s) { (void)take(morva_edge_fn_routing_path_table(buf(absent()), s)); }},
      {"routing_path_to",
       [](auto* s) { (void)take(morva_edge_fn_routing_path_to(buf(bytes_arg(SHORT)), s)); }},
      {"routing_rate_table", [](auto* s) { (void)take(morva_edge_fn_routing_rate_table(s)); }},
      {"routing_tunnels", [](auto* s) { (void)take(morva_edge_fn_routing_tunnels(s)); }},
      {"routing_transport_id", [](auto* s) { (void)take(morva_edge_fn_routing_transport_id(s)); }},
      {"routing_transport_uptime", [](auto* s) { (void)morva_edge_fn_routing_transport_uptime(s); }},
      {"routing_path_drop_via", [](auto* s) { morva_edge_fn_routing_path_drop_via(buf(bytes_arg({})), s); }},
      {"routing_path_request",
       [](auto* s) { morva_edge_fn_routing_path_request(buf(bytes_arg(SHORT)), buf(absent()), s); }},
      {"routing_blackhole_add",
       [](auto* s) {
         // An empty identity, which would be an invalid argument if the edge had a mesh.
         morva_edge_fn_routing_blackhole_add(buf(bytes_arg({})), buf(absent()), buf(absent()), s);
       }},
      {"routing_blackhole_list", [](auto* s) { (void)take(morva_edge_fn_routing_blackhole_list(s)); }},
      {"routing_blackhole_remove",
       [](auto* s) { morva_edge_fn_routing_blackhole_remove(buf(bytes_arg(SHORT)), s); }},
      {"routing_blackhole_prune_expired",
       [](auto* s) { (void)morva_edge_fn_routing_blackhole_prune_expired(s); }},
  };
  return calls;
}

// Runs once per row of mesh_calls, so a failing operation shows up under its own name instead of
// stopping the rows after it.
class CabiMeshUnsupported : public ::testing::TestWithParam<NamedCall> {};

// The malformed arguments make this a test of order too. link_open with 15 bytes is an invalid
// argument on an edge with a mesh, yet here it must report unsupported, so the mesh has to be
// looked for before the argument's length is judged.
TEST_P(CabiMeshUnsupported, WithoutMeshEveryMeshOperationIsUnsupported) {
  RunningEdge running;  // its "mesh" is a scripted transport, not a mesh node
  EXPECT_EQ(error_of(GetParam().second), MORVA_EDGE_UNSUPPORTED);
}

INSTANTIATE_TEST_SUITE_P(Rows, CabiMeshUnsupported, ::testing::ValuesIn(mesh_calls()),
                         morva::test::row_names(mesh_calls(), &NamedCall::first));

TEST(CabiMesh, WithoutMeshThePathViewAndStatisticsStillAnswer) {
  RunningEdge running;  // its "mesh" is a scripted transport, not a mesh node
  // The reachability view needs no mesh; a scripted "mesh" medium without a node path is one hop.
  running.edge->reachability().record_attempt("p", "http", attempt::Sent{});
  Status st;
  Bytes out = take(morva_edge_fn_path_table(st.p()));
  ASSERT_EQ(st.s.code, 0);
  WireReader r(out);
  // The reader moves forward with each call, so the expectations below must stay in wire order:
  // peer, medium, hop count, an absent optional, then a time. Leaving one out would shift the
  // rest.
  ASSERT_EQ(r.count(), 1);
  EXPECT_EQ(r.text(), "p");
  EXPECT_EQ(r.text(), "http");
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_FALSE(r.tag());
  EXPECT_TRUE(r.optional_text()->ends_with("+00:00"));
  r.finish();

  // Statistics of an interface the edge has no mesh for: the handle's own description.
  WireWriter handle;
  // The handle is a number followed by a name. With no mesh to look the number up in, the name
  // given here comes back in the first two fields of the answer.
  handle.u64(0);
  handle.text("http");
  Status stats;
  Bytes bytes = take(morva_edge_fn_transport_stats(buf(handle), stats.p()));
  ASSERT_EQ(stats.s.code, 0);
  WireReader sr(bytes);
  EXPECT_EQ(sr.text(), "http");
  EXPECT_EQ(sr.text(), "http");
  EXPECT_EQ(sr.text(), "unknown");
  EXPECT_FALSE(sr.boolean());
  EXPECT_FALSE(sr.tag());
  // Reading stops here; the test makes no claim about the rest of the record.
  EXPECT_EQ(sr.text(), "full");
}

TEST(CabiIdentity, InstanceKeysAndMetrics) {
  RunningEdge running;
  const EdgeIdentity& identity = running.edge->local_signer();
  // Takes the exported function itself as a pointer, so one helper serves the exports that have no
  // arguments and answer with bare text, without a length prefix.
  auto text_of = [](MorvaEdgeByteBuffer (*call)(MorvaEdgeCallStatus*)) {
    Status st;
    Bytes out = take(call(st.p()));
    EXPECT_EQ(st.s.code, 0);
    return std::string(out.begin(), out.end());
  };
  const std::string ratchet = text_of(morva_edge_fn_current_ratchet_id);
  EXPECT_EQ(ratchet, identity.instance_id());
  // The id has the text form of a UUID. Its groups of 8 and 4 digits and two hyphens fill
  // positions 0 to 13, so position 14 holds the version digit, 4 for a random UUID.
  EXPECT_EQ(ratchet.size(), 36u);
  EXPECT_EQ(ratchet[14], '4');
  // A second read must give the same id, as reading it does not rotate anything.
  EXPECT_EQ(text_of(morva_edge_fn_current_ratchet_id), ratchet);
  // The time reported for the last rotation is the moment the identity was created.
  EXPECT_EQ(text_of(morva_edge_fn_last_rotation_at),
            to_rfc3339(identity.created_at(), Rfc3339Form::utc_offset));

  const auto keys = identity.public_keys();
  // Stops the test unless both keys are there, because the post-quantum key is dereferenced below.
  ASSERT_TRUE(keys && keys->second);
  {
    Status st;
    Bytes out = take(morva_edge_fn_identity_hash(st.p()));
    ASSERT_EQ(st.s.code, 0) << st.message();
    WireReader r(out);
    const auto digest = crypto::sha256_concat({ByteView(keys->first), ByteView(*keys->second)});
    // The interface hands out the first 16 bytes of the 32-byte digest, so comparing against the
    // full SHA-256 value would fail.
    EXPECT_EQ(r.byte_sequence(), Bytes(digest.begin(), digest.begin() + 16));
    r.finish();
  }
  {
    Status st;
    Bytes out = take(morva_edge_fn_identity_pubkeys(st.p()));
    ASSERT_EQ(st.s.code, 0) << st.message();
    WireReader r(out);
    ASSERT_EQ(r.count(), 2);
    EXPECT_EQ(r.text(), "ed25519");
    EXPECT_EQ(r.byte_sequence(), keys->first);
    EXPECT_EQ(r.text(), "ml_dsa_65");
    // An ML-DSA-65 public key is 1952 bytes long; its size is checked here, while the Ed25519 key
    // is compared in full.
    EXPECT_EQ(r.byte_sequence().size(), 1952u);
    r.finish();
  }

  // One attempt that was sent and one that failed give 2 attempts and 1 success. They use the same
  // peer over two media, which makes the peer-medium gauge 2.
  running.edge->reachability().record_attempt("p", "mesh", attempt::Sent{});
  running.edge->reachability().record_attempt("p", "http", attempt::SendFailed{"x"});
  // This counter appears in the snapshot under another name, `inbound.dropped_low_trust_total`.
  running.edge->metrics().inc_trust_short_circuits();
  Status st;
  Bytes out = take(morva_edge_fn_metrics_snapshot(st.p()));
  ASSERT_EQ(st.s.code, 0) << st.message();
  WireReader r(out);
  std::map<std::string, std::uint64_t> counters;
  // The count is read once, in the loop's initialiser. Calling `r.count()` in the condition would
  // consume bytes that belong to the entries.
  for (int n = r.count(), i = 0; i < n; ++i) {
    // The name is read in a statement of its own. In `counters[r.text()] = r.u64()` the right side
    // is evaluated first, so the number would be read from the name's bytes.
    std::string name = r.text();
    counters[name] = r.u64();
  }
  // Comparing whole maps also catches a counter that should not be there, which looking up single
  // names would miss.
  EXPECT_EQ(counters, (std::map<std::string, std::uint64_t>{{"inbound.dropped_low_trust_total", 1},
                                                            {"reachability.attempts_total", 2},
                                                            {"reachability.successes_total", 1}}));
  std::map<std::string, double> gauges;
  for (int n = r.count(), i = 0; i < n; ++i) {
    std::string name = r.text();
    gauges[name] = r.f64();
  }
  // The window length appears twice in the snapshot, as a floating-point gauge and as an integer
  // at the end, and both must match the tracker's own value.
  const auto window = running.edge->reachability().window_secs();
  EXPECT_EQ(gauges,
            (std::map<std::string, double>{{"reachability.peer_medium_count", 2.0},
                                           {"reachability.window_seconds", static_cast<double>(window)}}));
  EXPECT_TRUE(r.text().ends_with("+00:00"));
  EXPECT_EQ(r.u64(), window);
  r.finish();
}

// The queue depth is the edge's own gauge of rows in the send stage; a name that is no delivery
// class is refused rather than answered with 0; the edge keeps no error or event history.
TEST(CabiIdentity, QueueDepthAndHistories) {
  RunningEdge running;
  // Two durable rows and one mandatory row: without a class the answer is their sum, 3, under the
  // key "all"; for "durable" it is 2. "ephemeral" is a known class without rows and so gives 0,
  // not an error.
  running.edge->metrics().inc_durable_queue_depth(DeliveryClass::Durable);
  running.edge->metrics().inc_durable_queue_depth(DeliveryClass::Durable);
  running.edge->metrics().inc_durable_queue_depth(DeliveryClass::Mandatory);
  struct Case {
    std::optional<std::string> delivery_class;
    std::string key;
    std::uint64_t depth;
  };
  for (const Case& c :
       {Case{std::nullopt, "all", 3}, Case{"durable", "durable", 2}, Case{"ephemeral", "ephemeral", 0}}) {
    Status st;
    Bytes out = take(morva_edge_fn_queue_depth(buf(opt_text(c.delivery_class)), st.p()));
    ASSERT_EQ(st.s.code, 0);
    WireReader r(out);
    ASSERT_EQ(r.count(), 1);
    EXPECT_EQ(r.text(), c.key);
    EXPECT_EQ(r.u64(), c.depth);
  }
  EXPECT_EQ(error_of([](auto* s) { (void)take(morva_edge_fn_queue_depth(buf(opt_text("bulk")), s)); }),
            MORVA_EDGE_INVALID_ARGUMENT);
  // A zero tag means absent; 2 is no tag at all, so the call fails while the argument is being
  // decoded, and the message names the argument.
  WireWriter bad_tag;
  bad_tag.u8(2);
  Status tag;
  (void)take(morva_edge_fn_queue_depth(buf(bad_tag), tag.p()));
  EXPECT_EQ(tag.message(), "Failed to convert arg 'delivery_class':\nunexpected tag byte for Option");
  EXPECT_EQ(error_of([](auto* s) { (void)take(morva_edge_fn_recent_errors(s)); }),
            MORVA_EDGE_NOT_IMPLEMENTED);
  EXPECT_EQ(error_of([](auto* s) { (void)take(morva_edge_fn_recent_events(s)); }),
            MORVA_EDGE_NOT_IMPLEMENTED);
}

// One decoded blackhole rule, with its members in the order in which they stand on the wire.
struct Rule {
  Bytes identity;
  std::optional<std::string> until;
  std::optional<std::string> reason;
  std::string added_at;
  std::uint64_t hits = 0;
};

// Reads the list through the C interface each time, so the tests see what a binding would see. A
// failed status is recorded without ending the caller's test, since the function has to return a
// value.
std::vector<Rule> rules() {
  Status st;
  Bytes out = take(morva_edge_fn_routing_blackhole_list(st.p()));
  EXPECT_EQ(st.s.code, 0);
  WireReader r(out);
  std::vector<Rule> list;
  for (int n = r.count(), i = 0; i < n; ++i) {
    Rule rule;
    rule.identity = r.byte_sequence();
    rule.until = r.optional_text();
    rule.reason = r.optional_text();
    rule.added_at = r.text();
    rule.hits = r.u64();
    list.push_back(rule);
  }
  r.finish();
  return list;
}

// Returns the operation's error code so that callers can expect a refusal. A status code of 2 is
// not among the refusals the callers look for, so it fails the test here, with its message.
int add_rule(const Bytes& identity, std::optional<std::string> until, std::optional<std::string> reason) {
  Status st;
  morva_edge_fn_routing_blackhole_add(buf(bytes_arg(identity)), buf(opt_text(std::move(until))),
                                      buf(opt_text(std::move(reason))), st.p());
  EXPECT_NE(st.s.code, 2) << st.message();
  return st.error();
}

TEST(CabiMesh, OneEdgeViewsRulesAndRefusals) {
  std::string error;
  auto node = MeshEdge::start("solo", 31, 0, std::nullopt, error);
  ASSERT_TRUE(node) << error;
  // The C functions take no edge argument and work on the edge in this slot, so it has to be
  // filled before the first call below.
  install_edge_slot(node->edge());

  // Blackhole rules: offsets stored as UTC, a second add replaces until and reason only.
  EXPECT_TRUE(rules().empty());
  // The offset is resolved when the rule is stored: 14:00 at +02:00 is listed as 12:00 at +00:00.
  EXPECT_EQ(add_rule(SIXTEEN, "2026-03-01T14:00:00+02:00", "noisy"), 0);
  auto listed = rules();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].identity, SIXTEEN);
  EXPECT_EQ(listed[0].until, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(listed[0].reason, "noisy");
  // The same identity again, now without an end and with an empty reason. The list must still hold
  // one rule, the end must be gone, and the empty reason must come back as an empty text, not as
  // absent.
  EXPECT_EQ(add_rule(SIXTEEN, std::nullopt, ""), 0);
  auto again = rules();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].until, std::nullopt);
  EXPECT_EQ(again[0].reason, "");
  // The first add's time survives the second add.
  EXPECT_EQ(again[0].added_at, listed[0].added_at);
  const Bytes expiring(16, 5);
  // An end that already lies in the past is accepted; the prune below relies on that to have
  // something to remove.
  EXPECT_EQ(add_rule(expiring, "2020-01-01T00:00:00Z", std::nullopt), 0);
  // Identities of 15, 17 and 0 bytes are refused, and so is a correct identity whose end is a date
  // without a time.
  for (const auto& [identity, until] :
       std::vector<std::pair<Bytes, std::optional<std::string>>>{{SHORT, std::nullopt},
                                                                 {Bytes(17, 1), std::nullopt},
                                                                 {Bytes{}, std::nullopt},
                                                                 {SIXTEEN, "2026-03-01"}}) {
    EXPECT_EQ(add_rule(identity, until, std::nullopt), MORVA_EDGE_INVALID_ARGUMENT) << identity.size();
  }
  EXPECT_EQ(error_of([](auto* s) { morva_edge_fn_routing_blackhole_remove(buf(bytes_arg(SHORT)), s); }),
            MORVA_EDGE_INVALID_ARGUMENT);
  Status prune;
  // Two rules are stored, and the one without an end cannot expire. The first prune therefore
  // removes one rule and the second finds none.
  EXPECT_EQ(morva_edge_fn_routing_blackhole_prune_expired(prune.p()), 1u);
  EXPECT_EQ(morva_edge_fn_routing_blackhole_prune_expired(prune.p()), 0u);
  // Removing an identity that has no rule succeeds, just like removing one that has; the empty
  // list afterwards shows that the second call took effect.
  EXPECT_EQ(
      error_of([](auto* s) { morva_edge_fn_routing_blackhole_remove(buf(bytes_arg(Bytes(16, 9))), s); }), 0);
  EXPECT_EQ(error_of([](auto* s) { morva_edge_fn_routing_blackhole_remove(buf(bytes_arg(SIXTEEN)), s); }), 0);
  EXPECT_TRUE(rules().empty());

  // Links: only to rooted peers; a teardown of a link that is not up is a no-op.
  EXPECT_EQ(error_of([](auto* s) { (void)take(morva_edge_fn_link_open(buf(bytes_arg(SHORT)), 0, s)); }),
            MORVA_EDGE_INVALID_ARGUMENT);
  // A well-formed destination that belongs to no rooted peer is "not found", while the 15-byte one
  // above is an invalid argument.
  EXPECT_EQ(error_of([](auto* s) { (void)take(morva_edge_fn_link_open(buf(bytes_arg(SIXTEEN)), 0, s)); }),
            MORVA_EDGE_NOT_FOUND);
  EXPECT_EQ(error_of([](auto* s) { morva_edge_fn_link_teardown(buf(bytes_arg(SIXTEEN)), s); }), 0);
  EXPECT_EQ(error_of([](auto* s) { morva_edge_fn_link_teardown(buf(bytes_arg(SHORT)), s); }),
            MORVA_EDGE_INVALID_ARGUMENT);
  EXPECT_EQ(
      error_of([](auto* s) {
        (void)take(morva_edge_fn_link_request(buf(bytes_arg(SHORT)), buf("p"), buf(bytes_arg({})), 0, s));
      }),
      MORVA_EDGE_INVALID_ARGUMENT);
  EXPECT_EQ(
      error_of([](auto* s) {
        (void)take(morva_edge_fn_link_request(buf(bytes_arg(SIXTEEN)), buf("p"), buf(bytes_arg({})), 0, s));
      }),
      MORVA_EDGE_TRANSPORT)
      << "a link the node does not hold";
  Status list;
  Bytes links = take(morva_edge_fn_link_list(list.p()));
  // An empty list is its four-byte zero count and nothing more.
  EXPECT_EQ(links, Bytes(4, 0));

  // Views and path control on an empty node.
  Status id;
  Bytes transport_id = take(morva_edge_fn_routing_transport_id(id.p()));
  const auto node_id = node->mesh()->node().transport_identity_hash();
  // The whole encoded answer is compared, so the length prefix is checked together with the node's
  // hash.
  EXPECT_EQ(transport_id, bytes_arg(ByteView(node_id)).bytes());
  // Looking up a path gives the single zero tag of an absent value for an unknown destination, and
  // also for one of the wrong length. Dropping a path, below, does refuse a malformed destination.
  for (const Bytes& destination : {SHORT, SIXTEEN}) {
    Status to;
    EXPECT_EQ(take(morva_edge_fn_routing_path_to(buf(bytes_arg(destination)), to.p())), Bytes{0});
  }
  EXPECT_EQ(error_of([](auto* s) { morva_edge_fn_routing_path_drop(buf(bytes_arg(SIXTEEN)), s); }), 0);
  EXPECT_EQ(error_of([](auto* s) { morva_edge_fn_routing_path_drop(buf(bytes_arg({})), s); }),
            MORVA_EDGE_INVALID_ARGUMENT);
  EXPECT_EQ(error_of([](auto* s) { morva_edge_fn_routing_path_drop_via(buf(bytes_arg(SIXTEEN)), s); }), 0);
  // Naming an interface the node does not have is no error for a path request.
  EXPECT_EQ(error_of([](auto* s) {
              morva_edge_fn_routing_path_request(buf(bytes_arg(SIXTEEN)), buf(opt_text("no-such-interface")),
                                                 s);
            }),
            0);
  Status rate;
  EXPECT_EQ(take(morva_edge_fn_routing_rate_table(rate.p())), Bytes(4, 0));
  EXPECT_EQ(error_of([](auto* s) { (void)take(morva_edge_fn_routing_reverse_table(s)); }),
            MORVA_EDGE_NOT_IMPLEMENTED);
  Status uptime;
  // An upper bound, because the exact uptime depends on how fast the test runs.
  EXPECT_LT(morva_edge_fn_routing_transport_uptime(uptime.p()), 600u);
  EXPECT_EQ(uptime.s.code, 0);

  // The interface numbered 0 is the transport's listener, with the node's live state.
  WireWriter handle;
  handle.u64(0);
  // This name must not come back: with a mesh the number picks the interface, and the answer
  // carries the interface's own name.
  handle.text("ignored");
  Status stats;
  Bytes bytes = take(morva_edge_fn_transport_stats(buf(handle), stats.p()));
  ASSERT_EQ(stats.s.code, 0);
  WireReader sr(bytes);
  EXPECT_TRUE(sr.text().starts_with("tcp-server-127.0.0.1:"));
  EXPECT_EQ(sr.text(), "TCPServerInterface");
}

// Two edges on loopback that hold each other's keys, `a` in the C interface's slot and rooted at `b`
// from its announce (null, with a failure recorded, when they do not get there).
struct RootedPair {
  std::unique_ptr<MeshEdge> b, a;  // `a` ends first
};
// Each edge gets its own seed, so 41 starts `a` with 41 and `b` with 42. Seeds and calls further
// apart than that keep the tests' edges distinct from one another.
RootedPair rooted_pair(std::uint8_t seed) {
  std::string error;
  // The port is chosen up front because `a` is told where to reach `b` when it starts.
  const std::uint16_t b_port = testing::free_port();
  RootedPair pair;
  pair.b = MeshEdge::start("bee", static_cast<std::uint8_t>(seed + 1), b_port, std::nullopt, error);
  EXPECT_TRUE(pair.b) << error;
  // The googletest ASSERT macros need a function that returns void, so a failure is recorded with
  // EXPECT and followed by an explicit return of an empty pair. Callers must check both pointers.
  if (!pair.b) return {};
  pair.a = MeshEdge::start("ant", seed, 0, b_port, error);
  EXPECT_TRUE(pair.a) << error;
  if (!pair.a) return {};
  // Both sides need the other's key. `b` is given it directly through its backend, `a` through the
  // C interface, which is why the slot is filled between the two steps.
  EXPECT_TRUE(pair.b->backend()->add_peer_record("ant", pair.a->pubkey_base64(), "agent", std::nullopt));
  install_edge_slot(pair.a->edge());
  Status st;
  (void)take(
      morva_edge_fn_peer_add(buf("bee"), buf(pair.b->pubkey_base64()), buf(absent()), buf(absent()), st.p()));
  EXPECT_EQ(st.s.code, 0) << st.message();
  // Adding the peer does not root it yet; that happens when its announce arrives, so the state is
  // polled.
  EXPECT_TRUE(eventually([&] { return pair.a->mesh()->rooted_peer("bee").has_value(); }))
      << "the peer's announce never rooted it";
  if (st.s.code != 0 || !pair.a->mesh()->rooted_peer("bee")) return {};
  return pair;
}

// The ids link_list names.
std::vector<Bytes> listed_link_ids() {
  Status list;
  Bytes listed = take(morva_edge_fn_link_list(list.p()));
  EXPECT_EQ(list.s.code, 0);
  WireReader r(listed);
  std::vector<Bytes> ids;
  for (int n = r.count(), i = 0; i < n; ++i) {
    // The fields that are not kept still have to be read, in order, to reach the next link's id.
    ids.push_back(r.byte_sequence());
    (void)r.byte_sequence();
    (void)r.i32();
    (void)r.u64();
    // Three optional fields, taken to be absent. If one were present, its value would follow the
    // tag and the reads after it would be out of step.
    for (int k = 0; k < 3; ++k) (void)r.tag();
    (void)r.u32();
    (void)r.u32();
    (void)r.text();
    (void)r.text();
  }
  r.finish();
  return ids;
}

// Two edges that hold each other's keys root each other from their announces; the C interface
// opens a link from one to the other, lists and tears it down, and reads and drops the path.
TEST(CabiMesh, LinksAndPathsBetweenTwoEdges) {
  // The names bind in the order the members are declared, `b` first; swapping them here would
  // exchange the edges without a compile error.
  auto [b, a] = rooted_pair(41);
  ASSERT_TRUE(a && b);
  const auto destination = b->mesh()->named_destination();

  Status open;
  Bytes opened = take(morva_edge_fn_link_open(buf(bytes_arg(ByteView(destination.bytes))), 5000, open.p()));
  ASSERT_EQ(open.s.code, 0) << open.error();
  WireReader lr(opened);
  const Bytes link_id = lr.byte_sequence();
  ASSERT_EQ(link_id.size(), 16u);

  Status count;
  EXPECT_GE(morva_edge_fn_link_count(count.p()), 1u);
  Status list;
  Bytes listed = take(morva_edge_fn_link_list(list.p()));
  WireReader r(listed);
  bool found = false;
  // Searches for the opened link by id instead of expecting it first, while the field checks apply
  // to every link listed.
  for (int n = r.count(), i = 0; i < n; ++i) {
    const Bytes id = r.byte_sequence();
    const Bytes remote = r.byte_sequence();
    // The remote side's hash may be missing, in which case the sequence is empty.
    EXPECT_TRUE(remote.empty() || remote.size() == 16);
    EXPECT_EQ(r.i32(), 2);
    EXPECT_LT(r.u64(), 60u);
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(r.tag());
    const std::uint32_t mtu = r.u32();
    const std::uint32_t mdu = r.u32();
    // The payload size is what remains after 68 bytes, rounded down to whole 16-byte blocks, less
    // one. An MTU of 500 leaves 432, which is 27 blocks, so 431. Below 84 no full block remains,
    // and without the separate case 0 - 1 would wrap to 4294967295.
    EXPECT_EQ(mdu, mtu < 84 ? 0 : (mtu - 68) / 16 * 16 - 1);
    EXPECT_EQ(r.text(), "mesh");
    EXPECT_EQ(r.text(), "MeshTransport");
    found = found || id == link_id;
  }
  r.finish();
  EXPECT_TRUE(found);

  // The announce left a path to the peer's destination, named by its key id.
  WireWriter all;
  all.u8(0);
  Status table;
  Bytes paths = take(morva_edge_fn_routing_path_table(buf(all), table.p()));
  ASSERT_EQ(table.s.code, 0);
  WireReader pr(paths);
  bool path_found = false;
  // The path rows name this node by the hex text of its transport hash, so the raw bytes are
  // encoded before comparing.
  const std::string local = hex_encode(ByteView(a->mesh()->node().transport_identity_hash()));
  for (int n = pr.count(), i = 0; i < n; ++i) {
    const Bytes dest = pr.byte_sequence();
    const auto peer = pr.optional_text();
    (void)pr.u32();
    EXPECT_EQ(pr.text(), local);
    EXPECT_EQ(pr.text(), "mesh");
    (void)pr.byte_sequence();
    const std::string observed = pr.text();
    const std::string expires = pr.text();
    EXPECT_TRUE(observed.ends_with("+00:00") && expires.ends_with("+00:00"));
    // The peer's name is checked on the row for its destination alone; other rows, if there are
    // any, need not belong to it.
    if (dest == Bytes(destination.bytes.begin(), destination.bytes.end())) {
      path_found = true;
      EXPECT_EQ(peer, "bee");
    }
  }
  pr.finish();
  EXPECT_TRUE(path_found);

  Status down;
  morva_edge_fn_link_teardown(buf(bytes_arg(link_id)), down.p());
  EXPECT_EQ(down.s.code, 0);
  // Asks the mesh itself, past the C interface, and polls, so this check does not require the
  // link's state to have changed by the time the call returned.
  EXPECT_TRUE(eventually([&] { return !a->mesh()->link_established(mesh::LinkId{hash16(link_id)}); }));

  Status drop;
  morva_edge_fn_routing_path_drop(buf(bytes_arg(ByteView(destination.bytes))), drop.p());
  EXPECT_EQ(drop.s.code, 0);
  Status to;
  // With the path dropped, the lookup is back to a lone absent tag.
  EXPECT_EQ(take(morva_edge_fn_routing_path_to(buf(bytes_arg(ByteView(destination.bytes))), to.p())),
            Bytes{0});
}

// Links torn down from eight threads at once: when link_teardown returns, neither link_count nor
// link_list holds the link any more, so the count never exceeds the links not yet torn down, and
// both read nothing once every teardown has returned.
TEST(CabiMesh, ATornDownLinkLeavesCountAndListTogetherBeforeTheCallReturns) {
  auto [b, a] = rooted_pair(51);
  ASSERT_TRUE(a && b);
  const auto destination = b->mesh()->named_destination();
  constexpr int THREADS = 8, ROUNDS = 3;
  // Several rounds give the threads more chances to interleave in different ways. A round starts
  // with no links, because the one before ends by checking for that.
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> opened{0}, torn{0};
    std::atomic<bool> failed_open{false};
    // Each thread writes to its own element and the main thread reads them after the joins, so no
    // lock is needed and the expectations run on one thread.
    std::vector<std::string> faults(THREADS);
    std::vector<std::thread> threads;
    for (int k = 0; k < THREADS; ++k)
      threads.emplace_back([&, k] {
        Status open;
        Bytes opened_link =
            take(morva_edge_fn_link_open(buf(bytes_arg(ByteView(destination.bytes))), 10000, open.p()));
        if (open.s.code != 0) failed_open = true;
        // Failed opens are counted as well, after the flag is set, so a thread that sees the full
        // count also sees a failure that came before it.
        ++opened;
        // Every thread's link is up before any is torn down (bounded: a failed open ends the wait).
        for (int waits = 0; opened < THREADS && !failed_open && waits < 2000; ++waits)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The wait ends after 2000 sleeps of 5 ms, about 10 seconds. A thread that leaves here
        // tears nothing down, and the assertions after the joins report why.
        if (open.s.code != 0 || opened < THREADS) return;
        WireReader lr(opened_link);
        const Bytes link_id = lr.byte_sequence();
        Status down;
        morva_edge_fn_link_teardown(buf(bytes_arg(link_id)), down.p());
        // Taken after the teardown has returned, so `gone` links are certain to be down. If it is
        // 3, at most 8 - 3 = 5 may still be counted. Fewer is fine, because other threads may have
        // finished a teardown in the meantime.
        const int gone = ++torn;
        Status count;
        const std::uint32_t counted = morva_edge_fn_link_count(count.p());
        const std::vector<Bytes> listed = listed_link_ids();
        if (down.s.code != 0 || count.s.code != 0)
          faults[k] = "teardown or count failed";
        else if (counted > static_cast<std::uint32_t>(THREADS - gone))
          faults[k] = fmt::format("counted {} links after {} of {} were torn down", counted, gone, THREADS);
        else if (std::ranges::find(listed, link_id) != listed.end())
          faults[k] = "the torn-down link is still listed";
      });
    // The joins come before the assertions: a failing ASSERT returns from the test, and destroying
    // a thread that has not been joined ends the process.
    for (std::thread& t : threads) t.join();
    ASSERT_FALSE(failed_open) << "a link did not open";
    ASSERT_EQ(opened, THREADS) << "not every thread opened its link in time";
    for (const std::string& fault : faults) EXPECT_EQ(fault, "");
    Status count;
    EXPECT_EQ(morva_edge_fn_link_count(count.p()), 0u);
    EXPECT_EQ(listed_link_ids(), std::vector<Bytes>{});
  }
}

// A plain mesh node that serves requests, joined in memory to an edge that was given its binding
// out of band: requests over a link the C interface opened are answered, time out or are refused.
TEST(CabiMesh, RequestsOverALink) {
  std::string error;
  auto a = MeshEdge::start("ant", 43, 0, std::nullopt, error);
  ASSERT_TRUE(a) << error;
  install_edge_slot(a->edge());

  // The process id in the name keeps test processes running at the same time out of each other's
  // storage.
  const auto storage =
      std::filesystem::temp_directory_path() / ("edge-cabi-responder-" + std::to_string(::getpid()));
  mesh::NodeBuilder builder;
  builder.storage_path(storage);
  auto built = builder.build();
  ASSERT_TRUE(built) << built.error().message();
  std::unique_ptr<mesh::MeshNode> responder = std::move(*built);
  ASSERT_TRUE(responder->start());
  // Each end of the memory pair needs an id issued by the node it will be attached to, so both are
  // requested before the pair is made.
  auto ia = a->mesh()->node().next_interface_id();
  auto ib = responder->next_interface_id();
  ASSERT_TRUE(ia && ib);
  auto [sa, sb] = mesh::make_memory_interface_pair(*ia, "mem_edge", *ib, "mem_responder");
  ASSERT_TRUE(a->mesh()->node().attach_interface(std::move(sa)));
  ASSERT_TRUE(responder->attach_interface(std::move(sb)));

  // A fixed seed gives the service the same identity on every run.
  mesh::DeterministicRandomSource random(77);
  auto service =
      mesh::Destination::create(mesh::MeshIdentity::generate(random), mesh::DestinationDirection::In,
                                mesh::DestinationType::Single, "test", std::vector<std::string>{"svc"});
  ASSERT_TRUE(service);
  // The hash and the keys are copied out here, because the service is moved into the responder
  // just below.
  const mesh::DestinationHash destination = service->destination_hash;
  const auto keys = service->identity->public_key_bytes();
  responder->register_destination(std::move(*service));
  for (const char* path : {"/echo", "/empty", "/silent"})
    responder->register_request_handler(
        mesh::RequestHandler{path, mesh::RequestPolicy::AllowAll, {}, destination});
  std::array<std::uint8_t, 32> ed25519{};
  // Copies from byte 32 to the end into an array of 32, so the joined public key must be 64 bytes
  // long, with the Ed25519 key as its second half.
  std::copy(keys.begin() + 32, keys.end(), ed25519.begin());
  a->mesh()->prime_peer("svc", ed25519, destination);

  // The responder answers "/echo" with the request's payload and "/empty" with nothing.
  std::atomic<bool> stop{false};
  std::thread answering([&] {
    while (!stop) {
      // The short wait lets the loop look at `stop` about every 20 ms even when no event arrives.
      auto event = responder->events()->recv(std::chrono::milliseconds(20));
      if (!event) continue;
      const auto* request = std::get_if<mesh::node_event::RequestReceived>(&*event);
      // Other events are passed over, and "/silent" is left without a response so that its
      // requests run into their timeout.
      if (request == nullptr || request->path == "/silent") continue;
      // Left empty for "/empty", which sends a response without data. For "/echo" it is a view
      // into the event, which stays alive until the response has been sent.
      std::optional<ByteView> data;
      if (request->path == "/echo") data = ByteView(request->data);
      (void)responder->send_response(request->link_id, request->request_id, data);
    }
  });
  // Every poll announces again, so a single announce that goes missing does not fail the test. A
  // link can be opened once the edge knows a path.
  ASSERT_TRUE(eventually([&] {
    (void)responder->announce(destination);
    return a->mesh()->node().path_to(destination).has_value();
  }));

  // The largest 64-bit value is passed as the wait, so the call has to cope with it without
  // wrapping round to a short one.
  Status open;
  Bytes opened = take(morva_edge_fn_link_open(buf(bytes_arg(ByteView(destination.bytes))),
                                              std::numeric_limits<std::uint64_t>::max(), open.p()));
  ASSERT_EQ(open.s.code, 0) << open.message();
  WireReader lr(opened);
  const Bytes link = lr.byte_sequence();

  // An `error` of 0 means the response is compared; for the other rows the response is left empty
  // and not looked at.
  struct Case {
    const char* name;
    const char* path;
    Bytes data;
    std::uint64_t timeout_ms;
    int error;
    Bytes response;
  };
  // The order matters: the last row repeats "/echo" on the same link after two timeouts and an
  // oversized payload, which shows that a failed request does not use the link up.
  const Case cases[] = {
      {"answered", "/echo", Bytes{1, 2, 3}, 10'000, 0, Bytes{1, 2, 3}},
      {"answered with nothing", "/empty", Bytes{9}, 10'000, 0, Bytes{}},
      {"never answered", "/silent", Bytes{4}, 300, MORVA_EDGE_TRANSPORT, {}},
      {"no time to wait", "/silent", Bytes{5}, 0, MORVA_EDGE_TRANSPORT, {}},
      {"above the link's payload size", "/echo", Bytes(2000, 7), 10'000, MORVA_EDGE_TRANSPORT, {}},
      {"answered after the others gave up", "/echo", Bytes{6}, 10'000, 0, Bytes{6}},
  };
  for (const Case& c : cases) {
    Status st;
    Bytes out = take(morva_edge_fn_link_request(buf(bytes_arg(link)), buf(c.path), buf(bytes_arg(c.data)),
                                                c.timeout_ms, st.p()));
    ASSERT_NE(st.s.code, 2) << c.name << ": " << st.message();
    EXPECT_EQ(st.error(), c.error) << c.name;
    if (c.error == 0) {
      WireReader r(out);
      EXPECT_EQ(r.byte_sequence(), c.response) << c.name;
      r.finish();
    }
  }
  // The flag must be set before the join, or the loop would not end. The responder is destroyed
  // after its thread has finished with it, and its directory is removed last.
  stop = true;
  answering.join();
  responder.reset();
  // A failure to delete the directory is not a failure of the test, so the error is received and
  // dropped.
  std::error_code ignored;
  std::filesystem::remove_all(storage, ignored);
}

}  // namespace
}  // namespace morva::edge::cabi
