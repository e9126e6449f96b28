// Transparency logs against a plain RFC 6962 reference (roots, paths, consistency proofs for
// every small size), the level cache's exact proof shapes, refusals, poisoning, the tree-head
// signing bytes, the consistency check and the witness check, and the JSON forms.
#include "morva-verify-core/transparency.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace morva::verify {
namespace {

using testing::HybridSigner;

// Builds Merkle trees from numbered chunks and compares their roots, inclusion paths and
// consistency proofs with recursive reference functions that recompute everything from a plain
// list of leaf hashes. Both sides start from chunk: leaf_hashes gives the reference its input and
// tree_of appends the same chunks to the real tree, so leaf i means the same thing on either side.
// The later tests pin error texts, the signed byte layout and JSON round trips, and the witness
// test takes its proofs from the same kind of tree. Tests share no state; each builds its own
// trees.
Hash32 chunk(std::uint64_t i) {
  const std::string text = "chunk-" + std::to_string(i);
  return crypto::sha256(to_bytes(text));
}

std::vector<Hash32> leaf_hashes(std::uint64_t n) {
  std::vector<Hash32> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    const Hash32 c = chunk(i);
    out.push_back(leaf_hash(c));
  }
  return out;
}

// Trees hold locks, so they live on the heap.
std::unique_ptr<MerkleTree<StreamLeaf>> tree_of(std::uint64_t n) {
  auto tree = std::make_unique<MerkleTree<StreamLeaf>>();
  // Chunks go in by ascending index, since position i must hold the leaf that leaf_hashes puts at
  // i. EXPECT is used because gtest's fatal ASSERT macros cannot appear in a function that returns
  // a value; after a failed append the tree is still returned, only shorter.
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_TRUE(tree->append(StreamLeaf{chunk(i)}).has_value());
  return tree;
}

// ---- RFC 6962 section 2.1, written out directly ----

std::uint64_t split(std::uint64_t n) {
  // Finds the largest power of two strictly below n: 7 goes 1, 2, 4 and stops because 8 < 7 is
  // false, and 8 also gives 4, not 8. Callers pass at least 2; for 1 the right part would be
  // empty.
  std::uint64_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}

// The entries are leaf hashes already, so a single one is returned without hashing it again. An
// empty list gives the all-zero hash, the value the tests also expect from an empty tree.
Hash32 mth(std::span<const Hash32> d) {
  if (d.empty()) return Hash32{};
  if (d.size() == 1) return d[0];
  const auto k = split(d.size());
  return node_hash(mth(d.first(k)), mth(d.subspan(k)));
}

// PATH(m, D[n]) bottom up, with the flag "sibling is on the right".
std::vector<std::pair<bool, Hash32>> path(std::uint64_t m, std::span<const Hash32> d) {
  if (d.size() <= 1) return {};
  const auto k = split(d.size());
  std::vector<std::pair<bool, Hash32>> out;
  // Recursing before appending puts the siblings nearest the leaf first. For m = 2 of three
  // leaves, k is 2, so the walk goes right into a one-leaf part with no siblings and then adds the
  // hash of leaves 0 and 1 with false, a left sibling.
  if (m < k) {
    out = path(m, d.first(k));
    out.emplace_back(true, mth(d.subspan(k)));
  } else {
    out = path(m - k, d.subspan(k));
    out.emplace_back(false, mth(d.first(k)));
  }
  return out;
}

// Needs 1 <= m <= d.size(); with m = 0 the recursion would never end. `complete` stays true while
// the walk has only gone left, when a match is the whole old tree, whose root the verifier already
// holds and which is therefore left out. For 3 to 7 the walk goes left into leaves 0-3, right into
// 2-3 and left to leaf 2, then unwinds to give h[2], h[3], the node over 0-1 and the node over
// 4-6.
void subproof(std::uint64_t m, std::span<const Hash32> d, bool complete, std::vector<Hash32>& out) {
  const std::uint64_t n = d.size();
  if (m == n) {
    if (!complete) out.push_back(mth(d));
    return;
  }
  const auto k = split(n);
  // m == k goes left, so an old tree that exactly fills the left part ends there with nothing
  // added for itself. From 4 to 7 the proof is just the node over leaves 4-6.
  if (m <= k) {
    subproof(m, d.first(k), complete, out);
    out.push_back(mth(d.subspan(k)));
  } else {
    subproof(m - k, d.subspan(k), false, out);
    out.push_back(mth(d.first(k)));
  }
}

