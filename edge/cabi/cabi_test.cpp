/*
 * Drives the edge's C interface as a foreign host would: arguments are written into byte buffers,
 * a call reports through a status, and the reply is decoded field by field. Status code 0 is
 * success, 1 an error of the operation whose number error() gives, and 2 an argument that is
 * refused before the operation begins. Tests that need a live edge hold a RunningEdge for their
 * whole scope. Some reach behind the interface, through its backend or reachability tracker, to
 * set up rows, failures or attempts. The layouts of peers, handles and filters are spelled out by
 * hand here, so a change of field order in the interface must be repeated in these helpers.
 */
#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "base/version.hpp"
#include "edge/cabi/cabi_test_support.hpp"
#include "edge/cabi/morva_edge.h"
#include "edge/cabi/peer_forms.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morva::edge::cabi {
namespace {

using testing::buf;
using testing::opt_text;
using testing::RunningEdge;
using testing::Status;
using testing::take;

// A well-formed key is 32 bytes before encoding; the "short key" row below sends 31 and is
// refused.
const std::string KEY = base64_encode(Bytes(32, 1));

// A peer handle is a record with one text, so the id travels with its length in front. Calls that
// take a plain key id get the string itself through buf(key_id), and the two forms are not
// interchangeable.
WireWriter handle_of(const std::string& key_id) {
  WireWriter w;
  w.text(key_id);
  return w;
}

// Takes a bare number and not a TrustClass, so that tests can also send 0 and 5, which are outside
// the range the interface accepts.
WireWriter trust_of(std::int32_t v) {
  WireWriter w;
  w.i32(v);
  return w;
}

// An absent optional is the single tag byte 0 with nothing after it; a present one is tag 1
// followed by the value.
WireWriter no_value() {
  WireWriter w;
  w.u8(0);
  return w;
}

// peer_add takes an optional policy and needs the leading tag 1, while peer_set_policy takes the
// bare record. With the wrong flag the reader would take the tag for policy data, or policy data
// for the tag.
WireWriter policy_of(const PeerPolicy& p, bool optional) {
  WireWriter w;
  if (optional) w.u8(1);
  write_peer_policy(w, p);
  return w;
}

// The bytes carry no field names, so these reads must keep the exact order of the record: one read
// left out or swapped shifts everything after it. The count of 0 and the absent tag further down
// are fields that EdgePeer here does not keep, but they still have to be consumed. The checks are
// EXPECT because ASSERT can't be used in a function that returns a value.
EdgePeer read_peer(WireReader& r) {
  EdgePeer p;
  p.key_id = r.text();
  p.pubkey_ed25519_base64 = r.text();
  p.identity_type = r.text();
  p.active = r.boolean();
  EXPECT_EQ(r.count(), 0);
  if (r.tag()) p.alias = r.text();
  if (r.tag()) p.notes = r.text();
  p.policy = read_peer_policy(r);
  p.trust = read_trust(r);
  if (r.tag()) p.transport_identity = r.text();
  EXPECT_FALSE(r.tag());
  p.canonical_bootstrap = r.boolean();
  return p;
}

// An unknown peer is not an error for this call: the status is 0 and the reply is an absent tag,
// which becomes nullopt here. Tests that dereference the result therefore rely on the peer being
// there.
std::optional<EdgePeer> peer_get(const std::string& key_id) {
  Status st;
  Bytes out = take(morva_edge_fn_peer_get(buf(key_id), st.p()));
  EXPECT_EQ(st.s.code, 0) << st.message();
  WireReader r(out);
  std::optional<EdgePeer> peer;
  if (r.tag()) peer = read_peer(r);
  r.finish();
  return peer;
}

// Folds the outcome into one number: 0 for success, otherwise the operation's error number, so
// that callers can compare it with a MORVA_EDGE_ constant. The third argument is always sent as
// absent.
int add_peer(const std::string& key_id, const std::string& key = KEY,
             std::optional<PeerPolicy> policy = std::nullopt) {
  Status st;
  const WireWriter p = policy ? policy_of(*policy, true) : no_value();
  Bytes out =
      take(morva_edge_fn_peer_add(buf(key_id), buf(key), buf(opt_text(std::nullopt)), buf(p), st.p()));
  if (st.s.code == 0) {
    // The reply is a handle, the same single text that handle_of writes, and it must name the peer
    // just added.
    WireReader r(out);
    EXPECT_EQ(r.text(), key_id);
  }
  return st.s.code == 0 ? 0 : st.error();
}

TEST(CabiConventions, BuffersAndConstants) {
  // Each step has its own status, so a code left by one call can't be mistaken for the result of a
  // later one.
  Status a;
  MorvaEdgeByteBuffer empty = morva_edge_buffer_alloc(0, a.p());
  EXPECT_EQ(a.s.code, 0);
  EXPECT_EQ(empty.len, 0u);
  Status b;
  Bytes ten = take(morva_edge_buffer_alloc(10, b.p()));
  EXPECT_EQ(ten, Bytes(10, 0));
  // A null pointer is accepted when the length is 0; the next step shows a negative length refused
  // with code 2.
  Status c;
  MorvaEdgeByteBuffer none = morva_edge_buffer_from_bytes({0, nullptr}, c.p());
  EXPECT_EQ(c.s.code, 0);
  EXPECT_EQ(none.capacity, 0u);
  Status d;
  (void)morva_edge_buffer_from_bytes({-1, nullptr}, d.p());
  EXPECT_EQ(d.s.code, 2);
  Status e;
  morva_edge_buffer_free({}, e.p());
  EXPECT_EQ(e.s.code, 0);
  // The two sizes, 1 and 2, disagree and the data is a stack variable, so the refusal has to come
  // before any memory is released.
  std::uint8_t byte = 0;
  Status f;
  morva_edge_buffer_free({1, 2, &byte}, f.p());
  EXPECT_EQ(f.s.code, 2);
  // The 100 is room on top of the contents and not a total: 3 bytes held plus 100 gives a capacity
  // of at least 103. The reserve call takes over the buffer passed to it, so only the returned one
  // is used afterwards.
  Status g;
  const std::uint8_t three[] = {1, 2, 3};
  MorvaEdgeByteBuffer grown =
      morva_edge_buffer_reserve(morva_edge_buffer_from_bytes({3, three}, g.p()), 100, g.p());
  EXPECT_EQ(g.s.code, 0);
  EXPECT_GE(grown.capacity, 103u);
  EXPECT_EQ(take(grown), (Bytes{1, 2, 3}));

  // These values are literals and are not computed from the library, so any change in what it
  // reports to a host fails here.
  EXPECT_EQ(morva_edge_contract_version(), 30u);
  EXPECT_EQ(morva_edge_checksum_crate_version(), 15809);
  EXPECT_EQ(morva_edge_checksum_peer_set_trust(), 64256);
  EXPECT_EQ(morva_edge_checksum_transport_stats(), 59927);
  EXPECT_EQ(morva_edge_meta_namespace[0], 6);
  EXPECT_EQ(morva_edge_meta_definition[33], 'e');
  Status v;
  Bytes version = take(morva_edge_fn_crate_version(v.p()));
  EXPECT_EQ(std::string(version.begin(), version.end()), morva::BUILD);
  EXPECT_EQ(v.s.code, 0);
  EXPECT_EQ(v.s.error_buf.data, nullptr);
}

// Unreadable arguments are code 2 naming the argument, before the edge is looked at.
struct ArgumentFailureCase {
  // Also gives the parameterized test its name through row_names, and is printed when a check
  // fails.
  const char* name;
  std::function<void(MorvaEdgeCallStatus*)> call;
  // Compared whole, not by prefix: the first line names the argument, the second gives the reason.
  std::string message;
};

// The table is static because the suite asks for it twice, for the values and for the names, and
// gets a reference each time. In the last row the drain of 2 is never reached: arguments are read
// in order, and the empty handle fails first, since its leading u64 needs 8 bytes and 0 remain.
const std::vector<ArgumentFailureCase>& argument_failure_cases() {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  const Bytes bad_utf8{0xC3, 0x28};
  // The buffer has an explicit length, so the zero does not end the text; it arrives inside the id
  // and is refused.
  const Bytes with_nul{'a', 0, 'b'};
  // Tag 1 says a text is present and the length says 5, but only two bytes follow, hence "2 < 5"
  // in the message.
  WireWriter short_text;
  short_text.u8(1);
  short_text.i32(5);
  short_text.u8('a');
  short_text.u8('b');
  // The first 0 is a complete absent optional, so the second is one byte too many, hence "count:
  // 1".
  WireWriter junk;
  junk.u8(0);
  junk.u8(0);
  WireWriter bad_tag;
  bad_tag.u8(2);
  // The rows keep copies of the buffers: they run after this returns.
  static const std::vector<ArgumentFailureCase> cases = {
      {"trust 0", [](auto* s) { morva_edge_fn_peer_set_trust(buf("k"), buf(trust_of(0)), s); },
       "Failed to convert arg 'trust':\nInvalid EdgePeerTrust enum value: 0"},
      {"trust 5", [](auto* s) { morva_edge_fn_peer_set_trust(buf("k"), buf(trust_of(5)), s); },
       "Failed to convert arg 'trust':\nInvalid EdgePeerTrust enum value: 5"},
      {"hard 2", [](auto* s) { morva_edge_fn_peer_remove(buf(handle_of("k")), 2, s); },
       "Failed to convert arg 'hard':\nunexpected byte for Boolean"},
      {"option tag 2", [=](auto* s) { morva_edge_fn_peer_set_alias(buf("k"), buf(bad_tag), s); },
       "Failed to convert arg 'alias':\nunexpected tag byte for Option"},
      {"junk after absent", [=](auto* s) { morva_edge_fn_peer_set_notes(buf("k"), buf(junk), s); },
       "Failed to convert arg 'notes':\njunk data left in buffer after lifting (count: 1)"},
      {"short text", [=](auto* s) { morva_edge_fn_peer_set_notes(buf("k"), buf(short_text), s); },
       "Failed to convert arg 'notes':\nnot enough bytes remaining in buffer (2 < 5)"},
      {"filter junk", [=](auto* s) { (void)take(morva_edge_fn_peer_list(buf(junk), s)); },
       "Failed to convert arg 'filter':\njunk data left in buffer after lifting (count: 1)"},
      {"invalid UTF-8 key id",
       [=](auto* s) { (void)take(morva_edge_fn_peer_get(buf(ByteView(bad_utf8)), s)); },
       "Failed to convert arg 'key_id':\ninvalid UTF-8 in string"},
      {"NUL in key id", [=](auto* s) { (void)take(morva_edge_fn_peer_get(buf(ByteView(with_nul)), s)); },
       "Failed to convert arg 'key_id':\nNUL byte in string"},
      {"drain 2", [](auto* s) { morva_edge_fn_transport_remove(buf(WireWriter{}), 2, s); },
       "Failed to convert arg 'handle':\nnot enough bytes remaining in buffer (0 < 8)"},
  };
  return cases;
}

class CabiArgumentFailures : public ::testing::TestWithParam<ArgumentFailureCase> {};

// No RunningEdge is made here. A call that looked for the edge before reading its arguments would
// end with code 1, as in NoEdgeAndRefusedOperations, and the row would fail.
TEST_P(CabiArgumentFailures, ArgumentReadingFailures) {
  const ArgumentFailureCase& c = GetParam();
  Status st;
  c.call(st.p());
  EXPECT_EQ(st.s.code, 2) << c.name;
  EXPECT_EQ(st.message(), c.message) << c.name;
}

// Every row becomes a test of its own. A new row needs a distinct name, as googletest does not
// accept two tests of one name in a suite.
INSTANTIATE_TEST_SUITE_P(Rows, CabiArgumentFailures, ::testing::ValuesIn(argument_failure_cases()),
                         morva::test::row_names(argument_failure_cases(), &ArgumentFailureCase::name));

TEST(CabiConventions, NoEdgeAndRefusedOperations) {
  {
    // An edge that is gone leaves the slot empty in effect.
    RunningEdge gone;
  }
  Status st;
  (void)take(morva_edge_fn_peer_get(buf("k"), st.p()));
  ASSERT_EQ(st.s.code, 1);
  EXPECT_EQ(st.error(), MORVA_EDGE_NOT_INITIALIZED);
  // A C host is told the C call that starts an edge.
  EXPECT_EQ(ffi_error_message(FfiError::NotInitialized),
            "edge runtime not initialized (call morva_edge_start first)");
  // The probe and the enable call below answer "not implemented" even with no edge running, so
  // that answer takes precedence over "not initialized". The transport list, which is implemented,
  // does ask for an edge.
  Status probe;
  (void)take(morva_edge_fn_peer_probe(buf("k"), 5, probe.p()));
  EXPECT_EQ(probe.error(), MORVA_EDGE_NOT_IMPLEMENTED);
  EXPECT_EQ(probe.s.error_buf.len, 23u);
  // A transport handle is the u64 id followed by the text of its kind, in that order.
  WireWriter handle;
  handle.u64(0);
  handle.text("mesh");
  Status enable;
  morva_edge_fn_transport_enable(buf(handle), enable.p());
  EXPECT_EQ(enable.error(), MORVA_EDGE_NOT_IMPLEMENTED);
  Status list;
  (void)take(morva_edge_fn_transport_list(list.p()));
  EXPECT_EQ(list.error(), MORVA_EDGE_NOT_INITIALIZED);
}

TEST(CabiPeers, ReadsReportWhatTheDirectoryHolds) {
  RunningEdge running;
  ASSERT_EQ(add_peer("p1"), 0);
  auto fresh = peer_get("p1");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->identity_type, "unknown");
  EXPECT_EQ(fresh->pubkey_ed25519_base64, KEY);
  EXPECT_EQ(fresh->trust, TrustClass::untrusted);
  EXPECT_TRUE(fresh->active);
  EXPECT_EQ(fresh->policy, PeerPolicy{});

