// Node core end to end: two and three node cores in one process over in-memory wires. Links are
// established, carry data, requests and responses, channel messages and resources both ways,
// time out, retry under fresh ids and go stale.
#include "mesh-core/node/node.hpp"

#include "base/log.hpp"
#include "base/test_rows.hpp"
#include "mesh-core/node/node_test_support.hpp"
#include "mesh-core/resource/msgpack.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace morva::mesh {
namespace {

using testing::NodeNetwork;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 7));
  return out;
}

// A "service" destination of `node`, registered there and announced over `net`.
struct ServiceDestination {
  DestinationHash dest;
  std::array<std::uint8_t, 64> keys{};
};
ServiceDestination announce_service(NodeNetwork& net, std::size_t node, RandomSource& random) {
  Destination destination = testing::make_node_destination(random, "service");
  ServiceDestination out{destination.destination_hash, destination.identity->public_key_bytes()};
  net.node(node).register_destination(std::move(destination));
  auto announced = net.node(node).announce(out.dest, {});
  EXPECT_TRUE(announced.has_value());
  if (announced) net.absorb(node, std::move(*announced));
  net.run();
  return out;
}

// A link request to `dest` under a fresh key pair, as a stranger sends it.
Packet fresh_link_request(DestinationHash dest, RandomSource& random, std::uint8_t hops = 0) {
  Packet request;
  request.packet_type = PacketType::LinkRequest;
  request.destination_type = DestinationType::Single;
  request.destination_hash = dest;
  request.hops = hops;
  const auto fresh = MeshIdentity::generate(random).public_key_bytes();
  request.data = PacketData(Bytes(fresh.begin(), fresh.end()));
  return request;
}

class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    a = net.add_node();
    b = net.add_node(settings_of_b());
    wire = net.connect(a, 1, b, 1);
    DeterministicRandomSource random(5);
    Destination destination = testing::make_node_destination(random, "service");
    dest = destination.destination_hash;
    keys = destination.identity->public_key_bytes();
    net.node(b).register_destination(std::move(destination));
    b_announces();
  }

  virtual NodeSettings settings_of_b() { return {}; }

  // B announces its destination and the network runs until it is heard.
  void b_announces() {
    auto announced = net.node(b).announce(dest, {});
    ASSERT_TRUE(announced.has_value());
    net.absorb(b, std::move(*announced));
    net.run();
  }

  // A's request held on its wire while b's announce, a second later and so newer, is heard: the
  // announce crosses the request.
  LinkId request_crossed_by_an_announce() {
    net.hold_wire(wire, a, true);
    auto opened = net.node(a).open_link(dest, keys);
    net.absorb(a, std::move(opened.output));
    net.run();
    net.advance(1000);
    b_announces();
    return opened.link_id;
  }

  LinkId establish() {
    auto opened = net.node(a).open_link(dest, keys);
    net.absorb(a, std::move(opened.output));
    net.run();
    return opened.link_id;
  }

  NodeNetwork net;
  std::size_t a = 0, b = 0, wire = 0;
  DestinationHash dest;
  std::array<std::uint8_t, 64> keys{};
};

// The receiver judges what a resource carried before its sender may count it delivered.
class TwoNodesHoldingProofs : public TwoNodes {
 protected:
  NodeSettings settings_of_b() override {
    NodeSettings settings;
    settings.hold_resource_proofs = true;
    return settings;
  }
};

// A sender's link closed under its resource: the failure says whether every part had left (the
// receiver holds it whole, its proof held back) or not (the advertisement went, no part was asked
// for), so that its host can tell whether what it carried can have been taken.
TEST_F(TwoNodesHoldingProofs, AResourceFailedWithItsLinkSaysWhetherAllOfItHadLeft) {
  for (const bool parts_asked : {false, true}) {
    SCOPED_TRACE(parts_asked ? "all of it left" : "only the advertisement left");
    const LinkId id = establish();
    net.node(b).link_exact(id)->link.resource_strategy =
        static_cast<std::uint8_t>(parts_asked ? ResourceStrategy::AcceptAll : ResourceStrategy::AcceptApp);
    const std::size_t failed_before = net.events_of<node_event::ResourceFailed>(a).size();
    auto started = net.node(a).send_resource(id, pattern(5000, 3), {});
    ASSERT_TRUE(started.has_value());
    net.absorb(a, std::move(started->second));
    net.run();
    EXPECT_EQ(net.events_of<node_event::ResourceCompleted>(b).size(), parts_asked ? 1u : 0u);
    net.absorb(a, net.node(a).close_link(id));
    net.run();
    const auto failed = net.events_of<node_event::ResourceFailed>(a);
    ASSERT_EQ(failed.size(), failed_before + 1);
    EXPECT_TRUE(failed.back().is_sender);
    EXPECT_EQ(failed.back().error, ResourceError(ResourceError::Kind::LinkClosed));
    EXPECT_EQ(failed.back().all_sent, parts_asked);
  }
}

TEST_F(TwoNodesHoldingProofs, TheSenderCompletesOnlyWhenTheReceiverProvesAndFailsWhenItRefuses) {
  const LinkId id = establish();
  net.node(b).link_exact(id)->link.resource_strategy = static_cast<std::uint8_t>(ResourceStrategy::AcceptAll);
  using Outcomes = std::pair<std::size_t, std::size_t>;  // completed, failed at the sender
  auto sender_outcomes = [&] {
    return Outcomes(net.events_of<node_event::ResourceCompleted>(a).size(),
                    net.events_of<node_event::ResourceFailed>(a).size());
  };

  auto first = net.node(a).send_resource(id, pattern(5000, 1), {});
  ASSERT_TRUE(first.has_value());
  net.absorb(a, std::move(first->second));
  net.run();
  ASSERT_EQ(net.events_of<node_event::ResourceCompleted>(b).size(), 1u);
  EXPECT_EQ(sender_outcomes(), Outcomes(0, 0));  // held
  net.absorb(b, net.node(b).prove_resource(id, first->first));
  net.run();
  EXPECT_EQ(sender_outcomes(), Outcomes(1, 0));
  // Proved once: a second word about it changes nothing.
  net.absorb(b, net.node(b).refuse_resource(id, first->first));
  net.run();
  EXPECT_EQ(sender_outcomes(), Outcomes(1, 0));

  auto second = net.node(a).send_resource(id, pattern(5000, 2), {});
  ASSERT_TRUE(second.has_value());
  net.absorb(a, std::move(second->second));
  net.run();
  ASSERT_EQ(net.events_of<node_event::ResourceCompleted>(b).size(), 2u);
  net.absorb(b, net.node(b).refuse_resource(id, second->first));
  net.run();
  ASSERT_EQ(sender_outcomes(), Outcomes(1, 1));
  const auto failed = net.events_of<node_event::ResourceFailed>(a);
  EXPECT_TRUE(failed[0].is_sender);
  EXPECT_EQ(failed[0].resource_hash, second->first);
  EXPECT_EQ(failed[0].error.kind(), ResourceError::Kind::Cancelled);
  EXPECT_EQ(net.node(a).links().at(id).link.status, LinkStatus::Active);  // the link carries on
}

// An advertisement a link leaves to the host waits for its answer: taken, the transfer runs as
// on an accepting link; refused, the sender fails at once; an answer for another hash does
// nothing.
TEST_F(TwoNodes, AnAdvertisementLeftToTheHostWaitsForItsAnswer) {
  for (const bool take : {true, false}) {
    SCOPED_TRACE(take ? "taken" : "refused");
    const LinkId id = establish();
    net.node(b).link_exact(id)->link.resource_strategy =
        static_cast<std::uint8_t>(ResourceStrategy::AcceptApp);
    const std::size_t completed_before = net.events_of<node_event::ResourceCompleted>(b).size();
    const std::size_t failed_before = net.events_of<node_event::ResourceFailed>(a).size();
    auto sent = net.node(a).send_resource(id, pattern(5000, take ? 3 : 4), {});
    ASSERT_TRUE(sent.has_value());
    net.absorb(a, std::move(sent->second));
    net.run();
    const auto advertised = net.events_of<node_event::ResourceAdvertised>(b);
    ASSERT_FALSE(advertised.empty());
    EXPECT_EQ(advertised.back().resource_hash, sent->first);
    Hash32 other = sent->first;
    other[0] ^= 1;
    net.absorb(b, net.node(b).answer_advertisement(id, other, true));
    net.run();
    EXPECT_EQ(net.events_of<node_event::ResourceCompleted>(b).size(), completed_before);
    EXPECT_EQ(net.events_of<node_event::ResourceFailed>(a).size(), failed_before);
    net.absorb(b, net.node(b).answer_advertisement(id, sent->first, take));
    net.run();
    EXPECT_EQ(net.events_of<node_event::ResourceCompleted>(b).size(), completed_before + (take ? 1 : 0));
    EXPECT_EQ(net.events_of<node_event::ResourceFailed>(a).size(), failed_before + (take ? 0 : 1));
  }
}

// A refusal's reason goes ahead of the cancel as a response the sender made no request for: the
// sender's failed transfer carries it; a refusal without one (or with one too long to send) is
// the bare cancel, and a response for no request and no resource of this side is still ignored.
TEST_F(TwoNodesHoldingProofs, ARefusalsReasonReachesTheSendersFailedTransfer) {
  const LinkId id = establish();
  net.node(b).link_exact(id)->link.resource_strategy = static_cast<std::uint8_t>(ResourceStrategy::AcceptAll);
  struct Case {
    std::string reason;    // as the receiver refuses
    std::string expected;  // as the sender's ResourceFailed carries it
  };
  const std::vector<Case> cases = {
      {"unknown_key", "unknown_key"},
      {"", ""},
      {std::string(MAX_REFUSAL_REASON_BYTES, 'x'), std::string(MAX_REFUSAL_REASON_BYTES, 'x')},
      {std::string(MAX_REFUSAL_REASON_BYTES + 1, 'x'), ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto sent = net.node(a).send_resource(id, pattern(3000, static_cast<std::uint8_t>(10 + i)), {});
    ASSERT_TRUE(sent.has_value());
    net.absorb(a, std::move(sent->second));
    net.run();
    net.absorb(b, net.node(b).refuse_resource(id, sent->first, cases[i].reason));
    net.run();
    const auto failed = net.events_of<node_event::ResourceFailed>(a);
    ASSERT_EQ(failed.size(), i + 1) << "case " << i;
    EXPECT_EQ(failed[i].resource_hash, sent->first) << "case " << i;
    EXPECT_EQ(failed[i].error.kind(), ResourceError::Kind::Cancelled) << "case " << i;
    EXPECT_EQ(failed[i].reason, cases[i].expected) << "case " << i;
    EXPECT_FALSE(net.node(a).links().at(id).outgoing_refusal) << "case " << i;
  }
  // With no resource under way, the same response is one for no request: ignored, nothing kept.
  Bytes payload;
  msgpack::write_array_header(payload, 2);
  msgpack::write_bin(payload, Bytes(16, 0x42));
  msgpack::write_str(payload, "unknown_key");
  DeterministicRandomSource random(9);
  auto stray = net.node(b).link_exact(id)->link.build_data_packet(
      payload, static_cast<std::uint8_t>(PacketContext::Response), random);
  ASSERT_TRUE(stray.has_value());
  auto before = net.events_of<node_event::ResponseReceived>(a).size();
  net.absorb(a, net.node(a).handle_packet(1, *stray));
  net.run();
  EXPECT_EQ(net.events_of<node_event::ResponseReceived>(a).size(), before);
  EXPECT_FALSE(net.node(a).links().at(id).outgoing_refusal);
  EXPECT_EQ(net.node(a).links().at(id).link.status, LinkStatus::Active);
}

TEST_F(TwoNodes, AnnounceGivesPathAndLinkEstablishesOnBothSides) {
  ASSERT_EQ(net.events_of<node_event::AnnounceReceived>(a).size(), 1u);
  ASSERT_EQ(net.events_of<node_event::PathFound>(a).size(), 1u);
  const LinkId id = establish();
  const auto at_a = net.events_of<node_event::LinkEstablished>(a);
  const auto at_b = net.events_of<node_event::LinkEstablished>(b);
  ASSERT_EQ(at_a.size(), 1u);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_a[0].link_id, id);
  EXPECT_TRUE(at_a[0].is_initiator);
  EXPECT_EQ(at_b[0].link_id, id);
  EXPECT_FALSE(at_b[0].is_initiator);
  EXPECT_EQ(net.node(a).links().at(id).link.status, LinkStatus::Active);
  EXPECT_EQ(net.node(b).links().at(id).link.status, LinkStatus::Active);
  EXPECT_EQ(count_active_links(net.node(b)), 1u);
}

TEST_F(TwoNodes, LinkDataBothWaysAndProveAll) {
  const LinkId id = establish();
  net.node(b).link_exact(id)->link.proof_strategy = 0x22;
  auto sent = net.node(a).send_link_data(id, Bytes{1, 2, 3});
  ASSERT_TRUE(sent.has_value());
  net.absorb(a, std::move(*sent));
  net.run();
  const auto received = net.events_of<node_event::LinkDataReceived>(b);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, (Bytes{1, 2, 3}));
  EXPECT_EQ(net.events_of<node_event::LinkProofRequested>(b).size(), 1u);

  auto back = net.node(b).send_link_data(id, Bytes{9});
  ASSERT_TRUE(back.has_value());
  net.absorb(b, std::move(*back));
  net.run();
  ASSERT_EQ(net.events_of<node_event::LinkDataReceived>(a).size(), 1u);
  EXPECT_EQ(net.node(a).send_link_data(id, Bytes(500, 0)).error().kind(),
            LinkRequestError::Kind::PayloadExceedsMdu);
}

