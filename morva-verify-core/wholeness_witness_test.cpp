// Wholeness witnesses: the preimage by hand, set roots, the verification order and its verdicts,
// and the equivocation search.
#include "morva-verify-core/wholeness_witness.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace morva::verify {
namespace {

using testing::HybridSigner;

// Recomputes set roots and the signed preimage by hand and compares them with the library, then
// checks verdicts and the search for conflicting roots. The h helpers rebuild small trees hash by
// hash, and root_byte makes roots that are easy to tell apart and to order. A fixture holds one
// valid witness and signs whatever variant a test gives it, so a table row differs from the valid
// case only in what it changes. The search tests need no signatures and use bare witnesses.
Hash32 h(std::string_view s) { return crypto::sha256(to_bytes(s)); }
Hash32 h2(const Hash32& a, const Hash32& b) {
  Bytes in(a.begin(), a.end());
  in.insert(in.end(), b.begin(), b.end());
  return crypto::sha256(in);
}
Hash32 root_byte(std::uint8_t b) {
  Hash32 r{};
  // With all 32 bytes equal, roots sort by that one byte, which makes the expected order of
  // records easy to read off.
  r.fill(b);
  return r;
}

TEST(SetMerkleRoot, Shapes) {
  const std::vector<std::string> none, a{"a"}, ba{"b", "a"}, ab{"a", "b"}, abc{"c", "a", "b"}, aa{"a", "a"};
  EXPECT_EQ(set_merkle_root(none), crypto::sha256(to_bytes("WW-EMPTY-V1")));
  EXPECT_EQ(set_merkle_root(a), h("a"));
  EXPECT_EQ(set_merkle_root(ba), set_merkle_root(ab));
  EXPECT_EQ(set_merkle_root(ab), h2(h("a"), h("b")));
  // The leaves sort to a, b, c; c has no partner and is hashed with itself before the two nodes
  // are joined.
  EXPECT_EQ(set_merkle_root(abc), h2(h2(h("a"), h("b")), h2(h("c"), h("c"))));
  // Repeats are kept: two copies of "a" are hashed as a pair, while a single one is its own root.
  EXPECT_NE(set_merkle_root(aa), set_merkle_root(a));
}

TEST(WholenessWitness, PreimageByHand) {
  // The initializer follows the struct's field order, where the observation time 0x0a0b comes
  // third; in the signed bytes it comes after the namespaces.
  WholenessWitness w{"p1", 0x0102, 0x0a0b, {"z", "a", "a"}, root_byte(0xee), 7, 1};
  Bytes expected;
  // The explicit length 16 keeps the two trailing zero bytes, which a string_view made from the
  // bare literal would cut off.
  const std::string_view tag("MORVA-WHOLE-V1\0\0", 16);
  expected.insert(expected.end(), tag.begin(), tag.end());
  expected.insert(expected.end(), {0, 0, 0, 2, 'p', '1'});
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0x01, 0x02});
  expected.insert(expected.end(), w.merkle_root.begin(), w.merkle_root.end());
  expected.insert(expected.end(), {0, 0, 0, 7});
  // The count is 3 because the repeated "a" is kept, and it is written again in the sorted list
  // that follows.
  expected.insert(expected.end(), {0, 0, 0, 3});
  expected.insert(expected.end(), {0, 0, 0, 1, 'a', 0, 0, 0, 1, 'a', 0, 0, 0, 1, 'z'});
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0x0a, 0x0b});
  expected.insert(expected.end(), {0, 1});
  const Bytes preimage = wholeness_witness_preimage(w);
  EXPECT_EQ(preimage, expected);
  // The fixed part is 16 + 4 + 8 + 32 + 4 + 4 + 8 + 2 = 78 bytes. The peer id adds 2, and each
  // one-letter namespace adds a 4-byte length and 1 byte.
  EXPECT_EQ(preimage.size(), 78u + 2 + 3 * (4 + 1));

  WholenessWitness reordered = w;
  reordered.claim_namespaces = {"a", "z", "a"};
  EXPECT_EQ(wholeness_witness_preimage(reordered), preimage);
}

class WitnessVerify : public ::testing::Test {
 protected:
  static const HybridSigner& peer() {
    // Static, because gtest builds a new fixture object for each test; the signer is made once and
    // shared.
    static const HybridSigner s("p1", 51);
    return s;
  }
  // Must stay declared before `witness`, whose initializer reads it; members are initialized in
  // declaration order.
  const std::vector<std::string> leaves{"blob:1", "blob:2", "blob:3"};
  WholenessWitness witness{"p1", 4, 1'700'000'000'000, {"public", "traces"}, set_merkle_root(leaves), 3, 1};

