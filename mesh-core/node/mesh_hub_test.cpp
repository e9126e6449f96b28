// Node cores in a mesh of hubs: six hubs in a ring, edges on one hub or on two, and a hub mid-path
// that stops answering (frozen: its connections stay up and carry nothing) or comes back empty.
// A send is what the edge's transport makes of it: a link waited for 30 s, given up and opened
// again at once until one is established.
#include "mesh-core/node/node.hpp"
#include "mesh-core/node/node_log.hpp"
#include "mesh-core/node/node_test_support.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <ranges>
#include <set>

namespace morva::mesh {
namespace {

using testing::NodeNetwork;

constexpr TimeMs EDGE_LINK_WAIT_MS = 30000;
constexpr std::size_t HUBS = 6;

struct Service {
  std::size_t node = 0;
  DestinationHash dest;
  std::array<std::uint8_t, 64> keys{};
  std::optional<Destination> destination;  // registered again at each start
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
      Service s{e, destination.destination_hash, destination.identity->public_key_bytes(), destination};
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
    const InterfaceId ia = ++interfaces_[a];
    const InterfaceId ib = ++interfaces_[b];
    const std::size_t w = net.connect(a, ia, b, ib);
    wires_of_[a].push_back(w);
    wires_of_[b].push_back(w);
    ends_.push_back({{a, ia}, {b, ib}});
    return w;
  }

 public:
  // Node `n` killed (its wires carry nothing; the nodes dialling it see the connection end) or
  // started again with empty tables, the connections made again on both sides, an edge's
  // destination registered and announced as a start does.
  void kill(std::size_t n) {
    for (std::size_t w : wires_of_[n]) {
      net.set_wire(w, false);
      const auto& [dialler, listener] = ends_[w];
      if (listener.first == n)
        net.absorb(dialler.first, net.node(dialler.first).connection_lost(dialler.second));
    }
  }
  void start(std::size_t n, bool own_clock = false) {
    net.restart(n, own_clock);
    for (std::size_t w : wires_of_[n]) net.set_wire(w, true);
    for (Service& s : services) {
      if (s.node != n) continue;
      net.node(n).register_destination(*s.destination);
      auto announced = net.node(n).announce(s.dest, {});
      if (announced) net.absorb(n, std::move(*announced));
    }
    for (std::size_t w : wires_of_[n]) {
      const auto& [dialler, listener] = ends_[w];
      net.absorb(dialler.first, net.node(dialler.first).interface_up(dialler.second));
      net.absorb(listener.first, net.node(listener.first).interface_up(listener.second));
    }
  }
  std::vector<std::size_t> nodes_behind(std::size_t n) const {
    std::vector<std::size_t> out;
    for (std::size_t w : wires_of_.at(n))
      out.push_back(ends_[w].first.first == n ? ends_[w].second.first : ends_[w].first.first);
    return out;
  }