  Status t;
  morva_edge_fn_peer_set_trust(buf("p1"), buf(trust_of(MORVA_EDGE_TRUST_BLOCKED)), t.p());
  ASSERT_EQ(t.s.code, 0) << t.message();
  Status a;
  morva_edge_fn_peer_set_alias(buf("p1"), buf(opt_text("Ann")), a.p());
  ASSERT_EQ(a.s.code, 0);
  auto blocked = peer_get("p1");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->trust, TrustClass::blocked);
  EXPECT_EQ(blocked->alias, "Ann");

  // A remove with hard = 0 keeps the row and only clears its active flag, so peer_get still finds
  // the peer. A second such remove nevertheless reports NotFound, because no live peer is left to
  // remove.
  Status r;
  morva_edge_fn_peer_remove(buf(handle_of("p1")), 0, r.p());
  ASSERT_EQ(r.s.code, 0);
  auto removed = peer_get("p1");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->active);
  Status again;
  morva_edge_fn_peer_remove(buf(handle_of("p1")), 0, again.p());
  EXPECT_EQ(again.error(), MORVA_EDGE_NOT_FOUND);

  EXPECT_FALSE(peer_get("nobody"));
}

TEST(CabiPeers, PolicyMergesIntoTheStoredValue) {
  RunningEdge running;
  // Chosen for the edges of a round trip: the repeated "a" must not be merged, and 4294967295 is
  // the largest 32-bit unsigned value, which a signed read would turn into -1.
  PeerPolicy first{{"a", "a", "b"}, 4294967295u, 30, "bulk"};
  ASSERT_EQ(add_peer("p2", KEY, first), 0);
  EXPECT_EQ(peer_get("p2")->policy, first);
  // A cohort scope the send path filters on must survive a policy change.
  auto stored = running.backend->peer_metadata_for("p2");
  ASSERT_TRUE(stored && *stored);
  // The C policy has no such member, so it is added through the backend. The update writes the
  // whole object, which is why it starts from a copy of the stored one.
  json::Object with_scope = (*stored)->policy_blob->as_object();
  with_scope.insert_or_assign("cohort_scope", json::Value("family"));
  ASSERT_TRUE(running.backend->update_peer_policy("p2", json::Value(with_scope)));

  // All four members are emptied at once. The merge has to write the empty values over the old
  // ones: absent values are stored as null, and neither dropped nor taken to mean "leave as it
  // was".
  PeerPolicy second{{}, 0, std::nullopt, std::nullopt};
  Status st;
  morva_edge_fn_peer_set_policy(buf(handle_of("p2")), buf(policy_of(second, false)), st.p());
  ASSERT_EQ(st.s.code, 0) << st.message();
  // Read from the store and not through peer_get, since the policy that call returns can't show
  // cohort_scope.
  auto after = running.backend->peer_metadata_for("p2");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(json::write_compact(*(*after)->policy_blob),
            R"({"ack_timeout_seconds_override":null,"cohort_scope":"family","max_queue_depth":0,)"
            R"("priority_class":null,"subscription_filter":[]})");
  EXPECT_EQ(peer_get("p2")->policy, second);
}

