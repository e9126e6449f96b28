// Announce handling: drops, the path decision, the rate limit, echoes and rebroadcast scheduling.
#include "mesh-core/transport/transport_test_support.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace morva::mesh {
namespace {

using testing::events_of;
using testing::id16;
using testing::make_destination;

constexpr TimeMs ANNOUNCE_T0 = 7000000;

Bytes with_hops(Bytes frame, std::uint8_t hops) {
  frame[1] = hops;
  return frame;
}

// The announce relayed by transport node `via`: Header2 with its id.
Bytes relayed_by(const Bytes& frame, const Hash16& via, std::uint8_t hops) {
  Packet p = *Packet::unpack(frame);
  p.header_type = HeaderType::Header2;
  p.propagation_type = PropagationType::Transport;
  p.transport_id = via;
  p.hops = hops;
  return *p.pack_to_vec();
}

struct TransportAnnounce : ::testing::Test {
  void build(TransportConfig config, const StorageLimits& limits = StorageLimits{}) {
    auto owned = std::make_unique<MemoryStorage>(limits);
    storage = owned.get();
    transport = std::make_unique<Transport>(config, id16(0xEE), std::move(owned));
    transport->interface_names() = {{1, "eth"}, {2, "radio"}, {3, "client"}};
  }
  TransportAnnounce() { build({}); }

  Bytes announce_at(TimeMs when) { return d.announce(when, random); }
  const PathEntry* path() const { return storage->get_path(d.destination.destination_hash); }
  const AnnounceEntry* entry() const { return storage->get_announce(d.destination.destination_hash); }

