// The periodic jobs: announce retransmission and its end, airtime pacing per interface, recovery
// from relayed links that were never proved, and the next wake-up time.
#include "mesh-core/transport/transport_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

using testing::dest;
using testing::events_of;
using testing::id16;
using testing::make_destination;

constexpr TimeMs JOBS_T0 = 9000000;

struct TransportJobs : ::testing::Test {
  void build(bool enable_transport) {
    TransportConfig config;
    config.enable_transport = enable_transport;
    auto owned = std::make_unique<MemoryStorage>();
    storage = owned.get();
    transport = std::make_unique<Transport>(config, id16(0xEE), std::move(owned));
    transport->interface_names() = {{1, "eth"}, {2, "radio"}};
  }
  TransportJobs() { build(true); }

  std::vector<TransportAction> actions() { return transport->take_actions(); }

  DeterministicRandomSource random{3};
  testing::TestDestination d = make_destination(random);
  MemoryStorage* storage = nullptr;
  std::unique_ptr<Transport> transport;
};

TEST_F(TransportJobs, NetworkAnnounceIsRebroadcastTwiceThenForgotten) {
  const DestinationHash& hash = d.destination.destination_hash;
  ASSERT_TRUE(transport->handle_inbound(1, d.announce(JOBS_T0, random), JOBS_T0));
  const TimeMs first = *storage->get_announce(hash)->retransmit_at;
  const TimeMs jitter = transport->rebroadcast_jitter(hash, 500);
  EXPECT_EQ(first, JOBS_T0 + jitter);

  transport->tick(first - 1);
  EXPECT_TRUE(actions().empty());
  transport->tick(first);
  auto sent = actions();
  ASSERT_EQ(sent.size(), 1U);
  const Packet rebroadcast = *Packet::unpack(std::get<TransportAction::Broadcast>(sent[0].kind).bytes);
  EXPECT_EQ(rebroadcast.header_type, HeaderType::Header2);
  EXPECT_EQ(rebroadcast.transport_id, id16(0xEE));
  EXPECT_EQ(rebroadcast.hops, 1);
  const AnnounceEntry* entry = storage->get_announce(hash);
  EXPECT_EQ(entry->retries, 1);
  // the bound is shifted by the retries the entry had when it fired (0 here)
  const TimeMs second = first + 5000 + transport->rebroadcast_jitter(hash, 500);
  EXPECT_EQ(entry->retransmit_at, second);

  transport->tick(second);
  EXPECT_EQ(actions().size(), 1U);
  EXPECT_EQ(storage->get_announce(hash)->retries, 2);
  transport->tick(second + 1);  // retries above 1: removed at the next scan
  EXPECT_EQ(storage->get_announce(hash), nullptr);
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(transport->stats().packets_forwarded, 2U);
}

// Between the once-a-second sweeps the ticks take what is due from the schedule alone: the next
// deadline is the earliest waiting announce's, each tick at a due time fires that announce and no other,
// and one past its last retry goes at the next tick.
TEST_F(TransportJobs, AnnouncesFireOnTimeBetweenSweeps) {
  transport->tick(JOBS_T0);  // the sweep; the next is a second later
  std::vector<testing::TestDestination> destinations;
  for (int i = 0; i < 6; ++i) destinations.push_back(make_destination(random, "between" + std::to_string(i)));
  std::vector<std::pair<TimeMs, DestinationHash>> due;
  for (testing::TestDestination& one : destinations) {
    ASSERT_TRUE(transport->handle_inbound(1, one.announce(JOBS_T0, random), JOBS_T0 + 1));
    const DestinationHash& hash = one.destination.destination_hash;
    due.emplace_back(*storage->get_announce(hash)->retransmit_at, hash);
  }
  std::ranges::sort(due);
  ASSERT_LT(due.back().first, JOBS_T0 + 1000);
  ASSERT_NE(due.front().first, due.back().first);
  for (const auto& [at, hash] : due) {
    EXPECT_EQ(transport->next_deadline(JOBS_T0 + 1), at);  // those fired went 5 s on
    if (at > JOBS_T0 + 1) {
      transport->tick(at - 1);
      EXPECT_EQ(storage->get_announce(hash)->retries, 0) << "fired early";
    }
    transport->tick(at);
    EXPECT_EQ(storage->get_announce(hash)->retries, 1);
  }
  EXPECT_EQ(transport->stats().packets_forwarded, due.size());

  // The second firing, then the end, both between sweeps.
  const DestinationHash& last = due.back().second;
  const TimeMs second = *storage->get_announce(last)->retransmit_at;
  transport->tick(second - 600);  // a sweep, 600 ms before the second firing
  transport->tick(second);
  EXPECT_EQ(storage->get_announce(last)->retries, 2);
  transport->tick(second + 1);
  EXPECT_EQ(storage->get_announce(last), nullptr);
}