// peer_add with a policy is one directory change: a refused policy write leaves no peer, and a
// repeat of a live peer keeps what the operator set and the stored members besides the four.
TEST(CabiPeers, AddWithAPolicyIsOneChange) {
  RunningEdge running;
  // An ASSERT inside a lambda returns from the lambda only: a failed script is reported, but the
  // test carries on.
  auto exec = [&](const std::string& sql) {
    auto done = running.backend->lock()->execute_script(sql);
    ASSERT_TRUE(done) << done.error().message;
  };
  // The trigger lets the insert of a peer through and refuses only a later update that sets a
  // policy. The add thus fails halfway, and the absent peer and key below show that the first half
  // was undone.
  exec(
      "CREATE TRIGGER refuse_policy BEFORE UPDATE OF policy_blob ON federation_peer_metadata "
      "WHEN NEW.policy_blob IS NOT NULL BEGIN SELECT RAISE(ABORT, 'policy refused'); END");
  const PeerPolicy first{{"a"}, 10, std::nullopt, "bulk"};
  EXPECT_EQ(add_peer("p5", KEY, first), MORVA_EDGE_PERSIST);
  EXPECT_FALSE(peer_get("p5"));
  EXPECT_EQ(*running.backend->lookup_public_key("p5"), std::nullopt);
  // The same add must now succeed, which also shows that the refused one left nothing behind to
  // conflict with.
  exec("DROP TRIGGER refuse_policy");

  ASSERT_EQ(add_peer("p5", KEY, first), 0);
  EXPECT_EQ(peer_get("p5")->policy, first);
  Status alias;
  morva_edge_fn_peer_set_alias(buf("p5"), buf(opt_text("Bo")), alias.p());
  ASSERT_EQ(alias.s.code, 0);
  // Together with the alias above, this gives the stored peer two things that the repeated add
  // does not mention and must not clear.
  json::Object with_scope = (*running.backend->peer_metadata_for("p5"))->policy_blob->as_object();
  with_scope.insert_or_assign("cohort_scope", json::Value("family"));
  ASSERT_TRUE(running.backend->update_peer_policy("p5", json::Value(with_scope)));

  // Every policy value differs from the first: depth 10 becomes 3, the timeout goes from absent to
  // 7, and "bulk" becomes absent. The policy is replaced while the alias and cohort_scope stay.
  const PeerPolicy second{{}, 3, 7, std::nullopt};
  ASSERT_EQ(add_peer("p5", KEY, second), 0);
  auto again = peer_get("p5");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->alias, "Bo");
  EXPECT_EQ(again->policy, second);
  const auto stored = running.backend->peer_metadata_for("p5");
  ASSERT_TRUE(stored && *stored && (*stored)->policy_blob);
  const json::Value* scope = (*stored)->policy_blob->as_object().find("cohort_scope");
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(*scope, json::Value("family"));
}