TEST_F(TwoNodes, RequestResponseAndTimeout) {
  const LinkId id = establish();
  net.node(b).register_request_handler(RequestHandler{"/status", RequestPolicy::AllowAll, {}, dest});
  Bytes data;
  msgpack::write_str(data, "ping");
  auto sent = net.node(a).send_request(id, "/status", data, std::nullopt);
  ASSERT_TRUE(sent.has_value());
  const Hash16 request_id = sent->first;
  net.absorb(a, std::move(sent->second));
  net.run();
  const auto requests = net.events_of<node_event::RequestReceived>(b);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_id, request_id);
  EXPECT_EQ(requests[0].path, "/status");
  EXPECT_EQ(requests[0].data, data);

  Bytes answer;
  msgpack::write_uint(answer, 42);
  auto response = net.node(b).send_response(id, request_id, answer);
  ASSERT_TRUE(response.has_value());
  net.absorb(b, std::move(*response));
  net.run();
  const auto responses = net.events_of<node_event::ResponseReceived>(a);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].request_id, request_id);
  EXPECT_EQ(responses[0].response_data, answer);
  EXPECT_EQ(net.node(a).pending_request_count(), 0u);

  // A path nobody serves: the request is dropped and times out at the requester, once.
  auto unanswered = net.node(a).send_request(id, "/nothing", std::nullopt, 3000);
  ASSERT_TRUE(unanswered.has_value());
  net.absorb(a, std::move(unanswered->second));
  net.run();
  net.run_for(3000);
  EXPECT_TRUE(net.events_of<node_event::RequestTimedOut>(a).empty());
  net.run_for(1000);
  const auto timed_out = net.events_of<node_event::RequestTimedOut>(a);
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].request_id, unanswered->first);
}

TEST_F(TwoNodes, RequestPoliciesAndDestinationChecks) {
  const LinkId id = establish();
  DeterministicRandomSource random(9);
  Destination other = testing::make_node_destination(random, "other");
  const DestinationHash other_hash = other.destination_hash;
  net.node(b).register_destination(std::move(other));
  net.node(b).register_request_handler(RequestHandler{"/other", RequestPolicy::AllowAll, {}, other_hash});
  net.node(b).register_request_handler(RequestHandler{"/none", RequestPolicy::AllowNone, {}, dest});
  const MeshIdentity me = MeshIdentity::generate(random);
  net.node(b).register_request_handler(
      RequestHandler{"/list", RequestPolicy::AllowList, {me.identity_hash()}, dest});

  for (const char* path : {"/other", "/none", "/list"}) {
    auto sent = net.node(a).send_request(id, path, std::nullopt, std::nullopt);
    ASSERT_TRUE(sent.has_value());
    net.absorb(a, std::move(sent->second));
  }
  net.run();
  EXPECT_TRUE(net.events_of<node_event::RequestReceived>(b).empty());

  // After identifying itself the requester passes the allow list.
  auto identified = net.node(a).identify(id, me);
  ASSERT_TRUE(identified.has_value());
  net.absorb(a, std::move(*identified));
  net.run();
  const auto identified_events = net.events_of<node_event::LinkIdentified>(b);
  ASSERT_EQ(identified_events.size(), 1u);
  EXPECT_EQ(identified_events[0].identity_hash, me.identity_hash());
  auto sent = net.node(a).send_request(id, "/list", std::nullopt, std::nullopt);
  ASSERT_TRUE(sent.has_value());
  net.absorb(a, std::move(sent->second));
  net.run();
  const auto received = net.events_of<node_event::RequestReceived>(b);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].data.empty());  // nil data
}

TEST_F(TwoNodes, ResourcesInBothDirections) {
  const LinkId id = establish();
  net.node(a).link_exact(id)->link.resource_strategy = static_cast<std::uint8_t>(ResourceStrategy::AcceptAll);
  net.node(b).link_exact(id)->link.resource_strategy = static_cast<std::uint8_t>(ResourceStrategy::AcceptAll);

  DeterministicRandomSource noise(11);
  const Bytes forward = noise.bytes(40000);
  auto started = net.node(a).send_resource(id, forward, {});
  ASSERT_TRUE(started.has_value());
  net.absorb(a, std::move(started->second));
  net.run();
  const auto at_b = net.events_of<node_event::ResourceCompleted>(b);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].data, forward);
  EXPECT_FALSE(at_b[0].is_sender);
  const auto at_a = net.events_of<node_event::ResourceCompleted>(a);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_TRUE(at_a[0].is_sender);
  EXPECT_EQ(at_a[0].resource_hash, started->first);
  EXPECT_FALSE(net.events_of<node_event::ResourceProgress>(b).empty());

  ResourceSendOptions options;
  options.metadata = Bytes{'m', 'e', 't', 'a'};
  options.compress = false;
  const Bytes backward = pattern(3000, 8);
  auto back = net.node(b).send_resource(id, backward, options);
  ASSERT_TRUE(back.has_value());
  net.absorb(b, std::move(back->second));
  net.run();
  const auto returned = net.events_of<node_event::ResourceCompleted>(a);
  ASSERT_EQ(returned.size(), 2u);
  EXPECT_EQ(returned[1].data, backward);
  EXPECT_EQ(returned[1].metadata, options.metadata);
  EXPECT_FALSE(net.node(a).link_exact(id)->link.incoming_resource.has_value());
  EXPECT_FALSE(net.node(b).link_exact(id)->link.outgoing_resource.has_value());
}

// A receiver whose host assembles large resources elsewhere: the completion that takes the last
// part hands the assembly over and proves nothing, tells nothing; what comes back is proved and
// told then, unless its link closed meanwhile (the close told it as failed).
class TwoNodesAssemblingApart : public TwoNodes {
 protected:
  static constexpr std::uint64_t APART_FROM = 10000;
  void SetUp() override {
    TwoNodes::SetUp();
    net.node(b).set_resource_assembler(
        [this](ResourceAssembly assembly) { held.push_back(std::move(assembly)); }, APART_FROM);
  }
  NodeSettings settings_of_b() override {
    // Two uncompressed resources of 12000 bytes do not fit together.
    NodeSettings settings;
    settings.incoming_resource_budget_per_source = 20000;
    return settings;
  }
  LinkId accepting_link() {
    const LinkId id = establish();
    net.node(b).link_exact(id)->link.resource_strategy =
        static_cast<std::uint8_t>(ResourceStrategy::AcceptAll);
    return id;
  }
  std::expected<Hash32, ResourceError> send(const LinkId& id, const Bytes& data, bool compress = false) {
    ResourceSendOptions options;
    options.compress = compress;
    auto started = net.node(a).send_resource(id, data, options);
    if (!started) return std::unexpected(started.error());
    net.absorb(a, std::move(started->second));
    net.run();
    return started->first;
  }
  void finish_held() {
    for (ResourceAssembly& assembly : held) {
      assembly.run();
      net.absorb(b, net.node(b).finish_assembly(std::move(assembly)));
    }
    held.clear();
    net.run();
  }
  std::vector<ResourceAssembly> held;
};

TEST_F(TwoNodesAssemblingApart, ALargeResourceIsProvedAndToldOnceItsAssemblyComesBack) {
  struct Row {
    std::string_view name;
    std::size_t bytes;
    bool compressed;  // a byte repeated, sent in a few hundred bytes
    bool closed_meanwhile;
    std::size_t held;
    std::size_t told_at_once;
    std::size_t told_after;
  };
  const Row rows[] = {
      {"below the size: in place", 3000, false, false, 0, 1, 1},
      {"at the size or more: apart", 12000, false, false, 1, 0, 1},
      {"sent small, decompressed at the size or more: apart", 12000, true, false, 1, 0, 1},
      {"its link closed while it was assembled", 12000, false, true, 1, 0, 0},
  };
  std::uint8_t seed = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    net.clear_events();
    const LinkId id = accepting_link();
    const Bytes data = row.compressed ? Bytes(row.bytes, ++seed) : pattern(row.bytes, ++seed);
    auto hash = send(id, data, row.compressed);
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    EXPECT_EQ(held.size(), row.held);
    EXPECT_EQ(net.events_of<node_event::ResourceCompleted>(b).size(), row.told_at_once);
    EXPECT_EQ(net.events_of<node_event::ResourceCompleted>(a).size(), row.told_at_once);  // the proof
    if (row.closed_meanwhile) {
      net.absorb(a, net.node(a).close_link(id));
      net.run();
      const auto failed = net.events_of<node_event::ResourceFailed>(b);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].resource_hash, *hash);
      EXPECT_EQ(failed[0].error.kind(), ResourceError::Kind::LinkClosed);
    }
    finish_held();
    const auto told = net.events_of<node_event::ResourceCompleted>(b);
    ASSERT_EQ(told.size(), row.told_after);
    if (!told.empty()) {
      EXPECT_EQ(told[0].resource_hash, *hash);
      EXPECT_EQ(told[0].data, data);
      EXPECT_EQ(net.events_of<node_event::ResourceCompleted>(a).size(), 1u);
    }
  }
}

// What waits for its assembly still holds its parts: it counts against the incoming-resource
// budget until it is back.
TEST_F(TwoNodesAssemblingApart, AResourceBeingAssembledHoldsItsShareOfTheBudget) {
  const LinkId first = accepting_link();
  ASSERT_TRUE(send(first, pattern(12000, 1)).has_value());
  ASSERT_EQ(held.size(), 1u);
  const LinkId second = accepting_link();
  ASSERT_TRUE(send(second, pattern(12000, 2)).has_value());
  EXPECT_EQ(net.events_of<node_event::ResourceTransferStarted>(b).size(), 1u);  // refused
  finish_held();
  ASSERT_TRUE(send(second, pattern(12000, 3)).has_value());
  EXPECT_EQ(net.events_of<node_event::ResourceTransferStarted>(b).size(), 2u);
  finish_held();
  EXPECT_EQ(net.events_of<node_event::ResourceCompleted>(b).size(), 2u);
}

// A refused advertisement is cancelled by the receiver: the sender's transfer ends at once, not
// at its time-out, so that whoever sent it may try again promptly.
TEST_F(TwoNodes, ARefusedAdvertisementEndsTheSendersTransferAtOnce) {
  const LinkId id = establish();
  auto started = net.node(a).send_resource(id, pattern(2000, 1), {});
  ASSERT_TRUE(started.has_value());
  net.absorb(a, std::move(started->second));
  net.run();
  EXPECT_TRUE(net.events_of<node_event::ResourceTransferStarted>(b).empty());
  const auto failed = net.events_of<node_event::ResourceFailed>(a);
  ASSERT_EQ(failed.size(), 1u) << "ended without any time passing";
  EXPECT_EQ(failed[0].error, ResourceError(ResourceError::Kind::Cancelled));
  EXPECT_TRUE(failed[0].is_sender);
  EXPECT_FALSE(net.node(a).link_exact(id)->link.outgoing_resource.has_value());
}

// The host learns of the peer just after the link identified itself (the peer is made known a
// few milliseconds late): the link's next advertisement is taken, as the host knows the peer now.
TEST_F(TwoNodes, ALinkIdentifiedBeforeItsPeerIsKnownTakesResourcesOnceItIs) {
  bool known = false;
  net.node(b).set_identified_link_strategy([&known](const Hash16&) -> std::optional<ResourceStrategy> {
    if (known) return ResourceStrategy::AcceptAll;
    return std::nullopt;
  });
  const LinkId id = establish();
  DeterministicRandomSource random(9);
  const MeshIdentity me = MeshIdentity::generate(random);
  auto identified = net.node(a).identify(id, me);
  ASSERT_TRUE(identified.has_value());
  net.absorb(a, std::move(*identified));
  net.run();
  ASSERT_EQ(net.events_of<node_event::LinkIdentified>(b).size(), 1u);
  EXPECT_EQ(net.node(b).link_exact(id)->link.resource_strategy,
            static_cast<std::uint8_t>(ResourceStrategy::AcceptNone))
      << "not known at the identify";

  known = true;
  auto started = net.node(a).send_resource(id, pattern(2000, 2), {});
  ASSERT_TRUE(started.has_value());
  net.absorb(a, std::move(started->second));
  net.run();
  const auto completed = net.events_of<node_event::ResourceCompleted>(b);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].data, pattern(2000, 2));
  EXPECT_TRUE(net.events_of<node_event::ResourceFailed>(a).empty());
}

TEST_F(TwoNodes, ChannelMessagesArriveInOrderAndAreProven) {
  const LinkId id = establish();
  for (std::uint8_t i = 0; i < 2; ++i) {
    auto sent = net.node(a).send_channel_message(id, 0x0101, Bytes{i});
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    net.advance(1000);
    net.absorb(a, std::move(sent->second));
    net.run();
  }
  const auto messages = net.events_of<node_event::MessageReceived>(b);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].sequence, 0);
  EXPECT_EQ(messages[1].sequence, 1);
  EXPECT_EQ(messages[1].data, Bytes{1});
  EXPECT_EQ(net.events_of<node_event::LinkDeliveryConfirmed>(a).size(), 2u);
  EXPECT_EQ(net.node(a).channel_receipt_count(), 0u);
}

TEST_F(TwoNodes, CloseByEitherSideReportsBoth) {
  const LinkId id = establish();
  net.absorb(b, net.node(b).close_link(id));
  net.run();
  const auto closed_b = net.events_of<node_event::LinkClosed>(b);
  const auto closed_a = net.events_of<node_event::LinkClosed>(a);
  ASSERT_EQ(closed_b.size(), 1u);
  EXPECT_EQ(closed_b[0].reason, LinkCloseReason::Normal);
  ASSERT_EQ(closed_a.size(), 1u);
  EXPECT_EQ(closed_a[0].reason, LinkCloseReason::PeerClosed);
  EXPECT_TRUE(net.node(a).links().empty());
  EXPECT_TRUE(net.node(b).links().empty());
}