 private:
  std::vector<std::pair<std::pair<std::size_t, InterfaceId>, std::pair<std::size_t, InterfaceId>>>
      ends_;  // dialler, listener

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

// Edge a on hubs 3 and 4, started again with no path: its request goes out on both, each hub
// carries its copy, and the copy that comes second to a hub both ways meet at is dropped there as
// seen. That copy's missing proof says nothing of the paths it went by: no hub holds one
// unresponsive, and the link is established by the copy that went first.
TEST(HubMesh, ARequestSentWithNoPathLeavesThePathsItsCopiesWentByAsTheyWere) {
  HubRing ring({{3, 4}, {0}});
  NodeNetwork& net = ring.net;
  const Service& b = ring.services[1];
  ring.kill(ring.edge(0));
  ring.start(ring.edge(0));
  net.run_for(5000, 250);
  (void)net.node(ring.edge(0)).transport().drop_path(b.dest);  // none heard since its start
  ASSERT_EQ(net.node(ring.edge(0)).transport().storage().get_path(b.dest), nullptr);
  std::vector<Send> sends{Send{ring.edge(0), &b, {}, 0, std::nullopt, 0}};
  run_sends(net, sends, net.now() + EDGE_LINK_WAIT_MS);
  ASSERT_TRUE(sends[0].established_at) << "not established within its wait";
  EXPECT_EQ(sends[0].attempts, 1);
  net.run_for(20000, 250);
  for (std::size_t h = 0; h < HUBS; ++h)
    EXPECT_NE(net.node(ring.hub(h)).transport().storage().path_state(b.dest), PathState::Unresponsive)
        << "hub " << h << " holds the path to b unresponsive";
}

// Hub 1 frozen on the way from hub 0 to b and c: the first send through it waits a hop's wait
// before hub 0 (and a) look for another way, and learn that hub 1 says nothing at all; the next
// send by it, to c, looks for another way at once and is established sooner than the first.
TEST(HubMesh, OnceAHubSaysNothingAfterARequestTheNextSendsByItLookForAnotherWayAtOnce) {
  HubRing ring({{0}, {3}, {3}}, {{0, 5}});
  NodeNetwork& net = ring.net;
  for (std::size_t to : {1, 2}) {
    const PathEntry* held = net.node(ring.hub(0)).transport().storage().get_path(ring.services[to].dest);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held->next_hop, net.node(ring.hub(1)).identity().identity_hash())
        << "hub 0 holds the way by hub 1";
  }
  ring.freeze(1, true);
  std::vector<TimeMs> took;
  for (std::size_t to : {1, 2}) {
    std::vector<Send> sends{Send{ring.edge(0), &ring.services[to], {}, 0, std::nullopt, 0}};
    run_sends(net, sends, net.now() + EDGE_LINK_WAIT_MS);
    ASSERT_TRUE(sends[0].established_at) << "send to edge " << to << " not established within its wait";
    took.push_back(*sends[0].established_at - sends[0].opened_at);
  }
  EXPECT_LT(took[1], took[0]) << "the send after hub 1 was found silent waits less than the first";
  EXPECT_LT(took[1], 1500U * 3) << "no hop's wait: hub 0's path to c has three hops by hub 1";
}

// Edge b killed and started again as a process is, its clock from zero: its announces after the
// start are later than those before on any clock but its own. Every hub takes the new one and
// passes it on, and a hears b again (what ends a's back-off of its rows to b).
TEST(HubMesh, AnEdgeStartedAgainIsHeardAgainAcrossTheHubs) {
  HubRing ring(std::vector<std::vector<std::size_t>>{{0}, {3}});
  NodeNetwork& net = ring.net;
  const Service& b = ring.services[1];
  const auto heard_by_a = [&] {
    return std::ranges::count_if(net.events_of<node_event::AnnounceReceived>(ring.edge(0)),
                                 [&](const auto& e) { return e.announce.destination_hash == b.dest; });
  };
  net.run_for(60000, 250);  // b's announces held round the ring are a minute and more old on its clock
  const auto heard_before = heard_by_a();
  ring.kill(b.node);
  net.run_for(3000, 250);
  const TimeMs started_at = net.now();
  ring.start(b.node, true);
  net.run_for(30000, 250);
  EXPECT_GT(heard_by_a(), heard_before) << "a did not hear b's announce after its start";
  const auto held_since_start = [&](std::size_t node) {
    const PathEntry* held = net.node(node).transport().storage().get_path(b.dest);
    return held != nullptr && latest_announce_timestamp(held->random_hashes) >= started_at / 1000;
  };
  for (std::size_t h = 0; h < HUBS; ++h)
    EXPECT_TRUE(held_since_start(ring.hub(h))) << "hub " << h << " holds no announce of b's since its start";
  EXPECT_TRUE(held_since_start(ring.edge(0))) << "a holds no announce of b's since its start";
}

struct LostRow {
  const char* name;
  std::vector<std::vector<std::size_t>> edges_on;  // a, then b
};

class HubReceiverKilled : public ::testing::TestWithParam<LostRow> {};

// b killed as a's request goes out, so the request dies on b's wire, and started again 5 s later
// (past a's wait before another way, which finds none): b's start announce sends the request
// again, and the link is established as b is back, not at a's time-out.
TEST_P(HubReceiverKilled, ARequestLostWithTheReceiverGoesAgainOnItsStartAnnounce) {
  HubRing ring(GetParam().edges_on);
  NodeNetwork& net = ring.net;
  const Service& b = ring.services[1];
  ring.kill(b.node);
  std::vector<Send> sends{Send{ring.edge(0), &b, {}, 0, std::nullopt, 0}};
  open(net, sends[0]);
  net.run();
  net.run_for(5000, 250);
  ASSERT_TRUE(net.events_of<node_event::LinkEstablished>(ring.edge(0)).empty());
  const std::size_t heard_before = net.events_of<node_event::PathFound>(ring.edge(0)).size();
  ring.start(b.node);
  const auto heard = [&] {
    const auto found = net.events_of<node_event::PathFound>(ring.edge(0));
    return std::any_of(found.begin() + static_cast<std::ptrdiff_t>(heard_before), found.end(),
                       [&](const node_event::PathFound& e) { return e.destination_hash == b.dest; });
  };
  for (const TimeMs until = net.now() + 10000; !heard();) {
    ASSERT_LT(net.now(), until) << "b's start announce did not reach a";
    net.run_for(250, 250);
  }
  const TimeMs heard_at = net.now();
  run_sends(net, sends, sends[0].opened_at + EDGE_LINK_WAIT_MS, true);
  ASSERT_TRUE(sends[0].established_at) << "not established within a's wait";
  EXPECT_EQ(sends[0].attempts, 1) << "established by a's first link";
  EXPECT_LE(*sends[0].established_at, heard_at + 250) << "within a step of b's announce reaching a";
}

INSTANTIATE_TEST_SUITE_P(Rows, HubReceiverKilled,
                         ::testing::Values(LostRow{"OnTheSendersHub", {{0}, {0}}},
                                           LostRow{"ThreeHubsAway", {{0}, {3}}},
                                           LostRow{"ThreeHubsAwayOnTwo", {{0, 1}, {3, 4}}}),
                         [](const auto& info) { return std::string(info.param.name); });

class HubReceiverFrozen : public ::testing::TestWithParam<LostRow> {};

// b frozen 45 s while every other edge sends to it again and again: the mesh looks for other ways
// meanwhile and bends its paths to b round the ring. Once b is back the paths to it are as short
// as before the freeze, on every node, and a send then is established at once.
TEST_P(HubReceiverFrozen, ThePathsToItAreAsShortAsBeforeOnceItIsBack) {
  HubRing ring(GetParam().edges_on);
  NodeNetwork& net = ring.net;
  const Service& b = ring.services[1];
  std::map<std::size_t, std::uint8_t> hops_before;
  for (std::size_t n = 0; n < HUBS + ring.edges(); ++n) {
    if (n == b.node) continue;
    const PathEntry* path = net.node(n).transport().storage().get_path(b.dest);
    ASSERT_NE(path, nullptr) << "node " << n << " holds no path to b";
    hops_before[n] = path->hops;
  }
  net.pause(b.node, true);
  for (int round = 0; round < 3; ++round) {
    std::vector<Send> sends;
    for (std::size_t e = 0; e < ring.edges(); ++e)
      if (ring.edge(e) != b.node) sends.push_back(Send{ring.edge(e), &b, {}, 0, std::nullopt, 0});
    for (Send& s : sends) open(net, s);
    net.run();
    net.run_for(15000, 250);
    for (Send& s : sends) net.absorb(s.from, net.node(s.from).give_up_link(s.link));
  }
  net.pause(b.node, false);
  net.run_for(5000, 250);
  for (const auto& [n, hops] : hops_before) {
    const PathEntry* path = net.node(n).transport().storage().get_path(b.dest);
    ASSERT_NE(path, nullptr) << "node " << n << " holds no path to b after its thaw";
    EXPECT_EQ(path->hops, hops) << "node " << n << "'s path to b after its thaw";
  }
  std::vector<Send> sends{Send{ring.edge(0), &b, {}, 0, std::nullopt, 0}};
  run_sends(net, sends, net.now() + EDGE_LINK_WAIT_MS);
  ASSERT_TRUE(sends[0].established_at);
  EXPECT_LE(*sends[0].established_at, sends[0].opened_at + 250) << "at the first step";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HubReceiverFrozen,
    ::testing::Values(LostRow{"ThreeHubsAway", {{0}, {3}}}, LostRow{"ThreeHubsAwayOnTwo", {{0, 1}, {3, 4}}},
                      LostRow{"SentToFromEveryHub", {{3}, {0}, {1}, {2}, {4}, {5}, {5, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A mesh under churn, in virtual time ------------------------------------------------------------

// A node stopped for a while: killed (started again empty `down_ms` later) or frozen.
struct Stop {
  std::size_t node = 0;
  bool killed = false;
  TimeMs at = 0;
  TimeMs down_ms = 0;
};

struct ChurnFigures {
  std::vector<double> after_return;  // delivery minus the later of the send and the receiver's return, s
  std::vector<double> after_both;    // delivery minus the later of the send and either end's return, s
  // Delivery minus the later of the send and the last time either end became reachable again
  // (itself back, or a hub of it back when all its hubs were stopped): what a node can end, s.
  std::vector<double> after_reachable;
  // The sends over 10 s from the receiver's return, by what they waited on; those whose wait
  // after both ends were reachable was over 10 s, each with its links.
  std::map<std::string, std::size_t> causes;
  std::vector<std::string> own_waits;
  std::vector<double> ends_up;          // delivery minus the send, for sends whose two ends stayed up
  std::vector<std::string> late;        // the sends whose two ends stayed up, over the bound
  std::size_t ends_up_tried_again = 0;  // of those, the ones that needed a second link
  std::size_t undelivered = 0;
  double frames_a_second = 0;
};

double at_share(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

std::string describe(const std::vector<double>& v) {
  const auto over = std::ranges::count_if(v, [](double d) { return d > 30.0; });
  return fmt::format("{} sends, p50 {:.2f} s, p90 {:.2f} s, p99 {:.2f} s, max {:.2f} s, {} over 30 s",
                     v.size(), at_share(v, 0.5), at_share(v, 0.9), at_share(v, 0.99),
                     v.empty() ? 0.0 : *std::ranges::max_element(v), over);
}

// A send every `every_ms` between two edges drawn at random for `sending_ms`, the stops applied as
// they come, then `drain_ms` more for the sends still out. A send is the edge's: a link waited for
// 30 s, given up and opened again at once; a link closed under it is opened again at once; a
// sender stopped holds its sends until it is back. A send whose two ends stayed up and took
// longer than `bound_ms` is told in `late` with its attempts.
ChurnFigures run_churn(HubRing& ring, std::vector<Stop> stops, TimeMs sending_ms, TimeMs every_ms,
                       TimeMs drain_ms, TimeMs bound_ms, std::uint32_t seed) {
  NodeNetwork& net = ring.net;
  struct ChurnSend {
    std::size_t from = 0;  // edge indexes
    std::size_t to = 0;
    TimeMs sent_at = 0;
    std::optional<LinkId> link;
    TimeMs opened_at = 0;
    std::optional<TimeMs> done;
    int attempts = 0;
    std::vector<LinkId> links;  // each attempt's, for the trace of a late one
    // Each attempt: opened, ended, how ('E' established, 'T' timed out by the node, 'G' given up
    // at the edge's wait, 'L' its connection lost, 'X' its sender stopped), its hops.
    struct Attempt {
      TimeMs opened = 0;
      TimeMs ended = 0;
      char how = '?';
      int hops = 0;
    };
    std::vector<Attempt> trail;
  };
  std::vector<ChurnSend> sends;
  std::map<LinkId, std::size_t> by_link;
  std::map<std::size_t, std::vector<std::pair<TimeMs, TimeMs>>> stopped;  // node: its stops, [from, to)
  std::set<std::size_t> down;                                             // killed or frozen now
  std::map<std::size_t, std::size_t> seen;                                // node: events read
  std::ranges::sort(stops, {}, &Stop::at);
  std::vector<std::pair<TimeMs, std::size_t>> ends;  // when a stop ends, and which
  std::mt19937 random(seed);
  const TimeMs t0 = net.now();
  const std::size_t frames0 = net.delivered().size();
  const auto open_send = [&](std::size_t i) {
    ChurnSend& s = sends[i];
    const std::size_t from = ring.edge(s.from);
    auto opened = net.node(from).open_link(ring.services[s.to].dest, ring.services[s.to].keys);
    net.absorb(from, std::move(opened.output));
    s.link = opened.link_id;
    by_link[opened.link_id] = i;
    s.opened_at = net.now();
    ++s.attempts;
    s.links.push_back(opened.link_id);
    s.trail.push_back({net.now(), 0, '?', 0});
  };
  const auto end_attempt = [&](ChurnSend& s, char how, int hops) {
    if (s.trail.empty() || s.trail.back().how != '?') return;
    s.trail.back().ended = net.now();
    s.trail.back().how = how;
    s.trail.back().hops = hops;
  };
  std::size_t next_stop = 0;
  TimeMs next_send = t0;
  for (;;) {
    const TimeMs now = net.now();
    while (next_stop < stops.size() && t0 + stops[next_stop].at <= now) {
      const Stop& stop = stops[next_stop++];
      if (down.contains(stop.node)) continue;  // already stopped
      down.insert(stop.node);
      stopped[stop.node].emplace_back(now, now + stop.down_ms);
      ends.emplace_back(now + stop.down_ms, next_stop - 1);
      if (stop.killed) {
        ring.kill(stop.node);
        for (ChurnSend& s : sends)  // its links go with it, its sends wait for its start
          if (!s.done && ring.edge(s.from) == stop.node && s.link) {
            by_link.erase(*std::exchange(s.link, std::nullopt));
            end_attempt(s, 'X', 0);
          }
      } else {
        net.pause(stop.node, true);
      }
    }
    for (auto it = ends.begin(); it != ends.end();) {
      if (it->first > now) {
        ++it;
        continue;
      }
      const Stop& stop = stops[it->second];
      if (stop.killed) {
        ring.start(stop.node);
        seen[stop.node] = net.events(stop.node).size();
      } else {
        net.pause(stop.node, false);
      }
      down.erase(stop.node);
      it = ends.erase(it);
    }
    const bool sending = now < t0 + sending_ms;
    while (sending && next_send <= now) {
      ChurnSend s;
      s.from = random() % ring.edges();
      s.to = (s.from + 1 + random() % (ring.edges() - 1)) % ring.edges();
      s.sent_at = next_send;
      sends.push_back(s);
      next_send += every_ms;
    }
    for (std::size_t i = 0; i < sends.size(); ++i) {
      ChurnSend& s = sends[i];
      const std::size_t from = ring.edge(s.from);
      if (s.done || down.contains(from)) continue;
      if (!s.link) {
        open_send(i);
      } else if (now - s.opened_at >= EDGE_LINK_WAIT_MS) {
        by_link.erase(*s.link);
        end_attempt(s, 'G', 0);
        net.absorb(from, net.node(from).give_up_link(*s.link));
        open_send(i);
      }
    }
    if (!sending && std::ranges::all_of(sends, [](const ChurnSend& s) { return s.done.has_value(); })) break;
    if (now >= t0 + sending_ms + drain_ms) break;
    net.run_for(250, 250);
    for (std::size_t e = 0; e < ring.edges(); ++e) {
      const std::size_t n = ring.edge(e);
      auto& events = net.events(n);
      for (std::size_t k = seen[n]; k < events.size(); ++k) {
        LinkId id;
        bool established = false;
        char how = 'E';
        if (const auto* up = std::get_if<node_event::LinkEstablished>(&events[k]); up && up->is_initiator) {
          id = up->link_id;
          established = true;
        } else if (const auto* closed = std::get_if<node_event::LinkClosed>(&events[k]);
                   closed && closed->is_initiator) {
          id = closed->link_id;
          how = closed->reason == LinkCloseReason::ConnectionLost ? 'L' : 'T';
        } else {
          continue;
        }
        const auto found = by_link.find(id);
        if (found == by_link.end()) continue;
        ChurnSend& s = sends[found->second];
        by_link.erase(found);
        s.link.reset();  // closed: opened again at the next step
        const NodeLink* link = net.node(n).find_link(id);
        end_attempt(s, how, link != nullptr ? link->link.hops : 0);
        if (established) {
          s.done = net.now();
          net.absorb(n, net.node(n).close_link(id));  // the envelope's link serves it alone
        }
      }
      seen[n] = events.size();
    }
  }
  ChurnFigures figures;
  const auto stopped_within = [&](std::size_t node, TimeMs from, TimeMs to) {
    for (const auto& [a, b] : stopped[node])
      if (a < to && from < b) return true;
    return false;
  };
  for (const ChurnSend& s : sends) {
    if (!s.done) {
      ++figures.undelivered;
      continue;
    }
    const std::size_t from = ring.edge(s.from);
    const std::size_t to = ring.edge(s.to);
    // The later of the send and an end's last return before the delivery.
    const auto back_by = [&](std::size_t node, TimeMs start) {
      for (const auto& [a, b] : stopped[node])
        if (b <= *s.done) start = std::max(start, b);
      return start;
    };
    const TimeMs receiver_back = back_by(to, s.sent_at);
    figures.after_return.push_back(static_cast<double>(*s.done - receiver_back) / 1000.0);
    figures.after_both.push_back(static_cast<double>(*s.done - back_by(from, receiver_back)) / 1000.0);
    // The last time before the delivery that `end` became reachable: itself back, or a hub back
    // while all its hubs were stopped.
    const std::vector<std::size_t> from_hubs = ring.nodes_behind(from);
    const std::vector<std::size_t> to_hubs = ring.nodes_behind(to);
    const auto stopped_at = [&](std::size_t node, TimeMs t) { return stopped_within(node, t, t + 1); };
    const auto unreachable_at = [&](std::size_t end, const std::vector<std::size_t>& hubs, TimeMs t) {
      return stopped_at(end, t) || std::ranges::all_of(hubs, [&](std::size_t h) { return stopped_at(h, t); });
    };
    const auto reachable_by = [&](std::size_t end, const std::vector<std::size_t>& hubs, TimeMs start) {
      std::vector<std::size_t> nodes = hubs;
      nodes.push_back(end);
      for (std::size_t node : nodes)
        for (const auto& [a, b] : stopped[node])
          if (b <= *s.done && b > start && unreachable_at(end, hubs, b - 1)) start = b;
      return start;
    };
    const TimeMs reachable = reachable_by(from, from_hubs, reachable_by(to, to_hubs, s.sent_at));
    figures.after_reachable.push_back(static_cast<double>(*s.done - reachable) / 1000.0);
    if (*s.done - receiver_back > 10000) {
      // What the wait from the receiver's return went on: a stop no node can end (the sender's
      // own, or an end's only hub), or, past the time both ends were reachable, the nodes' own.
      const auto overlap = [&](std::size_t node) {
        TimeMs total = 0;
        for (const auto& [a, b] : stopped[node])
          if (a < *s.done && receiver_back < b) total += std::min(b, *s.done) - std::max(a, receiver_back);
        return total;
      };
      std::vector<std::pair<std::string, TimeMs>> stops_on;  // what stopped, and how long of the wait
      if (const TimeMs d = overlap(from); d > 0) stops_on.emplace_back("the sender stopped", d);
      for (const auto& [hubs, who] : {std::pair{&from_hubs, "sender"}, std::pair{&to_hubs, "receiver"}})
        if (hubs->size() == 1)
          if (const TimeMs d = overlap((*hubs)[0]); d > 0)
            stops_on.emplace_back(fmt::format("the {}'s only hub stopped", who), d);
      const TimeMs own = *s.done - reachable;
      if (own > 10000) {
        ++figures.causes["the nodes' own wait"];
        std::string text = fmt::format(
            "edge {} (hubs {}) -> edge {} (hubs {}) sent at {:.2f} s: {:.2f} s after both ends were "
            "reachable",
            s.from, fmt::join(from_hubs, ","), s.to, fmt::join(to_hubs, ","),
            static_cast<double>(s.sent_at - t0) / 1000.0, static_cast<double>(own) / 1000.0);
        for (const auto& [stop, d] : stops_on)
          text += fmt::format("; {} {:.2f} s", stop, static_cast<double>(d) / 1000.0);
        for (std::size_t h = 0; h < HUBS; ++h)
          if (stopped_within(ring.hub(h), reachable, *s.done))
            text += fmt::format("; hub {} stopped meanwhile", h);
        for (const auto& attempt : s.trail)
          text += fmt::format("; link {:.2f}-{:.2f} s {} by {} hops",
                              static_cast<double>(attempt.opened - t0) / 1000.0,
                              static_cast<double>(attempt.ended - t0) / 1000.0, attempt.how, attempt.hops);
        figures.own_waits.push_back(std::move(text));
      } else {
        std::string cause;
        for (const auto& [stop, d] : stops_on) cause += (cause.empty() ? "" : ", ") + stop;
        ++figures.causes[cause.empty() ? "another stop" : cause];
      }
    }
    // Its ends, and hubs an end has no other way through, stayed up.
    bool up = !stopped_within(from, s.sent_at, *s.done) && !stopped_within(to, s.sent_at, *s.done);
    for (std::size_t end : {from, to}) {
      const std::vector<std::size_t> hubs = ring.nodes_behind(end);
      if (hubs.size() == 1 && stopped_within(hubs[0], s.sent_at, *s.done)) up = false;
    }
    if (!up) continue;
    figures.ends_up.push_back(static_cast<double>(*s.done - s.sent_at) / 1000.0);
    if (s.attempts > 1) ++figures.ends_up_tried_again;
    if (*s.done - s.sent_at > bound_ms)
      figures.late.push_back(fmt::format("edge {} -> edge {} sent at {} s: {:.2f} s, {} attempts, links {}",
                                         s.from, s.to, (s.sent_at - t0) / 1000,
                                         static_cast<double>(*s.done - s.sent_at) / 1000.0, s.attempts,
                                         fmt::join(s.links | std::views::transform([](const LinkId& l) {
                                                     return fmt::format("{}", node_log::hex(l));
                                                   }),
                                                   ",")));
  }
  figures.frames_a_second =
      static_cast<double>(net.delivered().size() - frames0) * 1000.0 / static_cast<double>(net.now() - t0);
  return figures;
}

// Edge i on hub i % 6, every other one also on the next hub.
std::vector<std::vector<std::size_t>> edges_on_hubs(std::size_t n) {
  std::vector<std::vector<std::size_t>> on;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 2 == 0)
      on.push_back({i % HUBS});
    else
      on.push_back({i % HUBS, (i + 1) % HUBS});
  }
  return on;
}

// The figures, for the record: the test's output is where the README's come from.
void report(const ChurnFigures& f) {
  const std::string text = fmt::format(
      "from the receiver's return: {}\nfrom both ends' return: {}\nfrom both ends reachable: {}\nsends whose "
      "two ends stayed up: {}, {} "
      "tried "
      "again\nundelivered: {}, {:.1f} frames a second",
      describe(f.after_return), describe(f.after_both), describe(f.after_reachable), describe(f.ends_up),
      f.ends_up_tried_again, f.undelivered, f.frames_a_second);
  std::fprintf(stderr, "%s\n", text.c_str());
  for (const auto& [cause, n] : f.causes)
    std::fprintf(stderr, "  over 10 s from the receiver's return: %zu, %s\n", n, cause.c_str());
  for (const std::string& wait : f.own_waits) std::fprintf(stderr, "    %s\n", wait.c_str());
}

// Thirty edges on six hubs, no churn but hub 1 frozen 45 s every 120 s, four sends a second for
// eight minutes: every send whose two ends stayed up is delivered within 10 s.
TEST(HubChurn, ASendBetweenEdgesThatStayUpIsDeliveredWithinTenSecondsWhileAHubFreezesAgainAndAgain) {
  HubRing ring(edges_on_hubs(30));
  std::vector<Stop> stops;
  for (TimeMs at = 30000; at < 480000; at += 120000) stops.push_back(Stop{ring.hub(1), false, at, 45000});
  const ChurnFigures f = run_churn(ring, stops, 480000, 250, 120000, 10000, 3);
  report(f);
  EXPECT_EQ(f.undelivered, 0u);
  EXPECT_TRUE(f.late.empty()) << f.late.size() << " late:\n" << fmt::format("{}", fmt::join(f.late, "\n"));
}

// Twelve edges on six hubs, a hub or one of four edges killed for 3 s or frozen for 8 s or 45 s
// 10-20 s after the last is back, a send every 250 ms for ten minutes: every send whose two ends
// stayed up is delivered within its first link wait, 99 in 100 within 10 s, and every send within
// 10 s of the time both its ends were reachable again.
TEST(HubChurn, ASendBetweenEdgesThatStayUpIsDeliveredWithinItsFirstWaitThroughChurn) {
  HubRing ring(edges_on_hubs(12));
  std::vector<Stop> stops;
  std::mt19937 random(5);
  std::vector<std::size_t> churned;
  for (std::size_t h = 0; h < HUBS; ++h) churned.push_back(ring.hub(h));
  for (std::size_t e : {0, 3, 6, 9}) churned.push_back(ring.edge(e));
  // One at a time, as the relay-churn bench does: the next 10-20 s after the last ends.
  for (TimeMs at = 10000 + random() % 10000; at < 600000;) {
    const std::uint32_t kind = random() % 3;
    const TimeMs down_ms = kind == 0 ? 3000 : kind == 1 ? 8000 : 45000;
    stops.push_back(Stop{churned[random() % churned.size()], kind == 0, at, down_ms});
    at += down_ms + 10000 + random() % 10000;
  }
  const ChurnFigures f = run_churn(ring, stops, 600000, 250, 120000, EDGE_LINK_WAIT_MS, 9);
  report(f);
  EXPECT_EQ(f.undelivered, 0u);
  // From the receiver's return the tail is the stops no node can end (the sender's own, an end's
  // only hub): counted apart in the report. Past the time both ends were reachable, none waits long.
  EXPECT_TRUE(f.own_waits.empty()) << f.own_waits.size()
                                   << " waited over 10 s once both ends were reachable:\n"
                                   << fmt::format("{}", fmt::join(f.own_waits, "\n"));
  EXPECT_LE(at_share(f.after_reachable, 0.99), 10.0)
      << "99 in 100 sends within 10 s once both ends were reachable";
  EXPECT_EQ(f.ends_up_tried_again, 0u) << "sends between edges that stayed up needed a second link";
  EXPECT_TRUE(f.late.empty()) << f.late.size() << " late:\n" << fmt::format("{}", fmt::join(f.late, "\n"));
  EXPECT_LE(at_share(f.ends_up, 0.99), 10.0) << "99 in 100 sends between edges that stayed up within 10 s";
}

}  // namespace
}  // namespace morva::mesh