// A store failure reaches the C caller as Persist with the kind a retry can expect and the
// store's own text, as the Python host is told it: the store's texts of each cause are raised by a
// trigger on the row the call writes; a stored policy that does not read is damage.
struct PersistFailureCase {
  const char* name;
  const char* raised;  // the store's text
  const char* kind;    // the lead of the detail
};

TEST(CabiPeers, AStoreFailureSaysItsKind) {
  const PersistFailureCase cases[] = {
      {"locked", "database is locked", "transient: backend: "},
      {"log held", "the store's log is held by a reader's snapshot: end it", "transient: log_held: "},
      {"server gone", "server closed the connection unexpectedly", "transient: server_gone: "},
      {"disk full", "database or disk is full", "permanent: disk_full: "},
      {"damaged", "database disk image is malformed", "permanent: store_fault: "},
      {"sync failed", "a sync of the store's files failed (fsync: EIO)", "permanent: sync_failed: "},
  };
  // One edge and one peer serve all the rows, so each round has to leave the peer as it found it.
  RunningEdge running;
  ASSERT_EQ(add_peer("p1"), 0);
  auto exec = [&](const std::string& sql) {
    auto done = running.backend->lock()->execute_script(sql);
    ASSERT_TRUE(done) << done.error().message;
  };
  // Doubles each single quote so that the text can stand inside an SQL literal: "store's" becomes
  // "store''s". The search goes on at at + 2, past both quotes; from at + 1 it would find the
  // second one again and never end.
  auto quoted = [](std::string text) {
    for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2))
      text.insert(at, 1, '\'');
    return text;
  };
  for (const PersistFailureCase& c : cases) {
    exec(
        fmt::format("CREATE TRIGGER fail_trust BEFORE UPDATE ON federation_peer_metadata BEGIN "
                    "SELECT RAISE(ABORT, '{}'); END",
                    quoted(c.raised)));
    Status st;
    morva_edge_fn_peer_set_trust(buf("p1"), buf(trust_of(MORVA_EDGE_TRUST_TRUSTED)), st.p());
    EXPECT_EQ(st.error(), MORVA_EDGE_PERSIST) << c.name << ": " << st.message();
    const std::string text = st.error_text();
    const std::string lead = "persist error: " + std::string(c.kind);
    // Searching backwards from position 0 can only match at the start, so a result of 0 means that
    // the text begins with the lead.
    EXPECT_EQ(text.rfind(lead, 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.raised), std::string::npos) << c.name << ": " << text;
    // Every round creates a trigger of the same name, so it must be gone before the next. It also
    // has to be gone before the plain UPDATE after the loop, which it would refuse. The trust
    // checked next is still untrusted, as the aborted update changed nothing.
    exec("DROP TRIGGER fail_trust");
    EXPECT_EQ(peer_get("p1")->trust, TrustClass::untrusted) << c.name;
  }
  // This is valid JSON, but the depth is a text where a number belongs. No statement fails here:
  // the error arises when the stored policy is read back, and it counts as permanent because a
  // retry would read the same row.
  exec(
      "UPDATE federation_peer_metadata SET policy_blob = '{\"max_queue_depth\": \"many\"}' WHERE key_id = "
      "'p1'");
  Status read;
  (void)take(morva_edge_fn_peer_get(buf("p1"), read.p()));
  EXPECT_EQ(read.error(), MORVA_EDGE_PERSIST) << read.message();
  EXPECT_EQ(read.error_text().rfind("persist error: permanent: store_fault: ", 0), 0u) << read.error_text();
}