TEST_F(TwoNodes, EstablishmentRetriesUnderFreshIdsAndEventsKeepTheFirstId) {
  net.set_wire(wire, false);
  auto opened = net.node(a).open_link(dest, keys);
  net.absorb(a, std::move(opened.output));
  net.run();
  const LinkId first = opened.link_id;
  // One hop: 6000 + 6000 ms; the first retry happens after 12 s, the link is re-keyed.
  net.run_for(13000);
  ASSERT_EQ(net.node(a).links().size(), 1u);
  const LinkId second = net.node(a).links().begin()->first;
  EXPECT_NE(second, first);
  EXPECT_EQ(net.node(a).resolve_alias(first), second);
  EXPECT_NE(net.node(a).find_link(first), nullptr);

  // The wire comes back: the retried request establishes, reported under the first id.
  net.set_wire(wire, true);
  net.run_for(13000);
  const auto established = net.events_of<node_event::LinkEstablished>(a);
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0].link_id, first);

  // Closing under the first id closes the current link and reports the first id.
  net.absorb(a, net.node(a).close_link(first));
  net.run();
  const auto closed = net.events_of<node_event::LinkClosed>(a);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].link_id, first);
  EXPECT_TRUE(net.node(a).links().empty());
}

// How a link's first send is given to the node.
enum class FirstSend : std::uint8_t {
  ByHost,                      // identify and resource by the host's own calls once established
  Queued,                      // one EstablishedSend while the link is pending
  IdentifyAheadResourceAfter,  // the identify queued while pending, the resource after the proof
  IdentifyAheadResourceBefore  // both queued while pending, apart
};

// One network of two nodes (every random source seeded alike in each), A's first send on a link
// to B given one way.
struct FirstSendRun {
  NodeNetwork net;
  std::size_t a = 0, b = 0;
  LinkId id;
  DeterministicRandomSource identity_random{21};
  MeshIdentity me = MeshIdentity::generate(identity_random);
  std::size_t after_open = 0;  // frames delivered before the first send (by the host's calls)
  explicit FirstSendRun(FirstSend how, bool close_once_proved = false) {
    a = net.add_node();
    b = net.add_node();
    (void)net.connect(a, 1, b, 1);
    DeterministicRandomSource random(5);
    Destination destination = testing::make_node_destination(random, "service");
    const DestinationHash dest = destination.destination_hash;
    const auto keys = destination.identity->public_key_bytes();
    net.node(b).register_destination(std::move(destination));
    net.node(b).set_identified_link_strategy(
        [](const Hash16&) -> std::optional<ResourceStrategy> { return ResourceStrategy::AcceptAll; });
    auto announced = net.node(b).announce(dest, {});
    EXPECT_TRUE(announced.has_value());
    net.absorb(b, std::move(*announced));
    net.run();
    auto opened = net.node(a).open_link(dest, keys);
    id = opened.link_id;
    net.absorb(a, std::move(opened.output));
    const auto queue_send = [&] {
      auto send = EstablishedSend::make(me, pattern(5300, 3), true);
      EXPECT_TRUE(send.has_value());
      send->close_once_proved = close_once_proved;
      auto waiting = net.node(a).send_when_established(id, std::move(*send));
      EXPECT_TRUE(waiting.has_value());
      return std::move(*waiting);
    };
    if (how != FirstSend::ByHost && how != FirstSend::Queued) {
      auto identifying = net.node(a).identify_when_established(id, me);
      EXPECT_TRUE(identifying.has_value());
      EXPECT_TRUE(identifying->actions.empty()) << "nothing leaves before the proof";
      net.absorb(a, std::move(*identifying));
    }
    if (how == FirstSend::IdentifyAheadResourceAfter) {
      net.run();
      EXPECT_EQ(net.events_of<node_event::LinkIdentified>(b).size(), 1u) << "identified on the proof";
      NodeOutput sent = queue_send();
      EXPECT_FALSE(sent.actions.empty()) << "established: the advertisement leaves at once";
      net.absorb(a, std::move(sent));
      net.run();
      return;
    }
    if (how != FirstSend::ByHost) {
      NodeOutput waiting = queue_send();
      EXPECT_TRUE(waiting.actions.empty()) << "nothing leaves before the proof";
      net.absorb(a, std::move(waiting));
      net.run();
      return;
    }
    net.run();
    after_open = net.delivered().size();
    auto identified = net.node(a).identify(id, me);
    EXPECT_TRUE(identified.has_value());
    net.absorb(a, std::move(*identified));
    const Bytes data = pattern(5300, 3);
    auto body = make_resource_body(data, {});
    EXPECT_TRUE(body.has_value());
    auto started = net.node(a).send_resource(id, *body);
    EXPECT_TRUE(started.has_value());
    net.absorb(a, std::move(started->second));
    net.run();
  }
};

// A link's first send queued while the link is pending leaves on the proof that establishes it:
// the identify and the advertisement are the very bytes the host's own calls would have sent
// once it heard of the establishment, and the transfer ends as theirs does.
TEST(EstablishedSend, LeavesOnTheProofAsTheBytesOfTheHostsOwnCalls) {
  // Two identical networks, one driven each way.
  using Run = FirstSendRun;
  Run by_host(FirstSend::ByHost);
  Run queued(FirstSend::Queued);
  ASSERT_GT(by_host.after_open, 0u);
  EXPECT_EQ(queued.net.delivered(), by_host.net.delivered());

  const auto at_b = queued.net.events_of<node_event::ResourceCompleted>(queued.b);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].data, pattern(5300, 3));
  ASSERT_EQ(queued.net.events_of<node_event::LinkIdentified>(queued.b).size(), 1u);
  const auto at_a = queued.net.events_of<node_event::ResourceCompleted>(queued.a);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_TRUE(at_a[0].is_sender);
  auto outcome = queued.net.node(queued.a).take_established_send(queued.id);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->identify_failed.has_value());
  ASSERT_TRUE(outcome->resource.has_value());
  EXPECT_EQ(*outcome->resource, at_a[0].resource_hash);
  EXPECT_FALSE(queued.net.node(queued.a).take_established_send(queued.id)) << "taken once";
}

// The identify queued ahead of the send (the resource still being made): it leaves on the proof,
// the resource on the proof too or as it is given after, and every frame is the one the host's
// own calls would have sent; the send's outcome is the resource it started.
struct IdentifyAheadRow {
  const char* name;
  FirstSend how;
};
const std::vector<IdentifyAheadRow>& identify_ahead_rows() {
  static const std::vector<IdentifyAheadRow> rows = {
      {"resource given after the proof", FirstSend::IdentifyAheadResourceAfter},
      {"resource given before the proof", FirstSend::IdentifyAheadResourceBefore},
  };
  return rows;
}
class EstablishedIdentifyAhead : public ::testing::TestWithParam<IdentifyAheadRow> {};

TEST_P(EstablishedIdentifyAhead, SendsTheBytesOfTheHostsOwnCalls) {
  FirstSendRun by_host(FirstSend::ByHost);
  FirstSendRun run(GetParam().how);
  EXPECT_EQ(run.net.delivered(), by_host.net.delivered());
  const auto at_b = run.net.events_of<node_event::ResourceCompleted>(run.b);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].data, pattern(5300, 3));
  ASSERT_EQ(run.net.events_of<node_event::LinkIdentified>(run.b).size(), 1u) << "identified once";
  const auto at_a = run.net.events_of<node_event::ResourceCompleted>(run.a);
  ASSERT_EQ(at_a.size(), 1u);
  auto outcome = run.net.node(run.a).take_established_send(run.id);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->identify_failed.has_value());
  ASSERT_TRUE(outcome->resource.has_value());
  EXPECT_EQ(*outcome->resource, at_a[0].resource_hash);
}

// A send asked to close its link once proved: the node closes the link on the proof itself (the
// host need not wake it again), both ends hear the close; asked nothing, the link stays.
struct CloseOnceProvedRow {
  const char* name;
  FirstSend how;
  bool close_once_proved;
};
const std::vector<CloseOnceProvedRow>& close_once_proved_rows() {
  static const std::vector<CloseOnceProvedRow> rows = {
      {"queued before the proof, closed once proved", FirstSend::Queued, true},
      {"given after the proof, closed once proved", FirstSend::IdentifyAheadResourceAfter, true},
      {"queued before the proof, left open", FirstSend::Queued, false},
  };
  return rows;
}
class EstablishedSendClose : public ::testing::TestWithParam<CloseOnceProvedRow> {};

TEST_P(EstablishedSendClose, ClosesTheLinkOnItsProofOnlyWhenAsked) {
  const CloseOnceProvedRow& row = GetParam();
  FirstSendRun run(row.how, row.close_once_proved);
  const auto at_b = run.net.events_of<node_event::ResourceCompleted>(run.b);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].data, pattern(5300, 3));
  ASSERT_EQ(run.net.events_of<node_event::ResourceCompleted>(run.a).size(), 1u) << "proved";
  EXPECT_TRUE(run.net.events_of<node_event::ResourceFailed>(run.a).empty());
  const auto closed_a = run.net.events_of<node_event::LinkClosed>(run.a);
  const auto closed_b = run.net.events_of<node_event::LinkClosed>(run.b);
  if (!row.close_once_proved) {
    EXPECT_TRUE(closed_a.empty());
    EXPECT_TRUE(closed_b.empty());
    EXPECT_NE(run.net.node(run.a).find_link(run.id), nullptr);
    return;
  }
  ASSERT_EQ(closed_a.size(), 1u);
  EXPECT_EQ(closed_a[0].link_id, run.id);
  EXPECT_EQ(closed_a[0].reason, LinkCloseReason::Normal);
  EXPECT_TRUE(closed_a[0].is_initiator);
  EXPECT_EQ(run.net.node(run.a).find_link(run.id), nullptr);
  ASSERT_EQ(closed_b.size(), 1u) << "the close reached the responder";
  EXPECT_EQ(closed_b[0].link_id, run.id);
  EXPECT_EQ(run.net.node(run.b).find_link(run.id), nullptr);
  // The host's own close after the proof finds the link gone: nothing to send.
  NodeOutput again = run.net.node(run.a).close_link(run.id);
  EXPECT_TRUE(again.actions.empty());
  EXPECT_TRUE(again.events.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, EstablishedSendClose, ::testing::ValuesIn(close_once_proved_rows()),
                         morva::test::row_names(close_once_proved_rows(), &CloseOnceProvedRow::name));

INSTANTIATE_TEST_SUITE_P(Rows, EstablishedIdentifyAhead, ::testing::ValuesIn(identify_ahead_rows()),
                         morva::test::row_names(identify_ahead_rows(), &IdentifyAheadRow::name));

// An identify ahead of the send goes at once on an active link, only on the initiator's side and
// only once, and not beside a send already given.
TEST_F(TwoNodes, AnIdentifyAheadGoesAtOnceOnAnActiveLinkOnceAndOnlyOnAnInitiatorsLink) {
  DeterministicRandomSource random(9);
  const MeshIdentity me = MeshIdentity::generate(random);
  LinkId unknown;
  unknown.bytes.fill(7);
  auto refused = net.node(a).identify_when_established(unknown, me);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), LinkError::Kind::NotFound);

  const LinkId id = establish();
  auto identified = net.node(a).identify_when_established(id, me);
  ASSERT_TRUE(identified.has_value());
  EXPECT_FALSE(identified->actions.empty()) << "established already: the identify leaves with this call";
  net.absorb(a, std::move(*identified));
  auto again = net.node(a).identify_when_established(id, me);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), LinkError::Kind::InvalidState) << "one identify ahead a link";
  auto responder = net.node(b).identify_when_established(id, me);
  ASSERT_FALSE(responder.has_value());
  EXPECT_EQ(responder.error().kind(), LinkError::Kind::InvalidState);
  net.run();
  EXPECT_EQ(net.events_of<node_event::LinkIdentified>(b).size(), 1u);

  const LinkId other = establish();
  auto send = EstablishedSend::make(me, pattern(300, 6), true);
  ASSERT_TRUE(send.has_value());
  auto sent = net.node(a).send_when_established(other, std::move(*send));
  ASSERT_TRUE(sent.has_value());
  net.absorb(a, std::move(*sent));
  auto late = net.node(a).identify_when_established(other, me);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), LinkError::Kind::InvalidState) << "the send identified already";
}

TEST_F(TwoNodes, AnEstablishedSendGoesAtOnceOnAnActiveLinkAndOnlyOnAnInitiatorsLinkOnce) {
  net.node(b).set_identified_link_strategy(
      [](const Hash16&) -> std::optional<ResourceStrategy> { return ResourceStrategy::AcceptAll; });
  DeterministicRandomSource random(8);
  const MeshIdentity me = MeshIdentity::generate(random);
  auto make = [&] { return std::move(*EstablishedSend::make(me, pattern(700, 4), true)); };
  LinkId unknown;
  unknown.bytes.fill(7);
  auto refused = net.node(a).send_when_established(unknown, make());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), LinkError::Kind::NotFound);

  const LinkId id = establish();
  auto sent = net.node(a).send_when_established(id, make());
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(sent->actions.empty()) << "established already: the packets leave with this call";
  net.absorb(a, std::move(*sent));
  auto again = net.node(a).send_when_established(id, make());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), LinkError::Kind::InvalidState) << "one established send a link";
  auto responder = net.node(b).send_when_established(id, make());
  ASSERT_FALSE(responder.has_value());
  EXPECT_EQ(responder.error().kind(), LinkError::Kind::InvalidState);
  net.run();
  ASSERT_EQ(net.events_of<node_event::ResourceCompleted>(b).size(), 1u);
  EXPECT_EQ(net.events_of<node_event::ResourceCompleted>(b)[0].data, pattern(700, 4));
}

