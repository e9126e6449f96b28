#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "edge/replication/bridge.hpp"
#include "edge/replication/coordinator.hpp"
#include "edge/replication/message_codec.hpp"
#include "edge/replication/replication_node.hpp"
#include "edge/replication/replication_test_support.hpp"
#include "edge/transport/https_replication_frame.hpp"
#include "morva-crypto/primitives.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <tuple>

namespace morva::edge::replication {
namespace {

using wire::EnvelopeKind;
using namespace std::chrono_literals;
namespace records = persist::records;

using testing::digest_of;
using testing::hash_text;
using testing::WritableDirectory;

TEST(ReplicationCodec, MessagesSurviveTheFrame) {
  const std::vector<wire::ReplicationMessage> messages = {
      wire::SummaryMessage{EnvelopeKind::Attestation, {{digest_of("a"), 7}, {digest_of("b"), 0}}},
      wire::DiffMessage{EnvelopeKind::Key, {digest_of("c")}},
      wire::FetchMessage{EnvelopeKind::PartnerRecord, {}},
      wire::DeliverMessage{EnvelopeKind::Revocation, {Bytes{'{', '}'}, Bytes{}}},
      // Arrays longer than the JSON tree's first storage chunk.
      wire::DeliverMessage{EnvelopeKind::Attestation, {Bytes(300, 'a'), Bytes(5000, 'b'), Bytes(300, 'c')}},
  };
  for (const auto& m : messages) {
    auto back = decode_replication_frame(encode_replication_frame(m));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->index(), m.index());
    EXPECT_EQ(back->to_writer(), m.to_writer());
  }
}

// Every replication error kind and the text its message shows.
struct ReplicationErrorCase {
  const char* name;
  ReplicationError error;
  ReplicationError::Kind kind;
  std::string message;
};

const std::vector<ReplicationErrorCase>& replication_error_cases() {
  using K = ReplicationError::Kind;
  static const std::vector<ReplicationErrorCase> cases{
      {"malformed shows the reader's text alone",
       ReplicationError::malformed("replication frame magic mismatch"), K::Malformed,
       "replication frame magic mismatch"},
      {"protocol decode", ReplicationError::protocol_decode("replication message: x"), K::ProtocolDecode,
       "replication protocol decode: replication message: x"},
      {"no relationship", ReplicationError::no_relationship("mallory", "key"), K::NoRelationship,
       "no replication relationship with mallory for key"},
      {"transport", ReplicationError::transport("destination unreachable: b"), K::Transport,
       "transport: destination unreachable: b"},
      {"stopped", ReplicationError::stopped(), K::Stopped, "replication runtime is stopped"},
  };
  return cases;
}

class ReplicationErrorRows : public ::testing::TestWithParam<ReplicationErrorCase> {};

TEST_P(ReplicationErrorRows, KindAndMessage) {
  const ReplicationErrorCase& c = GetParam();
  EXPECT_EQ(c.error.kind(), c.kind);
  EXPECT_EQ(c.error.message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplicationErrorRows, ::testing::ValuesIn(replication_error_cases()),
                         morva::test::row_names(replication_error_cases(), &ReplicationErrorCase::name));

using CodecRefusal = std::tuple<Bytes, std::string>;

const std::vector<CodecRefusal>& codec_refusals() {
  const auto frame = [](std::uint8_t version, std::string_view json) {
    Bytes out{'M', 'R', 'P', 'L', version};
    out.insert(out.end(), json.begin(), json.end());
    return out;
  };
  static const std::vector<CodecRefusal> cases = {
      {Bytes{'M', 'R'}, "replication frame too short"},
      {frame(1, "{"), "replication message: "},
      {frame(1, R"({"type":"diff","kind":"key","want":[[1,2]]})"), "want has 2 bytes, expected 32"},
      {frame(1, R"({"type":"deliver","kind":"key","envelopes":[[256]]})"),
       "envelope holds a value that is not a byte"},
      {frame(1, R"({"type":"deliver","kind":"key","envelopes":[[-1]]})"), "not a byte"},
      {frame(1, R"({"type":"gossip","kind":"key","want":[]})"), "unknown type gossip"},
      {frame(1, R"({"type":"diff","kind":"keys","want":[]})"), "unknown kind keys"},
      {frame(1, R"({"type":"diff","kind":"key","want":[],"x":1})"), "unexpected members"},
      {frame(1, R"({"type":"summary","kind":"key","refs":[{"envelope_hash":[],"seq":1.5}]})"), "expected 32"},
      {frame(2, R"({"type":"diff","kind":"key","want":[]})"), "version 2 does not match kind key"},
      {frame(1, R"({"type":"diff","kind":"organization","want":[]})"),
       "version 1 does not match kind organization"},
  };
  return cases;
}

class ReplicationCodecRefusals : public ::testing::TestWithParam<CodecRefusal> {};

TEST_P(ReplicationCodecRefusals, RefusesWhatIsNotAMessage) {
  const auto& [bytes, text] = GetParam();
  auto got = decode_replication_frame(bytes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ReplicationError::Kind::Malformed);
  EXPECT_NE(got.error().message().find(text), std::string::npos) << got.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplicationCodecRefusals, ::testing::ValuesIn(codec_refusals()),
                         morva::test::row_names(codec_refusals(),
                                                [](const CodecRefusal& row) { return std::get<1>(row); }));

TEST(ReplicationBridge, SummaryTakesUsableRowHashesOnceEach) {
  auto dir = std::make_shared<WritableDirectory>();
  dir->add("att-1", "a", "b");
  dir->add("att-2", "b", "a");                        // found through both subjects: listed once
  dir->add("att-3", "a", "b").persist_row_hash = "";  // unusable hashes are left out
  dir->add("att-4", "a", "b").persist_row_hash = hash_text("att-4").substr(1);
  dir->add("att-5", "a", "b").persist_row_hash = "zz" + hash_text("att-5").substr(2);
  auto& upper = dir->add("att-6", "a", "b");
  for (char& ch : upper.persist_row_hash) ch = static_cast<char>(std::toupper(ch));
  dir->add("att-7", "a", "b").asserted_at = Timestamp::from_unix_seconds(-5);
  ReplicationBridge bridge(dir, {"a", "b"}, std::nullopt, 2);

  auto refs = bridge.summary(EnvelopeKind::Attestation);
  std::set<wire::Digest32> hashes;
  for (const auto& r : refs) hashes.insert(r.envelope_hash);
  EXPECT_EQ(refs.size(), 4u);
  EXPECT_EQ(hashes.size(), 4u);
  for (const char* id : {"att-1", "att-2", "att-6", "att-7"})
    EXPECT_TRUE(hashes.contains(digest_of(id))) << id;
  for (const auto& r : refs) {
    if (r.envelope_hash == digest_of("att-7")) {
      EXPECT_EQ(r.seq, 0u);
    }
  }

  // Capacity 2 has evicted the first envelopes; the directory still answers for them.
  auto first = bridge.lookup(EnvelopeKind::Attestation, digest_of("att-1"));
  ASSERT_TRUE(first);
  auto parsed = json::read_bytes<records::SignedAttestation>(*first);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->attestation.attestation_id, "att-1");
  EXPECT_FALSE(bridge.lookup(EnvelopeKind::Key, digest_of("att-1")));  // another kind
  EXPECT_FALSE(bridge.lookup(EnvelopeKind::Attestation, digest_of("nothing")));

  // The key kind follows the publish set when one is given, even an empty one.
  dir->add_key_record("a");
  EXPECT_EQ(ReplicationBridge(dir, {"a"}).summary(EnvelopeKind::Key).size(), 1u);
  EXPECT_TRUE(ReplicationBridge(dir, {"a"}, std::vector<std::string>{}).summary(EnvelopeKind::Key).empty());
}

// An envelope the cache no longer holds is read again at the key or subject the summary found it
// under, not by listing every one: a want list past the cache costs one read per envelope.
TEST(ReplicationBridge, AnEvictedEnvelopeIsReadAtItsOwnKeyOrSubject) {
  constexpr std::size_t COUNT = 40;
  auto dir = std::make_shared<WritableDirectory>();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < COUNT; ++i) {
    ids.push_back(fmt::format("k{:02}", i));
    dir->add_key_record(ids.back());
    dir->add(fmt::format("att-{:02}", i), ids.back(), "elsewhere");
  }
  const std::vector<std::tuple<EnvelopeKind, wire::Digest32, bool, std::size_t>> cases = {
      {EnvelopeKind::Key, digest_of("key:k03"), true, 1},
      {EnvelopeKind::Attestation, digest_of("att-03"), true, 2},     // the subject's two listings
      {EnvelopeKind::Key, digest_of("never listed"), false, COUNT},  // every key read to find it
  };
  for (const auto& [kind, hash, held, reads] : cases) {
    SCOPED_TRACE(wire::wire_name(kind));
    ReplicationBridge bridge(dir, ids, ids, 1);
    ASSERT_EQ(bridge.summary(kind).size(), COUNT);
    const std::size_t before = dir->reads;
    auto found = bridge.lookup(kind, hash);
    ASSERT_EQ(found.has_value(), held);
    if (found) {
      EXPECT_EQ(bridge.envelope_hash(kind, *found), hash);
    }
    EXPECT_EQ(dir->reads - before, reads);
  }
}

