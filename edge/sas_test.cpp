#include "edge/sas.hpp"

#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace morva::edge {
namespace {

SasKey key(std::uint8_t start) {
  SasKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + 7 * i);
  return k;
}

TEST(PeerSas, DigestIsSymmetricOverTheKeyBytes) {
  const SasKey a = key(1), b = key(100);
  EXPECT_EQ(derive_peer_sas(a, b), derive_peer_sas(b, a));
  // Any two keys holding the same 64 bytes give the same digest.
  SasKey c = a, d = b;
  std::swap(c[0], d[5]);
  EXPECT_EQ(derive_peer_sas(c, d), derive_peer_sas(a, b));
  // The digest is SHA-256 of the sorted bytes and the tag.
  std::vector<std::uint8_t> input(a.begin(), a.end());
  input.insert(input.end(), b.begin(), b.end());
  std::sort(input.begin(), input.end());
  input.insert(input.end(), PEER_SAS_TAG.begin(), PEER_SAS_TAG.end());
  EXPECT_EQ(derive_peer_sas(a, b), crypto::sha256(input));
  EXPECT_NE(derive_peer_sas(a, b), derive_peer_sas(a, key(101)));
}

TEST(PeerSas, WordsAndDigits) {
  const SasKey a = key(1), b = key(100);
  const SasDigest digest = derive_peer_sas(a, b);
  auto one = peer_sas(a, b, 1);
  auto five = peer_sas(a, b, 5);
  auto all = peer_sas(b, a, 23);
  ASSERT_TRUE(one && five && all);
  EXPECT_EQ((*five)[0], (*one)[0]);
  EXPECT_EQ(all->size(), 23u);
  EXPECT_TRUE(std::equal(five->begin(), five->end(), all->begin()));
  EXPECT_EQ(peer_sas(a, b, 0).error().kind(), EdgeError::Kind::Config);
  EXPECT_EQ(peer_sas(a, b, 0).error().text(), "peer_sas words must be in 1..=23, got 0");
  EXPECT_EQ(peer_sas(a, b, 24).error().text(), "peer_sas words must be in 1..=23, got 24");

  std::uint64_t first = 0;
  for (int i = 0; i < 8; ++i) first = (first << 8) | digest[static_cast<std::size_t>(i)];
  auto six = peer_sas_digits(a, b, 6);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->size(), 6u);
  EXPECT_EQ(std::stoull(*six), first % 1'000'000);
  EXPECT_EQ(*peer_sas_digits(a, b, 19), [&] {
    std::string s = std::to_string(first % 10'000'000'000'000'000'000ULL);
    return std::string(19 - s.size(), '0') + s;
  }());
  EXPECT_EQ(peer_sas_digits(a, b, 20).error().text(), "peer_sas_digits digits must be in 1..=19, got 20");
}

// Two keys whose digest starts with eleven zero bits, and eleven one bits, map to the first and
// the last word of the list: the table is the standard one, in order.
TEST(PeerSas, WordTableEnds) {
  const SasKey a = key(1);
  bool found_first = false, found_last = false;
  for (int i = 0; i < 200000 && !(found_first && found_last); ++i) {
    SasKey b{};
    for (int j = 0; j < 4; ++j) b[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(i >> (8 * j));
    const SasDigest d = derive_peer_sas(a, b);
    const unsigned top = (static_cast<unsigned>(d[0]) << 3) | (d[1] >> 5);
    if (top == 0 && !found_first) {
      EXPECT_EQ((*peer_sas(a, b, 1))[0], "abandon");
      found_first = true;
    }
    if (top == 2047 && !found_last) {
      EXPECT_EQ((*peer_sas(a, b, 1))[0], "zoo");
      found_last = true;
    }
  }
  EXPECT_TRUE(found_first && found_last);
}

}  // namespace
}  // namespace morva::edge