TEST_F(TwoNodes, AnEstablishedSendWaitsThroughARetryUnderAFreshId) {
  net.node(b).set_identified_link_strategy(
      [](const Hash16&) -> std::optional<ResourceStrategy> { return ResourceStrategy::AcceptAll; });
  net.set_wire(wire, false);
  auto opened = net.node(a).open_link(dest, keys);
  net.absorb(a, std::move(opened.output));
  const LinkId first = opened.link_id;
  DeterministicRandomSource random(8);
  auto waiting = net.node(a).send_when_established(
      first, std::move(*EstablishedSend::make(MeshIdentity::generate(random), pattern(900, 5), true)));
  ASSERT_TRUE(waiting.has_value());
  net.absorb(a, std::move(*waiting));
  net.run();
  net.run_for(13000);
  ASSERT_NE(net.node(a).resolve_alias(first), first) << "re-keyed";
  EXPECT_FALSE(net.node(a).take_established_send(first)) << "still waiting";
  net.set_wire(wire, true);
  net.run_for(13000);
  const auto at_b = net.events_of<node_event::ResourceCompleted>(b);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].data, pattern(900, 5));
  auto outcome = net.node(a).take_established_send(first);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->resource.has_value());
}

// How a link request was lost: sent with no path (dropped by the cut), sent on an interface that
// went down after it, or sent on an interface whose connection was lost and made again (a TCP
// client's). Sent down or with no path, it goes again when the next announce gives the path back;
// on a reconnected interface, when the interface is up again.
enum class LostRequest : std::uint8_t { NoPath, InterfaceWentDown, InterfaceReconnected };

class LostLinkRequest : public TwoNodes, public ::testing::WithParamInterface<LostRequest> {};

// The clock stands still here: what establishes the link is the request sent again as the path
// comes back, not its establishment time-out. The send it carries completes, and its completion
// and the close on its proof are told under the link's first id, though it was re-keyed.
TEST_P(LostLinkRequest, GoesAgainAsThePathIsBackAndItsEventsKeepTheFirstId) {
  const LostRequest how = GetParam();
  net.node(b).set_identified_link_strategy(
      [](const Hash16&) -> std::optional<ResourceStrategy> { return ResourceStrategy::AcceptAll; });
  net.set_wire(wire, false);
  if (how == LostRequest::NoPath) net.absorb(a, net.node(a).interface_down(1));
  auto opened = net.node(a).open_link(dest, keys);
  EXPECT_EQ(opened.routed, how != LostRequest::NoPath);
  net.absorb(a, std::move(opened.output));
  const LinkId first = opened.link_id;
  DeterministicRandomSource random(8);
  auto send = EstablishedSend::make(MeshIdentity::generate(random), pattern(900, 5), true);
  ASSERT_TRUE(send.has_value());
  send->close_once_proved = true;
  auto waiting = net.node(a).send_when_established(first, std::move(*send));
  ASSERT_TRUE(waiting.has_value());
  net.absorb(a, std::move(*waiting));
  net.run();
  if (how == LostRequest::InterfaceWentDown) net.absorb(a, net.node(a).interface_down(1));
  ASSERT_GT(net.frames_dropped(), 0u);
  EXPECT_EQ(net.node(a).resolve_alias(first), first) << "not re-keyed by a time-out";

  net.set_wire(wire, true);
  net.absorb(a, net.node(a).interface_up(1));
  net.run();
  if (how != LostRequest::InterfaceReconnected) {
    EXPECT_TRUE(net.events_of<node_event::LinkEstablished>(a).empty()) << "no path yet";
    b_announces();
  }
  const auto established = net.events_of<node_event::LinkEstablished>(a);
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0].link_id, first);
  const auto answered = net.events_of<node_event::LinkEstablished>(b);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_NE(answered[0].link_id, first) << "sent again under a fresh id";
  const auto at_b = net.events_of<node_event::ResourceCompleted>(b);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].data, pattern(900, 5));
  const auto completed = net.events_of<node_event::ResourceCompleted>(a);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed[0].is_sender);
  EXPECT_EQ(completed[0].link_id, first);
  const auto closed = net.events_of<node_event::LinkClosed>(a);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].link_id, first);
  EXPECT_TRUE(net.node(a).links().empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, LostLinkRequest,
                         ::testing::Values(LostRequest::NoPath, LostRequest::InterfaceWentDown,
                                           LostRequest::InterfaceReconnected),
                         [](const auto& info) {
                           switch (info.param) {
                             case LostRequest::NoPath:
                               return "NoPath";
                             case LostRequest::InterfaceWentDown:
                               return "InterfaceWentDown";
                             case LostRequest::InterfaceReconnected:
                               break;
                           }
                           return "InterfaceReconnected";
                         });

// A link request that went out on a connection the destination was heard on anew since (another
// interface, where its path now goes, by a later announce), found dead only then: it goes again
// at once by the new one, not at its establishment time-out. The clock stands still.
TEST_F(TwoNodes, ARequestOnAConnectionFoundDeadAfterItsPeerWasHeardOnAnotherGoesAgainAtOnce) {
  net.node(b).set_identified_link_strategy(
      [](const Hash16&) -> std::optional<ResourceStrategy> { return ResourceStrategy::AcceptAll; });
  net.set_wire(wire, false);
  auto opened = net.node(a).open_link(dest, keys);
  ASSERT_TRUE(opened.routed);
  net.absorb(a, std::move(opened.output));
  const LinkId first = opened.link_id;
  DeterministicRandomSource random(8);
  auto send = EstablishedSend::make(MeshIdentity::generate(random), pattern(900, 5), true);
  ASSERT_TRUE(send.has_value());
  auto waiting = net.node(a).send_when_established(first, std::move(*send));
  ASSERT_TRUE(waiting.has_value());
  net.absorb(a, std::move(*waiting));
  net.run();
  ASSERT_GT(net.frames_dropped(), 0u) << "the request was lost with the first connection";
  (void)net.connect(a, 2, b, 2);
  net.advance(1000);  // a later announce, well inside the request's time-out
  b_announces();
  // The announce is later than the request: it goes again by the announce's way at once.
  EXPECT_EQ(net.events_of<node_event::LinkEstablished>(a).size(), 1u)
      << "the request waited for the dead connection";
  const PathEntry* path = net.node(a).transport().storage().get_path(dest);
  ASSERT_TRUE(path != nullptr && path->receiving_interface == 2) << "the destination's path did not move";
  net.absorb(a, net.node(a).interface_down(1));
  net.run();
  const auto established = net.events_of<node_event::LinkEstablished>(a);
  ASSERT_EQ(established.size(), 1u) << "the dead connection's end established it again";
  EXPECT_EQ(established[0].link_id, first);
  const auto at_b = net.events_of<node_event::ResourceCompleted>(b);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].data, pattern(900, 5));
}

// A request lost on its way goes again once as its destination announces again, however often it
// announces while the request waits: each going again is a new request whose proof a later one
// would drop, so a destination announcing faster than a round trip would never have it proved.
TEST_F(TwoNodes, ARequestGoesAgainOnceWhileItsDestinationAnnouncesAgainAndAgain) {
  net.set_wire(wire, false);
  auto opened = net.node(a).open_link(dest, keys);
  net.absorb(a, std::move(opened.output));
  net.run();
  net.set_wire(wire, true);
  net.hold_wire(wire, a, true);  // what a sends waits, as on a slow way
  const std::size_t delivered_before = net.delivered().size();
  for (int round = 0; round < 3; ++round) {
    net.advance(1000);
    b_announces();
  }
  net.hold_wire(wire, a, false);
  net.run();
  std::size_t requests = 0;
  for (std::size_t i = delivered_before; i < net.delivered().size(); ++i) {
    const auto& [to, bytes] = net.delivered()[i];
    auto packet = Packet::unpack(bytes);
    if (to == b && packet && packet->packet_type == PacketType::LinkRequest) ++requests;
  }
  EXPECT_EQ(requests, 1u) << "the request went again once";
  const auto established = net.events_of<node_event::LinkEstablished>(a);
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0].link_id, opened.link_id);
}

// An announce that crosses a request still on its way is no sign the request was lost: the request
// stays, the second goes beside it, and the first proved carries the link under the id both ends
// derived from the first request.
TEST_F(TwoNodes, ARequestAnAnnounceCrossesStaysAndIsProvedUnderItsOwnId) {
  const LinkId first = request_crossed_by_an_announce();
  net.hold_wire(wire, a, false);
  net.run_for(5000);
  const auto at_a = net.events_of<node_event::LinkEstablished>(a);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].link_id, first);
  EXPECT_EQ(net.node(a).resolve_alias(first), first) << "the first request kept its keys";
  const auto at_b = net.events_of<node_event::LinkEstablished>(b);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].link_id, first) << "the responder holds the link the initiator names";
}

// A request with a second beside it, both sent again under fresh keys as their interface is back:
// the first proved carries the link whatever the second's proof does after it, and what the host
// sends on the link arrives.
TEST_F(TwoNodes, ARequestAndTheOneBesideItSentAgainKeepTheLinkTheFirstProofMade) {
  const LinkId first = request_crossed_by_an_announce();
  ASSERT_TRUE(net.node(a).link_exact(first)->twin) << "a second request beside the first";
  net.absorb(a, net.node(a).interface_up(1));
  ASSERT_NE(net.node(a).resolve_alias(first), first) << "sent again under fresh keys";
  net.hold_wire(wire, a, false);
  net.run_for(5000);

  // Told once: a second would be a link put in place of the one the host may be sending on.
  const auto established = net.events_of<node_event::LinkEstablished>(a);
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0].link_id, first);
  const LinkId carrying = net.node(a).resolve_alias(first);
  ASSERT_NE(net.node(a).find_link(first), nullptr) << "the link the host was given is gone";
  EXPECT_EQ(net.node(a).find_link(first)->link.status, LinkStatus::Active);
  std::size_t to_b = 0;
  for (const auto& [id, node_link] : net.node(a).links())
    if (node_link.link.destination_hash == dest) ++to_b;
  EXPECT_EQ(to_b, 1u) << "one link carries it, the other request dropped";

  ASSERT_NE(net.node(b).link_exact(carrying), nullptr) << "b holds the link a carries";
  net.node(b).link_exact(carrying)->link.resource_strategy =
      static_cast<std::uint8_t>(ResourceStrategy::AcceptAll);
  auto started = net.node(a).send_resource(first, pattern(5000, 3), {});
  ASSERT_TRUE(started.has_value());
  net.absorb(a, std::move(started->second));
  net.run_for(5000);
  const auto at_b = net.events_of<node_event::ResourceCompleted>(b);
  ASSERT_EQ(at_b.size(), 1u) << "the resource's parts never left";
  EXPECT_EQ(at_b[0].data, pattern(5000, 3));
}

// An interface whose connection was made again tells the links that went over the last one, each
// under the id its host knows (a link re-keyed by a retried request, its first), at both ends; an
// interface no link goes over tells nothing, nor does the node that holds no link over it.
TEST_F(TwoNodes, AReconnectedInterfaceTellsTheLinksOverItsLastConnectionUnderTheirFirstIds) {
  net.set_wire(wire, false);
  auto opened = net.node(a).open_link(dest, keys);
  net.absorb(a, std::move(opened.output));
  const LinkId first = opened.link_id;
  net.run_for(13000);
  ASSERT_NE(net.node(a).resolve_alias(first), first) << "re-keyed";
  net.set_wire(wire, true);
  net.run_for(13000);
  ASSERT_EQ(net.node(a).find_link(first)->link.status, LinkStatus::Active);
  const LinkId direct = establish();
  ASSERT_EQ(net.node(a).links().at(direct).link.status, LinkStatus::Active);

  const auto told = [](const NodeOutput& output) {
    std::vector<node_event::InterfaceReconnected> found;
    for (const NodeEvent& event : output.events)
      if (const auto* e = std::get_if<node_event::InterfaceReconnected>(&event)) found.push_back(*e);
    return found;
  };
  const NodeOutput at_a = net.node(a).interface_up(1);
  ASSERT_EQ(told(at_a).size(), 1u);
  EXPECT_EQ(told(at_a)[0].interface_index, 1u);
  std::vector<LinkId> links = told(at_a)[0].links;
  std::ranges::sort(links);
  std::vector<LinkId> expected{direct, first};
  std::ranges::sort(expected);
  EXPECT_EQ(links, expected);
  const NodeOutput at_b = net.node(b).interface_up(1);
  ASSERT_EQ(told(at_b).size(), 1u);
  EXPECT_EQ(told(at_b)[0].links.size(), 2u) << "the responder's links went over it too";
  EXPECT_TRUE(told(net.node(a).interface_up(2)).empty()) << "no link goes over it";
}

// A connection found dead ends the links over it at once, a resource under way on them telling
// whether all of it had left; another interface's loss ends none. Made again, the connection
// names the destinations whose paths go over it: they are back with it.
TEST_F(TwoNodesHoldingProofs, AConnectionFoundDeadEndsItsLinksAndItsReturnNamesTheDestinationsBehindIt) {
  const LinkId id = establish();
  net.node(b).link_exact(id)->link.resource_strategy = static_cast<std::uint8_t>(ResourceStrategy::AcceptAll);
  auto started = net.node(a).send_resource(id, pattern(5000, 3), {});
  ASSERT_TRUE(started.has_value());
  net.absorb(a, std::move(started->second));
  net.run();
  ASSERT_EQ(net.events_of<node_event::ResourceCompleted>(b).size(), 1u) << "held whole, its proof held back";

  net.absorb(a, net.node(a).connection_lost(2));
  ASSERT_NE(net.node(a).find_link(id), nullptr) << "no link goes over another interface's connection";
  EXPECT_TRUE(net.events_of<node_event::LinkClosed>(a).empty());
  net.absorb(a, net.node(a).connection_lost(1));
  EXPECT_EQ(net.node(a).find_link(id), nullptr);
  const auto closed = net.events_of<node_event::LinkClosed>(a);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].link_id, id);
  EXPECT_EQ(closed[0].reason, LinkCloseReason::ConnectionLost);
  const auto failed = net.events_of<node_event::ResourceFailed>(a);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].all_sent);

  const NodeOutput up = net.node(a).interface_up(1);
  std::vector<node_event::InterfaceReconnected> told;
  for (const NodeEvent& event : up.events)
    if (const auto* e = std::get_if<node_event::InterfaceReconnected>(&event)) told.push_back(*e);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].links.empty()) << "its links ended with the connection";
  EXPECT_EQ(told[0].destinations, std::vector<DestinationHash>{dest});
}