TEST(ReplicationBridge, ApplyAdmitsOnlyWhatTheDirectoryAccepts) {
  auto source = std::make_shared<WritableDirectory>();
  source->add("att-1", "a", "b");
  source->add("att-2", "a", "b").attestation_type = "refused";
  ReplicationBridge from(source, {"a"});
  auto to_dir = std::make_shared<WritableDirectory>();
  ReplicationBridge to(to_dir, {"a"});
  Bytes good = *from.lookup(EnvelopeKind::Attestation, digest_of("att-1"));
  Bytes refused = *from.lookup(EnvelopeKind::Attestation, digest_of("att-2"));
  Bytes spaced = good;
  spaced.push_back(' ');
  Bytes trailing = good;
  trailing.push_back('x');
  EXPECT_FALSE(to.apply(EnvelopeKind::Attestation, trailing, "peer"));
  EXPECT_FALSE(to.apply(EnvelopeKind::Attestation, refused, "peer"));
  EXPECT_FALSE(to.apply(EnvelopeKind::Organization, good, "peer"));  // a kind this bridge does not write
  EXPECT_FALSE(to.apply(EnvelopeKind::Key, good, "peer"));           // not a key record
  EXPECT_TRUE(to_dir->attestations.empty());
  EXPECT_TRUE(to.apply(EnvelopeKind::Attestation, spaced, "peer"));
  EXPECT_EQ(to_dir->attestation_ids(), (std::set<std::string>{"att-1"}));

  // A key enters only as a registration that verifies, as through the engine's registration.
  source->add_key_record("a");
  Bytes genuine = *from.lookup(EnvelopeKind::Key, digest_of("key:a"));
  auto forged_row = json::read_bytes<records::SignedKeyRecord>(genuine).value();
  forged_row.record.pubkey_ed25519_base64 =
      base64_encode(persist::federation::testing::HybridSigner("m", 0x4d).ed_public);
  const std::string forged = json::write_compact(forged_row);
  EXPECT_FALSE(to.apply(EnvelopeKind::Key, to_bytes(forged), "peer"));
  EXPECT_TRUE(to_dir->key_ids().empty());
  EXPECT_TRUE(to.apply(EnvelopeKind::Key, genuine, "peer"));
  EXPECT_EQ(to_dir->key_ids(), (std::set<std::string>{"a"}));
}

