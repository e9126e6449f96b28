// The bound check of a HybridSignature with real keys: each half, the binding of the post-quantum
// half to the classical signature, the kind tag, and the enumeration texts of the stored form.
#include "persist/records/signing/hybrid_signature_verify.hpp"

#include "morva-verify-core/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::records {
namespace {

using verify::testing::HybridSigner;

class BoundCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer = new HybridSigner("s", 33); }
  static void TearDownTestSuite() { delete signer; }
  static inline HybridSigner* signer = nullptr;

  static crypto::HybridSignature signed_over(ByteView message) {
    const auto pair = signer->sign(message);
    crypto::HybridSignature s;
    s.crypto_kind = {1, 2, 3, 4};
    s.classical = {crypto::ClassicalAlgorithm::Ed25519, pair.classical, signer->ed_public};
    s.pqc = {crypto::PqcAlgorithm::MlDsa65, pair.pqc, signer->pq_public};
    return s;
  }
  static std::string check(const std::optional<crypto::CryptoKind>& kind, const crypto::HybridSignature& s) {
    auto r = verify_hybrid_signature(kind, message, s);
    return r ? "ok" : r.error().message();
  }
  static inline const Bytes message = {'m', 's', 'g'};
};

TEST_F(BoundCheck, EachHalfAndTheBinding) {
  const crypto::HybridSignature good = signed_over(message);
  crypto::HybridSignature unbound = good;
  unbound.pqc.signature = crypto::mldsa65_sign(signer->pq, message);  // over the message alone
  crypto::HybridSignature tampered = good;
  tampered.classical.signature[0] ^= 1;
  crypto::HybridSignature classical_only_mode = good;
  classical_only_mode.mode = crypto::SignatureMode::ClassicalOnly;
  classical_only_mode.pqc.signature[5] ^= 1;
  crypto::HybridSignature short_key = good;
  short_key.classical.public_key.pop_back();
  crypto::HybridSignature other_kind = good;
  other_kind.crypto_kind = {9, 9, 9, 9};

  struct Case {
    const char* name;
    std::optional<crypto::CryptoKind> expected_kind;
    const crypto::HybridSignature* signature;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"both halves", crypto::CryptoKind{1, 2, 3, 4}, &good, "ok"},
      {"no expected kind, any tag", std::nullopt, &other_kind, "ok"},
      {"kind mismatch", crypto::CryptoKind{1, 2, 3, 4}, &other_kind,
       "Crypto kind mismatch: expected [1, 2, 3, 4], got [9, 9, 9, 9]"},
      {"post-quantum half over the message alone", std::nullopt, &unbound,
       "PQC signature verification failed: MlDsa65"},
      {"tampered classical half", std::nullopt, &tampered,
       "Classical signature verification failed: Ed25519"},
      {"mode does not spare the post-quantum half", std::nullopt, &classical_only_mode,
       "PQC signature verification failed: MlDsa65"},
      {"31-byte Ed25519 key", std::nullopt, &short_key,
       "Invalid public key: Ed25519 public key must be 32 bytes, got 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.expected_kind, *c.signature), c.expected);
  }
}

TEST(HybridSignatureEnums, NamesNotCodes) {
  EXPECT_EQ(json::write_compact(crypto::PqcAlgorithm::SlhDsaSha2_128s), R"("SlhDsaSha2_128s")");
  EXPECT_EQ(*json::read_text<crypto::SignatureMode>(R"({"PqcOnly":null})"), crypto::SignatureMode::PqcOnly);
  auto lower = json::read_text<crypto::PqcAlgorithm>(R"("mldsa65")");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message,
            "unknown variant `mldsa65`, expected one of `MlDsa44`, `MlDsa65`, `MlDsa87`, `SlhDsaSha2_128s`, "
            "`SlhDsaSha2_256s`");
  EXPECT_FALSE(json::read_text<crypto::ClassicalAlgorithm>("2"));
}

}  // namespace
}  // namespace morva::persist::records