struct PeerMutationCase {
  const char* name;
  std::function<void(MorvaEdgeCallStatus*)> call;
  // The operation's own error number, not the status code, which is 1 for such a refusal.
  int error;
};

// "boot" is the id that the test hands to RunningEdge, and "ghost" is never added. The trust value
// 2 is a readable one, so that row fails on the missing peer and not on its argument.
const std::vector<PeerMutationCase>& peer_mutation_cases() {
  static const std::vector<PeerMutationCase> cases = {
      {"malformed key",
       [](auto* s) {
         (void)take(
             morva_edge_fn_peer_add(buf("p3"), buf("not base64!"), buf(no_value()), buf(no_value()), s));
       },
       MORVA_EDGE_INVALID_ARGUMENT},
      {"short key",
       [](auto* s) {
         (void)take(morva_edge_fn_peer_add(buf("p3"), buf(base64_encode(Bytes(31, 1))), buf(no_value()),
                                           buf(no_value()), s));
       },
       MORVA_EDGE_INVALID_ARGUMENT},
      {"hard remove of bootstrap peer",
       [](auto* s) { morva_edge_fn_peer_remove(buf(handle_of("boot")), 1, s); },
       MORVA_EDGE_CANONICAL_BOOTSTRAP_PEER},
      {"unknown peer trust", [](auto* s) { morva_edge_fn_peer_set_trust(buf("ghost"), buf(trust_of(2)), s); },
       MORVA_EDGE_NOT_FOUND},
      {"unknown peer notes",
       [](auto* s) { morva_edge_fn_peer_set_notes(buf("ghost"), buf(opt_text("x")), s); },
       MORVA_EDGE_NOT_FOUND},
  };
  return cases;
}