// The node announces a destination again of itself (its interface up, a tick after it was held,
// a path request answered afresh, its management schedule): each carries what the host's last
// announce of it carried (an edge's attestation rides there), as a peer hears and caches it.
struct AnnouncedAgain {
  const char* name;
  std::function<void(NodeNetwork&, std::size_t a, std::size_t b, const DestinationHash&)> by;
};
class AnnouncesAgain : public TwoNodes, public ::testing::WithParamInterface<AnnouncedAgain> {};

TEST_P(AnnouncesAgain, CarryTheAppDataOfTheHostsLastAnnounce) {
  for (const std::string_view text : {"first", "last"}) {
    net.advance(1000);
    auto announced = net.node(b).announce(dest, Bytes(text.begin(), text.end()));
    ASSERT_TRUE(announced.has_value());
    net.absorb(b, std::move(*announced));
    net.run();
  }
  const Bytes last{'l', 'a', 's', 't'};
  net.tick();
  net.clear_events();
  net.advance(1000);
  GetParam().by(net, a, b, dest);
  const auto heard = net.events_of<node_event::AnnounceReceived>(a);
  ASSERT_FALSE(heard.empty()) << "A did not hear it again";
  EXPECT_EQ(heard.back().announce.app_data, last);
  const Bytes* cached = net.node(a).transport().storage().cached_announce(dest);
  ASSERT_NE(cached, nullptr);
  auto packet = Packet::unpack(*cached);
  ASSERT_TRUE(packet.has_value());
  auto parsed = parse_announce(*packet);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->random_hash, heard.back().announce.random_hash) << "A cached another announce";
  EXPECT_EQ(parsed->app_data, last);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AnnouncesAgain,
    ::testing::Values(
        AnnouncedAgain{"InterfaceUp",
                       [](NodeNetwork& net, std::size_t, std::size_t b, const DestinationHash&) {
                         net.absorb(b, net.node(b).interface_up(1));
                         net.run();
                       }},
        AnnouncedAgain{"TickAfterAHold",
                       [](NodeNetwork& net, std::size_t, std::size_t, const DestinationHash&) {
                         net.advance(5000);
                         net.tick();
                       }},
        AnnouncedAgain{"PathRequest",
                       [](NodeNetwork& net, std::size_t a, std::size_t, const DestinationHash& dest) {
                         net.absorb(a, net.node(a).request_path(dest));
                         net.run_for(3000);
                       }},
        AnnouncedAgain{"ManagementSchedule",
                       [](NodeNetwork& net, std::size_t, std::size_t b, const DestinationHash& dest) {
                         net.node(b).add_management_destination(dest);
                         net.run_for(16000);
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// A destination registered with what its announces carry: the node's announces of it before the
// host's first (its connections coming up as it starts) carry that, and once the host announces
// it, what the host's announce carried.
TEST_F(TwoNodes, TheNodesAnnouncesCarryWhatARegistrationGaveUntilTheHostAnnounces) {
  DeterministicRandomSource random(8);
  Destination destination = testing::make_node_destination(random, "given");
  const DestinationHash given = destination.destination_hash;
  const Bytes at_registration{'g', 'i', 'v', 'e', 'n'};
  net.node(b).register_destination(std::move(destination), at_registration);
  const auto heard_last = [&] {
    net.clear_events();
    net.advance(1000);
    net.absorb(b, net.node(b).interface_up(1));
    net.run();
    Bytes last;
    for (const auto& heard : net.events_of<node_event::AnnounceReceived>(a))
      if (heard.announce.destination_hash == given) last = heard.announce.app_data;
    return last;
  };
  EXPECT_EQ(heard_last(), at_registration);
  const Bytes by_host{'h', 'o', 's', 't'};
  auto announced = net.node(b).announce(given, by_host);
  ASSERT_TRUE(announced.has_value());
  net.absorb(b, std::move(*announced));
  net.run();
  EXPECT_EQ(heard_last(), by_host);
}

// A node held again and again (a starved host, ticked late at every tick) announces its
// destinations at the first late tick, then at spacings that grow while it stays held; held once
// after a stretch of punctual ticks, it announces at once again.
TEST_F(TwoNodes, ANodeTickedLateAgainAndAgainAnnouncesAtGrowingSpacings) {
  net.tick();
  net.clear_events();
  std::vector<TimeMs> heard_at;
  const auto tick_after = [&](TimeMs ms) {
    const std::size_t before = net.events_of<node_event::AnnounceReceived>(a).size();
    net.advance(ms);
    net.tick();
    if (net.events_of<node_event::AnnounceReceived>(a).size() > before) heard_at.push_back(net.now());
  };
  const TimeMs starved_from = net.now();
  for (int i = 0; i < 60; ++i) tick_after(6000);  // six minutes, every tick late
  ASSERT_FALSE(heard_at.empty());
  EXPECT_EQ(heard_at.front(), starved_from + 6000) << "the first late tick announces";
  std::vector<TimeMs> gaps;
  for (std::size_t i = 1; i < heard_at.size(); ++i) gaps.push_back(heard_at[i] - heard_at[i - 1]);
  EXPECT_LE(heard_at.size(), 8u) << fmt::format("announced at {}", heard_at);
  for (std::size_t i = 1; i < gaps.size(); ++i)
    EXPECT_GE(gaps[i], gaps[i - 1]) << fmt::format("the spacing shrank: announced at {}", heard_at);
  ASSERT_FALSE(gaps.empty());
  EXPECT_GE(gaps.front(), 12000u) << fmt::format("announced at {}", heard_at);

  for (int i = 0; i < 30; ++i) tick_after(1000);  // punctual ticks: the host is well again
  heard_at.clear();
  tick_after(10000);
  EXPECT_EQ(heard_at.size(), 1u) << "held once after punctual ticks, it announces at once";
}

// B stopped while A's link requests wait for it (its kernel takes them; a frozen process): A gives
// them up, and when B goes on its proofs of them are the first A hears of it. A tells that its
// destination answers again, once for all of them, also when A gave up requests to many silent
// destinations after them; past the time such a request is kept, nothing.
struct StoppedFor {
  const char* name;
  TimeMs ms;
  bool told;
  int others_given_up = 0;
};
class GivenUpRequests : public TwoNodes, public ::testing::WithParamInterface<StoppedFor> {};

TEST_P(GivenUpRequests, AProofOfOneTellsThatItsDestinationAnswersAgain) {
  net.pause(b, true);
  std::vector<LinkId> given_up;
  for (int i = 0; i < 6; ++i) {  // more than are kept a destination
    auto opened = net.node(a).open_link(dest, keys);
    ASSERT_TRUE(opened.routed);
    net.absorb(a, std::move(opened.output));
    net.run();
    given_up.push_back(opened.link_id);
  }
  for (const LinkId& link : given_up) net.absorb(a, net.node(a).give_up_link(link));
  DeterministicRandomSource random(91);
  for (int i = 0; i < GetParam().others_given_up; ++i) {
    net.advance(10);
    const Destination silent = testing::make_node_destination(random, "silent");
    auto opened = net.node(a).open_link(silent.destination_hash, silent.identity->public_key_bytes());
    net.absorb(a, std::move(opened.output));
    net.absorb(a, net.node(a).give_up_link(opened.link_id));
  }
  net.run();
  net.advance(GetParam().ms);
  net.clear_events();
  net.pause(b, false);
  net.run();
  const auto told = net.events_of<node_event::LinkProofAfterGivingUp>(a);
  EXPECT_TRUE(net.events_of<node_event::LinkEstablished>(a).empty()) << "a link given up came back";
  if (!GetParam().told) {
    EXPECT_TRUE(told.empty());
    return;
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].destination_hash, dest);
  EXPECT_NE(std::ranges::find(given_up, told[0].link_id), given_up.end());
}

INSTANTIATE_TEST_SUITE_P(Stopped, GivenUpRequests,
                         ::testing::Values(StoppedFor{"AMoment", 1000, true},
                                           StoppedFor{"AMomentBesideThousandsGivenUpAfter", 1000, true, 2000},
                                           StoppedFor{"PastTheTimeKept", 11 * 60 * 1000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A link request that went out on a connection since found dead times out before the connection
// is made again: its path is given up for one asked anew, as any timed-out link's, and the
// connection's return names the destination behind it all the same. Timed out on a connection not
// known lost, nothing names it.
class TimedOutOverAConnection : public TwoNodes, public ::testing::WithParamInterface<bool> {};

TEST_P(TimedOutOverAConnection, ADestinationWhosePathWasGivenUpWhileItWasLostIsNamedAsItIsBack) {
  const bool lost = GetParam();
  net.set_wire(wire, false);
  auto opened = net.node(a).open_link(dest, keys);
  ASSERT_TRUE(opened.routed);
  net.absorb(a, std::move(opened.output));
  net.run();
  if (lost) net.absorb(a, net.node(a).connection_lost(1));
  net.absorb(a, net.node(a).give_up_link(opened.link_id));
  EXPECT_FALSE(net.node(a).open_link(dest, keys).routed) << "the path was not given up";
  net.set_wire(wire, true);
  NodeOutput up = net.node(a).interface_up(1);
  std::vector<DestinationHash> named;
  for (const NodeEvent& event : up.events)
    if (const auto* e = std::get_if<node_event::InterfaceReconnected>(&event)) named = e->destinations;
  EXPECT_EQ(named, lost ? std::vector<DestinationHash>{dest} : std::vector<DestinationHash>{});
}

INSTANTIATE_TEST_SUITE_P(Connections, TimedOutOverAConnection, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Lost" : "NotKnownLost"; });

// A send queued for the establishment that cannot start on it (its identity cannot sign the
// identify) is told on the establishment itself, so its host need not look at every one; a send
// that starts, or one given on a link already up (its outcome is there as the call returns), is not.
TEST_F(TwoNodes, AnEstablishmentTellsOfTheQueuedSendThatCouldNotStart) {
  net.node(b).set_identified_link_strategy(
      [](const Hash16&) -> std::optional<ResourceStrategy> { return ResourceStrategy::AcceptAll; });
  DeterministicRandomSource random(11);
  const MeshIdentity signing = MeshIdentity::generate(random);
  const auto signing_keys = signing.public_key_bytes();
  Key32 x25519{};
  Key32 ed25519{};
  std::copy_n(signing_keys.begin(), 32, x25519.begin());
  std::copy_n(signing_keys.begin() + 32, 32, ed25519.begin());
  auto unsigning = MeshIdentity::from_public_key_bytes(x25519, ed25519);
  ASSERT_TRUE(unsigning.has_value());
  struct Row {
    const char* name;
    bool signs;
    bool queued_before_the_proof;
  };
  const Row rows[] = {
      {"a signing identity, queued before the proof", true, true},
      {"an identity that cannot sign, queued before the proof", false, true},
      {"an identity that cannot sign, given on a link already up", false, false},
  };
  for (const Row& row : rows) {
    const std::size_t established_before = net.events_of<node_event::LinkEstablished>(a).size();
    auto send = EstablishedSend::make(row.signs ? signing : *unsigning, pattern(600, 2), true);
    ASSERT_TRUE(send.has_value()) << row.name;
    LinkId id;
    if (row.queued_before_the_proof) {
      auto opened = net.node(a).open_link(dest, keys);
      id = opened.link_id;
      net.absorb(a, std::move(opened.output));
      auto waiting = net.node(a).send_when_established(id, std::move(*send));
      ASSERT_TRUE(waiting.has_value()) << row.name;
      net.absorb(a, std::move(*waiting));
      net.run();
    } else {
      id = establish();
      auto sent = net.node(a).send_when_established(id, std::move(*send));
      ASSERT_TRUE(sent.has_value()) << row.name;
      net.absorb(a, std::move(*sent));
      net.run();
    }
    const auto established = net.events_of<node_event::LinkEstablished>(a);
    ASSERT_EQ(established.size(), established_before + 1) << row.name;
    EXPECT_EQ(established.back().link_id, id) << row.name;
    const bool told = row.queued_before_the_proof && !row.signs;
    EXPECT_EQ(established.back().established_send_failed, told) << row.name;
    for (const auto& at_b : net.events_of<node_event::LinkEstablished>(b)) {
      EXPECT_FALSE(at_b.established_send_failed) << row.name << ": the responder queues no send";
    }
    auto outcome = net.node(a).take_established_send(id);
    ASSERT_TRUE(outcome.has_value()) << row.name;
    if (row.signs) {
      EXPECT_FALSE(outcome->identify_failed) << row.name;
      EXPECT_TRUE(outcome->resource.has_value()) << row.name;
    } else {
      ASSERT_TRUE(outcome->identify_failed) << row.name;
      EXPECT_EQ(outcome->identify_failed->kind(), LinkError::Kind::NoIdentity) << row.name;
      EXPECT_FALSE(outcome->resource.has_value()) << row.name << ": nothing sent after a failed identify";
    }
  }
}

TEST_F(TwoNodes, EstablishmentGivesUpAfterTheRetryBudgetAndAsksForANewPath) {
  net.set_wire(wire, false);
  auto opened = net.node(a).open_link(dest, keys);
  net.absorb(a, std::move(opened.output));
  net.run_for(40000);
  const auto closed = net.events_of<node_event::LinkClosed>(a);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, LinkCloseReason::Timeout);
  EXPECT_EQ(closed[0].link_id, opened.link_id);
  EXPECT_TRUE(closed[0].is_initiator);
  // No transport forwarding: the path is forgotten after the time-out.
  EXPECT_EQ(net.events_of<node_event::PathLost>(a).size(), 1u);
  EXPECT_TRUE(net.node(a).links().empty());
}

TEST_F(TwoNodes, KeepalivesHoldTheLinkAndSilenceMakesItStaleThenClosed) {
  const LinkId id = establish();
  // With a measured RTT under a millisecond the keepalive is 5 s and the stale time 10 s.
  net.run_for(60000);
  EXPECT_TRUE(net.events_of<node_event::LinkStale>(a).empty());
  EXPECT_TRUE(net.events_of<node_event::LinkStale>(b).empty());
  EXPECT_GT(net.node(a).links().at(id).keepalives_acked, 5u);

  net.set_wire(wire, false);
  net.run_for(30000);
  EXPECT_EQ(net.events_of<node_event::LinkStale>(a).size(), 1u);
  const auto closed = net.events_of<node_event::LinkClosed>(a);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, LinkCloseReason::Stale);
  // The responder's keepalive comes from the 0.5 s RTT it was sent: 102 s, stale after 204 s.
  EXPECT_TRUE(net.events_of<node_event::LinkClosed>(b).empty());
  net.run_for(200000, 5000);
  ASSERT_EQ(net.events_of<node_event::LinkClosed>(b).size(), 1u);
  EXPECT_EQ(net.events_of<node_event::LinkClosed>(b)[0].reason, LinkCloseReason::Stale);
}

TEST_F(TwoNodes, StaleLinkRecoversOnData) {
  const LinkId id = establish();
  net.set_wire(wire, false);
  net.run_for(12000);
  ASSERT_EQ(net.events_of<node_event::LinkStale>(a).size(), 1u);
  net.set_wire(wire, true);
  // The first data packet on a stale link revives it.
  auto sent = net.node(b).send_link_data(id, Bytes{7});
  ASSERT_TRUE(sent.has_value());
  net.absorb(b, std::move(*sent));
  net.run();
  EXPECT_EQ(net.events_of<node_event::LinkRecovered>(a).size(), 1u);
  EXPECT_EQ(net.node(a).links().at(id).link.status, LinkStatus::Active);
  EXPECT_EQ(net.events_of<node_event::LinkDataReceived>(a).size(), 1u);
}

// The interface's going names the links that went over it, at both ends, and none over another.
TEST_F(TwoNodes, InterfaceDownReportsLostPathsThenTheInterfaceWithItsLinks) {
  const LinkId id = establish();
  NodeOutput output = net.node(a).interface_down(1);
  EXPECT_TRUE(output.actions.empty());
  ASSERT_EQ(output.events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<node_event::PathLost>(output.events[0]));
  const auto* down = std::get_if<node_event::InterfaceDown>(&output.events[1]);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->links, std::vector<LinkId>{id});
  NodeOutput at_b = net.node(b).interface_down(1);
  ASSERT_FALSE(at_b.events.empty());
  const auto* b_down = std::get_if<node_event::InterfaceDown>(&at_b.events.back());
  ASSERT_NE(b_down, nullptr);
  EXPECT_EQ(b_down->links, std::vector<LinkId>{id}) << "the responder's link went over it too";
  NodeOutput other = net.node(a).interface_down(2);
  const auto* none = std::get_if<node_event::InterfaceDown>(&other.events.back());
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->links.empty());
}

// Two ends joined by two relays (a-r1-b, a-r2-b), a's path to b's service learned through r1.
class TwoRelays : public ::testing::Test {
 protected:
  void SetUp() override {
    a = net.add_node();
    NodeSettings relay;
    relay.transport.enable_transport = true;
    r1 = net.add_node(relay);
    r2 = net.add_node(relay);
    b = net.add_node();
    a_r1 = net.connect(a, 1, r1, 1);
    r1_b = net.connect(r1, 2, b, 1);
    a_r2 = net.connect(a, 2, r2, 1);
    r2_b = net.connect(r2, 2, b, 2);
    net.set_wire(a_r2, false);
    DeterministicRandomSource random(9);
    for (std::size_t i = 0; i < services_count(); ++i) services.push_back(announce_service(net, b, random));
    net.run_for(5000, 250);  // the relays pass the announces on after their jitter
    net.set_wire(a_r2, true);
    for (const ServiceDestination& s : services) {
      const PathEntry* path = net.node(a).transport().storage().get_path(s.dest);
      ASSERT_NE(path, nullptr);
      ASSERT_EQ(path->next_hop, net.node(r1).identity().identity_hash());
    }
  }
  virtual std::size_t services_count() const { return 1; }

  // What the edge does as its wait for a link ends: it gives the link up.
  void give_up(const LinkId& link) { net.absorb(a, net.node(a).give_up_link(link)); }

  LinkId open(const ServiceDestination& s) {
    auto opened = net.node(a).open_link(s.dest, s.keys);
    net.absorb(a, std::move(opened.output));
    net.run();
    return opened.link_id;
  }

  bool established(const LinkId& link) const {
    for (const auto& e : net.events_of<node_event::LinkEstablished>(a))
      if (e.link_id == link) return true;
    return false;
  }

  // Path requests for `dest` that reached r2 (a's: r2 hears no one else's).
  std::size_t path_requests_for(const DestinationHash& dest) {
    std::size_t n = 0;
    for (const auto& [to, bytes] : net.delivered()) {
      if (to != r2) continue;
      auto packet = Packet::unpack(bytes);
      if (!packet || packet->destination_hash != net.node(a).transport().path_request_destination()) continue;
      const ByteView payload = packet->data.as_slice();
      if (payload.size() >= 16 && std::equal(dest.bytes.begin(), dest.bytes.end(), payload.begin())) ++n;
    }
    return n;
  }

  void fail_relay(bool restarted) {
    if (restarted) {
      net.restart(r1);  // up again at once, with no path to b
    } else {
      net.set_wire(a_r1, false);  // frozen: what it is sent goes nowhere, its connections stay
      net.set_wire(r1_b, false);
    }
  }

  NodeNetwork net;
  std::size_t a = 0, r1 = 0, r2 = 0, b = 0;
  std::size_t a_r1 = 0, r1_b = 0, a_r2 = 0, r2_b = 0;
  std::vector<ServiceDestination> services;
};

class RelayFails : public TwoRelays, public ::testing::WithParamInterface<bool> {};

// A request through a relay that froze or came back empty, while the other relay answers: the
// link asks for a path beside the one it holds, sends a second request by the other relay's
// answer and is established by it well before its own establishment time-out, once, with the
// first request's id; the path it went by is the one held after.
TEST_P(RelayFails, ALinkUnansweredThroughARelayIsEstablishedByTheOtherBeforeItsTimeOut) {
  const ServiceDestination& s = services[0];
  fail_relay(GetParam());
  const LinkId first = open(s);
  const TimeMs opened_at = net.now();
  const TimeMs deadline = *net.node(a).links().at(first).establishment_deadline;
  TimeMs established_at = 0;
  while (!established(first) && net.now() < deadline) {
    net.run_for(250, 250);
    if (established(first)) established_at = net.now();
  }
  ASSERT_TRUE(established(first)) << "not by the other relay before the first request's time-out";
  EXPECT_LT(established_at, deadline);
  EXPECT_GT(established_at, opened_at);
  EXPECT_EQ(path_requests_for(s.dest), 1u);
  EXPECT_EQ(net.events_of<node_event::LinkEstablished>(a).size(), 1u);
  EXPECT_TRUE(net.events_of<node_event::LinkClosed>(a).empty())
      << "the request left unanswered is told to no one";
  EXPECT_EQ(net.node(a).links().size(), 1u) << "the first request was dropped";
  EXPECT_EQ(net.events_of<node_event::LinkEstablished>(b).size(), 1u) << "b answered one request";
  const PathEntry* path = net.node(a).transport().storage().get_path(s.dest);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->next_hop, net.node(r2).identity().identity_hash());
  // The relay whole again gives the late answer of nothing: the link stays the one by r2.
  if (!GetParam()) {
    net.set_wire(a_r1, true);
    net.set_wire(r1_b, true);
  }
  net.run_for(30000);
  EXPECT_EQ(net.events_of<node_event::LinkEstablished>(a).size(), 1u);
  EXPECT_EQ(net.node(a).links().size(), 1u);
}

// Requests opened one after another while the relay is frozen (a send every 250 ms): those that
// left before the path moved and those after all go by the other relay before their time-outs,
// for one path request.
TEST_P(RelayFails, RequestsInFlightAllGoByTheOtherRelayForOnePathRequest) {
  const ServiceDestination& s = services[0];
  fail_relay(GetParam());
  std::vector<LinkId> opened;
  TimeMs deadline = 0;
  for (int i = 0; i < 24; ++i) {
    opened.push_back(open(s));
    deadline = std::max(deadline, *net.node(a).links().at(opened.back()).establishment_deadline);
    net.run_for(250, 250);
  }
  const auto all_up = [&] {
    return std::ranges::all_of(opened, [&](const LinkId& l) { return established(l); });
  };
  while (!all_up() && net.now() < deadline) net.run_for(250, 250);
  EXPECT_TRUE(all_up()) << "before the last request's time-out";
  EXPECT_EQ(path_requests_for(s.dest), 1u);
  EXPECT_EQ(net.events_of<node_event::LinkEstablished>(a).size(), opened.size());
  EXPECT_EQ(net.events_of<node_event::LinkEstablished>(b).size(), opened.size());
  EXPECT_TRUE(net.events_of<node_event::LinkClosed>(a).empty());
}

// The link that never establishes through a relay that froze or came back empty, while the
// other relay cannot be reached either: the path it went by is dropped and asked for anew, so
// the next attempt goes by a path that works, whether the host gave the link up at its own wait
// or the node timed it out.
TEST_P(RelayFails, ALinkThatNeverEstablishesAsksForAFreshPath) {
  const ServiceDestination& s = services[0];
  fail_relay(GetParam());
  net.set_wire(a_r2, false);
  // Restarted, the relay would hold the request until it learns b's path again, and carry it.
  net.set_wire(r1_b, false);
  const LinkId first = open(s);
  net.run_for(30000);
  ASSERT_FALSE(established(first));
  net.set_wire(a_r2, true);
  give_up(first);
  net.run();
  EXPECT_EQ(path_requests_for(s.dest), 1u);
  net.run_for(2000, 250);
  const LinkId second = open(s);
  net.run_for(3000, 250);
  EXPECT_TRUE(established(second)) << "the next attempt took the path that works";

  // The node's own time-out: the relay now on the path freezes, the other is whole again; the
  // node's retry goes by a fresh path within the link's establishment.
  net.absorb(a, net.node(a).close_link(second));
  if (!GetParam()) net.set_wire(a_r1, true);
  net.set_wire(r1_b, true);
  const PathEntry* path = net.node(a).transport().storage().get_path(s.dest);
  ASSERT_NE(path, nullptr);
  const bool via_r1 = path->next_hop == net.node(r1).identity().identity_hash();
  net.set_wire(via_r1 ? a_r1 : a_r2, false);
  net.set_wire(via_r1 ? r1_b : r2_b, false);
  // The other relay unreachable while the link looks for another way beside the held path.
  net.set_wire(via_r1 ? a_r2 : a_r1, false);
  const LinkId third = open(s);
  net.run_for(8000, 250);
  ASSERT_FALSE(established(third));
  net.set_wire(via_r1 ? a_r2 : a_r1, true);
  net.run_for(52000, 250);
  EXPECT_TRUE(established(third)) << "retried by the node along a fresh path";
  path = net.node(a).transport().storage().get_path(s.dest);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->next_hop, net.node(via_r1 ? r2 : r1).identity().identity_hash());
}

