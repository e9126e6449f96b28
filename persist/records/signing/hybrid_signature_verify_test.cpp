// The bound check of a HybridSignature with real keys: each half, the binding of the post-quantum
// half to the classical signature, the kind tag, and the enumeration texts of the stored form.
#include "persist/records/signing/hybrid_signature_verify.hpp"

#include "base/test_rows.hpp"
#include "morva-verify-core/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace morva::persist::records {
namespace {

using verify::testing::HybridSigner;

// Public: the case table alters a good signature with the suite's signer.
class BoundCheck : public ::testing::Test {
 public:
  // Runs before the first row, and its keys serve the whole suite. The case table is built
  // earlier, while `signer` is still null, so rows may touch the signer only inside their `alter`
  // functions.
  static void SetUpTestSuite() { signer = new HybridSigner("s", 33); }
  static void TearDownTestSuite() { delete signer; }
  static inline HybridSigner* signer = nullptr;

  // Builds the good signature that each row starts from. The signer already binds the post-quantum
  // half to the classical one, as the unaltered "both halves" row confirms.
  static crypto::HybridSignature signed_over(ByteView message) {
    const auto pair = signer->sign(message);
    crypto::HybridSignature s;
    // An arbitrary tag that the rows compare with. Neither half covers it, so changing it does not
    // disturb the signatures.
    s.crypto_kind = {1, 2, 3, 4};
    s.classical = {crypto::ClassicalAlgorithm::Ed25519, pair.classical, signer->ed_public};
    s.pqc = {crypto::PqcAlgorithm::MlDsa65, pair.pqc, signer->pq_public};
    return s;
  }
  // Reduces the result to "ok" or the error text, always checking against the fixture's own
  // message.
  static std::string check(const std::optional<crypto::CryptoKind>& kind, const crypto::HybridSignature& s) {
    auto r = verify_hybrid_signature(kind, message, s);
    return r ? "ok" : r.error().message();
  }
  static inline const Bytes message = {'m', 's', 'g'};
};

struct BoundCase {
  const char* name;
  std::optional<crypto::CryptoKind> expected_kind;
  // Changes one aspect of the signature, so the expected text points to a single step of the
  // check.
  std::function<void(crypto::HybridSignature&)> alter;  // applied to a good signature
  std::string expected;
};

const std::vector<BoundCase>& bound_cases() {
  const auto other_kind = [](crypto::HybridSignature& s) { s.crypto_kind = {9, 9, 9, 9}; };
  // Flipping one bit in the classical half gives a failed verdict, but a 31-byte key gives an
  // error from the primitive itself, with its own text.
  static const std::vector<BoundCase> cases = {
      {"both halves", crypto::CryptoKind{1, 2, 3, 4}, [](crypto::HybridSignature&) {}, "ok"},
      {"no expected kind, any tag", std::nullopt, other_kind, "ok"},
      {"kind mismatch", crypto::CryptoKind{1, 2, 3, 4}, other_kind,
       "Crypto kind mismatch: expected [1, 2, 3, 4], got [9, 9, 9, 9]"},
      {"post-quantum half over the message alone", std::nullopt,
       [](crypto::HybridSignature& s) {
         // Signed with the right key but without the classical signature appended, so only the
         // binding can make this row fail.
         s.pqc.signature = crypto::mldsa65_sign(BoundCheck::signer->pq, BoundCheck::message);
       },
       "PQC signature verification failed: MlDsa65"},
      {"tampered classical half", std::nullopt,
       [](crypto::HybridSignature& s) { s.classical.signature[0] ^= 1; },
       "Classical signature verification failed: Ed25519"},
      {"mode does not spare the post-quantum half", std::nullopt,
       [](crypto::HybridSignature& s) {
         // Marks the record as classical only and also damages the other half. If the check heeded
         // `mode`, the result would be "ok".
         s.mode = crypto::SignatureMode::ClassicalOnly;
         s.pqc.signature[5] ^= 1;
       },
       "PQC signature verification failed: MlDsa65"},
      {"31-byte Ed25519 key", std::nullopt,
       [](crypto::HybridSignature& s) { s.classical.public_key.pop_back(); },
       "Invalid public key: Ed25519 public key must be 32 bytes, got 31"},
  };
  return cases;
}

class BoundCheckRows : public BoundCheck, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(BoundCheckRows, EachHalfAndTheBinding) {
  const BoundCase& c = GetParam();
  // A fresh signature for each row, so one row's alteration cannot reach another.
  crypto::HybridSignature signature = signed_over(message);
  c.alter(signature);
  EXPECT_EQ(check(c.expected_kind, signature), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, BoundCheckRows, ::testing::ValuesIn(bound_cases()),
                         morva::test::row_names(bound_cases(), &BoundCase::name));

// The stored form uses names: unit variants also read from a one-member object with null, matching
// is exact in case, and a number is refused.
TEST(HybridSignatureEnums, NamesNotCodes) {
  EXPECT_EQ(json::write_compact(crypto::PqcAlgorithm::SlhDsaSha2_128s), R"("SlhDsaSha2_128s")");
  EXPECT_EQ(*json::read_text<crypto::SignatureMode>(R"({"PqcOnly":null})"), crypto::SignatureMode::PqcOnly);
  auto lower = json::read_text<crypto::PqcAlgorithm>(R"("mldsa65")");
  ASSERT_FALSE(lower);
  // This `message` carries no line and column, unlike the texts in the policy reading table.
  EXPECT_EQ(lower.error().message,
            "unknown variant `mldsa65`, expected one of `MlDsa44`, `MlDsa65`, `MlDsa87`, `SlhDsaSha2_128s`, "
            "`SlhDsaSha2_256s`");
  EXPECT_FALSE(json::read_text<crypto::ClassicalAlgorithm>("2"));
}

}  // namespace
}  // namespace morva::persist::records
