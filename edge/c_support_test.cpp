/*
 * Checks the plain-value helpers behind the C interface against expected results worked out apart
 * from them. The identity hash is compared with a digest over keys joined by hand, the record
 * times with fixed texts, and the lowered maps with full byte sequences. The signers are built
 * from fixed seeds.
 */
#include "edge/c_support.hpp"

#include "morva-crypto/primitives.hpp"
#include "morva-keyring/software_signers.hpp"

#include <gtest/gtest.h>

namespace morva::edge {
namespace {

TEST(CSupport, IdentityHash) {
  auto signer = std::make_shared<keyring::Ed25519SoftwareSigner>("k");
  ASSERT_TRUE(signer->import_key(Bytes(32, 2)));
  const EdgeIdentity classical("k", signer);
  EXPECT_EQ(*identity_hash(classical), crypto::sha256(*signer->public_key()));
  auto pqc = std::shared_ptr<keyring::MlDsa65SoftwareSigner>(
      std::move(*keyring::MlDsa65SoftwareSigner::from_seed("k", Bytes(32, 2))));
  const EdgeIdentity hybrid("k", signer, pqc);
  Bytes both = *signer->public_key();
  const Bytes pq = *pqc->public_key();
  both.insert(both.end(), pq.begin(), pq.end());
  EXPECT_EQ(*identity_hash(hybrid), crypto::sha256(both));
}

TEST(CSupport, RoutingAndBlackholeRecords) {
  const Timestamp now = *Timestamp::from_unix(1'700'000'000, 250'000'000);
  // The node's clock reads 10000, so 8500 lies 1.5 s back and 12000 lies 2 s ahead. Applied to a
  // wall clock of 22:13:20.250 they give 22:13:18.750 and 22:13:22.250; the zero entry has no
  // time.
  auto records =
      collect_routing_records({{{1}, 5, 0, 2}, {{2}, 5, 8'500, 3}, {{3}, 5, 12'000, 1}}, 10'000, now);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_FALSE(records[0].blocked_until);
  EXPECT_EQ(records[1].blocked_until, "2023-11-14T22:13:18.750+00:00");
  EXPECT_EQ(records[2].blocked_until, "2023-11-14T22:13:22.250+00:00");
  EXPECT_EQ(records[1].violations, 3u);
  EXPECT_EQ(records[1].destination_hash.size(), 16u);

  persist::records::BlackholeRecord rule;
  rule.added_at = Timestamp::from_unix_seconds(1'700'000'000);
  rule.hits = -3;
  rule.reason = "spam";
  rule.persist_row_hash = "abc";
  auto blackholes = collect_blackhole_records({rule});
  ASSERT_EQ(blackholes.size(), 1u);
  EXPECT_EQ(blackholes[0].hits, 0u);
  EXPECT_EQ(blackholes[0].added_at, "2023-11-14T22:13:20+00:00");
  EXPECT_FALSE(blackholes[0].until);
}

TEST(CSupport, MapLowerings) {
  Bytes empty;
  ASSERT_TRUE(lower_queue_depth({}, empty));
  EXPECT_EQ(empty, (Bytes{0, 0, 0, 0}));
  Bytes one;
  ASSERT_TRUE(lower_queue_depth({{"durable", 5}}, one));
  // In order: an entry count of 1, a key length of 7, the key's characters, then 5 as eight
  // big-endian bytes.
  EXPECT_EQ(one, (Bytes{0, 0, 0, 1, 0, 0, 0, 7, 'd', 'u', 'r', 'a', 'b', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 5}));
  Bytes keys;
  ASSERT_TRUE(lower_public_key_map({{"ed25519", Bytes{9, 8}}}, keys));
  EXPECT_EQ(keys, (Bytes{0, 0, 0, 1, 0, 0, 0, 7, 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 2, 9, 8}));
}

}  // namespace
}  // namespace morva::edge