INSTANTIATE_TEST_SUITE_P(Ways, RelayFails, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Restarted" : "Frozen"; });

// A destination that is gone: each attempt gives its link up, and the path requests it costs are
// one at a time and spaced out more as they go unanswered, not one an attempt.
TEST_F(TwoRelays, ADestinationThatIsGoneCostsASpacedTrickleOfPathRequests) {
  const ServiceDestination& s = services[0];
  net.set_wire(r1_b, false);
  net.set_wire(r2_b, false);
  std::vector<TimeMs> asked;
  std::size_t seen = 0;
  const auto note_asks = [&] {
    for (std::size_t n = path_requests_for(s.dest); seen < n; ++seen) asked.push_back(net.now());
  };
  for (int attempt = 0; attempt < 40; ++attempt) {  // one every 30 s for 20 minutes
    const LinkId link = open(s);
    for (int second = 0; second < 30; ++second) {
      net.run_for(1000);
      note_asks();
    }
    ASSERT_FALSE(established(link));
    give_up(link);
    net.run();
    note_asks();
  }
  ASSERT_GE(asked.size(), 5u);
  EXPECT_LE(asked.size(), 8u) << "40 attempts";
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 20000u);
  EXPECT_GE(asked.back() - asked[asked.size() - 2], 300000u);

  // Back: its announce gives the path, and the next attempt goes at once.
  net.set_wire(r2_b, true);
  auto announced = net.node(b).announce(s.dest, {});
  ASSERT_TRUE(announced.has_value());
  net.absorb(b, std::move(*announced));
  net.run_for(5000, 250);
  const LinkId link = open(s);
  net.run_for(2000, 250);
  EXPECT_TRUE(established(link));
}