  DeterministicRandomSource random{42};
  testing::TestDestination d = make_destination(random);
  MemoryStorage* storage = nullptr;
  std::unique_ptr<Transport> transport;
};

TEST_F(TransportAnnounce, HopLimitOwnEchoesAndReplays) {
  const Bytes frame = announce_at(ANNOUNCE_T0);
  ASSERT_TRUE(transport->handle_inbound(1, with_hops(frame, 128), ANNOUNCE_T0));
  EXPECT_EQ(transport->stats().announce_over_max_hops, 1U);
  ASSERT_TRUE(transport->handle_inbound(1, with_hops(frame, 127), ANNOUNCE_T0));  // exactly max_hops
  ASSERT_NE(path(), nullptr);
  EXPECT_EQ(path()->hops, 128);

  // The same random hash again: a replay, unless it comes over a shorter path.
  ASSERT_TRUE(transport->handle_inbound(1, with_hops(frame, 127), ANNOUNCE_T0 + 3000));
  EXPECT_EQ(transport->stats().announce_replay, 1U);
  ASSERT_TRUE(transport->handle_inbound(2, with_hops(frame, 3), ANNOUNCE_T0 + 3000));
  EXPECT_EQ(transport->stats().announce_replay, 1U);
  EXPECT_EQ(path()->hops, 4);  // its emission time is the newest recorded, and the path shorter
  EXPECT_EQ(path()->receiving_interface, 2U);

  transport->local_destinations().insert(d.destination.destination_hash);
  const std::uint64_t accepted = transport->stats().announces_accepted;
  const std::uint64_t total = transport->stats().total;
  ASSERT_TRUE(transport->handle_inbound(1, announce_at(ANNOUNCE_T0 + 9000), ANNOUNCE_T0 + 9000));
  EXPECT_EQ(transport->stats().announces_accepted, accepted);
  EXPECT_EQ(transport->stats().total, total);
}

TEST_F(TransportAnnounce, TamperedAnnounceIsAnAnnounceError) {
  Bytes frame = announce_at(ANNOUNCE_T0);
  frame.back() ^= 0x01;  // inside the signature (no application data)
  auto result = transport->handle_inbound(1, frame, ANNOUNCE_T0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "announce error: Signature verification failed");
  EXPECT_EQ(path(), nullptr);
}

TEST_F(TransportAnnounce, PathDecisionFollowsEmissionTimeThenHops) {
  ASSERT_TRUE(transport->handle_inbound(1, with_hops(announce_at(ANNOUNCE_T0), 3), ANNOUNCE_T0));
  ASSERT_EQ(path()->hops, 4);

  // Same second, fewer hops: replaces. Older second: kept even with fewer hops.
  ASSERT_TRUE(transport->handle_inbound(2, with_hops(announce_at(ANNOUNCE_T0), 1), ANNOUNCE_T0 + 3000));
  EXPECT_EQ(path()->hops, 2);
  EXPECT_EQ(path()->receiving_interface, 2U);
  ASSERT_TRUE(
      transport->handle_inbound(1, with_hops(announce_at(ANNOUNCE_T0 - 5000), 0), ANNOUNCE_T0 + 6000));
  EXPECT_EQ(path()->hops, 2);
  EXPECT_EQ(path()->random_hashes.size(), 3U);  // the kept announce's hash is still recorded

  // Newer second over a longer path: replaces, and learns the relaying node.
  ASSERT_TRUE(transport->handle_inbound(1, relayed_by(announce_at(ANNOUNCE_T0 + 10000), id16(0x33), 6),
                                        ANNOUNCE_T0 + 12000));
  EXPECT_EQ(path()->hops, 7);
  EXPECT_EQ(path()->next_hop, id16(0x33));
  EXPECT_EQ(path()->expires, ANNOUNCE_T0 + 12000 + 604800000);
}

TEST_F(TransportAnnounce, ExpiredPathIsReplacedByALongerOne) {
  ASSERT_TRUE(transport->handle_inbound(1, with_hops(announce_at(ANNOUNCE_T0), 1), ANNOUNCE_T0));
  const TimeMs expired = path()->expires;
  ASSERT_TRUE(transport->handle_inbound(1, with_hops(announce_at(ANNOUNCE_T0 - 60000), 5), expired - 1));
  EXPECT_EQ(path()->hops, 2);
  ASSERT_TRUE(transport->handle_inbound(1, with_hops(announce_at(ANNOUNCE_T0 - 60000), 5), expired));
  EXPECT_EQ(path()->hops, 6);
}

// A path held unresponsive (its relayed link requests went unproved) gives way to the
// destination heard by any other way, another interface or another next hop, whatever its hop
// count and whichever of its announces it carries: a replay, an older one. By the same way, or
// held responsive, the usual rule holds (newer, then shorter).
TEST_F(TransportAnnounce, UnresponsivePathGivesWayToTheDestinationHeardByAnotherWay) {
  struct Row {
    bool unresponsive;
    InterfaceId arrival;
    Hash16 via;
    std::int64_t older_ms;  // the announce's emission before the held one's
    std::uint8_t hops;      // as relayed to this node (the path is one more)
    bool replaced;
  };
  const std::vector<Row> rows{
      {true, 2, id16(0x22), 0, 2, true},    {true, 1, id16(0x33), 0, 2, true},
      {true, 2, id16(0x22), 0, 6, true},    {true, 2, id16(0x33), 5000, 1, true},
      {true, 2, id16(0x33), 5000, 6, true}, {true, 1, id16(0x22), 0, 2, false},
      {true, 1, id16(0x22), 0, 6, false},   {false, 2, id16(0x33), 0, 2, false},
      {false, 1, id16(0x33), 0, 6, false},  {false, 2, id16(0x33), 5000, 1, false},
  };
  for (const Row& row : rows) {
    build({});
    ASSERT_TRUE(
        transport->handle_inbound(1, relayed_by(announce_at(ANNOUNCE_T0), id16(0x22), 2), ANNOUNCE_T0));
    if (row.unresponsive) storage->set_path_state(d.destination.destination_hash, PathState::Unresponsive);
    const Bytes frame = announce_at(ANNOUNCE_T0 - static_cast<TimeMs>(row.older_ms));
    ASSERT_TRUE(
        transport->handle_inbound(row.arrival, relayed_by(frame, row.via, row.hops), ANNOUNCE_T0 + 3000));
    SCOPED_TRACE(::testing::Message() << "unresponsive=" << row.unresponsive << " arrival=" << row.arrival
                                      << " older_ms=" << row.older_ms << " hops=" << int(row.hops));
    EXPECT_EQ(path()->hops, row.replaced ? row.hops + 1 : 3);
    EXPECT_EQ(path()->receiving_interface, row.replaced ? row.arrival : 1U);
    EXPECT_EQ(path()->next_hop, std::optional<Hash16>(row.replaced ? row.via : id16(0x22)));
    EXPECT_EQ(storage->path_state(d.destination.destination_hash) == PathState::Unresponsive,
              row.unresponsive && !row.replaced)
        << "a path taken anew is held responsive";
  }
}

TEST_F(TransportAnnounce, EchoWithinTheWindowIsRateLimited) {
  TransportConfig config;
  config.enable_transport = true;
  build(config);
  ASSERT_TRUE(transport->handle_inbound(1, announce_at(ANNOUNCE_T0), ANNOUNCE_T0));
  const TimeMs first_due = *entry()->retransmit_at;
  // Neighbours repeating our rebroadcast (one hop further) within 2000 ms: counted, not better.
  ASSERT_TRUE(
      transport->handle_inbound(2, relayed_by(announce_at(ANNOUNCE_T0), id16(0x44), 1), ANNOUNCE_T0 + 100));
  EXPECT_EQ(transport->stats().announce_rate_limited, 1U);
  EXPECT_EQ(entry()->local_rebroadcasts, 1);
  EXPECT_EQ(entry()->retransmit_at, first_due);  // retries 0: echoes only count

  // A better announce inside the window updates the path but schedules nothing new.
  ASSERT_TRUE(transport->handle_inbound(2, announce_at(ANNOUNCE_T0 + 1000), ANNOUNCE_T0 + 1500));
  EXPECT_EQ(path()->receiving_interface, 2U);
  EXPECT_EQ(entry()->receiving_interface, 1U);
  EXPECT_EQ(events_of<TransportEvent::PathFound>(transport->take_events()).size(), 2U);
}

TEST_F(TransportAnnounce, RateTargetBlocksRebroadcastOfChattyDestinations) {
  TransportConfig config;
  config.enable_transport = true;
  config.announce_rate_target = 1000;
  config.echo_window_ms = 0;
  build(config);
  const DestinationHash& hash = d.destination.destination_hash;
  ASSERT_TRUE(transport->handle_inbound(1, announce_at(ANNOUNCE_T0), ANNOUNCE_T0));
  EXPECT_TRUE(entry()->retransmit_at.has_value());
  ASSERT_TRUE(transport->handle_inbound(1, announce_at(ANNOUNCE_T0 + 1000), ANNOUNCE_T0 + 500));
  const RateEntry* rate = storage->get_rate(hash);
  ASSERT_NE(rate, nullptr);
  EXPECT_EQ(rate->violations, 1);
  EXPECT_EQ(rate->blocked_until, ANNOUNCE_T0 + 1000);
  EXPECT_EQ(path()->random_hashes.size(), 2U);   // the path still follows the newer announce
  EXPECT_EQ(entry()->received_at, ANNOUNCE_T0);  // but no new rebroadcast is scheduled

  // Blocked up to and including ANNOUNCE_T0 + 1000 without touching the entry.
  EXPECT_TRUE(transport->check_announce_rate(hash, ANNOUNCE_T0 + 1000));
  EXPECT_EQ(*storage->get_rate(hash), *rate);
  // Spaced at least the target apart: violations drop back.
  EXPECT_FALSE(transport->check_announce_rate(hash, ANNOUNCE_T0 + 2000));
  EXPECT_EQ(storage->get_rate(hash)->violations, 0);
}

TEST_F(TransportAnnounce, NoRateTableWithoutATarget) {
  TransportConfig config;
  config.enable_transport = true;
  build(config);
  ASSERT_TRUE(transport->handle_inbound(1, announce_at(ANNOUNCE_T0), ANNOUNCE_T0));
  ASSERT_TRUE(transport->handle_inbound(1, announce_at(ANNOUNCE_T0 + 3000), ANNOUNCE_T0 + 3000));
  EXPECT_TRUE(storage->rate_table_entries().empty());
}

TEST_F(TransportAnnounce, PathResponsesAreLearnedButNeverRebroadcast) {
  TransportConfig config;
  config.enable_transport = true;
  build(config);
  Packet p = *Packet::unpack(announce_at(ANNOUNCE_T0));
  p.context = PacketContext::PathResponse;
  ASSERT_TRUE(transport->handle_inbound(1, *p.pack_to_vec(), ANNOUNCE_T0));
  ASSERT_NE(path(), nullptr);
  ASSERT_NE(entry(), nullptr);
  EXPECT_TRUE(entry()->path_response);
  EXPECT_FALSE(entry()->retransmit_at.has_value());
  EXPECT_NE(storage->cached_announce(d.destination.destination_hash), nullptr);
  // The destination's next announce, broadcast within the echo window of that response (sent to
  // this node alone, never repeated by its neighbours), is no echo: it is passed on.
  ASSERT_TRUE(transport->handle_inbound(2, announce_at(ANNOUNCE_T0 + 1000), ANNOUNCE_T0 + 500));
  EXPECT_EQ(transport->stats().announce_rate_limited, 0U);
  ASSERT_NE(entry(), nullptr);
  EXPECT_FALSE(entry()->path_response);
  EXPECT_TRUE(entry()->retransmit_at.has_value()) << "the next announce is not passed on";
}

// An announce learned from path responses alone (never passed on) is passed on once it comes as an
// announce as short: its random hash was seen, but it is no replay. A longer copy, or a second
// one, is.
TEST_F(TransportAnnounce, AnAnnounceLearnedFromPathResponsesAloneIsPassedOnWhenHeardAsOne) {
  TransportConfig config;
  config.enable_transport = true;
  build(config);
  const Bytes frame = announce_at(ANNOUNCE_T0);
  Packet response = *Packet::unpack(relayed_by(frame, id16(0x11), 2));
  response.context = PacketContext::PathResponse;
  ASSERT_TRUE(transport->handle_inbound(1, *response.pack_to_vec(), ANNOUNCE_T0));
  ASSERT_NE(path(), nullptr);
  EXPECT_EQ(path()->hops, 3);
  ASSERT_NE(entry(), nullptr);
  EXPECT_FALSE(entry()->retransmit_at.has_value());
  struct Copy {
    const char* what;
    InterfaceId interface;
    std::uint8_t hops;
    std::uint64_t replays;  // counted so far
    bool passed_on;
  };
  for (const Copy& copy : {Copy{"a longer copy", 2, 3, 1, false}, Copy{"a copy as short", 2, 2, 1, true},
                           Copy{"a second copy as short", 1, 2, 2, true}}) {
    ASSERT_TRUE(transport->handle_inbound(copy.interface, relayed_by(frame, id16(0x22), copy.hops),
                                          ANNOUNCE_T0 + 100));
    EXPECT_EQ(transport->stats().announce_replay, copy.replays) << copy.what;
    ASSERT_NE(entry(), nullptr);
    EXPECT_EQ(entry()->retransmit_at.has_value(), copy.passed_on) << copy.what;
    EXPECT_EQ(path()->hops, 3) << copy.what;
  }
}

TEST_F(TransportAnnounce, LocalClientAnnouncesAreRelayedAndScheduledOnce) {
  transport->local_client_interfaces() = {3, 4};
  transport->interface_names()[4] = "client2";
  ASSERT_TRUE(transport->handle_inbound(3, announce_at(ANNOUNCE_T0), ANNOUNCE_T0));
  ASSERT_NE(entry(), nullptr);
  EXPECT_EQ(entry()->retransmit_at, ANNOUNCE_T0 + 250);
  EXPECT_EQ(entry()->retries, 1);
  EXPECT_EQ(path()->hops, 0);
  EXPECT_EQ(storage->local_client_destinations(),
            std::vector<DestinationHash>{d.destination.destination_hash});

  const auto actions = transport->take_actions();
  ASSERT_EQ(actions.size(), 1U);  // to the other client only
  const auto& sent = std::get<TransportAction::SendOnInterface>(actions[0].kind);
  EXPECT_EQ(sent.interface, 4U);
  const Packet relayed = *Packet::unpack(sent.bytes);
  EXPECT_EQ(relayed.header_type, HeaderType::Header2);
  EXPECT_EQ(relayed.transport_id, id16(0xEE));
  EXPECT_EQ(transport->stats().packets_sent, 0U);

  // The second announce from the same client is not new: an ordinary (no-transport) entry.
  ASSERT_TRUE(transport->handle_inbound(3, announce_at(ANNOUNCE_T0 + 5000), ANNOUNCE_T0 + 5000));
  EXPECT_EQ(entry()->retries, 0);
  EXPECT_TRUE(entry()->retransmit_at.has_value());
}

TEST_F(TransportAnnounce, RebroadcastJitterIsFixedForEachNodeAndDestination) {
  const DestinationHash& hash = d.destination.destination_hash;
  EXPECT_EQ(transport->rebroadcast_jitter_bound(), 500U);
  const TimeMs jitter = transport->rebroadcast_jitter(hash, 500);
  EXPECT_LT(jitter, 500U);
  EXPECT_EQ(transport->rebroadcast_jitter(hash, 500), jitter);
  EXPECT_EQ(transport->rebroadcast_jitter(hash, 0), 0U);
  transport->interface_announce_delay() = {{1, 100}, {2, 400}};
  EXPECT_EQ(transport->rebroadcast_jitter_bound(), 1200U);

  std::uint64_t expected = 0;
  for (int i = 7; i >= 0; --i) expected = (expected << 8) | static_cast<std::uint8_t>(0xEE ^ hash.bytes[i]);
  EXPECT_EQ(transport->rebroadcast_jitter(hash, 1000003), expected % 1000003);
}

// Each interface brings in at most its burst of announces and link requests at once and its
// rate after that; one over is dropped before any check, so even a forged announce is no error
// then. Other interfaces and local clients have budgets of their own or none.
TEST_F(TransportAnnounce, AnnouncesAndLinkRequestsOverAnInterfacesRateAreDroppedUnchecked) {
  TransportConfig config;
  config.announce_ingress = {2, 1};
  config.link_request_ingress = {2, 1};
  build(config);
  transport->local_client_interfaces().insert(3);
  const DestinationHash local = testing::dest(0x99);
  transport->local_destinations().insert(local);

  enum class Kind { Announce, ForgedAnnounce, LinkRequest };
  struct Step {
    TimeMs at;
    InterfaceId interface;
    Kind kind;
    bool taken;
  };
  const Step steps[] = {
      {0, 1, Kind::Announce, true},       {0, 1, Kind::Announce, true},
      {0, 1, Kind::Announce, false},      {0, 1, Kind::ForgedAnnounce, false},
      {0, 2, Kind::Announce, true},       {0, 3, Kind::Announce, true},
      {0, 3, Kind::Announce, true},       {0, 3, Kind::Announce, true},
      {999, 1, Kind::Announce, false},    {1000, 1, Kind::Announce, true},
      {0, 1, Kind::LinkRequest, true},    {0, 1, Kind::LinkRequest, true},
      {0, 1, Kind::LinkRequest, false},   {0, 2, Kind::LinkRequest, true},
      {1000, 1, Kind::LinkRequest, true}, {1000, 1, Kind::LinkRequest, false},
      {60000, 1, Kind::Announce, true},   {60000, 1, Kind::Announce, true},
      {60000, 1, Kind::Announce, false},
  };
  std::uint64_t dropped_announces = 0;
  std::uint64_t dropped_requests = 0;
  std::uint8_t serial = 0;
  for (const Step& step : steps) {
    const TimeMs now = ANNOUNCE_T0 + step.at;
    Bytes frame;
    if (step.kind == Kind::LinkRequest) {
      Packet request;
      request.packet_type = PacketType::LinkRequest;
      request.destination_hash = local;
      request.data = PacketData(Bytes(64, ++serial));
      frame = *request.pack_to_vec();
    } else {
      testing::TestDestination fresh = make_destination(random);
      frame = fresh.announce(now, random);
      if (step.kind == Kind::ForgedAnnounce) frame.back() ^= 0x01;
    }
    const std::uint64_t accepted = transport->stats().announces_accepted;
    (void)transport->take_events();
    ASSERT_TRUE(transport->handle_inbound(step.interface, frame, now)) << step.at << " " << step.interface;
    const bool taken = step.kind == Kind::LinkRequest ? !transport->take_events().empty()
                                                      : transport->stats().announces_accepted > accepted;
    EXPECT_EQ(taken, step.taken) << step.at << " on " << step.interface;
    if (!step.taken) ++(step.kind == Kind::LinkRequest ? dropped_requests : dropped_announces);
  }
  EXPECT_EQ(transport->stats().announce_ingress, dropped_announces);
  EXPECT_EQ(transport->stats().link_request_ingress, dropped_requests);
  EXPECT_EQ(transport->stats().total, dropped_announces + dropped_requests);

  // A gone interface's budget goes with it: the id, if it comes back, starts full.
  transport->forget_interface(1);
  ASSERT_TRUE(transport->handle_inbound(1, make_destination(random).announce(ANNOUNCE_T0 + 60000, random),
                                        ANNOUNCE_T0 + 60000));
  EXPECT_EQ(transport->stats().announce_ingress, dropped_announces);
}

// A listener's connections come and go under fresh interface ids: a gone one's announce history
// goes with it (each used to stay for the life of the node).
TEST_F(TransportAnnounce, AGoneInterfaceLeavesNoAnnounceHistory) {
  build({});
  ASSERT_TRUE(transport->handle_inbound(1, announce_at(ANNOUNCE_T0), ANNOUNCE_T0));
  ASSERT_NE(transport->announce_arrival_times(1), nullptr);
  transport->forget_interface(1);
  EXPECT_EQ(transport->announce_arrival_times(1), nullptr);
  EXPECT_EQ(transport->announce_send_times(1), nullptr);
}

// Interfaces the host names one source of (a listener's connections from one address) share its
// budget, and all sources share a total: a flood spread over connections and addresses gets no
// more than from one. A source's budget outlives its interfaces, so reconnecting refills nothing.
TEST_F(TransportAnnounce, ConnectionsFromOneAddressShareItsRateAndAllShareATotal) {
  TransportConfig config;
  config.announce_ingress = {2, 1};
  config.announce_ingress_total = {4, 2};
  build(config);
  for (InterfaceId interface : {1, 2, 6}) transport->interface_sources()[interface] = "192.0.2.1";
  transport->interface_sources()[3] = "192.0.2.2";
  transport->interface_sources()[5] = "192.0.2.3";

  struct Step {
    TimeMs at;
    InterfaceId interface;
    bool taken;
    bool over_own_rate = false;  // dropped past the source's own budget, not the total's
  };
  const Step steps[] = {
      {0, 1, true},          {0, 2, true},  // one address over two connections
      {0, 2, false, true},                  // past that address's burst
      {0, 3, true},          {0, 4, true},  // another address, an interface of no named source
      {0, 5, false},                        // past the total: spent by the others
      {500, 5, true},                       // the total refilled by one
      {500, 6, false, true},                // a new connection from the first address: still empty
      {1500, 6, true},
  };
  for (const Step& step : steps) {
    const TimeMs now = ANNOUNCE_T0 + step.at;
    if (step.interface == 6 && step.at == 500) {
      transport->forget_interface(1);
      transport->forget_interface(2);
    }
    const std::uint64_t accepted = transport->stats().announces_accepted;
    const std::uint64_t over_own = transport->stats().ingress_over_own_rate;
    ASSERT_TRUE(
        transport->handle_inbound(step.interface, make_destination(random).announce(now, random), now));
    EXPECT_EQ(transport->stats().announces_accepted > accepted, step.taken)
        << step.at << " on " << step.interface;
    EXPECT_EQ(transport->stats().ingress_over_own_rate > over_own, step.over_own_rate)
        << step.at << " on " << step.interface;
  }
  EXPECT_EQ(transport->stats().announce_ingress, 3U);
}

// Paths learned from one address's announces, over all its connections, stay within that
// address's share of the path table, beside the paths learned from elsewhere.
TEST_F(TransportAnnounce, PathsFromOneAddressStayWithinItsShare) {
  StorageLimits limits;
  limits.paths_per_source = 3;
  build({}, limits);
  for (InterfaceId interface : {1, 2}) transport->interface_sources()[interface] = "192.0.2.1";
  ASSERT_TRUE(transport->handle_inbound(3, announce_at(ANNOUNCE_T0), ANNOUNCE_T0));
  ASSERT_NE(path(), nullptr);
  for (int n = 0; n < 10; ++n) {
    const InterfaceId interface = n % 2 == 0 ? 1 : 2;
    ASSERT_TRUE(transport->handle_inbound(interface, make_destination(random).announce(ANNOUNCE_T0, random),
                                          ANNOUNCE_T0));
  }
  EXPECT_EQ(transport->stats().announces_accepted, 11U);
  EXPECT_EQ(storage->path_entries().size(), 4U);
  EXPECT_NE(path(), nullptr);
}

// Link requests past the total are dropped for the sources that spent it, while a source that
// has sent few still gets its floor: a flood from other addresses leaves a quiet sender served.
TEST_F(TransportAnnounce, AQuietSourcesLinkRequestIsServedPastASpentTotal) {
  TransportConfig config;
  config.link_request_ingress = {100, 50};
  config.link_request_ingress_total = {4, 2};
  config.link_request_ingress_floor = {2, 1};
  build(config);
  const DestinationHash local = testing::dest(0x97);
  transport->local_destinations().insert(local);
  transport->interface_sources()[1] = "192.0.2.1";  // the flooder
  transport->interface_sources()[2] = "192.0.2.1";
  transport->interface_sources()[3] = "192.0.2.2";  // a quiet sender
  struct Step {
    TimeMs at;
    InterfaceId interface;
    int requests;
    int taken;
  };
  const Step steps[] = {
      {0, 1, 4, 4},     // the total
      {0, 2, 5, 2},     // then the flooder's floor, over both its connections
      {0, 3, 3, 2},     // the quiet sender's floor, the total spent
      {1000, 1, 3, 3},  // the total refilled by two, the flooder's floor by one
      {1000, 3, 2, 1},  // the quiet sender's floor refilled by one
  };
  std::uint32_t serial = 0;
  std::uint64_t dropped = 0;
  for (const Step& step : steps) {
    int taken = 0;
    for (int i = 0; i < step.requests; ++i) {
      Packet request;
      request.packet_type = PacketType::LinkRequest;
      request.destination_hash = local;
      Bytes keys(64, 0);
      ++serial;
      std::memcpy(keys.data(), &serial, sizeof serial);
      request.data = PacketData(std::move(keys));
      (void)transport->take_events();
      ASSERT_TRUE(transport->handle_inbound(step.interface, *request.pack_to_vec(), ANNOUNCE_T0 + step.at));
      taken += transport->take_events().empty() ? 0 : 1;
    }
    EXPECT_EQ(taken, step.taken) << step.at << " on " << step.interface;
    dropped += static_cast<std::uint64_t>(step.requests - step.taken);
  }
  EXPECT_EQ(transport->stats().link_request_ingress, dropped);
}

// The default link-request rate leaves room for an edge sending as fast as it can (a link an
// envelope): here 640 a second for five seconds, in bursts of 32 every 50 ms. A request dropped
// there would stall its envelope for the whole establishment time-out.
TEST_F(TransportAnnounce, TheDefaultLinkRequestRateTakesABusySendingEdge) {
  build(TransportConfig{});
  const DestinationHash local = testing::dest(0x98);
  transport->local_destinations().insert(local);
  std::uint32_t serial = 0;
  for (TimeMs at = 0; at < 5000; at += 50) {
    for (int i = 0; i < 32; ++i) {
      Packet request;
      request.packet_type = PacketType::LinkRequest;
      request.destination_hash = local;
      Bytes keys(64, 0);
      ++serial;
      std::memcpy(keys.data(), &serial, sizeof serial);
      request.data = PacketData(std::move(keys));
      ASSERT_TRUE(transport->handle_inbound(1, *request.pack_to_vec(), ANNOUNCE_T0 + at));
    }
  }
  EXPECT_EQ(transport->stats().link_request_ingress, 0U);
  EXPECT_EQ(transport->stats().total, 0U);
}

}  // namespace
}  // namespace morva::mesh