TEST_F(TransportJobs, NeighboursRepeatingTheAnnounceCutTheRetriesShort) {
  const DestinationHash& hash = d.destination.destination_hash;
  ASSERT_TRUE(transport->handle_inbound(1, d.announce(JOBS_T0, random), JOBS_T0));
  transport->tick(JOBS_T0 + 500);
  (void)actions();
  ASSERT_EQ(storage->get_announce(hash)->retries, 1);
  // Neighbours passing the destination's announces on, one hop further than ours, within the
  // 2000 ms echo window. (A copy with the same random hash is a replay and never gets this far.)
  auto repeated = [&]() {
    Packet echo = *Packet::unpack(d.announce(JOBS_T0, random));
    echo.header_type = HeaderType::Header2;
    echo.propagation_type = PropagationType::Transport;
    echo.transport_id = id16(0x21);
    echo.hops = 1;
    return *echo.pack_to_vec();
  };
  ASSERT_TRUE(transport->handle_inbound(2, repeated(), JOBS_T0 + 600));
  EXPECT_TRUE(storage->get_announce(hash)->retransmit_at.has_value());
  ASSERT_TRUE(transport->handle_inbound(2, repeated(), JOBS_T0 + 700));
  EXPECT_FALSE(storage->get_announce(hash)->retransmit_at.has_value());
  EXPECT_EQ(storage->get_announce(hash)->local_rebroadcasts, 2);
  EXPECT_EQ(transport->stats().announce_rate_limited, 2U);
  transport->tick(JOBS_T0 + 800);
  EXPECT_EQ(storage->get_announce(hash), nullptr);
}

// What a flood of announces brings in goes with its paths or by its own age: once the paths
// have expired (and the ratchets' age has passed) every table an announce feeds is empty. An
// announce-table entry with nothing left to send goes at the first sweep past its echo window,
// not when 50,000 newer ones push it out: a node that does not forward (no rebroadcast asked)
// and a transport node whose rebroadcast neighbours were heard forwarding held every one of them
// for as long as the table had room.
TEST_F(TransportJobs, AFloodsTablesEmptyOnceItsPathsExpire) {
  struct Case {
    bool transport;
    bool forwarded_by_neighbours;  // each rebroadcast heard again two hops on
    std::size_t count;
  };
  const Case cases[] = {
      {false, false, 16}, {false, false, 64}, {true, false, 16}, {true, true, 16}, {true, true, 64}};
  constexpr TimeMs WEEK_MS = 604800000;
  constexpr TimeMs DAY_MS = 86400000;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "transport=" << c.transport
                                      << " forwarded=" << c.forwarded_by_neighbours << " count=" << c.count);
    TransportConfig config;
    config.enable_transport = c.transport;
    config.announce_rate_target = 3600000;
    auto owned = std::make_unique<MemoryStorage>();
    storage = owned.get();
    transport = std::make_unique<Transport>(config, id16(0xEE), std::move(owned));
    transport->interface_names() = {{1, "eth"}, {2, "radio"}};
    transport->tick(JOBS_T0);

    std::vector<testing::TestDestination> flood;
    for (std::size_t i = 0; i < c.count; ++i) {
      flood.push_back(make_destination(random, "flood" + std::to_string(i)));
      flood.back().destination.ratchets_enabled = i % 2 == 0;
    }
    for (testing::TestDestination& one : flood)
      ASSERT_TRUE(transport->handle_inbound(1, one.announce(JOBS_T0, random), JOBS_T0 + 1));
    // Within the echo window every entry is held: a neighbour's repeat is still recognised.
    EXPECT_EQ(storage->announce_destinations().size(), c.count);
    transport->tick(JOBS_T0 + 600);  // a transport node's first rebroadcasts
    if (c.forwarded_by_neighbours) {
      for (testing::TestDestination& one : flood) {
        Packet echo = *Packet::unpack(one.announce(JOBS_T0, random));
        echo.header_type = HeaderType::Header2;
        echo.propagation_type = PropagationType::Transport;
        echo.transport_id = id16(0x21);
        echo.hops = 2;
        ASSERT_TRUE(transport->handle_inbound(2, *echo.pack_to_vec(), JOBS_T0 + 700));
        ASSERT_FALSE(storage->get_announce(one.destination.destination_hash)->retransmit_at.has_value());
      }
    }
    for (TimeMs at = JOBS_T0 + 1000; at <= JOBS_T0 + 20000; at += 1000) transport->tick(at);
    EXPECT_TRUE(storage->announce_destinations().empty());
    // What stays with the paths meanwhile.
    EXPECT_EQ(storage->path_entries().size(), c.count);
    EXPECT_EQ(storage->rate_table_entries().size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) {
      const DestinationHash& hash = flood[i].destination.destination_hash;
      EXPECT_NE(storage->cached_announce(hash), nullptr);
      EXPECT_EQ(storage->known_ratchet(hash).has_value(), i % 2 == 0);
    }
    (void)transport->take_events();

    transport->tick(JOBS_T0 + WEEK_MS + 1000);
    EXPECT_EQ(events_of<TransportEvent::PathLost>(transport->take_events()).size(), c.count);
    transport->tick(JOBS_T0 + 31 * DAY_MS);
    EXPECT_TRUE(storage->path_entries().empty());
    EXPECT_TRUE(storage->announce_destinations().empty());
    EXPECT_TRUE(storage->rate_table_entries().empty());
    for (const testing::TestDestination& one : flood) {
      const DestinationHash& hash = one.destination.destination_hash;
      EXPECT_EQ(storage->cached_announce(hash), nullptr);
      EXPECT_FALSE(storage->path_state(hash).has_value());
      EXPECT_FALSE(storage->known_ratchet(hash).has_value());
    }
    EXPECT_EQ(transport->announce_arrival_times(1)->size(), 6U);  // a short history of its own
  }
}