class SixtyFourServices : public TwoRelays {
 protected:
  std::size_t services_count() const override { return 64; }
};

// 64 destinations whose requests go unanswered at once through the frozen relay: one path
// request each, and every link is established by the other relay before its time-out.
TEST_F(SixtyFourServices, UnansweredAtOnceAskOnceEachAndAllAreEstablishedByTheOtherRelay) {
  fail_relay(false);
  std::vector<LinkId> first;
  for (const ServiceDestination& s : services) first.push_back(open(s));
  TimeMs deadline = 0;
  for (const LinkId& link : first)
    deadline = std::max(deadline, *net.node(a).links().at(link).establishment_deadline);
  const auto all_up = [&] {
    return std::ranges::all_of(first, [&](const LinkId& l) { return established(l); });
  };
  while (!all_up() && net.now() < deadline) net.run_for(250, 250);
  EXPECT_TRUE(all_up()) << "before the first requests' time-out";
  for (const ServiceDestination& s : services) EXPECT_EQ(path_requests_for(s.dest), 1u);
  EXPECT_EQ(net.events_of<node_event::LinkEstablished>(a).size(), services.size());
  EXPECT_EQ(net.events_of<node_event::LinkEstablished>(b).size(), services.size());
  EXPECT_EQ(net.node(a).links().size(), services.size());
}

// 64 destinations whose links time out at once through the frozen relay while the other is out
// of reach too: one path request each as they are given up, and every next attempt goes by the
// path that works.
TEST_F(SixtyFourServices, TimingOutAtOnceAskOnceEachAndAllGoByTheFreshPath) {
  fail_relay(false);
  net.set_wire(a_r2, false);
  std::vector<LinkId> first;
  for (const ServiceDestination& s : services) first.push_back(open(s));
  net.run_for(30000);
  net.set_wire(a_r2, true);
  for (const LinkId& link : first) give_up(link);
  net.run();
  for (const ServiceDestination& s : services) EXPECT_EQ(path_requests_for(s.dest), 1u);
  net.run_for(2000, 250);
  std::vector<LinkId> second;
  for (const ServiceDestination& s : services) second.push_back(open(s));
  net.run_for(3000, 250);
  std::size_t up = 0;
  for (const LinkId& link : second) up += established(link) ? 1 : 0;
  EXPECT_EQ(up, services.size());
}

// Keys drawn before the open serve the link on a node of the system's generator; a seeded node
// draws its own as before, so its stream and its request's bytes do not change.
TEST(NodeCore, KeysDrawnAheadOpenTheLinkOnlyOnANodeOfTheSystemsGenerator) {
  struct Opened {
    LinkId id;
    Key32 x25519_public;
    Key32 ed25519_public;
    bool established_both_ways = false;
  };
  const auto open = [](bool system_generator, std::optional<LinkKeys> keys) {
    NodeNetwork net;
    const std::size_t a = net.add_node({}, system_generator ? std::make_unique<OsRandomSource>() : nullptr);
    const std::size_t b = net.add_node();
    net.connect(a, 1, b, 1);
    DeterministicRandomSource random(5);
    const ServiceDestination service = announce_service(net, b, random);
    auto opened = net.node(a).open_link(service.dest, service.keys, std::move(keys));
    net.absorb(a, std::move(opened.output));
    net.run();
    const Link& link = net.node(a).links().at(opened.link_id).link;
    return Opened{opened.link_id, link.own_x25519_public, link.own_signing_key->public_key(),
                  link.status == LinkStatus::Active &&
                      net.node(b).links().at(opened.link_id).link.status == LinkStatus::Active};
  };
  DeterministicRandomSource drawn(99);
  const LinkKeys ahead = LinkKeys::draw(drawn);
  const Key32 ahead_x25519 = ahead.x25519_public;
  const Key32 ahead_ed25519 = ahead.signing_key.public_key();

  const Opened system = open(true, ahead);
  EXPECT_TRUE(system.established_both_ways);
  EXPECT_EQ(system.x25519_public, ahead_x25519);
  EXPECT_EQ(system.ed25519_public, ahead_ed25519);
  EXPECT_TRUE(open(true, std::nullopt).established_both_ways);

  const Opened seeded = open(false, ahead);
  const Opened seeded_alone = open(false, std::nullopt);
  EXPECT_TRUE(seeded.established_both_ways);
  EXPECT_NE(seeded.x25519_public, ahead_x25519);
  EXPECT_EQ(seeded.id, seeded_alone.id);
  EXPECT_EQ(seeded.x25519_public, seeded_alone.x25519_public);
  EXPECT_EQ(seeded.ed25519_public, seeded_alone.ed25519_public);
}

// A responder of the system's generator asks for its next keys once a link it answered is gone
// and answers the next request with them; a seeded responder never asks.
TEST(NodeCore, AResponderAsksForItsNextKeysAtTheEndOfAnExchange) {
  for (const bool system_generator : {true, false}) {
    SCOPED_TRACE(system_generator ? "system generator" : "seeded");
    NodeNetwork net;
    const std::size_t a = net.add_node();
    const std::size_t b = net.add_node({}, system_generator ? std::make_unique<OsRandomSource>() : nullptr);
    net.connect(a, 1, b, 1);
    DeterministicRandomSource random(5);
    const ServiceDestination service = announce_service(net, b, random);
    const auto establish = [&] {
      auto opened = net.node(a).open_link(service.dest, service.keys);
      net.absorb(a, std::move(opened.output));
      net.run();
      EXPECT_EQ(net.node(b).links().at(opened.link_id).link.status, LinkStatus::Active);
      return opened.link_id;
    };
    const LinkId first = establish();
    EXPECT_FALSE(net.node(b).wants_responder_keys());
    net.absorb(a, net.node(a).close_link(first));
    net.run();
    ASSERT_EQ(net.node(b).wants_responder_keys(), system_generator);
    if (!system_generator) continue;
    DeterministicRandomSource drawn(99);
    ResponderKeys ahead = ResponderKeys::draw(drawn);
    const Key32 ahead_public = ahead.x25519_public;
    net.node(b).give_responder_keys(std::move(ahead));
    EXPECT_FALSE(net.node(b).wants_responder_keys());
    const LinkId second = establish();
    EXPECT_EQ(net.node(b).links().at(second).link.own_x25519_public, ahead_public);
    // Used once: the request after it draws its own.
    const LinkId third = establish();
    EXPECT_NE(net.node(b).links().at(third).link.own_x25519_public, ahead_public);
  }
}

TEST(NodeCore, IdleNodeHasNoDeadlineAndAnnounceErrorsAreReported) {
  NodeNetwork net;
  const std::size_t n = net.add_node();
  NodeOutput output = net.node(n).handle_timeout();
  EXPECT_TRUE(output.actions.empty());
  EXPECT_TRUE(output.events.empty());
  DestinationHash unknown;
  unknown.bytes[0] = 1;
  EXPECT_EQ(net.node(n).announce(unknown, {}).error().kind(), AnnounceError::Kind::DestinationNotFound);

  DeterministicRandomSource random(3);
  const std::vector<std::string> aspects{"x"};
  auto plain =
      Destination::create(std::nullopt, DestinationDirection::In, DestinationType::Plain, "test", aspects);
  ASSERT_TRUE(plain.has_value());
  const DestinationHash plain_hash = plain->destination_hash;
  net.node(n).register_destination(std::move(*plain));
  EXPECT_EQ(net.node(n).announce(plain_hash, {}).error().message(), "Only SINGLE destinations can announce");
}

TEST(NodeCore, ManagementAnnouncesFollowTheirSchedule) {
  NodeNetwork net;
  const std::size_t a = net.add_node();
  const std::size_t b = net.add_node();
  net.connect(a, 1, b, 1);
  DeterministicRandomSource random(4);
  Destination destination = testing::make_node_destination(random, "managed");
  const DestinationHash hash = destination.destination_hash;
  net.node(a).register_destination(std::move(destination));
  net.node(a).add_management_destination(hash);
  net.run_for(14000);
  EXPECT_TRUE(net.events_of<node_event::AnnounceReceived>(b).empty());
  net.run_for(2000);
  EXPECT_EQ(net.events_of<node_event::AnnounceReceived>(b).size(), 1u);
  EXPECT_GE(*net.node(a).next_management_announce(), net.now() + 7200000 - 2000);
}

// Three nodes in a line, the middle one forwarding: the link, a request and a resource cross it.
TEST(NodeCore, ThreeNodesLinkRequestAndResourceThroughARelay) {
  NodeNetwork net;
  const std::size_t a = net.add_node();
  NodeSettings relay_settings;
  relay_settings.transport.enable_transport = true;
  const std::size_t r = net.add_node(relay_settings);
  const std::size_t b = net.add_node();
  net.connect(a, 1, r, 1);
  net.connect(r, 2, b, 1);
  DeterministicRandomSource random(6);
  Destination destination = testing::make_node_destination(random, "far");
  const DestinationHash dest = destination.destination_hash;
  const auto keys = destination.identity->public_key_bytes();
  net.node(b).register_destination(std::move(destination));
  auto announced = net.node(b).announce(dest, {});
  ASSERT_TRUE(announced.has_value());
  net.absorb(b, std::move(*announced));
  net.run();
  // The relay rebroadcasts the announce after a jitter.
  net.run_for(5000, 250);
  const auto paths = net.events_of<node_event::PathFound>(a);
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back().hops, 2);

  auto opened = net.node(a).open_link(dest, keys);
  EXPECT_TRUE(opened.routed);
  net.absorb(a, std::move(opened.output));
  net.run();
  ASSERT_EQ(net.events_of<node_event::LinkEstablished>(a).size(), 1u);
  ASSERT_EQ(net.events_of<node_event::LinkEstablished>(b).size(), 1u);
  const LinkId id = opened.link_id;
  EXPECT_TRUE(net.node(r).links().empty());

  net.node(b).register_request_handler(RequestHandler{"/far", RequestPolicy::AllowAll, {}, dest});
  auto sent = net.node(a).send_request(id, "/far", std::nullopt, std::nullopt);
  ASSERT_TRUE(sent.has_value());
  net.absorb(a, std::move(sent->second));
  net.run();
  ASSERT_EQ(net.events_of<node_event::RequestReceived>(b).size(), 1u);
  auto response = net.node(b).send_response(id, sent->first, std::nullopt);
  ASSERT_TRUE(response.has_value());
  net.absorb(b, std::move(*response));
  net.run();
  ASSERT_EQ(net.events_of<node_event::ResponseReceived>(a).size(), 1u);
  EXPECT_EQ(net.events_of<node_event::ResponseReceived>(a)[0].response_data, Bytes{0xC0});

  net.node(a).link_exact(id)->link.resource_strategy = static_cast<std::uint8_t>(ResourceStrategy::AcceptAll);
  const Bytes data = pattern(12000, 5);
  auto resource = net.node(b).send_resource(id, data, {});
  ASSERT_TRUE(resource.has_value());
  net.absorb(b, std::move(resource->second));
  net.run();
  const auto completed = net.events_of<node_event::ResourceCompleted>(a);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].data, data);
}

// Unfinished incoming resources hold memory only within their budgets: per source (the peer's
// address before anyone is authenticated, over any number of connections) and in all. Advertisements past
// either are refused; a transfer that ends gives its share back.
TEST(NodeCore, UnfinishedIncomingResourcesStayWithinTheirBudgets) {
  NodeNetwork net;
  const std::size_t sender1 = net.add_node();
  const std::size_t sender2 = net.add_node();
  // A 10000-byte resource sent uncompressed is charged a little over 10000 bytes: two fit on one
  // interface, three in all.
  NodeSettings settings;
  settings.incoming_resource_budget_per_source = 25000;
  settings.incoming_resource_budget = 35000;
  const std::size_t receiver = net.add_node(settings);
  const std::size_t sender3 = net.add_node();
  const std::size_t wire1 = net.connect(sender1, 1, receiver, 1);
  const std::size_t wire2 = net.connect(sender2, 1, receiver, 2);
  const std::size_t wire3 = net.connect(sender3, 1, receiver, 3);
  for (InterfaceId interface : {1, 3})
    net.node(receiver).transport().interface_sources()[interface] = "192.0.2.1";
  DeterministicRandomSource random(5);
  const auto [dest, keys] = announce_service(net, receiver, random);

  auto open = [&](std::size_t from) {
    auto opened = net.node(from).open_link(dest, keys);
    net.absorb(from, std::move(opened.output));
    net.run();
    net.node(receiver).link_exact(opened.link_id)->link.resource_strategy =
        static_cast<std::uint8_t>(ResourceStrategy::AcceptAll);
    return opened.link_id;
  };
  // The advertisement reaches the receiver; its requests are lost, so no part ever comes.
  std::uint8_t seed = 0;
  auto advertise = [&](std::size_t from, std::size_t wire, const LinkId& id) {
    ResourceSendOptions options;
    options.compress = false;
    auto started = net.node(from).send_resource(id, pattern(10000, ++seed), options);
    if (!started) {
      ADD_FAILURE() << "send_resource: " << started.error().message();
      return false;
    }
    const std::size_t before = net.events_of<node_event::ResourceTransferStarted>(receiver).size();
    net.absorb(from, std::move(started->second));
    net.set_wire(wire, false);
    net.run();
    net.set_wire(wire, true);
    return net.events_of<node_event::ResourceTransferStarted>(receiver).size() > before;
  };

  struct Step {
    std::size_t from;
    std::size_t wire;
    bool started;
  };
  const Step steps[] = {
      {sender1, wire1, true},   // 1 on interface 1
      {sender1, wire1, true},   // 2 on interface 1: its share is full
      {sender1, wire1, false},  // past the interface's share
      {sender3, wire3, false},  // another connection from the same address shares it
      {sender2, wire2, true},   // another interface still has room in all
      {sender2, wire2, false},  // past the budget in all, within its interface's share
  };
  std::vector<LinkId> links;
  for (const Step& step : steps) {
    links.push_back(open(step.from));
    EXPECT_EQ(advertise(step.from, step.wire, links.back()), step.started) << links.size();
  }

  // Closing a link whose transfer never finished gives its memory back to everyone.
  net.absorb(sender1, net.node(sender1).close_link(links[0]));
  net.run();
  EXPECT_FALSE(net.node(receiver).link_exact(links[0]) &&
               net.node(receiver).link_exact(links[0])->link.incoming_resource.has_value());
  EXPECT_TRUE(advertise(sender2, wire2, open(sender2)));
}