TEST(MerkleTree, EmptyOneAndThreeLeaves) {
  MerkleTree<StreamLeaf> empty;
  EXPECT_EQ(*empty.root(), Hash32{});

  const auto one = tree_of(1);
  const auto h = leaf_hashes(3);
  EXPECT_EQ(*one->root(), h[0]);
  EXPECT_TRUE(one->inclusion_proof(0)->siblings.empty());

  const auto three = tree_of(3);
  const Hash32 ab = node_hash(h[0], h[1]);
  EXPECT_EQ(*three->root(), node_hash(ab, h[2]));
  // Leaf 2 has no partner on the lowest level and is carried up unhashed, so its path has one step
  // where leaf 0 has two.
  EXPECT_EQ(three->inclusion_proof(2)->siblings, (std::vector<std::pair<bool, Hash32>>{{false, ab}}));
  EXPECT_EQ(three->inclusion_proof(0)->siblings,
            (std::vector<std::pair<bool, Hash32>>{{true, h[1]}, {true, h[2]}}));
  EXPECT_EQ(three->inclusion_proof(0)->leaf_hash, h[0]);
  EXPECT_EQ(three->inclusion_proof(0)->root, *three->root());
}

TEST(MerkleTree, LeafHashIsOverZeroByteAndChunkSha) {
  const Hash32 c = chunk(0);
  // One zero byte plus the 32-byte chunk hash makes the 33 bytes that are hashed.
  Bytes input{0x00};
  input.insert(input.end(), c.begin(), c.end());
  EXPECT_EQ(input.size(), 33u);
  EXPECT_EQ(leaf_hash(c), crypto::sha256(input));
}

TEST(MerkleTree, MatchesReferenceForEverySmallSize) {
  constexpr std::uint64_t kMax = 40;
  const auto all = leaf_hashes(kMax);
  MerkleTree<StreamLeaf> tree;
  // One tree grows through all the sizes, with proofs read between appends, so stale cached nodes
  // from a smaller size would show up as a mismatch at the next one.
  for (std::uint64_t n = 1; n <= kMax; ++n) {
    ASSERT_TRUE(tree.append(StreamLeaf{chunk(n - 1)}).has_value());
    const std::span<const Hash32> d(all.data(), n);
    ASSERT_EQ(*tree.root(), mth(d)) << "size " << n;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto proof = tree.inclusion_proof(i);
      ASSERT_TRUE(proof.has_value());
      ASSERT_EQ(proof->siblings, path(i, d)) << "size " << n << " index " << i;
    }
  }
}

TEST(MerkleTree, ConsistencyProofsMatchReferenceAndVerify) {
  constexpr std::uint64_t kMax = 24;
  const auto all = leaf_hashes(kMax);
  for (std::uint64_t n = 1; n <= kMax; ++n) {
    const auto tree = tree_of(n);
    const std::span<const Hash32> d(all.data(), n);
    for (std::uint64_t m = 1; m <= n; ++m) {
      auto proof = tree->consistency_proof(m, n);
      ASSERT_TRUE(proof.has_value());
      std::vector<Hash32> expected;
      // Equal sizes need no hashes. For m < n each level of the recursion adds one, so `expected`
      // is empty only when m == n, and the tampering step below is skipped just there.
      if (m != n) subproof(m, d, true, expected);
      ASSERT_EQ(proof->proof_hashes, expected) << m << " -> " << n;
      const Hash32 old_root = mth(d.first(m));
      const Hash32 new_root = mth(d);
      ASSERT_TRUE(verify_consistency(m, old_root, n, new_root, proof->proof_hashes).has_value())
          << m << "->" << n;
      if (!expected.empty()) {
        auto tampered = proof->proof_hashes;
        // The last hash comes from the topmost split and feeds the new root directly, so one
        // flipped bit must make the check fail.
        tampered.back()[0] ^= 1;
        EXPECT_FALSE(verify_consistency(m, old_root, n, new_root, tampered).has_value()) << m << "->" << n;
      }
      if (m < n) {
        Hash32 wrong_old = old_root;
        // Byte 31 is the last of the root, so a comparison that stopped early would be noticed
        // here.
        wrong_old[31] ^= 1;
        EXPECT_FALSE(verify_consistency(m, wrong_old, n, new_root, proof->proof_hashes).has_value());
      }
    }
  }
}