// A receiver counts the keys it took from peers as held, whatever its publish set: its summary
// lists them, and a summary naming them again asks for none of them.
TEST(ReplicationBridge, KeysTakenFromAPeerAreHeldInLaterRounds) {
  auto source = std::make_shared<WritableDirectory>();
  std::vector<std::string> ids;
  for (const char* id : {"k1", "k2", "k3"}) {
    ids.emplace_back(id);
    source->add_key_record(id);
  }
  ReplicationBridge from(source, {"b"}, ids);
  const std::vector<wire::EnvelopeRef> offered = from.summary(EnvelopeKind::Key);
  ASSERT_EQ(offered.size(), 3u);
  const std::vector<std::optional<std::vector<std::string>>> publish_sets = {std::nullopt,
                                                                             std::vector<std::string>{}};
  for (const auto& publish : publish_sets) {
    auto to_dir = std::make_shared<WritableDirectory>();
    ReplicationBridge to(to_dir, {"a"}, publish);
    EXPECT_EQ(to.missing(EnvelopeKind::Key, offered).size(), 3u);
    for (const char* id : {"k1", "k3"})
      ASSERT_TRUE(to.apply(EnvelopeKind::Key,
                           *from.lookup(EnvelopeKind::Key, digest_of(fmt::format("key:{}", id))), "a"));
    EXPECT_EQ(to.missing(EnvelopeKind::Key, offered), (std::vector<wire::Digest32>{digest_of("key:k2")}));
    std::set<wire::Digest32> listed;
    for (const auto& ref : to.summary(EnvelopeKind::Key)) listed.insert(ref.envelope_hash);
    EXPECT_EQ(listed, (std::set<wire::Digest32>{digest_of("key:k1"), digest_of("key:k3")}));
    // Listed by hash, served when asked (to a third edge).
    auto served = to.lookup(EnvelopeKind::Key, digest_of("key:k3"));
    ASSERT_TRUE(served);
    EXPECT_EQ(to.envelope_hash(EnvelopeKind::Key, *served), digest_of("key:k3"));
    // A key refused is not taken.
    EXPECT_FALSE(to.apply(EnvelopeKind::Key, to_bytes(std::string("{}")), "a"));
    EXPECT_EQ(to.summary(EnvelopeKind::Key).size(), 2u);
  }
}

