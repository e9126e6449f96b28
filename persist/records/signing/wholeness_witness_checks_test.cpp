// The wholeness-witness gate with real hybrid signatures, and corpus rows read back.
#include "persist/records/signing/wholeness_witness_checks.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-verify-core/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::records {
namespace {

using verify::testing::HybridSigner;

// Public: the case table below builds its rows with the fixture's witness and signer.
class WitnessGate : public ::testing::Test {
 public:
  // WitnessGateSteps inherits this pair, so it runs once for each of the two suites. Suites run
  // one after the other, so the old signer is deleted before the next is created.
  static void SetUpTestSuite() { signer = new HybridSigner("producer", 41); }
  static void TearDownTestSuite() { delete signer; }
  static inline HybridSigner* signer = nullptr;

  // The leaves already have their values when this body runs, because member initialisers come
  // first.
  WitnessGate() {
    witness.peer_id = "peer-1";
    witness.epoch_id = 7;
    witness.observed_at_unix_ms = 1000;
    witness.claim_namespaces = {"corpus"};
    witness.merkle_root = verify::set_merkle_root(leaves);
    // Puts a letter digit at the front of the hex text, so upper and lower case really differ. The
    // root is then no longer computed from the leaves, which goes unnoticed as long as no leaves
    // are disclosed.
    witness.merkle_root[0] = 0xAB;  // the root is what the producer signs, whatever it is
    witness.leaf_count = 2;
  }

  // The order here is signature, key, signature, key and differs from the parameter order of
  // verify_hybrid_b64; run maps one to the other.
  struct Inputs {
    std::string ed_sig, ed_key;
    std::optional<std::string> pq_sig, pq_key;
  };
  // Signs the witness it is given, not the fixture's. A changed witness thus gets matching
  // signatures, and its refusal must come from the change.
  Inputs sign(const verify::WholenessWitness& w) const {
    const auto pair = signer->sign(verify::wholeness_witness_preimage(w));
    return {base64_encode(pair.classical), base64_encode(signer->ed_public), base64_encode(pair.pqc),
            base64_encode(signer->pq_public)};
  }
  // Gives "ok " with the first four hex digits, that is the first two bytes of the root, or the
  // error's diagnostic form.
  std::string run(const verify::WholenessWitness& w, const Inputs& in,
                  std::optional<std::span<const std::string>> disclosed = std::nullopt) const {
    auto r = verify_hybrid_b64(w, in.ed_sig, in.pq_sig, "pq-key-1", in.ed_key, in.pq_key, disclosed);
    return r ? "ok " + r->merkle_root.substr(0, 4) : r.error().diagnostic();
  }