TEST(MerkleTree, SevenLeavesFromThree) {
  const auto h = leaf_hashes(7);
  const auto tree = tree_of(7);
  auto proof = tree->consistency_proof(3, 7);
  ASSERT_TRUE(proof.has_value());
  const Hash32 node_4_6 = node_hash(node_hash(h[4], h[5]), h[6]);
  // The old root over three leaves is node_hash(node_hash(h[0], h[1]), h[2]). The proof starts at
  // h[2], the small right-hand piece of that old tree, then adds its neighbour h[3], the left
  // piece and finally the new leaves 4-6.
  EXPECT_EQ(proof->proof_hashes, (std::vector<Hash32>{h[2], h[3], node_hash(h[0], h[1]), node_4_6}));
  EXPECT_EQ(proof->old_tree_size, 3u);
  EXPECT_EQ(proof->new_tree_size, 7u);
  // Equal bounds are a valid range and give an empty proof, not a refusal.
  EXPECT_TRUE(tree->consistency_proof(7, 7)->proof_hashes.empty());
}

struct RangeCase {
  const char* name;
  std::uint64_t from, to;
  const char* text;
};

const std::vector<RangeCase>& range_cases() {
  // Built on the first call, so the rows exist when the suite is registered before main. ValuesIn
  // and row_names must read the same list for names and rows to line up.
  static const std::vector<RangeCase> cases = {
      {"from zero", 0, 3, "invalid consistency-proof range: from=0 to=3 (tree_size=7)"},
      {"from past to", 4, 3, "invalid consistency-proof range: from=4 to=3 (tree_size=7)"},
      {"to past the tree", 3, 8, "invalid consistency-proof range: from=3 to=8 (tree_size=7)"},
  };
  return cases;
}

class MerkleTreeRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(MerkleTreeRanges, RefusalTexts) {
  // Each row is tried on seven leaves, which is where tree_size=7 in the texts comes from; 8 is
  // the first upper bound past the end.
  const auto seven = tree_of(7);
  EXPECT_EQ(seven->consistency_proof(GetParam().from, GetParam().to).error().message(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Rows, MerkleTreeRanges, ::testing::ValuesIn(range_cases()),
                         morva::test::row_names(range_cases(), &RangeCase::name));

TEST(MerkleTree, RefusalTexts) {
  const auto five = tree_of(5);
  // Index 5 is the first one past five leaves, so this catches an off-by-one in the bound. In the
  // empty tree even index 0 is refused.
  EXPECT_EQ(five->inclusion_proof(5).error().message(), "index 5 out of range (tree_size=5)");
  MerkleTree<StreamLeaf> empty;
  EXPECT_EQ(empty.inclusion_proof(0).error().message(), "index 0 out of range (tree_size=0)");
  using E = TransparencyError;
  EXPECT_EQ(E(E::LeafSerialization{"x"}).message(), "leaf serialization failed: x");
  EXPECT_EQ(E(E::SthSigning{"x"}).message(), "STH signing failed: x");
  EXPECT_EQ(E(E::WitnessConsistency{"x"}).message(), "witness consistency proof invalid: x");
}

// A leaf whose move can fail, to leave the entries lock poisoned.
struct FragileLeaf {
  Hash32 bytes{};
  bool explode = false;
  FragileLeaf() = default;
  FragileLeaf(Hash32 b, bool e) : bytes(b), explode(e) {}
  // Not noexcept, and it throws only when the flag is set. The copy operations are defaulted
  // explicitly because declaring a move constructor would otherwise delete them.
  FragileLeaf(FragileLeaf&& other) : bytes(other.bytes), explode(other.explode) {
    if (explode) throw std::runtime_error("moved a fragile leaf");
  }
  FragileLeaf(const FragileLeaf&) = default;
  FragileLeaf& operator=(const FragileLeaf&) = default;
  // The view points into this leaf's own array, so it is valid only while the leaf stays alive and
  // in place.
  ByteView canonical_bytes() const { return bytes; }
};

TEST(MerkleTree, FailedHolderPoisonsTheEntriesLock) {
  MerkleTree<FragileLeaf> tree;
  EXPECT_THROW((void)tree.append(FragileLeaf(chunk(0), true)), std::runtime_error);
  // This leaf cannot throw, so its refusal can come only from the state the first append left
  // behind.
  auto again = tree.append(FragileLeaf(chunk(1), false));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "transparency storage error: entries lock poisoned");
  EXPECT_EQ(*tree.root(), Hash32{});  // nothing was pushed through the levels
}

TEST(StreamSth, SigningBytesByHand) {
  Hash32 root{};
  // Bytes 0 to 31 are all different, so a reversed or shifted root would not match.
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(i);
  // This is 0.75 seconds before the epoch, held as second -1 plus 250000000 nanoseconds. The
  // nanosecond part stays non-negative, and -1 in two's complement gives eight 0xff bytes.
  const Timestamp t = *parse_rfc3339("1969-12-31T23:59:59.25Z");
  const Bytes bytes = stream_sth_preimage_bytes("stream:ab", 0x0102030405060708, root, t);

  // The log id has 9 bytes, so its length is written as 9 in four little-endian bytes, followed by
  // the text and the tree size with its lowest byte first. The whole is 4 + 9 + 8 + 32 + 8 + 4 =
  // 65 bytes.
  Bytes expected{0x09, 0x00, 0x00, 0x00, 's',  't',  'r',  'e',  'a',  'm', ':',
                 'a',  'b',  0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  expected.insert(expected.end(), root.begin(), root.end());
  for (int i = 0; i < 8; ++i) expected.push_back(0xff);                   // seconds -1
  for (std::uint8_t b : {0x80, 0xb2, 0xe6, 0x0e}) expected.push_back(b);  // 250000000
  EXPECT_EQ(bytes.size(), 65u);
  EXPECT_EQ(bytes, expected);

  SignedTreeHead head;
  head.log_id = "stream:ab";
  head.tree_size = 0x0102030405060708;
  head.root_hash = root;
  head.timestamp = t;
  head.witness_signatures.push_back({});  // never part of the bytes
  EXPECT_EQ(stream_sth_preimage(head), expected);
}

TEST(StreamSth, LeapSecondNanosAreWrittenAsHeld) {
  // Nanoseconds of a billion or more on second 59 denote a leap second. They must reach the signed
  // bytes without being carried into second 60.
  const Timestamp leap = *Timestamp::from_unix(59, 1'500'000'000);
  const Bytes bytes = stream_sth_preimage_bytes("", 0, Hash32{}, leap);
  ASSERT_EQ(bytes.size(), 56u);
  // Offset 44 is the first byte of the seconds: 4 for the length, 0 for the empty id, 8 for the
  // size and 32 for the root. With 8 bytes of seconds and 4 of nanoseconds the total is 56.
  EXPECT_EQ(bytes[44], 59);
  EXPECT_EQ((Bytes(bytes.end() - 4, bytes.end())), (Bytes{0x00, 0x2f, 0x68, 0x59}));  // 1'500'000'000 LE
}

TEST(StreamSth, JsonRoundTrip) {
  SignedTreeHead head;
  head.log_id = "stream:s1";
  head.tree_size = 3;
  head.root_hash = *tree_of(3)->root();
  head.timestamp = *parse_rfc3339("2026-01-02T03:04:05.120Z");
  head.signature.crypto_kind = {'M', 'O', 'R', '1'};
  head.signature.classical.signature = {1, 2};
  // The witness proof is filler that need not verify; the round trip only has to bring back equal
  // fields.
  head.witness_signatures.push_back({"w1", head.signature, {1, leaf_hashes(1)[0], {chunk(9)}}});
  const std::string text = json::write_compact(head);
  // The fraction must keep its trailing zero, .120 and not .12.
  EXPECT_NE(text.find("\"timestamp\":\"2026-01-02T03:04:05.120Z\""), std::string::npos);
  auto back = json::read_text<SignedTreeHead>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, head);

  const MerkleProof proof = *tree_of(3)->inclusion_proof(2);
  const std::string proof_text = json::write_compact(proof);
  // Searching backwards from position 0 can match only at the very start, so this also fixes
  // entry_index as the first key.
  EXPECT_EQ(proof_text.rfind("{\"entry_index\":2,\"leaf_hash\":[", 0), 0u);
  EXPECT_NE(proof_text.find("\"siblings\":[[false,["), std::string::npos);
  EXPECT_EQ(*json::read_text<MerkleProof>(proof_text), proof);
  const ConsistencyProof consistency = *tree_of(7)->consistency_proof(3, 7);
  EXPECT_EQ(*json::read_text<ConsistencyProof>(json::write_compact(consistency)), consistency);
}

TEST(WitnessCheck, ConsistencyThenBoundHybridSignature) {
  const HybridSigner witness_key("w1", 21);
  const HybridSigner other_key("w2", 22);
  const auto tree = tree_of(7);
  SignedTreeHead head;
  head.log_id = "stream:s1";
  head.tree_size = 7;
  head.root_hash = *tree->root();
  head.timestamp = Timestamp::from_unix_seconds(1'700'000'000);

  const auto signed_by = [&](const HybridSigner& key, WitnessConsistencyProof proof) {
    // Only the head is signed, not the witness's consistency proof. Changing the proof in the
    // copies below therefore leaves the signatures valid, and the refusal must come from the
    // proof.
    const auto pair = key.sign(stream_sth_preimage(head));
    WitnessSignature w;
    w.witness_id = key.id;
    w.signature.classical.signature = pair.classical;
    w.signature.pqc.signature = pair.pqc;
    w.consistency_proof = std::move(proof);
    return w;
  };
  const WitnessConsistencyProof from_three{3, *tree_of(3)->root(),
                                           tree->consistency_proof(3, 7)->proof_hashes};
  const WitnessSignature good = signed_by(witness_key, from_three);

  EXPECT_EQ(*verify_witness_signature(head, good, witness_key.ed_public, witness_key.pq_public),
            HybridPairVerdict::Verified);
  // Both halves are wrong for these keys, and the classical one is the one reported.
  EXPECT_EQ(*verify_witness_signature(head, good, other_key.ed_public, other_key.pq_public),
            HybridPairVerdict::ClassicalInvalid);
  // A prior size of 0 stands for no earlier tree, so a zero root and an empty proof are accepted.
  EXPECT_EQ(*verify_witness_signature(head, signed_by(witness_key, {0, Hash32{}, {}}), witness_key.ed_public,
                                      witness_key.pq_public),
            HybridPairVerdict::Verified);

  WitnessSignature no_pqc = good;
  // An empty post-quantum signature gives its own verdict, neither Verified nor an error.
  no_pqc.signature.pqc.signature.clear();
  EXPECT_EQ(*verify_witness_signature(head, no_pqc, witness_key.ed_public, witness_key.pq_public),
            HybridPairVerdict::PqcUnverified);

  WitnessSignature forked = good;
  forked.consistency_proof.prior_root_hash[0] ^= 1;
  // A bad proof comes back as an error, whereas a bad signature comes back as a verdict inside a
  // successful result. Callers have to handle both.
  auto refused = verify_witness_signature(head, forked, witness_key.ed_public, witness_key.pq_public);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().message(),
      "witness consistency proof invalid: witness w1: prior root does not match (prior size 3, size 7)");

  WitnessSignature ahead = good;
  ahead.consistency_proof.prior_tree_size = 8;
  EXPECT_EQ(
      verify_witness_signature(head, ahead, witness_key.ed_public, witness_key.pq_public).error().message(),
      "witness consistency proof invalid: witness w1: prior size 8 exceeds size 7 (prior size 8, size 7)");
}

}  // namespace
}  // namespace morva::verify