struct Pair {
  std::shared_ptr<WritableDirectory> dir = std::make_shared<WritableDirectory>();
  std::shared_ptr<ReplicationBridge> bridge =
      std::make_shared<ReplicationBridge>(dir, std::vector<std::string>{"a", "b"});
};

TEST(ReplicationCoordinator, SessionSteps) {
  Pair here;
  here.dir->add("att-1", "a", "b");
  Coordinator c("peer", EnvelopeKind::Attestation, CoordinatorRole::Responder, here.bridge, here.bridge);

  // Another kind changes nothing.
  EXPECT_TRUE(std::holds_alternative<StepRefused>(
      c.step(wire::DiffMessage{EnvelopeKind::Key, {digest_of("att-1")}})));
  // A deliver while idle is applied and unsolicited.
  auto unsolicited =
      std::get<StepRoundDone>(c.step(wire::DeliverMessage{EnvelopeKind::Attestation, {Bytes{'x'}}}));
  EXPECT_EQ(unsolicited.outcome, RoundOutcome::Unsolicited);
  EXPECT_EQ(unsolicited.refused, 1u);

  // A Responder without a summary sends its own first; only hashes decide what is missing
  // (a different seq is the same envelope), a hash listed twice is asked twice.
  auto reply = std::get<StepReply>(c.step(wire::SummaryMessage{
      EnvelopeKind::Attestation, {{digest_of("att-1"), 99}, {digest_of("new"), 1}, {digest_of("new"), 1}}}));
  ASSERT_EQ(reply.messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<wire::SummaryMessage>(reply.messages[0]));
  EXPECT_EQ(std::get<wire::FetchMessage>(reply.messages[1]).want,
            (std::vector<wire::Digest32>{digest_of("new"), digest_of("new")}));

  // Fewer accepted than asked for is Partial; the session is reset after it.
  Pair there;
  there.dir->add("new", "a", "b");
  Bytes envelope = *there.bridge->lookup(EnvelopeKind::Attestation, digest_of("new"));
  auto partial = std::get<StepRoundDone>(
      c.step(wire::DeliverMessage{EnvelopeKind::Attestation, {envelope, Bytes{'x'}}}));
  EXPECT_EQ(partial.outcome, RoundOutcome::Partial);
  EXPECT_EQ(partial.accepted, 1u);
  EXPECT_EQ(partial.refused, 1u);

  // A fetch is answered like a diff; hashes not found are left out.
  auto deliver = std::get<StepReply>(
      c.step(wire::FetchMessage{EnvelopeKind::Attestation, {digest_of("new"), digest_of("gone")}}));
  EXPECT_EQ(std::get<wire::DeliverMessage>(deliver.messages.at(0)).envelopes, (std::vector<Bytes>{envelope}));

  // Equal summaries: an empty request, and an empty deliver completes the round.
  auto same = std::get<StepReply>(c.step(
      wire::SummaryMessage{EnvelopeKind::Attestation, here.bridge->summary(EnvelopeKind::Attestation)}));
  EXPECT_TRUE(std::get<wire::FetchMessage>(same.messages.back()).want.empty());
  EXPECT_EQ(std::get<StepRoundDone>(c.step(wire::DeliverMessage{EnvelopeKind::Attestation, {}})).outcome,
            RoundOutcome::Complete);
}

// A receiver built before delivers were cut to a frame: it cannot tell which envelopes came.
class SourceReadingNoHashes final : public EnvelopeSource {
 public:
  explicit SourceReadingNoHashes(std::shared_ptr<ReplicationBridge> b) : bridge_(std::move(b)) {}
  std::vector<wire::EnvelopeRef> summary(EnvelopeKind kind) override { return bridge_->summary(kind); }
  std::optional<Bytes> lookup(EnvelopeKind kind, const wire::Digest32& hash) override {
    return bridge_->lookup(kind, hash);
  }

 private:
  std::shared_ptr<ReplicationBridge> bridge_;
};

struct FrameCase {
  std::string name;
  std::size_t per_frame;  // envelopes a deliver frame holds
  std::size_t big;        // the text of one envelope's record, 0 for none
  bool older_receiver;
  std::size_t arrived;
  RoundOutcome outcome;
  std::size_t delivers;  // to the receiver
};