class CabiPeerMutationRefusals : public ::testing::TestWithParam<PeerMutationCase> {};

// Each row gets a fresh edge, so no refusal depends on an earlier one. The last check matters for
// the two rows that try to add p3; for the others it holds trivially.
TEST_P(CabiPeerMutationRefusals, MutationRefusals) {
  const PeerMutationCase& c = GetParam();
  RunningEdge running("boot");
  Status st;
  c.call(st.p());
  EXPECT_EQ(st.error(), c.error) << c.name << ": " << st.message();
  EXPECT_FALSE(peer_get("p3"));
}

INSTANTIATE_TEST_SUITE_P(Rows, CabiPeerMutationRefusals, ::testing::ValuesIn(peer_mutation_cases()),
                         morva::test::row_names(peer_mutation_cases(), &PeerMutationCase::name));

TEST(CabiPeers, AnAddUnderAnotherKeyConflicts) {
  RunningEdge running("boot");
  ASSERT_EQ(add_peer("p4"), 0);
  // Both keys are well formed, so the refusal can only come from the change of key; a repeat under
  // the same key succeeds, as AddWithAPolicyIsOneChange shows.
  EXPECT_EQ(add_peer("p4", base64_encode(Bytes(32, 2))), MORVA_EDGE_INVALID_ARGUMENT);  // conflict
}

