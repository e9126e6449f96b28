// Node cores in a mesh of hubs: six hubs in a ring, edges on one hub or on two, and a hub mid-path
// that stops answering (frozen: its connections stay up and carry nothing) or comes back empty.
// A send is what the edge's transport makes of it: a link waited for 30 s, given up and opened
// again at once until one is established.
#include "mesh-core/node/node.hpp"
#include "mesh-core/node/node_test_support.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace morva::mesh {
namespace {

using testing::NodeNetwork;

constexpr TimeMs EDGE_LINK_WAIT_MS = 30000;
constexpr std::size_t HUBS = 6;

struct Service {
  std::size_t node = 0;
  DestinationHash dest;
  std::array<std::uint8_t, 64> keys{};
};

class HubRing {
 public:
  // Edge `e` dials the hubs `edges_on[e]`; each hub dials the next round the ring. The wires in
  // `cut_while_announcing` carry nothing while the edges announce, which sets who learns which way.
  explicit HubRing(const std::vector<std::vector<std::size_t>>& edges_on,
                   const std::vector<std::pair<std::size_t, std::size_t>>& cut_while_announcing = {}) {
    NodeSettings relay;
    relay.transport.enable_transport = true;
    for (std::size_t h = 0; h < HUBS; ++h) hubs_.push_back(net.add_node(relay));
    for (std::size_t h = 0; h < HUBS; ++h) ring_.push_back(join(hubs_[h], hubs_[(h + 1) % HUBS]));
    for (const auto& on : edges_on) {
      const std::size_t e = net.add_node();
      edges_.push_back(e);
      for (std::size_t h : on) join(e, hubs_[h]);
    }
    for (const auto& [from, to] : cut_while_announcing) net.set_wire(ring_wire(from, to), false);
    DeterministicRandomSource random(11);
    for (std::size_t e : edges_) {
      Destination destination = testing::make_node_destination(random, "edge");
      Service s{e, destination.destination_hash, destination.identity->public_key_bytes()};
      net.node(e).register_destination(std::move(destination));
      auto announced = net.node(e).announce(s.dest, {});
      EXPECT_TRUE(announced.has_value());
      if (announced) net.absorb(e, std::move(*announced));
      services.push_back(s);
    }
    net.run_for(30000, 250);  // the hubs pass the announces round the ring after their jitter
    for (const auto& [from, to] : cut_while_announcing) net.set_wire(ring_wire(from, to), true);
  }

  // Frozen: whatever it is sent goes nowhere, its connections stay.
  void freeze(std::size_t h, bool frozen) {
    for (std::size_t w : wires_of_[hubs_[h]]) net.set_wire(w, !frozen);
  }

  std::size_t hub(std::size_t h) const { return hubs_[h]; }
  std::size_t edge(std::size_t e) const { return edges_[e]; }
  std::size_t edges() const { return edges_.size(); }
  std::size_t ring_wire(std::size_t from, std::size_t to) const {
    return ring_[(to + 1) % HUBS == from ? to : from];
  }

  // Path requests for `dest` delivered anywhere so far.
  std::size_t path_requests_for(const DestinationHash& dest) {
    std::size_t n = 0;
    for (const auto& [to, bytes] : net.delivered()) {
      auto packet = Packet::unpack(bytes);
      if (!packet || packet->destination_hash != net.node(to).transport().path_request_destination())
        continue;
      const ByteView payload = packet->data.as_slice();
      if (payload.size() >= 16 && std::equal(dest.bytes.begin(), dest.bytes.end(), payload.begin())) ++n;
    }
    return n;
  }

  NodeNetwork net;
  std::vector<Service> services;

 private:
  std::size_t join(std::size_t a, std::size_t b) {
    const std::size_t w = net.connect(a, ++interfaces_[a], b, ++interfaces_[b]);
    wires_of_[a].push_back(w);
    wires_of_[b].push_back(w);
    return w;
  }