  WholenessVerdict check(const WholenessWitness& w, std::optional<std::span<const std::string>> disclosed,
                         bool drop_pqc = false) const {
    // Built and signed from the witness passed in, so a changed witness still carries matching
    // signatures and its verdict comes from the rule under test.
    const Bytes preimage = wholeness_witness_preimage(w);
    const auto pair = peer().sign(preimage);
    // The ML-DSA half is a view into `pair`, which has to live until the verification returns.
    SignaturePair sigs{pair.classical, ByteView(pair.pqc)};
    // Makes the half absent, which is different from present but empty.
    if (drop_pqc) sigs.pqc.reset();
    return verify_wholeness_witness(w, preimage, sigs, peer().ed_public, peer().pq_public, disclosed);
  }
};

// Declared ahead because the two types need each other: the row's function takes the class, and
// the class derives from an interface over the row type.
class WitnessVerdicts;

struct VerdictCase {
  const char* name;
  std::function<WholenessVerdict(const WitnessVerdicts&)> got;
  WholenessVerdict expected;
};

// Each row's verdict is worked out on the fixture's witness, changed as the row says.
class WitnessVerdicts : public WitnessVerify, public ::testing::WithParamInterface<VerdictCase> {
 public:
  static const std::vector<VerdictCase>& rows() {
    // Static, so the lambdas can use them without a capture and the spans still point at live
    // strings when the rows run, long after this function has returned.
    static const std::vector<std::string> other{"blob:1"}, empty{};
    const WholenessVerdict verified{HybridPairVerdict::Verified, {}};
    const WholenessVerdict bad_namespace{HybridPairVerdict::Rejected, WW_NAMESPACE};
    using F = const WitnessVerdicts&;
    static const std::vector<VerdictCase> cases = {
        {"no disclosure", [](F f) { return f.check(f.witness, std::nullopt); }, verified},
        {"matching disclosure",
         [](F f) { return f.check(f.witness, std::span<const std::string>(f.leaves)); }, verified},
        {"other leaves",
         [](F f) { return f.check(f.witness, std::span<const std::string>(other)); },
         {HybridPairVerdict::Rejected, WW_ROOT_MISMATCH}},
        {"empty list is a disclosure",
         [](F f) { return f.check(f.witness, std::span<const std::string>(empty)); },
         {HybridPairVerdict::Rejected, WW_ROOT_MISMATCH}},
        {"empty list against the empty root",
         [](F f) {
           WholenessWitness empty_root = f.witness;
           // The root now matches an empty disclosure, so the only remaining difference is the
           // leaf count, and the verdict must still be Verified.
           empty_root.merkle_root = set_merkle_root(empty);
           empty_root.leaf_count = 99;  // not compared
           return f.check(empty_root, std::span<const std::string>(empty));
         },
         verified},
        {"no namespaces",
         [](F f) {
           WholenessWitness no_namespace = f.witness;
           no_namespace.claim_namespaces.clear();
           return f.check(no_namespace, std::nullopt);
         },
         bad_namespace},
        {"Public/Self-Tests",
         [](F f) { return f.check(f.with_namespace("Public/Self-Tests"), std::nullopt); }, bad_namespace},
        {"myself", [](F f) { return f.check(f.with_namespace("myself"), std::nullopt); }, bad_namespace},
        {"anonymous-users", [](F f) { return f.check(f.with_namespace("ANONYMOUS-users"), std::nullopt); },
         bad_namespace},
        {"missing ML-DSA-65 half",
         [](F f) { return f.check(f.witness, std::nullopt, true); },
         {HybridPairVerdict::PqcUnverified, {}}},
    };
    return cases;
  }

 protected:
  WholenessWitness with_namespace(std::string ns) const {
    WholenessWitness w = witness;
    // The bad name is added after two allowed ones, so a check that looked only at the first entry
    // would fail these rows.
    w.claim_namespaces.push_back(std::move(ns));
    return w;
  }
};