TEST(CabiPeers, ListFiltersOnRealValues) {
  RunningEdge running;
  const std::string key = base64_encode(Bytes(32, 5));
  // Writes the key row directly, because a peer made by peer_add has the identity type "unknown"
  // and no filter on a real type could match it. No row goes into the peer metadata, which is what
  // the defaults checked below rest on.
  auto inserted = running.backend->lock()->execute_script(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash, attestation_evidence) VALUES ('holder', '" +
      key +
      "', 'hybrid', 'accord_holder', 'ref', "
      "'2024-01-01T00:00:00+00:00', '{}', zeroblob(32), 'sig', 'holder', '2024-01-01T00:00:00+00:00', 'h', "
      "'{}')");
  ASSERT_TRUE(inserted) << inserted.error().message;
  // Writes the filter as nested optionals: one presence byte for the whole filter, then one before
  // each field. When the filter is absent, nothing follows the first byte.
  auto list = [](std::optional<EdgePeerFilter> filter) {
    WireWriter w;
    w.boolean(filter.has_value());
    if (filter) {
      w.boolean(filter->trust.has_value());
      // Wire values of the trust enum start at 1, so the enumerator with value 0 is sent as 1; a 0
      // on the wire is refused as an argument.
      if (filter->trust) w.i32(static_cast<std::int32_t>(*filter->trust) + 1);
      w.optional_text(filter->identity_type);
      // Presence and value are separate bytes: a filter for inactive peers is 1 then 0, while no
      // filter on activity is a lone 0.
      w.boolean(filter->active.has_value());
      if (filter->active) w.boolean(*filter->active);
    }
    Status st;
    Bytes out = take(morva_edge_fn_peer_list(buf(w), st.p()));
    EXPECT_EQ(st.s.code, 0) << st.message();
    WireReader r(out);
    std::vector<std::string> ids;
    // Peers follow one another without a length of their own, so each must be read in full, even
    // though only its id is kept.
    for (auto n = r.count(); n > 0; --n) ids.push_back(read_peer(r).key_id);
    return ids;
  };
  const std::vector<std::string> holder{"holder"};
  EXPECT_EQ(list(std::nullopt), holder);
  // Without a peer row the holder is neither active nor trusted.
  EXPECT_EQ(list(EdgePeerFilter{TrustClass::untrusted, "accord_holder", false}), holder);
  // Each of these filters has a single field that does not fit the holder, and that is enough to
  // leave it out.
  EXPECT_TRUE(list(EdgePeerFilter{TrustClass::trusted, std::nullopt, std::nullopt}).empty());
  EXPECT_TRUE(list(EdgePeerFilter{std::nullopt, std::nullopt, true}).empty());
  EXPECT_TRUE(list(EdgePeerFilter{std::nullopt, "unknown", std::nullopt}).empty());
}

