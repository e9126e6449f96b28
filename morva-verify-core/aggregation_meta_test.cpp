// Aggregation metadata: the preimage by hand for both layouts, the named check outcome, and the
// member commitment.
#include "morva-verify-core/aggregation_meta.hpp"

#include "morva-verify-core/test_support.hpp"
#include "morva-verify-core/wholeness_witness.hpp"

#include <gtest/gtest.h>

namespace morva::verify {
namespace {

using testing::HybridSigner;

// Supplies metadata that differs only in version and n_eff, the two fields that decide the
// layout's tail, and checks the preimage, the signature outcome and the commitment on it. The
// signing test signs the preimage of one record and verifies it with altered records, signatures
// or keys.
SignedAggregationMeta meta_v(std::uint32_t version, std::uint32_t n_eff) {
  Hash32 commitment{};
  commitment.fill(0xcc);
  return {"agg-1", "trace", "mean-v2", "laplace:1.0", commitment, version, 3, 0x0102, n_eff};
}

TEST(AggregationMeta, PreimageByHand) {
  Bytes expected;
  // The length is given because the tag ends in five zero bytes; a view made from the bare literal
  // would stop after its 11 letters.
  const std::string_view tag("AGG-META-V1\0\0\0\0\0", 16);
  expected.insert(expected.end(), tag.begin(), tag.end());
  expected.insert(expected.end(), {0, 0, 0, 1});
  expected.insert(expected.end(), {0, 0, 0, 5, 'a', 'g', 'g', '-', '1'});
  expected.insert(expected.end(), {0, 0, 0, 5, 't', 'r', 'a', 'c', 'e'});
  expected.insert(expected.end(), {0, 0, 0, 3});
  expected.insert(expected.end(), {0, 0, 0, 7, 'm', 'e', 'a', 'n', '-', 'v', '2'});
  // Two different nonzero bytes make the big-endian order visible: 0x0102 is written as 0, 0, 1,
  // 2.
  expected.insert(expected.end(), {0, 0, 0x01, 0x02});
  expected.insert(expected.end(), 32, 0xcc);
  expected.insert(expected.end(), {0, 0, 0, 11, 'l', 'a', 'p', 'l', 'a', 'c', 'e', ':', '1', '.', '0'});
  EXPECT_EQ(aggregation_meta_preimage(meta_v(1, 7)), expected);
  // The fixed part is the tag (16), three integers (12), four length prefixes (16) and the
  // commitment (32), 76 in all; the texts add their own lengths.
  EXPECT_EQ(expected.size(), 76u + 5 + 5 + 7 + 11);

  EXPECT_EQ(aggregation_meta_preimage(meta_v(1, 7)), aggregation_meta_preimage(meta_v(1, 8)));
  EXPECT_EQ(aggregation_meta_preimage(meta_v(0, 7)), aggregation_meta_preimage(meta_v(0, 8)));
  const Bytes v2 = aggregation_meta_preimage(meta_v(2, 0x0a0b0c0d));
  // Version 2 adds n_eff at the end, four bytes more.
  ASSERT_EQ(v2.size(), expected.size() + 4);
  EXPECT_EQ((Bytes(v2.end() - 4, v2.end())), (Bytes{0x0a, 0x0b, 0x0c, 0x0d}));
  EXPECT_NE(v2, aggregation_meta_preimage(meta_v(2, 1)));
}

TEST(AggregationMeta, CheckOutcomeIsNamed) {
  const HybridSigner aggregator("agg", 61);
  const SignedAggregationMeta meta = meta_v(2, 4);
  const auto pair = aggregator.sign(aggregation_meta_preimage(meta));
  const auto check = [&](const SignedAggregationMeta& m, SignaturePair s, ByteView ed, ByteView pq) {
    return verify_aggregation_meta(m, s, ed, pq);
  };
  using A = AggregationMetaCheck;
  EXPECT_EQ(check(meta, pair.view(), aggregator.ed_public, aggregator.pq_public), A::Authentic);
  // A valid Ed25519 half alone is not enough; the next two checks spoil a key instead, one empty
  // and one a byte short of 32.
  EXPECT_EQ(check(meta, {pair.classical, std::nullopt}, aggregator.ed_public, aggregator.pq_public),
            A::NotAuthentic);
  EXPECT_EQ(check(meta, pair.view(), aggregator.ed_public, {}), A::NotAuthentic);
  EXPECT_EQ(check(meta, pair.view(), Bytes(31, 0), aggregator.pq_public), A::NotAuthentic);
  // Signed with n_eff 4 and presented with 5: from version 2 on the change breaks the signature.
  EXPECT_EQ(check(meta_v(2, 5), pair.view(), aggregator.ed_public, aggregator.pq_public), A::NotAuthentic);
  EXPECT_EQ(check(meta_v(1, 5), aggregator.sign(aggregation_meta_preimage(meta_v(1, 4))).view(),
                  aggregator.ed_public, aggregator.pq_public),
            A::Authentic);  // n_eff is not covered before version 2
}

TEST(AggregationMeta, MemberCommitment) {
  // The repeated list holds the same three distinct ids with "a" twice, so it tells a root over
  // the list from one over distinct ids.
  const std::vector<std::string> sources{"c", "a", "b"}, reordered{"a", "b", "c"},
      repeated{"a", "b", "c", "a"}, none{};
  SignedAggregationMeta meta = meta_v(2, 3);
  meta.member_commitment = member_set_digest(sources);
  EXPECT_EQ(meta.member_commitment, set_merkle_root(reordered));
  EXPECT_TRUE(string_set_digest_matches(meta, reordered));
  EXPECT_FALSE(string_set_digest_matches(meta, repeated));
  EXPECT_FALSE(string_set_digest_matches(meta, none));
  // An empty list has a root of its own, which matches only once the record commits to it.
  meta.member_commitment = set_merkle_root(none);
  EXPECT_TRUE(string_set_digest_matches(meta, none));

  const std::vector<std::string> unsorted{"b", "a", "ab"};
  // "a" comes before "ab" because a prefix sorts before the longer text.
  EXPECT_EQ(sorted_strings(unsorted), (std::vector<std::string>{"a", "ab", "b"}));
}

}  // namespace
}  // namespace morva::verify
