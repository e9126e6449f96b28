// The known-destination table beside an ordered map doing the same work: replacement, eviction of
// the smallest at capacity (keys arriving ascending, descending and at random, so the smallest
// kept aside are used up, refilled and overtaken), deletes in a crowded index, growth past several
// rehashes, and listing.
#include "mesh-core/transport/known_destination_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

namespace morva::mesh {
namespace {

DestinationHash destination_numbered(std::uint64_t n) {
  DestinationHash d;
  for (std::size_t i = 0; i < 8; ++i) d.bytes[7 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  d.bytes[15] = static_cast<std::uint8_t>(n * 31);
  return d;
}

KnownDestinationTable::Keys record_keys(std::uint64_t n) {
  KnownDestinationTable::Keys k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n + i);
  return k;
}

// The behaviour the table keeps: an ordered map that evicts its first key when full.
struct OrderedReference {
  std::map<DestinationHash, KnownDestinationTable::Keys> map;
  void remember(const DestinationHash& d, const KnownDestinationTable::Keys& k, std::size_t capacity) {
    if (auto it = map.find(d); it != map.end()) {
      it->second = k;
      return;
    }
    if (map.size() >= capacity) map.erase(map.begin());
    map.emplace(d, k);
  }
};

void expect_as_reference(const KnownDestinationTable& table, const OrderedReference& reference,
                         const std::vector<DestinationHash>& asked) {
  ASSERT_EQ(table.size(), reference.map.size());
  for (const DestinationHash& d : asked) {
    const KnownDestinationTable::Keys* found = table.find(d);
    const auto it = reference.map.find(d);
    ASSERT_EQ(found != nullptr, it != reference.map.end()) << d.fmt_debug();
    if (found != nullptr) {
      ASSERT_EQ(*found, it->second) << d.fmt_debug();
    }
  }
  std::set<DestinationHash> listed;
  for (const auto& [destination, keys] : table) {
    ASSERT_TRUE(listed.insert(destination).second);
    ASSERT_EQ(keys, reference.map.at(destination));
  }
  ASSERT_EQ(listed.size(), reference.map.size());
}

TEST(KnownDestinationTable, DoesWhatAnOrderedMapEvictingItsSmallestDoes) {
  struct Case {
    const char* order;
    std::size_t capacity;
    std::size_t inserts;
  };
  for (const Case c : {Case{"ascending", 64, 4000}, Case{"descending", 64, 4000}, Case{"random", 64, 4000},
                       Case{"random", 4000, 20000}, Case{"random", 1, 50}, Case{"descending", 300, 2000}}) {
    SCOPED_TRACE(std::string(c.order) + " capacity " + std::to_string(c.capacity));
    KnownDestinationTable table;
    OrderedReference reference;
    std::mt19937_64 random(c.capacity * 7 + c.inserts);
    std::vector<DestinationHash> asked;
    for (std::size_t i = 0; i < c.inserts; ++i) {
      std::uint64_t n = i;
      if (std::string(c.order) == "descending") n = c.inserts - i;
      if (std::string(c.order) == "random") n = random() % (c.inserts * 2);  // repeats: replacements
      const DestinationHash d = destination_numbered(n);
      table.remember(d, record_keys(i), c.capacity);
      reference.remember(d, record_keys(i), c.capacity);
      asked.push_back(d);
      if (i % 97 == 0 || i + 1 == c.inserts) expect_as_reference(table, reference, asked);
    }
  }
}

TEST(KnownDestinationTable, SmallerKeysArrivingBesideTheOnesKeptAsideAreEvictedFirst) {
  // A full table: evictions set its smallest aside; keys below those then arrive, and keys that
  // were set aside are replaced in place; each eviction still takes the smallest of all.
  const std::size_t capacity = 1000;
  KnownDestinationTable table;
  OrderedReference reference;
  std::vector<DestinationHash> asked;
  const auto both = [&](std::uint64_t n, std::uint64_t value) {
    table.remember(destination_numbered(n), record_keys(value), capacity);
    reference.remember(destination_numbered(n), record_keys(value), capacity);
    asked.push_back(destination_numbered(n));
  };
  for (std::uint64_t n = 0; n < capacity; ++n) both(10000 + 3 * n, n);
  for (std::uint64_t n = 0; n < 600; ++n) {
    both(20000 + n, n);                  // greater than all: evicts the smallest
    both(9999 - n, n);                   // smaller than all: next to go
    both(10000 + 3 * (n + 300), n + 7);  // present: replaced, nothing evicted
    if (n % 50 == 0) expect_as_reference(table, reference, asked);
  }
  expect_as_reference(table, reference, asked);
}

TEST(KnownDestinationTable, HoldsLittleMoreThanItsRecords) {
  KnownDestinationTable table;
  EXPECT_EQ(table.held_bytes(), 0u);
  EXPECT_FALSE(table.contains(destination_numbered(1)));
  for (std::uint64_t n = 0; n < 20000; ++n) table.remember(destination_numbered(n), record_keys(n), 50000);
  // 80 bytes a record, an index of at most four slots of 4 bytes each, one block not yet full.
  EXPECT_LE(table.held_bytes(), 20000u * (80 + 16) + 512u * 80);
}

}  // namespace
}  // namespace morva::mesh