TEST(CabiTransports, ListConfigAndHealth) {
  RunningEdge running;
  Status st;
  Bytes out = take(morva_edge_fn_transport_list(st.p()));
  ASSERT_EQ(st.s.code, 0);
  WireReader r(out);
  ASSERT_EQ(r.count(), 2);
  for (std::uint64_t i = 0; i < 2; ++i) {
    // The id of a transport is its position in the list: 0 for mesh, 1 for http.
    EXPECT_EQ(r.u64(), i);
    const std::string kind = r.text();
    EXPECT_EQ(kind, i == 0 ? "mesh" : "http");
    EXPECT_EQ(r.text(), R"({"kind":")" + kind + R"("})");
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.u64(), 0u);
    EXPECT_EQ(r.u64(), 0u);
    EXPECT_TRUE(r.text().ends_with("+00:00"));
    EXPECT_FALSE(r.tag());
  }
  r.finish();

  // The running edge lists no transport with id 7 or this kind, so the blob is made from the
  // handle alone. The quote in the kind must come out escaped, or the result would not be JSON.
  WireWriter quoted;
  quoted.u64(7);
  quoted.text("a\"b");
  Status c;
  Bytes blob = take(morva_edge_fn_transport_config_blob(buf(quoted), c.p()));
  EXPECT_EQ(std::string(blob.begin(), blob.end()), R"({"kind":"a\"b", "id":7})");
  WireWriter mesh;
  mesh.u64(0);
  mesh.text("mesh");
  Status m;
  Bytes mesh_blob = take(morva_edge_fn_transport_config_blob(buf(mesh), m.p()));
  EXPECT_EQ(std::string(mesh_blob.begin(), mesh_blob.end()), R"({"kind":"mesh", "id":0})");

  auto health = [](std::string_view kind) {
    WireWriter h;
    h.u64(0);
    h.text(kind);
    Status s;
    Bytes bytes = take(morva_edge_fn_transport_health(buf(h), s.p()));
    EXPECT_EQ(s.s.code, 0);
    WireReader hr(bytes);
    std::string state = hr.text();
    // Three optional texts stand between the state and the number. Their values don't matter here,
    // but they must be consumed for the number to be read from the right place.
    for (int i = 0; i < 3; ++i) {
      if (hr.tag()) (void)hr.text();
    }
    return std::pair(state, hr.u32());
  };
  EXPECT_EQ(health("mesh"), std::pair(std::string("unknown"), 0u));
  // The failed attempt alone gives "down" and 1. The success with another peer, q, then gives "up"
  // and 2, although p's failure still stands.
  running.edge->reachability().record_attempt("p", "mesh", attempt::SendFailed{"timeout"});
  EXPECT_EQ(health("mesh"), std::pair(std::string("down"), 1u));
  running.edge->reachability().record_attempt("q", "mesh", attempt::Sent{});
  EXPECT_EQ(health("mesh"), std::pair(std::string("up"), 2u));

  // The returned 0 looks like an edge without links; only the status tells the caller that the
  // question could not be answered.
  Status links;
  EXPECT_EQ(morva_edge_fn_link_count(links.p()), 0u);
  EXPECT_EQ(links.error(), MORVA_EDGE_UNSUPPORTED);
  // The byte sequence itself is well formed, a count of 3 and three bytes, so it passes argument
  // reading and is wrong only in its length.
  WireWriter short_hash;
  short_hash.count(3);
  for (int i = 0; i < 3; ++i) short_hash.u8(0);
  Status drop;
  morva_edge_fn_routing_path_drop(buf(short_hash), drop.p());
  EXPECT_EQ(drop.error(), MORVA_EDGE_UNSUPPORTED);  // no mesh comes before the length check
}

}  // namespace
}  // namespace morva::edge::cabi

namespace morva::edge::cabi {
namespace {

TEST(CabiPeers, HealthSummaryTakesTheBusiestMedium) {
  RunningEdge running;
  auto& tracker = running.edge->reachability();
  // Peer p has 3 successes over http and 5 failures over mesh. The summary keeps the medium with
  // more attempts, so it reports mesh alone: 0.0, no success and 5 attempts. Adding the media up
  // would give 3 successes in 8, and picking the healthier one would hide the failures.
  for (int i = 0; i < 3; ++i) tracker.record_attempt("p", "http", attempt::Sent{});
  for (int i = 0; i < 5; ++i) tracker.record_attempt("p", "mesh", attempt::SendFailed{"timeout"});
  tracker.record_attempt("q", "mesh", attempt::SendFailed{"refused"});
  testing::Status st;
  Bytes out = testing::take(morva_edge_fn_peer_health_summary(st.p()));
  ASSERT_EQ(st.s.code, 0);
  WireReader r(out);
  ASSERT_EQ(r.count(), 2);
  for (const char* expected : {"p", "q"}) {
    EXPECT_EQ(r.text(), expected);
    EXPECT_EQ(r.f64(), 0.0);
    EXPECT_FALSE(r.tag());  // no success on the medium kept
    // ASSERT and not EXPECT: without the tag no text follows, and the reads below would take other
    // fields for it.
    ASSERT_TRUE(r.tag());
    EXPECT_EQ(r.text(), std::string(expected) == "p" ? "timeout" : "refused");
    EXPECT_EQ(r.u64(), std::string(expected) == "p" ? 5u : 1u);
    EXPECT_EQ(r.u64(), 0u);
  }
  r.finish();
}

}  // namespace
}  // namespace morva::edge::cabi
