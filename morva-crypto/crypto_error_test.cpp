/*
 * Pins the numeric tag and display text of errors, so that an edit to the kinds table that alters
 * either one fails a test. A table pairs an error built by its factory with a tag and text written
 * out by hand, and a parameterised test runs once per row. Plain tests cover the fault and the
 * enumerator names that some texts embed.
 */
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::crypto {
namespace {

struct ErrorRow {
  CryptoError error;
  // Spelled out rather than counted from the row's position, so a variant whose tag shifts fails
  // its row.
  std::uint8_t tag;
  std::string text;
};

const std::vector<ErrorRow>& error_rows() {
  // Built once, on the first call, so the values and the test names below come from the same
  // vector. Kind bytes appear in decimal: {77, 79, 82, 49} shows as [77, 79, 82, 49].
  static const std::vector<ErrorRow> rows = {
      {CryptoError::invalid_signature("x"), 0, "Invalid signature: x"},
      {CryptoError::signature_verification_failed(), 1, "Signature verification failed"},
      {CryptoError::classical_verification_failed(ClassicalAlgorithm::Ed25519), 2,
       "Classical signature verification failed: Ed25519"},
      {CryptoError::pqc_verification_failed(PqcAlgorithm::MlDsa65), 3,
       "PQC signature verification failed: MlDsa65"},
      {CryptoError::invalid_public_key("k"), 4, "Invalid public key: k"},
      {CryptoError::invalid_private_key("k"), 5, "Invalid private key: k"},
      {CryptoError::key_generation_failed("g"), 6, "Key generation failed: g"},
      {CryptoError::signing_failed("s"), 7, "Signing failed: s"},
      {CryptoError::algorithm_not_supported("a"), 8, "Algorithm not supported: a"},
      {CryptoError::pqc_algorithm_too_weak(PqcAlgorithm::MlDsa44), 9,
       "PQC algorithm MlDsa44 does not meet minimum requirement (ML-DSA-65+)"},
      {CryptoError::crypto_kind_mismatch({77, 79, 82, 49}, {0, 1, 2, 255}), 10,
       "Crypto kind mismatch: expected [77, 79, 82, 49], got [0, 1, 2, 255]"},
      {CryptoError::missing_hybrid_signature("PQC"), 11, "Missing PQC signature in hybrid mode"},
      {CryptoError::serialization("bad"), 12, "Serialization error: bad"},
      {CryptoError::aes256gcm("decrypt", "d"), 13, "AES-256-GCM decrypt failed: d"},
      {CryptoError::kdf_parameter("p"), 14, "KDF parameter error: p"},
      {CryptoError::xchacha20poly1305("encrypt", "d"), 15, "XChaCha20-Poly1305 encrypt failed: d"},
      {CryptoError::hpke("seal", "d"), 16, "HPKE seal failed: d"},
      {CryptoError::rng_health_check("r"), 17, "RNG health-check failed: r"},
  };
  return rows;
}

class CryptoErrorTexts : public ::testing::TestWithParam<ErrorRow> {};

TEST_P(CryptoErrorTexts, DisplayTextsAndTagsFollowTheDeclarationOrder) {
  const ErrorRow& row = GetParam();
  EXPECT_EQ(row.error.tag(), row.tag);
  EXPECT_EQ(row.error.message(), row.text);
  // Holds for all rows, which is why the fault has a test of its own.
  EXPECT_FALSE(row.error.is_fault());
}

// Named by each variant's tag, the declaration order the texts follow.
INSTANTIATE_TEST_SUITE_P(Rows, CryptoErrorTexts, ::testing::ValuesIn(error_rows()),
                         morva::test::row_names(error_rows(), [](const ErrorRow& row) {
                           // The tag differs in each row, which keeps the labels distinct;
                           // googletest rejects duplicate parameter names.
                           return "tag " + std::to_string(row.tag) + " " + row.text;
                         }));

TEST(CryptoError, AFaultHasTheLastTag) {
  const CryptoError fault = CryptoError::fault("x");
  EXPECT_TRUE(fault.is_fault());
  // One past the rows' 0 to 17; a kind added before the fault needs a new row and moves this
  // number.
  EXPECT_EQ(fault.tag(), 18);
  EXPECT_EQ(fault.message(), "internal fault: x");
}

// The classical and PQC verification messages embed these names, so renaming an enumerator changes
// error texts too.
TEST(CryptoError, VariantNamesAreTheEnumerators) {
  EXPECT_EQ(variant_name(ClassicalAlgorithm::EcdsaP384), "EcdsaP384");
  EXPECT_EQ(variant_name(PqcAlgorithm::SlhDsaSha2_128s), "SlhDsaSha2_128s");
  EXPECT_EQ(variant_name(PqcAlgorithm::SlhDsaSha2_256s), "SlhDsaSha2_256s");
  EXPECT_EQ(variant_name(SignatureMode::HybridRequired), "HybridRequired");
  // Pins the number itself: an enumerator inserted ahead of this one would make it 3.
  EXPECT_EQ(static_cast<int>(SignatureMode::PqcOnly), 2);
}

}  // namespace
}  // namespace morva::crypto
