// Removal rules, capacities and the duplicate set of the in-memory transport storage.
#include "mesh-core/transport/memory_storage.hpp"

#include "mesh-core/random.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace morva::mesh {
namespace {

DestinationHash dest_bytes(std::uint8_t first, std::uint8_t last = 0) {
  DestinationHash d;
  d.bytes[0] = first;
  d.bytes[15] = last;
  return d;
}

Hash16 key16(std::uint8_t first) {
  Hash16 h{};
  h[0] = first;
  return h;
}

Hash32 hash32(std::uint32_t n) {
  Hash32 h{};
  h[0] = static_cast<std::uint8_t>(n);
  h[1] = static_cast<std::uint8_t>(n >> 8);
  h[2] = static_cast<std::uint8_t>(n >> 16);
  return h;
}

PathEntry path_expiring(TimeMs expires, InterfaceId interface = 1) {
  PathEntry p;
  p.expires = expires;
  p.receiving_interface = interface;
  return p;
}

TEST(MemoryStorage, ExpiryBoundariesOfEveryTable) {
  MemoryStorage s;
  s.set_path(dest_bytes(2), path_expiring(1000));
  s.set_path(dest_bytes(1), path_expiring(999));
  s.set_path(dest_bytes(3), path_expiring(500));
  EXPECT_EQ(s.expire_paths(1000), (std::vector<DestinationHash>{dest_bytes(1), dest_bytes(3)}));
  EXPECT_NE(s.get_path(dest_bytes(2)), nullptr);

  s.set_discovery_path_request(dest_bytes(1), DiscoveryPathRequest{4, 1000});
  s.set_discovery_path_request(dest_bytes(2), DiscoveryPathRequest{4, 1001});
  EXPECT_EQ(s.expire_discovery_path_requests(1000), 1U);
  EXPECT_EQ(s.discovery_path_requests(), std::vector<DestinationHash>{dest_bytes(2)});

  s.set_reverse(key16(1), ReverseEntry{0, 1, 2});
  s.set_reverse(key16(2), ReverseEntry{1, 1, 2});
  EXPECT_EQ(s.expire_reverse(480001, 480000), 1U);
  EXPECT_EQ(s.get_reverse(key16(1)), nullptr);
  EXPECT_NE(s.get_reverse(key16(2)), nullptr);

  s.set_local_client_destination(dest_bytes(1), 100);
  s.set_local_client_destination(dest_bytes(2), 101);
  EXPECT_EQ(s.expire_local_client_destinations(200, 100), 1U);
  EXPECT_EQ(s.local_client_destinations(), std::vector<DestinationHash>{dest_bytes(2)});

  s.remember_ratchet(dest_bytes(1), Key32{}, 100);
  s.remember_ratchet(dest_bytes(2), Key32{}, 101);
  EXPECT_EQ(s.expire_ratchets(200, 100), 1U);
  EXPECT_FALSE(s.known_ratchet(dest_bytes(1)).has_value());
  EXPECT_TRUE(s.known_ratchet(dest_bytes(2)).has_value());

  PacketReceipt receipt;
  receipt.send_time = 100;
  receipt.timeout = 50;
  s.set_receipt(key16(7), receipt);
  EXPECT_TRUE(s.expire_receipts(150).empty());
  EXPECT_EQ(s.expire_receipts(151).size(), 1U);
}

// The earliest path expiry, read after every packet, and the paths expired by a time stay right
// however a path leaves or changes: renewed, evicted for its source's share or for room, removed,
// gone with its interface, expired.
TEST(MemoryStorage, EarliestPathExpiryFollowsEveryChange) {
  StorageLimits limits;
  limits.paths = 5;
  limits.paths_per_source = 3;
  MemoryStorage s(limits);
  const IngressSource flooder{std::string("192.0.2.1")};
  struct Step {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Step> steps = {
      {"first", [&] { s.set_path(dest_bytes(1), path_expiring(500, 1)); }},
      {"later", [&] { s.set_path(dest_bytes(2), path_expiring(700, 2)); }},
      {"renewed later", [&] { s.set_path(dest_bytes(1), path_expiring(900, 1)); }},
      {"renewed earlier", [&] { s.set_path(dest_bytes(2), path_expiring(100, 2)); }},
      {"share", [&] { s.set_path_from(flooder, dest_bytes(10), path_expiring(50, 3)); }},
      {"share 2", [&] { s.set_path_from(flooder, dest_bytes(11), path_expiring(60, 3)); }},
      {"share 3", [&] { s.set_path_from(flooder, dest_bytes(12), path_expiring(70, 3)); }},
      {"share evicts its oldest", [&] { s.set_path_from(flooder, dest_bytes(13), path_expiring(800, 3)); }},
      {"room evicts the busiest", [&] { s.set_path(dest_bytes(3), path_expiring(40, 4)); }},
      {"removed", [&] { (void)s.remove_path(dest_bytes(3)); }},
      {"interface gone", [&] { (void)s.remove_interface_paths(3); }},
      {"expired", [&] { EXPECT_EQ(s.expire_paths(101), std::vector<DestinationHash>{dest_bytes(2)}); }},
      {"all expired", [&] { EXPECT_EQ(s.expire_paths(1000).size(), 1U); }},
  };
  for (const Step& step : steps) {
    step.apply();
    std::optional<TimeMs> earliest;
    for (const auto& [destination, path] : s.path_entries())
      if (!earliest || path.expires < *earliest) earliest = path.expires;
    EXPECT_EQ(s.earliest_path_expiry(), earliest) << step.what;
    if (earliest) {
      MemoryStorage copy(limits);
      for (const auto& [destination, path] : s.path_entries()) copy.set_path(destination, path);
      EXPECT_TRUE(copy.expire_paths(*earliest).empty()) << step.what;
      EXPECT_FALSE(copy.expire_paths(*earliest + 1).empty()) << step.what;
    }
  }
  EXPECT_TRUE(s.path_entries().empty());
}

TEST(MemoryStorage, LinkExpiryUsesProofDeadlineUntilValidated) {
  MemoryStorage s;
  LinkEntry pending;
  pending.time = 0;
  pending.proof_deadline = 43000;
  LinkEntry validated = pending;
  validated.validated = true;
  validated.time = 10000;
  s.set_link(LinkId{key16(1)}, pending);
  s.set_link(LinkId{key16(2)}, validated);

  EXPECT_EQ(s.earliest_link_deadline(900000), 43000U);
  EXPECT_TRUE(s.expire_links(43000, 900000).empty());
  auto removed = s.expire_links(43001, 900000);
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_EQ(removed[0].first, LinkId{key16(1)});
  EXPECT_TRUE(s.expire_links(910000, 900000).empty());
  EXPECT_EQ(s.expire_links(910001, 900000).size(), 1U);

  validated.time = UINT64_MAX - 5;
  s.set_link(LinkId{key16(3)}, validated);
  EXPECT_EQ(s.earliest_link_deadline(900000), UINT64_MAX);
}

TEST(MemoryStorage, PacketHashGenerationsRotateAtHalfTheMaximum) {
  StorageLimits limits;
  limits.packet_hashes = 10;
  MemoryStorage s(limits);
  for (std::uint32_t i = 0; i < 6; ++i) s.add_packet_hash(hash32(i));  // the 6th rotates
  EXPECT_EQ(s.packet_hashes().previous().size(), 6U);
  EXPECT_TRUE(s.packet_hashes().current().empty());
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_TRUE(s.has_packet_hash(hash32(i)));

  s.add_packet_hash(hash32(0));  // only in the previous generation: copied into the current one
  for (std::uint32_t i = 100; i < 105; ++i) s.add_packet_hash(hash32(i));  // second rotation
  EXPECT_TRUE(s.has_packet_hash(hash32(0)));
  EXPECT_FALSE(s.has_packet_hash(hash32(1)));
  EXPECT_FALSE(s.has_packet_hash(hash32(5)));
  EXPECT_TRUE(s.has_packet_hash(hash32(104)));
}

TEST(MemoryStorage, KnownDestinationsEvictTheSmallestHashWhenFull) {
  StorageLimits limits;
  limits.known_destinations = 2;
  MemoryStorage s(limits);
  DeterministicRandomSource random(7);
  const MeshIdentity a = MeshIdentity::generate(random);
  const MeshIdentity b = MeshIdentity::generate(random);
  s.remember_known_destination(dest_bytes(5), a);
  s.remember_known_destination(dest_bytes(9), a);
  s.remember_known_destination(dest_bytes(5), b);  // present: replaced, nothing evicted
  EXPECT_EQ(s.known_destinations().size(), 2U);
  EXPECT_EQ(s.known_destination(dest_bytes(5))->identity_hash(), b.identity_hash());
  s.remember_known_destination(dest_bytes(7), a);
  EXPECT_FALSE(s.known_destination(dest_bytes(5)));
  EXPECT_TRUE(s.known_destination(dest_bytes(7)));
  EXPECT_EQ(s.known_destination(dest_bytes(9))->public_key_bytes(), a.public_key_bytes());
}

TEST(MemoryStorage, PathRequestTagsForgetTheOldestBeyondCapacity) {
  StorageLimits limits;
  limits.path_request_tags = 3;
  MemoryStorage s(limits);
  const std::array<std::uint8_t, 16> tag{};
  auto key = [&](std::uint8_t n) { return path_request_tag_key(dest_bytes(n), tag); };
  for (std::uint8_t n = 1; n <= 3; ++n) EXPECT_FALSE(s.check_path_request_tag(key(n)));
  EXPECT_TRUE(s.check_path_request_tag(key(1)));
  EXPECT_FALSE(s.check_path_request_tag(key(4)));  // evicts key 1
  EXPECT_FALSE(s.check_path_request_tag(key(1)));  // seen as new and recorded again (evicts 2)
  EXPECT_TRUE(s.check_path_request_tag(key(1)));
  EXPECT_FALSE(s.check_path_request_tag(key(2)));
}

TEST(MemoryStorage, ClientAnnouncesAreNewOncePerInterface) {
  MemoryStorage s;
  EXPECT_TRUE(s.add_client_announce(3, dest_bytes(1)));
  EXPECT_FALSE(s.add_client_announce(3, dest_bytes(1)));
  EXPECT_TRUE(s.add_client_announce(4, dest_bytes(1)));
  s.remove_client_interface(3);
  EXPECT_TRUE(s.add_client_announce(3, dest_bytes(1)));
}

TEST(MemoryStorage, ReceiptDeadlineIgnoresDeliveredReceipts) {
  MemoryStorage s;
  EXPECT_FALSE(s.earliest_receipt_deadline().has_value());
  PacketReceipt r;
  r.send_time = 10;
  r.timeout = 5;
  r.status = RECEIPT_DELIVERED;
  s.set_receipt(key16(1), r);
  EXPECT_FALSE(s.earliest_receipt_deadline().has_value());
  r.status = RECEIPT_PENDING;
  r.send_time = 100;
  s.set_receipt(key16(2), r);
  EXPECT_EQ(s.earliest_receipt_deadline(), 105U);
}

TEST(MemoryStorage, CullsKeepOnlyWhatHasAPathOrIsKept) {
  MemoryStorage s;
  s.set_path(dest_bytes(1), path_expiring(10));
  for (std::uint8_t n = 1; n <= 3; ++n) {
    s.cache_announce(dest_bytes(n), Bytes{n});
    s.set_path_state(dest_bytes(n), PathState::Unresponsive);
    s.set_rate(dest_bytes(n), RateEntry{});
  }
  s.cull_announce_cache({dest_bytes(3)});
  EXPECT_NE(s.cached_announce(dest_bytes(1)), nullptr);
  EXPECT_EQ(s.cached_announce(dest_bytes(2)), nullptr);
  EXPECT_NE(s.cached_announce(dest_bytes(3)), nullptr);
  s.cull_pathless_state();
  EXPECT_EQ(s.path_state(dest_bytes(1)), PathState::Unresponsive);
  EXPECT_FALSE(s.path_state(dest_bytes(3)).has_value());
  EXPECT_EQ(s.rate_table_entries().size(), 1U);
}

TEST(MemoryStorage, InterfaceRemovalTakesEveryEntryThatUsesIt) {
  MemoryStorage s;
  s.set_path(dest_bytes(1), path_expiring(10, 1));
  s.set_path(dest_bytes(2), path_expiring(10, 2));
  LinkEntry link;
  link.next_hop_interface = 2;
  link.received_interface = 3;
  s.set_link(LinkId{key16(1)}, link);
  s.set_reverse(key16(1), ReverseEntry{0, 3, 1});
  s.set_reverse(key16(2), ReverseEntry{0, 4, 5});
  EXPECT_EQ(s.remove_interface_paths(2), std::vector<DestinationHash>{dest_bytes(2)});
  EXPECT_EQ(s.remove_interface_links(3).size(), 1U);
  EXPECT_EQ(s.remove_interface_reverse(1), 1U);
  EXPECT_NE(s.get_reverse(key16(2)), nullptr);
}

// Tables fed by peers stay within their capacity; a full table drops the entry written longest
// ago, and rewriting an entry (a renewed path) keeps it.
TEST(MemoryStorage, PeerFedTablesAreBounded) {
  StorageLimits limits;
  limits.paths = 3;
  limits.reverse = 2;
  limits.links = 2;
  limits.announces = 2;
  limits.discovery_path_requests = 1;
  MemoryStorage s(limits);
  for (std::uint8_t n = 1; n <= 3; ++n) s.set_path(dest_bytes(n), path_expiring(n));
  s.set_path(dest_bytes(1), path_expiring(50));  // renewed: now the most recently written
  s.set_path(dest_bytes(4), path_expiring(4));   // evicts dest 2
  EXPECT_EQ(s.path_entries().size(), 3U);
  EXPECT_EQ(s.get_path(dest_bytes(2)), nullptr);
  EXPECT_NE(s.get_path(dest_bytes(1)), nullptr);

  for (std::uint8_t n = 1; n <= 50; ++n) {
    s.set_reverse(key16(n), ReverseEntry{n, 1, 2});
    s.set_link(LinkId{key16(n)}, LinkEntry{});
    s.set_announce(dest_bytes(n), AnnounceEntry{});
    s.set_discovery_path_request(dest_bytes(n), DiscoveryPathRequest{1, 100});
  }
  EXPECT_EQ(s.get_reverse(key16(48)), nullptr);
  EXPECT_NE(s.get_reverse(key16(49)), nullptr);
  EXPECT_NE(s.get_reverse(key16(50)), nullptr);
  EXPECT_NE(s.get_link(LinkId{key16(50)}), nullptr);
  EXPECT_EQ(s.announce_destinations(), (std::vector<DestinationHash>{dest_bytes(49), dest_bytes(50)}));
  EXPECT_EQ(s.discovery_path_requests(), std::vector<DestinationHash>{dest_bytes(50)});
}

// A full path table makes room on the interface that holds the most paths: a flood of fresh
// destinations on one interface churns its own paths and leaves the others' alone, however old.
TEST(MemoryStorage, AFullPathTableEvictsFromTheBusiestInterface) {
  StorageLimits limits;
  limits.paths = 6;
  MemoryStorage s(limits);
  s.set_path(dest_bytes(1), path_expiring(10, 1));
  s.set_path(dest_bytes(2), path_expiring(10, 2));
  s.set_path(dest_bytes(3), path_expiring(10, 2));
  for (std::uint8_t n = 100; n < 150; ++n) s.set_path(dest_bytes(n), path_expiring(10, 7));
  EXPECT_EQ(s.path_entries().size(), 6U);
  for (std::uint8_t kept : {1, 2, 3, 147, 148, 149})
    EXPECT_NE(s.get_path(dest_bytes(kept)), nullptr) << +kept;

  // Once the flood stops, a new interface's first path still has room: the busiest gives way.
  s.set_path(dest_bytes(4), path_expiring(10, 3));
  EXPECT_NE(s.get_path(dest_bytes(4)), nullptr);
  EXPECT_EQ(s.get_path(dest_bytes(147)), nullptr);

  // A path that moves to another interface is counted there; removing an interface's paths
  // leaves the count of the others right for the next eviction.
  s.set_path(dest_bytes(148), path_expiring(10, 2));
  EXPECT_EQ(s.remove_interface_paths(7), std::vector<DestinationHash>{dest_bytes(149)});
  s.set_path(dest_bytes(5), path_expiring(10, 1));
  s.set_path(dest_bytes(6), path_expiring(10, 1));  // full: interface 2 holds three, the most
  EXPECT_EQ(s.path_entries().size(), 6U);
  EXPECT_EQ(s.get_path(dest_bytes(2)), nullptr);
  for (std::uint8_t kept : {1, 3, 4, 5, 6, 148}) EXPECT_NE(s.get_path(dest_bytes(kept)), nullptr) << +kept;
}

// Each source holds at most its share: a flood of fresh destinations from one address, over any
// number of its connections, replaces its own paths and never those of another source, even in a
// table with room left. A path that moves to another source is counted there.
TEST(MemoryStorage, APathFloodFromOneSourceStaysWithinItsShare) {
  StorageLimits limits;
  limits.paths = 8;
  limits.paths_per_source = 3;
  MemoryStorage s(limits);
  const IngressSource flooder{std::string("192.0.2.1")};
  const IngressSource other{std::string("192.0.2.2")};
  s.set_path_from(other, dest_bytes(1), path_expiring(10, 3));
  s.set_path_from(other, dest_bytes(2), path_expiring(10, 3));
  s.set_path(dest_bytes(3), path_expiring(10, 5));  // an interface of no named address
  for (std::uint8_t n = 100; n < 150; ++n)
    s.set_path_from(flooder, dest_bytes(n), path_expiring(10, n % 2 == 0 ? 1 : 2));
  EXPECT_EQ(s.path_entries().size(), 6U);
  for (std::uint8_t kept : {1, 2, 3, 147, 148, 149})
    EXPECT_NE(s.get_path(dest_bytes(kept)), nullptr) << +kept;

  // A renewal of a held path takes nothing; a path moved to the other source is counted there,
  // whose next new path then replaces that source's oldest.
  s.set_path_from(flooder, dest_bytes(149), path_expiring(20, 1));
  EXPECT_EQ(s.path_entries().size(), 6U);
  s.set_path_from(other, dest_bytes(148), path_expiring(10, 3));
  s.set_path_from(other, dest_bytes(4), path_expiring(10, 3));
  EXPECT_EQ(s.get_path(dest_bytes(1)), nullptr);
  for (std::uint8_t kept : {2, 3, 4, 147, 148, 149})
    EXPECT_NE(s.get_path(dest_bytes(kept)), nullptr) << +kept;

  // Many sources within their shares fill the table; then the source holding the most gives way.
  s.set_path_from(IngressSource{std::string("192.0.2.3")}, dest_bytes(5), path_expiring(10, 6));
  s.set_path(dest_bytes(6), path_expiring(10, 7));
  s.set_path(dest_bytes(7), path_expiring(10, 8));
  EXPECT_EQ(s.path_entries().size(), 8U);
  EXPECT_EQ(s.get_path(dest_bytes(2)), nullptr);  // the oldest of the other address, holding three
  for (std::uint8_t kept : {3, 4, 5, 6, 7, 147, 148, 149})
    EXPECT_NE(s.get_path(dest_bytes(kept)), nullptr) << +kept;
}

}  // namespace
}  // namespace morva::mesh