// A want list past one frame: every message the two sides exchange fits the frame, and the
// receiver fetches what a deliver left until nothing more comes.
TEST(ReplicationCoordinator, AWantListPastOneFrameArrivesInSeveralDelivers) {
  constexpr std::size_t COUNT = 40;
  const std::vector<FrameCase> cases = {
      {"one frame holds all", 100, 0, false, COUNT, RoundOutcome::Complete, 1},
      {"seven a frame", 7, 0, false, COUNT, RoundOutcome::Complete, 6},
      {"one a frame", 1, 0, false, COUNT, RoundOutcome::Complete, COUNT},
      {"an envelope past the frame goes alone", 7, 90'000, false, COUNT, RoundOutcome::Complete, 8},
      // The last deliver empty: what was left, none of it sendable.
      {"an envelope no transport carries", 7, 2'200'000, false, COUNT - 1, RoundOutcome::Partial, 7},
      {"an older receiver takes the first frame", 7, 0, true, 7, RoundOutcome::Partial, 1},
  };
  for (const FrameCase& row : cases) {
    SCOPED_TRACE(row.name);
    Pair there;
    Pair here;
    for (std::size_t i = 0; i < COUNT; ++i) {
      auto& a = there.dir->add(fmt::format("att-{:02}", i), "a", "b");
      // A frame holding one such envelope also holds the summary.
      a.attestation_envelope = json::Value(std::string(row.big > 0 && i == 3 ? row.big : 3'000, 'e'));
    }
    const Bytes one = *there.bridge->lookup(EnvelopeKind::Attestation, digest_of("att-00"));
    // The hash's hex digits make envelopes differ by up to 64 bytes of text.
    const std::size_t limit =
        encode_replication_frame(
            wire::DeliverMessage{EnvelopeKind::Attestation, std::vector<Bytes>(row.per_frame, one)})
            .size() +
        64 * row.per_frame;
    std::shared_ptr<EnvelopeSource> here_source = here.bridge;
    if (row.older_receiver) here_source = std::make_shared<SourceReadingNoHashes>(here.bridge);
    Coordinator responder("here", EnvelopeKind::Attestation, CoordinatorRole::Responder, there.bridge,
                          there.bridge, limit);
    Coordinator initiator("there", EnvelopeKind::Attestation, CoordinatorRole::Initiator, here_source,
                          here.bridge, limit);

    std::deque<std::pair<bool, wire::ReplicationMessage>> flight;  // (to the initiator, message)
    const auto post = [&](bool to_initiator, const StepResult& result) {
      if (const auto* reply = std::get_if<StepReply>(&result))
        for (const auto& m : reply->messages) flight.emplace_back(to_initiator, m);
    };
    post(false, initiator.step(RoundStart{}));
    std::optional<StepRoundDone> done;
    std::size_t delivers = 0;
    for (std::size_t steps = 0; !flight.empty(); ++steps) {
      ASSERT_LT(steps, 4 * COUNT) << "the exchange does not end";
      auto [to_initiator, message] = std::move(flight.front());
      flight.pop_front();
      // Only an envelope past the frame travels in a larger one, alone.
      const auto* deliver = std::get_if<wire::DeliverMessage>(&message);
      EXPECT_LE(encode_replication_frame(message).size(),
                deliver && deliver->envelopes.size() == 1 ? wire::REPLICATION_FRAME_MAX_BYTES : limit);
      if (!to_initiator) {
        post(true, responder.step(message));
        continue;
      }
      if (std::holds_alternative<wire::DeliverMessage>(message)) ++delivers;
      StepResult result = initiator.step(message);
      if (auto* d = std::get_if<StepRoundDone>(&result)) done = *d;
      post(false, result);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(done->outcome, row.outcome);
    EXPECT_EQ(done->accepted, row.arrived);
    EXPECT_EQ(here.dir->attestation_ids().size(), row.arrived);
    EXPECT_EQ(delivers, row.delivers);
  }
}

struct CarryCase {
  std::string name;
  bool receiver_initiates;  // the receiver opens the rounds, or the sender does
  bool lose_an_answer;      // the deliver of the second request never arrives
  bool late = false;        // it arrives, after the next round has asked again
};

// A transfer of several delivers outlives its round: a round opened while it moves neither
// begins it again nor starts a second one, a request whose answer was lost is asked again in the
// next round after the wait, and every envelope travels once (twice for the lost deliver's). An
// answer taken as lost that comes after all (a receiver stopped past the wait) is taken once.
TEST(ReplicationCoordinator, ATransferCutByTheNextRoundCarriesOn) {
  constexpr std::size_t COUNT = 40;
  const std::vector<CarryCase> cases = {
      {"the receiver opens the rounds", true, false},
      {"the sender opens the rounds", false, false},
      {"a lost answer, the receiver opening", true, true},
      {"a lost answer, the sender opening", false, true},
      {"a late answer, the receiver opening", true, true, true},
      {"a late answer, the sender opening", false, true, true},
  };
  for (const CarryCase& row : cases) {
    SCOPED_TRACE(row.name);
    Pair there;
    Pair here;
    for (std::size_t i = 0; i < COUNT; ++i)
      there.dir->add(fmt::format("att-{:02}", i), "a", "b").attestation_envelope =
          json::Value(std::string(3'000, 'e'));
    const Bytes one = *there.bridge->lookup(EnvelopeKind::Attestation, digest_of("att-00"));
    const std::size_t limit =
        encode_replication_frame(wire::DeliverMessage{EnvelopeKind::Attestation, std::vector<Bytes>(7, one)})
            .size() +
        64 * 7;
    const auto wait = row.lose_an_answer ? 0ms : 1h;
    Coordinator sender("here", EnvelopeKind::Attestation,
                       row.receiver_initiates ? CoordinatorRole::Responder : CoordinatorRole::Initiator,
                       there.bridge, there.bridge, limit, wait);
    Coordinator receiver("there", EnvelopeKind::Attestation,
                         row.receiver_initiates ? CoordinatorRole::Initiator : CoordinatorRole::Responder,
                         here.bridge, here.bridge, limit, wait);
    Coordinator& opener = row.receiver_initiates ? receiver : sender;

    std::deque<std::pair<bool, wire::ReplicationMessage>> flight;  // (to the receiver, message)
    const auto post = [&](bool to_receiver, const StepResult& result) {
      if (const auto* reply = std::get_if<StepReply>(&result))
        for (const auto& m : reply->messages) flight.emplace_back(to_receiver, m);
    };
    post(!row.receiver_initiates, opener.step(RoundStart{}));
    std::size_t delivers = 0;
    std::size_t rounds = 1;
    bool lost = false;
    std::optional<wire::ReplicationMessage> held_back;
    for (std::size_t steps = 0; !flight.empty(); ++steps) {
      ASSERT_LT(steps, 8 * COUNT) << "the exchange does not end";
      auto [to_receiver, message] = std::move(flight.front());
      flight.pop_front();
      const auto* deliver = std::get_if<wire::DeliverMessage>(&message);
      bool dropped = false;
      if (to_receiver && deliver && !deliver->envelopes.empty()) {
        ++delivers;
        if (row.lose_an_answer && delivers == 2 && !lost) {
          lost = dropped = true;
          --delivers;
          if (row.late) held_back = message;
        }
      }
      if (!dropped) post(!to_receiver, (to_receiver ? receiver : sender).step(message));
      // The next tick comes after every second deliver, while the transfer still moves (with no
      // wait for an answer, only once nothing is in flight).
      if (!row.lose_an_answer && to_receiver && deliver && !deliver->envelopes.empty() && delivers % 2 == 0 &&
          rounds < 6) {
        ++rounds;
        post(!row.receiver_initiates, opener.step(RoundStart{}));
      }
      // Nothing in flight but a lost answer: the next tick finds it.
      if (flight.empty() && here.dir->attestation_ids().size() < COUNT && rounds < 10) {
        ++rounds;
        post(!row.receiver_initiates, opener.step(RoundStart{}));
        if (held_back) flight.emplace_back(true, *std::exchange(held_back, std::nullopt));
      }
    }
    EXPECT_EQ(here.dir->attestation_ids().size(), COUNT);
    EXPECT_EQ(receiver.progress().records_received, COUNT) << "records taken twice";
    EXPECT_EQ(receiver.progress().still_to_come, 0u);
    EXPECT_EQ(sender.progress().records_sent, COUNT + (row.lose_an_answer ? 7 : 0));
    EXPECT_EQ(delivers, row.late ? 7u : 6u);
  }
}

// A receiver built before delivers were cut to a frame asks with a diff and takes one deliver:
// it is answered with all it asks that the transports carry, as before.
TEST(ReplicationCoordinator, ADiffIsAnsweredWholeWithinWhatTheTransportsCarry) {
  constexpr std::size_t COUNT = 40;
  Pair there;
  std::vector<wire::Digest32> want;
  for (std::size_t i = 0; i < COUNT; ++i) {
    there.dir->add(fmt::format("att-{:02}", i), "a", "b").attestation_envelope =
        json::Value(std::string(i == 5 ? wire::REPLICATION_FRAME_MAX_BYTES : 3'000, 'e'));
    want.push_back(digest_of(fmt::format("att-{:02}", i)));
  }
  Coordinator sender("old", EnvelopeKind::Attestation, CoordinatorRole::Responder, there.bridge, there.bridge,
                     20'000);
  (void)there.bridge->summary(EnvelopeKind::Attestation);
  const auto whole = std::get<StepReply>(sender.step(wire::DiffMessage{EnvelopeKind::Attestation, want}));
  EXPECT_EQ(std::get<wire::DeliverMessage>(whole.messages.at(0)).envelopes.size(), COUNT - 1);
  const auto cut = std::get<StepReply>(sender.step(wire::FetchMessage{EnvelopeKind::Attestation, want}));
  EXPECT_LT(std::get<wire::DeliverMessage>(cut.messages.at(0)).envelopes.size(), 10u);
  EXPECT_EQ(cut.cut, std::optional<bool>(true));
}

// A summary past one frame goes in turns: each round's summary fits the frame and takes the refs
// after the last one's, so every ref is sent within a few rounds.
TEST(ReplicationCoordinator, ASummaryPastOneFrameIsSentInTurns) {
  constexpr std::size_t COUNT = 40;
  Pair there;
  for (std::size_t i = 0; i < COUNT; ++i) there.dir->add(fmt::format("att-{:02}", i), "a", "b");
  const std::vector<wire::EnvelopeRef> all = there.bridge->summary(EnvelopeKind::Attestation);
  ASSERT_EQ(all.size(), COUNT);
  const std::size_t limit = encode_replication_frame(wire::SummaryMessage{EnvelopeKind::Attestation,
                                                                          {all.begin(), all.begin() + 15}})
                                .size();
  Coordinator c("peer", EnvelopeKind::Attestation, CoordinatorRole::Initiator, there.bridge, there.bridge,
                limit);
  std::vector<wire::EnvelopeRef> sent;
  std::vector<std::size_t> turns;
  for (int round = 0; round < 4; ++round) {
    auto reply = std::get<StepReply>(c.step(RoundStart{}));
    const auto& summary = std::get<wire::SummaryMessage>(reply.messages.at(0));
    EXPECT_LE(encode_replication_frame(summary).size(), limit);
    turns.push_back(summary.refs.size());
    sent.insert(sent.end(), summary.refs.begin(), summary.refs.end());
  }
  EXPECT_EQ(turns, (std::vector<std::size_t>{15, 15, 10, 15}));  // then from the first again
  EXPECT_EQ(std::vector<wire::EnvelopeRef>(sent.begin(), sent.begin() + COUNT), all);
  EXPECT_EQ(std::vector<wire::EnvelopeRef>(sent.begin() + COUNT, sent.end()),
            std::vector<wire::EnvelopeRef>(all.begin(), all.begin() + 15));
}

// Three edges in one process; frames travel through a queue with the sender the transport knows.
struct Mesh {
  struct Edge {
    std::string id;
    Pair store;
    std::shared_ptr<ReplicationNode> node;
  };
  std::map<std::string, Edge> edges;
  std::deque<std::tuple<std::string, std::string, Bytes>> in_flight;  // from, to, frame
  std::set<std::string> offline;

  explicit Mesh(std::vector<std::string> ids) {
    for (const std::string& id : ids) {
      Edge e{id, {}, nullptr};
      e.store.bridge = std::make_shared<ReplicationBridge>(e.store.dir, ids);
      e.node = std::make_shared<ReplicationNode>(
          e.store.bridge, e.store.bridge,
          [this, id](const std::string& to, Bytes frame) -> std::expected<void, TransportError> {
            if (offline.contains(to)) return std::unexpected(TransportError::unreachable(to));
            in_flight.emplace_back(id, to, std::move(frame));
            return {};
          });
      edges.emplace(id, std::move(e));
    }
  }
  void relate(const std::string& initiator, const std::string& responder, EnvelopeKind kind) {
    edges.at(initiator).node->add_peer(responder, kind, CoordinatorRole::Initiator);
    edges.at(responder).node->add_peer(initiator, kind, CoordinatorRole::Responder);
  }
  void round() {
    for (auto& [id, e] : edges) e.node->tick();
    while (!in_flight.empty()) {
      auto [from, to, frame] = std::move(in_flight.front());
      in_flight.pop_front();
      (void)edges.at(to).node->receive(from, frame);
    }
  }
  bool converged() const {
    const Edge& first = edges.begin()->second;
    for (const auto& [id, e] : edges) {
      if (e.store.dir->attestation_ids() != first.store.dir->attestation_ids()) return false;
      if (e.store.dir->key_ids() != first.store.dir->key_ids()) return false;
    }
    return true;
  }
};

TEST(Replication, ThreeEdgesConvergeAfterWritesOnEach) {
  Mesh mesh({"a", "b", "c"});
  for (EnvelopeKind kind : {EnvelopeKind::Key, EnvelopeKind::Attestation}) {
    mesh.relate("a", "b", kind);
    mesh.relate("b", "c", kind);  // a and c meet only through b
  }
  mesh.edges.at("a").store.dir->add("att-a", "a", "b");
  mesh.edges.at("a").store.dir->add_key_record("a");
  mesh.edges.at("b").store.dir->add("att-b", "b", "c");
  mesh.edges.at("c").store.dir->add("att-c1", "c", "a");
  mesh.edges.at("c").store.dir->add("att-c2", "c", "b");
  mesh.edges.at("c").store.dir->add_key_record("c");

  // c is offline at first: its rounds fail to send and count nothing as delivered.
  mesh.offline.insert("c");
  mesh.round();
  EXPECT_FALSE(mesh.converged());
  EXPECT_GT(mesh.edges.at("b").node->counters().send_failures, 0u);
  mesh.offline.clear();

  int rounds = 1;
  while (!mesh.converged() && rounds < 10) {
    mesh.round();
    ++rounds;
  }
  ASSERT_TRUE(mesh.converged()) << "after " << rounds << " rounds";
  EXPECT_LE(rounds, 4);
  EXPECT_EQ(mesh.edges.at("a").store.dir->attestation_ids(),
            (std::set<std::string>{"att-a", "att-b", "att-c1", "att-c2"}));
  EXPECT_EQ(mesh.edges.at("a").store.dir->key_ids(), (std::set<std::string>{"a", "c"}));

  // Once equal, a further round moves nothing and every Initiator round completes.
  const auto before = mesh.edges.at("b").node->counters();
  mesh.round();
  const auto after = mesh.edges.at("b").node->counters();
  EXPECT_EQ(after.envelopes_accepted, before.envelopes_accepted);
  EXPECT_EQ(after.rounds_complete - before.rounds_complete, 2u);  // b initiates toward c, two kinds
}

TEST(Replication, ReceivePathAcceptsOnlyRelationshipsOfTheSender) {
  Mesh mesh({"a", "b"});
  mesh.relate("a", "b", EnvelopeKind::Attestation);
  mesh.edges.at("a").store.dir->add("att-a", "a", "b");
  ReplicationNode& b = *mesh.edges.at("b").node;
  Bytes envelope = *mesh.edges.at("a").store.bridge->lookup(EnvelopeKind::Attestation, digest_of("att-a"));
  const Bytes deliver = encode_replication_frame(wire::DeliverMessage{EnvelopeKind::Attestation, {envelope}});

  // A stranger, or a known peer in a kind it does not replicate with us, moves nothing.
  auto stranger = b.receive("mallory", deliver);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().kind(), ReplicationError::Kind::NoRelationship);
  EXPECT_EQ(stranger.error().message(), "no replication relationship with mallory for attestation");
  auto other_kind =
      b.receive("a", encode_replication_frame(wire::DeliverMessage{EnvelopeKind::Key, {envelope}}));
  ASSERT_FALSE(other_kind);
  EXPECT_EQ(other_kind.error().message(), "no replication relationship with a for key");
  auto garbage = b.receive("a", Bytes{'M', 'R', 'P', 'L', 1, '['});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), ReplicationError::Kind::ProtocolDecode);
  EXPECT_EQ(garbage.error().message().rfind("replication protocol decode: replication message: ", 0), 0u);
  EXPECT_TRUE(mesh.edges.at("b").store.dir->attestations.empty());
  EXPECT_EQ(b.counters().frames_refused, 3u);

  // An unanswered round is counted as such at the next tick.
  mesh.offline.insert("b");
  mesh.edges.at("a").node->tick();
  mesh.offline.clear();
  mesh.edges.at("a").node->tick();  // sent, but never delivered
  mesh.in_flight.clear();
  mesh.edges.at("a").node->tick();
  EXPECT_EQ(mesh.edges.at("a").node->counters().rounds_unanswered, 1u);
}

}  // namespace
}  // namespace morva::edge::replication