  const std::vector<std::string> leaves{"a", "b"};
  verify::WholenessWitness witness;
};

// Inputs are made by a function because the table is built for test registration, before
// SetUpTestSuite has created the signer.
struct GateCase {
  const char* name;
  // The witness and the inputs, made from the fixture's witness signed with the suite's key.
  std::function<std::pair<verify::WholenessWitness, WitnessGate::Inputs>(const WitnessGate&)> make;
  std::string expected;
};

// The good witness as signed, with `change` applied to its inputs.
auto good_inputs(std::function<void(WitnessGate::Inputs&)> change) {
  // Signing happens before the change is applied, so a row differs from the good inputs in just
  // the field it touches.
  return [change = std::move(change)](const WitnessGate& g) {
    WitnessGate::Inputs in = g.sign(g.witness);
    change(in);
    return std::pair{g.witness, in};
  };
}

const std::vector<GateCase>& gate_cases() {
  using Inputs = WitnessGate::Inputs;
  // The first row expects "ab" from the fixture's overwritten byte, then the second byte of the
  // real root. Cutting the key to 43 characters drops its padding, and "!" has code 33. The
  // tampered signature is 64 bytes long, so it decodes and fails only in verification.
  static const std::vector<GateCase> cases = {
      {"verified, root stored in lower case", good_inputs([](Inputs&) {}),
       "ok ab" + hex_encode(Bytes{verify::set_merkle_root(std::vector<std::string>{"a", "b"})[1]})},
      {"version 2 before anything else",
       [](const WitnessGate& g) {
         // All inputs are empty or missing, which would give HybridRequired if the version were
         // not checked first.
         verify::WholenessWitness v2 = g.witness;
         v2.witness_version = 2;
         return std::pair{v2, Inputs{"", "", std::nullopt, std::nullopt}};
       },
       "UnsupportedVersion { got: 2, supported: 1 }"},
      {"no ML-DSA signature", good_inputs([](Inputs& in) { in.pq_sig = std::nullopt; }), "HybridRequired"},
      {"empty ML-DSA signature", good_inputs([](Inputs& in) { in.pq_sig = ""; }), "HybridRequired"},
      {"no ML-DSA key", good_inputs([](Inputs& in) { in.pq_key = std::nullopt; }), "HybridRequired"},
      {"empty ML-DSA key", good_inputs([](Inputs& in) { in.pq_key = ""; }), "HybridRequired"},
      {"key without padding", good_inputs([](Inputs& in) { in.ed_key = in.ed_key.substr(0, 43); }),
       R"(MalformedKey("ed25519 pubkey: Invalid padding"))"},
      {"bad ML-DSA signature text", good_inputs([](Inputs& in) { in.pq_sig = "!!!!"; }),
       R"(MalformedSignature("ml_dsa_65 sig: Invalid symbol 33, offset 0."))"},
      {"tampered classical half", good_inputs([](Inputs& in) { in.ed_sig = base64_encode(Bytes(64, 1)); }),
       R"(HybridVerify("classical signature invalid"))"},
      {"namespace names self",
       [](const WitnessGate& g) {
         // Signed after the namespace is changed, so the signatures hold and the name alone causes
         // the refusal. The mixed case shows that other spellings than "self" are caught.
         verify::WholenessWitness self_ns = g.witness;
         self_ns.claim_namespaces = {"MySelf"};
         return std::pair{self_ns, g.sign(self_ns)};
       },
       "NamespaceInvalid"},
  };
  return cases;
}

// Adds the parameter to the fixture, so the table rows and the plain tests share one setup.
class WitnessGateSteps : public WitnessGate, public ::testing::WithParamInterface<GateCase> {};

TEST_P(WitnessGateSteps, StepsInOrder) {
  const GateCase& c = GetParam();
  // By now the suite's signer exists, so the row can sign through the fixture.
  const auto [w, in] = c.make(*this);
  EXPECT_EQ(run(w, in), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, WitnessGateSteps, ::testing::ValuesIn(gate_cases()),
                         morva::test::row_names(gate_cases(), &GateCase::name));

TEST_F(WitnessGate, ARootOverOtherLeavesIsRefused) {
  const Inputs good = sign(witness);
  // Still two leaves, matching leaf_count, but with other content. The signatures are good, so the
  // refusal comes from recomputing the root.
  const std::vector<std::string> other = {"a", "c"};
  EXPECT_EQ(run(witness, good, std::span<const std::string>(other)), "RootMismatch");
}

TEST_F(WitnessGate, RowsCarryWhatWasReceivedAndReadBack) {
  const Inputs good = sign(witness);
  auto row = verify_hybrid_b64(witness, good.ed_sig, good.pq_sig, "pq-key-1", good.ed_key, good.pq_key,
                               std::nullopt);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->signature, good.ed_sig);
  EXPECT_EQ(row->signature_ml_dsa_65, *good.pq_sig);
  EXPECT_EQ(row->pqc_key_id, "pq-key-1");
  EXPECT_EQ(row->merkle_root, hex_encode(witness.merkle_root));
  // The row holds every field of the witness, so the round trip gives back an equal one.
  EXPECT_EQ(*witness_from_corpus_row(*row), witness);

  // Upper-case digits decode to the same bytes, though the gate itself stores lower case.
  WitnessCorpusRow upper = *row;
  for (char& c : upper.merkle_root) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*witness_from_corpus_row(upper), witness);
  // One digit too few, a non-hex character at the right length, and valid hex that is one byte too
  // long: each breaks a different part of the rule.
  for (std::string bad :
       {row->merkle_root.substr(0, 63), "g" + row->merkle_root.substr(1), row->merkle_root + "00"}) {
    WitnessCorpusRow broken = *row;
    broken.merkle_root = bad;
    auto r = witness_from_corpus_row(broken);
    // Has to stop the test on success, because error() may be read only when there is no value.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "wholeness witness malformed merkle_root (not 64 hex chars)");
  }
  // Leading zeros are kept: 32 zero bytes give 64 digits.
  EXPECT_EQ(hex_lower_32(verify::Hash32{}), std::string(64, '0'));
}

}  // namespace
}  // namespace morva::persist::records