// Link requests that are never finished, each claiming the longest path there is: the node
// holds a bounded number of them, per source and in all, each waits no longer than a path the
// transport relays over can need, a source holding its share is refused before its key exchange,
// and a newcomer still links.
TEST(NodeCore, UnfinishedIncomingLinksStayWithinTheirBounds) {
  NodeNetwork net;
  NodeSettings settings;
  settings.unfinished_incoming_links_per_source = 2;
  settings.unfinished_incoming_links = 3;
  const std::size_t receiver = net.add_node(settings);
  const std::size_t sender = net.add_node();
  (void)net.connect(sender, 1, receiver, 9);
  DeterministicRandomSource random(6);
  const auto [dest, keys] = announce_service(net, receiver, random);
  Node& node = net.node(receiver);
  for (InterfaceId interface : {1, 2}) node.transport().interface_sources()[interface] = "192.0.2.1";
  node.transport().interface_sources()[3] = "192.0.2.2";
  node.transport().interface_sources()[4] = "192.0.2.3";
  node.transport().interface_sources()[5] = "192.0.2.4";
  node.transport().interface_sources()[6] = "192.0.2.2";
  node.transport().local_client_interfaces().insert(6);

  auto unfinished = [&] {
    std::set<LinkId> out;
    for (const auto& [id, node_link] : node.links())
      if (node_link.state.phase == LinkState::Phase::PendingIncoming) out.insert(id);
    return out;
  };
  struct Step {
    InterfaceId interface;
    int drops;  // the step whose link makes room, or -1
    bool refused = false;
  };
  // Two from one address over two connections fill its share, a third takes the place of its
  // oldest; once all three places are taken, a newcomer takes the oldest of the address holding
  // the most, while an address holding as many as any other is refused (a local client is not).
  const Step steps[] = {{1, -1}, {2, -1}, {1, 0}, {3, -1}, {4, 1}, {3, -1, true}, {5, 2}, {6, 3}};
  std::vector<LinkId> links;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Packet request = fresh_link_request(dest, random, 254);
    net.advance(10);
    const std::set<LinkId> before = unfinished();
    const std::uint64_t over_rate = node.transport().stats().link_request_ingress;
    NodeOutput output = node.handle_packet(steps[i].interface, *request.pack_to_vec());
    EXPECT_EQ(output.actions.empty(), steps[i].refused) << i;  // the proof, unless refused
    EXPECT_EQ(node.transport().stats().link_request_ingress - over_rate, steps[i].refused ? 1U : 0U) << i;
    net.absorb(receiver, std::move(output));
    std::set<LinkId> after = unfinished();
    for (const LinkId& id : before) after.erase(id);
    if (steps[i].refused) {
      EXPECT_EQ(unfinished(), before) << i;
      links.emplace_back();
      continue;
    }
    ASSERT_EQ(after.size(), 1U) << i;
    links.push_back(*after.begin());
    EXPECT_EQ(node.link_exact(links.back())->link.establishment_timeout_ms(), 6000U * 128 + 54000) << i;
    if (steps[i].drops >= 0) {
      EXPECT_FALSE(unfinished().contains(links[steps[i].drops])) << i;
    }
    EXPECT_LE(unfinished().size(), settings.unfinished_incoming_links) << i;
    EXPECT_EQ(node.unfinished_incoming_links(), unfinished().size()) << i;
  }
  EXPECT_EQ(unfinished(), (std::set<LinkId>{links[4], links[6], links[7]}));

  // A peer opening a link while every place is held links all the same.
  auto opened = net.node(sender).open_link(dest, keys);
  net.absorb(sender, std::move(opened.output));
  net.run();
  ASSERT_NE(node.link_exact(opened.link_id), nullptr);
  EXPECT_EQ(node.link_exact(opened.link_id)->state.phase, LinkState::Phase::Established);
  EXPECT_EQ(unfinished().size(), 2U);

  // The rest time out at their capped deadline, and nothing unfinished is left to wake for.
  net.advance(6000 * 128 + 54000 + 1);
  net.absorb(receiver, node.handle_timeout());
  EXPECT_TRUE(unfinished().empty());
  EXPECT_EQ(node.unfinished_incoming_links(), 0U);  // what the host waits for before trimming
}

// Each source may leave only so many incoming links unfinished: a request past that is refused
// before its key exchange (counted as over the link-request rate) until the budget refills at
// its slow pace, while a peer that finishes its links gets each one back and keeps linking.
TEST(NodeCore, LinksLeftUnfinishedSpendTheirSourcesBudgetAndFinishedOnesGiveItBack) {
  NodeNetwork net;
  NodeSettings settings;
  settings.transport.unfinished_link_ingress = {3, 1};
  const std::size_t receiver = net.add_node(settings);
  const std::size_t sender = net.add_node();
  (void)net.connect(sender, 1, receiver, 9);
  DeterministicRandomSource random(11);
  const auto [dest, keys] = announce_service(net, receiver, random);
  Node& node = net.node(receiver);
  node.transport().interface_sources()[1] = "192.0.2.1";
  node.transport().interface_sources()[9] = "192.0.2.9";

  // The peer links more times than the burst: each link it finishes gives its place back.
  for (int i = 0; i < 5; ++i) {
    auto opened = net.node(sender).open_link(dest, keys);
    net.absorb(sender, std::move(opened.output));
    net.run();
    ASSERT_NE(node.link_exact(opened.link_id), nullptr) << i;
    EXPECT_EQ(node.link_exact(opened.link_id)->state.phase, LinkState::Phase::Established) << i;
  }

  struct Step {
    TimeMs after_ms;  // waited before the request
    bool refused;
  };
  // Requests never finished: the burst, then one a second.
  const Step steps[] = {{10, false}, {10, false}, {10, false}, {10, true}, {1000, false}, {10, true}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Packet request = fresh_link_request(dest, random);
    net.advance(steps[i].after_ms);
    const std::size_t held = node.unfinished_incoming_links();
    const std::uint64_t over_rate = node.transport().stats().link_request_ingress;
    NodeOutput output = node.handle_packet(1, *request.pack_to_vec());
    EXPECT_EQ(output.actions.empty(), steps[i].refused) << i;
    EXPECT_EQ(node.transport().stats().link_request_ingress - over_rate, steps[i].refused ? 1U : 0U) << i;
    EXPECT_EQ(node.unfinished_incoming_links(), held + (steps[i].refused ? 0 : 1)) << i;
    net.absorb(receiver, std::move(output));
  }
}

// While few links are unfinished each waits the whole time its hop count sets, but not one from a
// source that left links unfinished lately: that one waits a round trip, so the trickle a flood's
// spent budget still lets in is gone within one after the flood.
TEST(NodeCore, ASourceThatLeftLinksUnfinishedWaitsARoundTripForItsNext) {
  NodeNetwork net;
  NodeSettings settings;
  settings.unfinished_incoming_links_per_source = 2;
  settings.transport.unfinished_link_ingress = {8, 0};
  const std::size_t receiver = net.add_node(settings);
  DeterministicRandomSource random(12);
  const auto [dest, keys] = announce_service(net, receiver, random);
  Node& node = net.node(receiver);
  node.transport().interface_sources()[1] = "192.0.2.1";
  node.transport().interface_sources()[2] = "192.0.2.2";
  constexpr TimeMs FULL = 6000U * 2 + 54000;  // one hop, once received
  constexpr TimeMs ROUND_TRIP = 10000;
  struct Step {
    InterfaceId interface;
    TimeMs wait;  // of the link the request opens
  };
  // The third from one address takes the place of its own oldest, which it left unfinished.
  const Step steps[] = {{1, FULL}, {1, FULL}, {1, ROUND_TRIP}, {2, FULL}, {1, ROUND_TRIP}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Packet request = fresh_link_request(dest, random, 1);
    net.advance(10);
    std::set<LinkId> before;
    for (const auto& [id, node_link] : node.links()) before.insert(id);
    net.absorb(receiver, node.handle_packet(steps[i].interface, *request.pack_to_vec()));
    const NodeLink* opened = nullptr;
    for (const auto& [id, node_link] : node.links())
      if (!before.contains(id)) opened = &node_link;
    ASSERT_NE(opened, nullptr) << i;
    ASSERT_TRUE(opened->establishment_deadline) << i;
    EXPECT_EQ(*opened->establishment_deadline - opened->state.at_ms, steps[i].wait) << i;
  }
}

// A flood of link requests that do not parse, from many addresses, is a few lines however long
// it runs: the sender chooses how often it errs, not how much the node writes.
TEST(NodeCore, MalformedLinkRequestsAreSummarisedNotLoggedOneByOne) {
  struct Lines final : log::LogBackend {
    std::vector<std::string> texts;
    log::Severity threshold(std::string_view /*target*/) override { return log::Severity::Debug; }
    void write(const log::LogRecord& record) override {
      if (record.text.find("malformed link request") != std::string_view::npos)
        texts.emplace_back(record.text);
    }
  } lines;
  log::install_backend(lines);
  NodeNetwork net;
  const std::size_t receiver = net.add_node();
  DeterministicRandomSource random(8);
  const auto [dest, keys] = announce_service(net, receiver, random);
  Node& node = net.node(receiver);
  constexpr InterfaceId SOURCES = 40;
  for (InterfaceId interface = 1; interface <= SOURCES; ++interface)
    node.transport().interface_sources()[interface] = fmt::format("192.0.2.{}", interface);
  for (int n = 0; n < 2000; ++n) {
    Packet request;
    request.packet_type = PacketType::LinkRequest;
    request.destination_type = DestinationType::Single;
    request.destination_hash = dest;
    request.data = PacketData(Bytes(10, static_cast<std::uint8_t>(n)));  // no pair of keys
    net.advance(1);
    net.absorb(receiver,
               node.handle_packet(static_cast<InterfaceId>(n % SOURCES + 1), *request.pack_to_vec()));
  }
  log::install_backend(log::stderr_backend());
  EXPECT_FALSE(lines.texts.empty());
  EXPECT_LE(lines.texts.size(), 5U) << fmt::format("{}", fmt::join(lines.texts, "\n"));
}

// Unfinished incoming links wait the whole establishment time their hop count sets only while
// few are held; past that, each waits a round trip for its RTT packet, those already held too, so
// a flood of requests claiming the longest path leaves nothing behind a round trip after it ends.
TEST(NodeCore, UnfinishedIncomingLinksPastAFewWaitARoundTrip) {
  NodeNetwork net;
  NodeSettings settings;
  settings.unfinished_incoming_links_waited_in_full = 2;
  const std::size_t receiver = net.add_node(settings);
  const std::size_t sender = net.add_node();
  (void)net.connect(sender, 1, receiver, 9);
  DeterministicRandomSource random(7);
  const auto [dest, keys] = announce_service(net, receiver, random);
  Node& node = net.node(receiver);

  // The wait of every unfinished incoming link, by id.
  auto waits = [&] {
    std::map<LinkId, TimeMs> out;
    for (const auto& [id, node_link] : node.links()) {
      if (node_link.state.phase != LinkState::Phase::PendingIncoming) continue;
      out[id] =
          node_link.establishment_deadline ? *node_link.establishment_deadline - node_link.state.at_ms : 0;
    }
    return out;
  };
  auto request = [&](std::uint8_t hops) {
    const Packet packet = fresh_link_request(dest, random, hops);
    net.advance(10);
    net.absorb(receiver, node.handle_packet(9, *packet.pack_to_vec()));
  };
  constexpr TimeMs FULL = 6000U * 128 + 54000;  // 255 hops, capped at the transport's 128
  constexpr TimeMs ROUND_TRIP = 10000;          // the traffic time-out before any RTT is known
  request(255);
  request(2);  // three hops once received
  EXPECT_EQ(waits().size(), 2U);
  for (const auto& [id, wait] : waits()) EXPECT_TRUE(wait == FULL || wait == 6000U * 3 + 54000) << wait;

  // A third passes the links waited for in full: it and those held wait a round trip.
  for (int i = 0; i < 3; ++i) request(255);
  ASSERT_EQ(waits().size(), 5U);
  for (const auto& [id, wait] : waits()) EXPECT_EQ(wait, ROUND_TRIP);

  // A peer linking meanwhile finishes within its round trip.
  auto opened = net.node(sender).open_link(dest, keys);
  net.absorb(sender, std::move(opened.output));
  net.run();
  ASSERT_NE(node.link_exact(opened.link_id), nullptr);
  EXPECT_EQ(node.link_exact(opened.link_id)->state.phase, LinkState::Phase::Established);

  // A round trip after the last request nothing unfinished is left; the next waits in full again.
  net.advance(ROUND_TRIP + 1);
  net.absorb(receiver, node.handle_timeout());
  EXPECT_TRUE(waits().empty());
  EXPECT_EQ(node.unfinished_incoming_links(), 0U);
  EXPECT_NE(node.link_exact(opened.link_id), nullptr);
  request(255);
  ASSERT_EQ(waits().size(), 1U);
  EXPECT_EQ(waits().begin()->second, FULL);
}

}  // namespace
}  // namespace morva::mesh