  std::vector<std::size_t> hubs_;
  std::vector<std::size_t> edges_;
  std::vector<std::size_t> ring_;  // ring_[h] joins hub h and hub h + 1
  std::map<std::size_t, InterfaceId> interfaces_;
  std::map<std::size_t, std::vector<std::size_t>> wires_of_;
};

// One send: its current link and when it was opened, the events that ended its waits.
struct Send {
  std::size_t from = 0;
  const Service* to = nullptr;
  LinkId link;
  TimeMs opened_at = 0;
  std::optional<TimeMs> established_at;
  int attempts = 0;
};

void open(NodeNetwork& net, Send& s) {
  auto opened = net.node(s.from).open_link(s.to->dest, s.to->keys);
  net.absorb(s.from, std::move(opened.output));
  s.link = opened.link_id;
  s.opened_at = net.now();
  ++s.attempts;
}

// How long the send's link, just opened, waits before it looks for another way.
TimeMs hedge_wait(NodeNetwork& net, const Send& s) {
  const auto found = net.node(s.from).links().find(s.link);
  if (found == net.node(s.from).links().end() || !found->second.hedge_at) {
    ADD_FAILURE() << "the send's link has no time to look for another way";
    return 0;
  }
  return *found->second.hedge_at - s.opened_at;
}

// Steps the sends 250 ms at a time until all are established or `until`: a link not
// established within the edge's wait is given up and another opened at once. Opens each first
// unless `opened`.
void run_sends(NodeNetwork& net, std::vector<Send>& sends, TimeMs until, bool opened = false) {
  if (!opened)
    for (Send& s : sends) open(net, s);
  net.run();
  const auto all_up = [&] {
    return std::ranges::all_of(sends, [](const Send& s) { return s.established_at.has_value(); });
  };
  while (!all_up() && net.now() < until) {
    net.run_for(250, 250);
    for (Send& s : sends) {
      if (s.established_at) continue;
      for (const auto& e : net.events_of<node_event::LinkEstablished>(s.from))
        if (e.link_id == s.link) s.established_at = net.now();
      if (s.established_at) {
        net.absorb(s.from, net.node(s.from).close_link(s.link));  // the envelope's link serves it alone
      } else if (net.now() - s.opened_at >= EDGE_LINK_WAIT_MS) {
        net.absorb(s.from, net.node(s.from).give_up_link(s.link));
        open(net, s);
      }
    }
  }
}

struct StopRow {
  const char* name;
  std::size_t hub;  // the hub on the way that stops answering
  bool restarted;   // comes back at once with empty tables, rather than frozen
};

class HubStops : public ::testing::TestWithParam<StopRow> {};

// Edge a on hub 0, edge b on hub 3: two ways of three hubs each, a's hub holding the one by
// hubs 1 and 2. A hub of that way stops answering as the send starts: the send is established by
// the other way within its first wait, before the hub is whole again, for a path request or two
// of the hubs on the way; the hub whole again changes nothing.
TEST_P(HubStops, ASendThroughItGoesByTheOtherWayBeforeItThaws) {
  const StopRow& row = GetParam();
  HubRing ring({{0}, {3}}, {{0, 5}});
  NodeNetwork& net = ring.net;
  const Service& b = ring.services[1];
  const PathEntry* held = net.node(ring.hub(0)).transport().storage().get_path(b.dest);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(held->next_hop, net.node(ring.hub(1)).identity().identity_hash())
      << "a's hub holds the way by hub 1";

  const std::size_t asked_before = ring.path_requests_for(b.dest);
  if (row.restarted)
    net.restart(ring.hub(row.hub));
  else
    ring.freeze(row.hub, true);
  std::vector<Send> sends{Send{ring.edge(0), &b, {}, 0, std::nullopt, 0}};
  const TimeMs thaw_at = net.now() + EDGE_LINK_WAIT_MS;
  run_sends(net, sends, thaw_at);
  ASSERT_TRUE(sends[0].established_at) << "not established before the hub was whole again";
  EXPECT_EQ(sends[0].attempts, 1) << "established within the send's first wait";
  EXPECT_LE(ring.path_requests_for(b.dest) - asked_before, 2 * HUBS) << "a request or two, passed round once";
  EXPECT_EQ(net.events_of<node_event::LinkEstablished>(b.node).size(), 1u) << "b answered one request";

  if (!row.restarted) ring.freeze(row.hub, false);
  net.run_for(30000, 250);
  EXPECT_EQ(net.events_of<node_event::LinkEstablished>(b.node).size(), 1u)
      << "nothing late comes of the thaw";
}

INSTANTIATE_TEST_SUITE_P(Rows, HubStops,
                         ::testing::Values(StopRow{"NextToTheSendersHubFrozen", 1, false},
                                           StopRow{"NextToTheReceiversHubFrozen", 2, false},
                                           StopRow{"NextToTheSendersHubRestarted", 1, true},
                                           StopRow{"NextToTheReceiversHubRestarted", 2, true},
                                           StopRow{"TheSendersOwnHubRestarted", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A send through the frozen hub is established once hub 0 has sent a's request another way; that
// late proof is no round trip of the way to b, so the next send to b, a hub of the way it went
// then frozen, looks for another way no later than the first did.
class HubFrozenTwice : public ::testing::TestWithParam<StopRow> {};

TEST_P(HubFrozenTwice, ALateProofLeavesTheNextSendsWaitAsItWas) {
  const StopRow& row = GetParam();
  HubRing ring({{0}, {3}}, {{0, 5}});
  NodeNetwork& net = ring.net;
  const Service& b = ring.services[1];
  std::vector<TimeMs> waits;
  for (int round = 0; round < 2; ++round) {
    // The way hub 0 holds: by hub 1 first, then by hub 5, the way the first send went.
    const std::size_t towards = round == 0 ? 1 : HUBS - 1;
    const std::size_t frozen = round == 0 ? row.hub : HUBS - row.hub;
    const PathEntry* held = net.node(ring.hub(0)).transport().storage().get_path(b.dest);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held->next_hop, net.node(ring.hub(towards)).identity().identity_hash())
        << "round " << round << ": hub 0 holds the way by hub " << towards;
    ring.freeze(frozen, true);
    std::vector<Send> sends{Send{ring.edge(0), &b, {}, 0, std::nullopt, 0}};
    open(net, sends[0]);
    waits.push_back(hedge_wait(net, sends[0]));
    net.run();
    const auto relayed = [&] { return net.node(ring.hub(0)).transport().storage().get_link(sends[0].link); };
    ASSERT_NE(relayed(), nullptr);
    const InterfaceId first_way = relayed()->next_hop_interface;
    run_sends(net, sends, net.now() + EDGE_LINK_WAIT_MS, true);
    ASSERT_TRUE(sends[0].established_at) << "round " << round << ": not established while the hub was frozen";
    EXPECT_EQ(sends[0].attempts, 1) << "round " << round << ": established within the send's first wait";
    ASSERT_NE(relayed(), nullptr);
    EXPECT_NE(relayed()->next_hop_interface, first_way) << "round " << round << ": hub 0 sent it another way";
    ring.freeze(frozen, false);
    net.run_for(30000, 250);
  }
  EXPECT_LE(waits[1], waits[0]) << "the second send waits no longer than the first before another way";
}

INSTANTIATE_TEST_SUITE_P(Rows, HubFrozenTwice,
                         ::testing::Values(StopRow{"NextToTheSendersHub", 1, false},
                                           StopRow{"NextToTheReceiversHub", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hub 1 slow on its way back to hub 0, but by less than a relay waits before another way: that
// round trip is b's, and the next send to b waits four of it before looking for another way.
TEST(HubMesh, ASlowWayThatAnswersLengthensTheNextWaitByItsRoundTrip) {
  HubRing ring(std::vector<std::vector<std::size_t>>{{0}, {1}});
  NodeNetwork& net = ring.net;
  const Service& b = ring.services[1];
  const auto send = [&](TimeMs slow_ms) {
    Send s{ring.edge(0), &b, {}, 0, std::nullopt, 0};
    net.hold_wire(ring.ring_wire(0, 1), ring.hub(1), true);
    open(net, s);
    const TimeMs wait = hedge_wait(net, s);
    net.run();
    net.run_for(slow_ms, 250);
    net.hold_wire(ring.ring_wire(0, 1), ring.hub(1), false);
    net.run();
    bool established = false;
    for (const auto& e : net.events_of<node_event::LinkEstablished>(s.from))
      established |= e.link_id == s.link;
    EXPECT_TRUE(established) << "once hub 1 let the proof go";
    net.absorb(s.from, net.node(s.from).close_link(s.link));
    net.run_for(5000, 250);
    return wait;
  };
  const TimeMs first = send(2000);
  EXPECT_EQ(send(0), 4 * 2000) << "four of the first's round trip, longer than the wait by hops";
  EXPECT_LT(first, 4 * 2000);
}

// Hub 1 only slow on its way back to hub 0: b's proof of the request it carried waits there while
// hub 0 sends the request again by hub 5, and once let go it still establishes the link, whose
// traffic then goes the way it was proved.
TEST(HubMesh, AProofBackByASlowHubAfterTheRequestWentAnotherWayStillEstablishesTheLink) {
  HubRing ring({{0}, {3}}, {{0, 5}});
  NodeNetwork& net = ring.net;
  const Service& b = ring.services[1];
  net.hold_wire(ring.ring_wire(0, 1), ring.hub(1), true);
  std::vector<Send> sends{Send{ring.edge(0), &b, {}, 0, std::nullopt, 0}};
  open(net, sends[0]);
  net.run();
  net.run_for(10000, 250);
  const auto established = [&] {
    for (const auto& e : net.events_of<node_event::LinkEstablished>(ring.edge(0)))
      if (e.link_id == sends[0].link) return true;
    return false;
  };
  ASSERT_FALSE(established()) << "its proof is held at hub 1";
  const LinkEntry* relayed = net.node(ring.hub(0)).transport().storage().get_link(sends[0].link);
  ASSERT_NE(relayed, nullptr);
  ASSERT_TRUE(relayed->former_next_hop_interface.has_value()) << "hub 0 sent the request again another way";
  const InterfaceId towards_hub1 = *relayed->former_next_hop_interface;
  net.hold_wire(ring.ring_wire(0, 1), ring.hub(1), false);
  net.run();
  EXPECT_TRUE(established()) << "by the proof hub 1 let go";
  relayed = net.node(ring.hub(0)).transport().storage().get_link(sends[0].link);
  ASSERT_NE(relayed, nullptr);
  EXPECT_TRUE(relayed->validated);
  EXPECT_EQ(relayed->next_hop_interface, towards_hub1);
  EXPECT_EQ(net.events_of<node_event::LinkEstablished>(b.node).size(), 1u);
}

// Twelve edges, half on one hub and half on two neighbours, each sending to every other whose
// hubs stay whole while hub 1 is frozen: every send is established within its first wait.
TEST(HubMesh, EverySendBetweenEdgesThatStayUpIsEstablishedWithinItsFirstWaitWhileAHubIsFrozen) {
  std::vector<std::vector<std::size_t>> on;
  for (std::size_t i = 0; i < 12; ++i) {
    if (i % 2 == 0)
      on.push_back({i / 2});
    else
      on.push_back({i / 2, (i / 2 + 1) % HUBS});
  }
  HubRing ring(on);
  NodeNetwork& net = ring.net;
  const std::size_t frozen = 1;
  ring.freeze(frozen, true);
  std::vector<Send> sends;
  for (std::size_t i = 0; i < ring.edges(); ++i) {
    for (std::size_t j = 0; j < ring.edges(); ++j) {
      const std::vector<std::size_t> only_frozen{frozen};
      if (i != j && on[i] != only_frozen && on[j] != only_frozen)
        sends.push_back(Send{ring.edge(i), &ring.services[j], {}, 0, std::nullopt, 0});
    }
  }
  run_sends(net, sends, net.now() + 4 * EDGE_LINK_WAIT_MS);
  std::vector<std::string> late;
  for (const Send& s : sends) {
    if (!s.established_at || s.attempts > 1)
      late.push_back(fmt::format("{} -> {}: {} attempts", s.from, s.to->node, s.attempts));
  }
  EXPECT_TRUE(late.empty()) << fmt::format("{}", fmt::join(late, "\n"));
}

}  // namespace
}  // namespace morva::mesh