TEST_F(TransportJobs, AnnounceQueuesPaceByAirtimeFewestHopsFirst) {
  EXPECT_EQ(announce_airtime_ms(100, 1200, 2), 33333U);
  EXPECT_EQ(announce_airtime_ms(100, 0, 2), 0U);
  EXPECT_EQ(announce_airtime_ms(100, 49, 2), 0U);

  InterfaceAnnounceQueue slow;
  slow.bitrate = 1200;
  slow.announce_cap = 2;
  slow.ready_at = JOBS_T0;
  slow.queued.push_back(QueuedAnnounce{Bytes(100, 3), dest(3), JOBS_T0 - 10, 3});
  slow.queued.push_back(QueuedAnnounce{Bytes(100, 1), dest(1), JOBS_T0 - 5, 1});
  slow.queued.push_back(QueuedAnnounce{Bytes(100, 4), dest(4), JOBS_T0 - 9, 1});
  transport->announce_queues()[2] = slow;
  EXPECT_EQ(transport->next_deadline(JOBS_T0), JOBS_T0);

  transport->tick(JOBS_T0);
  auto sent = actions();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(sent[0].kind).bytes, Bytes(100, 4));
  EXPECT_EQ(transport->announce_queues()[2].ready_at, JOBS_T0 + 33333);
  transport->tick(JOBS_T0 + 33332);
  EXPECT_TRUE(actions().empty());
  transport->tick(JOBS_T0 + 33333);
  sent = actions();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(sent[0].kind).bytes, Bytes(100, 1));
  EXPECT_EQ(transport->stats().packets_sent, 0U);
  ASSERT_NE(transport->announce_send_times(2), nullptr);
  EXPECT_EQ(transport->announce_send_times(2)->size(), 2U);
}

TEST_F(TransportJobs, RebroadcastGoesToReadyInterfacesAndQueuesOnBusyOnes) {
  const DestinationHash& hash = d.destination.destination_hash;
  transport->interface_names()[3] = "lora";
  InterfaceAnnounceQueue busy;
  busy.ready_at = JOBS_T0 + 100000;
  InterfaceAnnounceQueue full = busy;
  for (int i = 0; i < 16384; ++i) full.queued.push_back(QueuedAnnounce{});
  transport->announce_queues()[2] = busy;
  transport->announce_queues()[3] = full;
  ASSERT_TRUE(transport->handle_inbound(1, d.announce(JOBS_T0, random), JOBS_T0));
  transport->tick(JOBS_T0 + 500);
  const auto sent = actions();
  ASSERT_EQ(sent.size(), 1U);  // interface 1 has no queue: sent at once
  EXPECT_EQ(std::get<TransportAction::SendOnInterface>(sent[0].kind).interface, 1U);
  ASSERT_EQ(transport->announce_queues()[2].queued.size(), 1U);
  EXPECT_EQ(transport->announce_queues()[2].queued.front().destination, hash);
  EXPECT_EQ(transport->announce_queues()[3].queued.size(), 16384U);  // queue_full: suppressed
}