TEST_P(WitnessVerdicts, VerdictTable) { EXPECT_EQ(GetParam().got(*this), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Rows, WitnessVerdicts, ::testing::ValuesIn(WitnessVerdicts::rows()),
                         morva::test::row_names(WitnessVerdicts::rows(), &VerdictCase::name));

TEST_F(WitnessVerify, NamespaceRuleComesBeforeSignatures) {
  WholenessWitness w = witness;
  w.claim_namespaces = {"self"};
  // The signature is garbage and the 31-byte key is one byte short for Ed25519. Getting the
  // namespace reason anyway shows that no signature work came first; the second call, with allowed
  // namespaces, does reach the key and reports it.
  const Bytes garbage(64, 0);
  EXPECT_EQ(verify_wholeness_witness(w, wholeness_witness_preimage(w), {garbage, std::nullopt}, Bytes(31, 0),
                                     {}, std::nullopt),
            (WholenessVerdict{HybridPairVerdict::Rejected, WW_NAMESPACE}));
  EXPECT_EQ(verify_wholeness_witness(witness, wholeness_witness_preimage(witness), {garbage, std::nullopt},
                                     Bytes(31, 0), {}, std::nullopt)
                .verdict,
            HybridPairVerdict::BadClassicalKey);
}

TEST(WitnessEquivocations, Grouping) {
  const auto w = [](std::string peer, std::uint64_t epoch, std::vector<std::string> ns, std::uint8_t root) {
    return WholenessWitness{std::move(peer), epoch, 0, std::move(ns), root_byte(root), 0, 1};
  };
  using C = WitnessComparison;
  EXPECT_EQ(find_witness_equivocations({}), C{C::Consistent{}});

  // The two namespace lists reduce to the same set {"a", "b"}, so both witnesses land in one
  // group. Root 3 is listed first in the record although it was given second.
  const std::vector<WholenessWitness> one_group{w("p", 1, {"b", "a"}, 9), w("p", 1, {"a", "b", "a"}, 3)};
  EXPECT_EQ(find_witness_equivocations(one_group),
            (C{C::Equivocating{{{"p", 1, {"a", "b"}, root_byte(3), root_byte(9)}}}}));

  // Roots 5, 1, 3, 3 reduce to 1, 3, 5, which gives two adjacent pairs; the repeated 3 adds none.
  const std::vector<WholenessWitness> three_roots{w("p", 1, {"a"}, 5), w("p", 1, {"a"}, 1),
                                                  w("p", 1, {"a"}, 3), w("p", 1, {"a"}, 3)};
  EXPECT_EQ(find_witness_equivocations(three_roots),
            (C{C::Equivocating{{{"p", 1, {"a"}, root_byte(1), root_byte(3)},
                                {"p", 1, {"a"}, root_byte(3), root_byte(5)}}}}));

  // The next four cases cover the outcomes without a record: the same root twice in one group,
  // different roots from two peers, equal roots from two peers, and different roots in two epochs.
  // Only differing roots across groups count as divergent.
  EXPECT_EQ(find_witness_equivocations(std::vector{w("p", 1, {"a"}, 1), w("p", 1, {"a"}, 1)}),
            C{C::Consistent{}});
  EXPECT_EQ(find_witness_equivocations(std::vector{w("p", 1, {"a"}, 1), w("q", 1, {"a"}, 2)}),
            C{C::Divergent{}});
  EXPECT_EQ(find_witness_equivocations(std::vector{w("p", 1, {"a"}, 1), w("q", 1, {"a"}, 1)}),
            C{C::Consistent{}});
  EXPECT_EQ(find_witness_equivocations(std::vector{w("p", 1, {"a"}, 1), w("p", 2, {"a"}, 2)}),
            C{C::Divergent{}});

  // Groups are visited by peer bytes (prefix first), then epoch numerically, then namespace lists.
  const std::vector<WholenessWitness> mixed{
      w("pq", 1, {"a"}, 1),     w("pq", 1, {"a"}, 2),     w("p", 10, {"a"}, 1), w("p", 10, {"a"}, 2),
      w("p", 9, {"a", "b"}, 1), w("p", 9, {"a", "b"}, 2), w("p", 9, {"a"}, 1),  w("p", 9, {"a"}, 2)};
  auto result = find_witness_equivocations(mixed);
  // A reference into `result`, which must outlive it.
  const auto& records = std::get<C::Equivocating>(result.result).records;
  // Four groups, each holding roots 1 and 2, give one record apiece.
  ASSERT_EQ(records.size(), 4u);
  // Peer, epoch and namespace count are joined into one string: "p91" is peer p, epoch 9, one
  // namespace. It precedes "p92" because {"a"} is a prefix of {"a", "b"}.
  EXPECT_EQ(records[0].peer_id + std::to_string(records[0].epoch_id) +
                std::to_string(records[0].claim_namespaces.size()),
            "p91");
  EXPECT_EQ(records[1].peer_id + std::to_string(records[1].epoch_id) +
                std::to_string(records[1].claim_namespaces.size()),
            "p92");
  // Epoch 10 follows 9 because epochs compare as numbers; as text, "10" would come first.
  EXPECT_EQ(records[2].peer_id + std::to_string(records[2].epoch_id), "p10");
  EXPECT_EQ(records[3].peer_id, "pq");
}

}  // namespace
}  // namespace morva::verify