TEST_F(TransportJobs, UnprovedRelayedLinkMakesTheTransportNodeDoubtItsPath) {
  const DestinationHash target = dest(0x42);
  PathEntry path;
  path.expires = JOBS_T0 + 10000000;
  path.receiving_interface = 2;
  path.hops = 1;
  storage->set_path(target, path);
  LinkEntry link;
  link.destination_hash = target;
  link.proof_deadline = JOBS_T0;
  link.taken_hops = 3;
  storage->set_link(LinkId{id16(1)}, link);

  transport->tick(JOBS_T0 + 1);
  EXPECT_EQ(storage->path_state(target), PathState::Unresponsive);
  EXPECT_NE(storage->get_path(target), nullptr);
  EXPECT_EQ(storage->last_path_request(target), JOBS_T0 + 1);
  const auto sent = actions();
  ASSERT_EQ(sent.size(), 1U);
  const Packet request = *Packet::unpack(std::get<TransportAction::Broadcast>(sent[0].kind).bytes);
  EXPECT_EQ(request.destination_hash, transport->path_request_destination());
  const ByteView payload = request.data.as_slice();
  ASSERT_EQ(payload.size(), 48U);
  EXPECT_EQ(Bytes(payload.begin() + 40, payload.begin() + 48), Bytes(8, 0x42));  // tag: now ‖ destination
}

TEST_F(TransportJobs, UnprovedRelayedLinkMakesAPlainNodeDropThePath) {
  build(false);
  const DestinationHash target = dest(0x42);
  PathEntry path;
  path.expires = JOBS_T0 + 10000000;
  path.receiving_interface = 2;
  path.hops = 1;
  storage->set_path(target, path);
  LinkEntry link;
  link.destination_hash = target;
  link.proof_deadline = JOBS_T0;
  storage->set_link(LinkId{id16(1)}, link);
  storage->set_last_path_request(target, JOBS_T0 - 19000);
  transport->tick(JOBS_T0 + 1);  // a request went out 19 s ago: nothing happens
  EXPECT_NE(storage->get_path(target), nullptr);
  EXPECT_TRUE(actions().empty());

  storage->set_link(LinkId{id16(1)}, link);
  transport->tick(JOBS_T0 + 2000);
  EXPECT_EQ(storage->get_path(target), nullptr);
  const auto lost = events_of<TransportEvent::PathLost>(transport->take_events());
  ASSERT_EQ(lost.size(), 1U);
  EXPECT_EQ(lost[0].destination, target);
  EXPECT_EQ(actions().size(), 1U);
}

TEST_F(TransportJobs, NextDeadline) {
  build(false);
  EXPECT_FALSE(transport->next_deadline(JOBS_T0).has_value());
  build(true);
  EXPECT_EQ(transport->next_deadline(JOBS_T0), JOBS_T0 + 60000);
  storage->set_discovery_path_request(dest(1), DiscoveryPathRequest{1, JOBS_T0 + 30000});
  EXPECT_EQ(transport->next_deadline(JOBS_T0), 5000U);  // never retried yet: due at once
  PacketReceipt receipt;
  receipt.send_time = 10;
  receipt.timeout = 20;
  storage->set_receipt(id16(9), receipt);
  EXPECT_EQ(transport->next_deadline(JOBS_T0), 30U);
}

TEST_F(TransportJobs, ReceiptTimeOutIsReported) {
  PacketReceipt receipt;
  receipt.truncated_hash = id16(9);
  receipt.send_time = JOBS_T0;
  receipt.timeout = 100;
  storage->set_receipt(id16(9), receipt);
  transport->tick(JOBS_T0 + 100);
  EXPECT_TRUE(events_of<TransportEvent::ReceiptTimedOut>(transport->take_events()).empty());
  transport->tick(JOBS_T0 + 101);
  const auto timed_out = events_of<TransportEvent::ReceiptTimedOut>(transport->take_events());
  ASSERT_EQ(timed_out.size(), 1U);
  EXPECT_EQ(timed_out[0].truncated_hash, id16(9));
}

}  // namespace
}  // namespace morva::mesh
