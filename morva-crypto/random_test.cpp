/*
 * Checks how random draws behave in three conditions: a working generator, a health gate set to
 * failed, and a system call that returns an error. Both the gate and the replaceable generator
 * pointer are process-wide, so the fixtures change them in SetUp and put them back in TearDown. A
 * closed gate must refuse with the operation's own text, while a generator error surfaces as a
 * different error kind depending on which path made the draw. The last test checks the layout of
 * random UUIDs.
 */
#include "morva-crypto/hybrid_kex.hpp"
#include "morva-crypto/key_grant.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-crypto/random_internal.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace morva::crypto {
namespace {

// Puts the random-source gate into its failed state for one test.
class FailedRngHealth : public ::testing::Test {
 protected:
  void SetUp() override { set_os_rng_health(2); }
  // Without this reset the state 2 would outlive the test and later draws in the same process
  // would be refused.
  void TearDown() override { set_os_rng_health(0); }
};

TEST(OsRandom, DrawsAreFreshAndSized) {
  EXPECT_EQ(os_rng_health(), 0);
  auto a = os_random_bytes(32).value();
  auto b = os_random_bytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(os_random_bytes(0).value().empty());
  EXPECT_TRUE(os_random_fill({}).has_value());
}

TEST_F(FailedRngHealth, EveryDrawIsRefusedWithItsText) {
  const std::string draw =
      "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; refusing to draw";
  // Even a zero-length request is refused, because os_random_fill tests the gate before it tests
  // for an empty buffer.
  EXPECT_EQ(os_random_bytes(0).error().message(), draw);
  std::array<std::uint8_t, 4> buffer{};
  EXPECT_EQ(os_random_fill(buffer).error().message(), draw);

  const std::string x25519_text =
      "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; refusing X25519 keygen";
  EXPECT_EQ(x25519::generate_ephemeral_keypair().error().message(), x25519_text);
  EXPECT_EQ(x25519_ephemeral_agree(std::array<std::uint8_t, 32>{9}).error().message(), x25519_text);

  const std::string mlkem_text =
      "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; refusing ML-KEM "
      "keygen/encaps";
  EXPECT_EQ(ml_kem::generate_keypair().error().message(), mlkem_text);
  // The gate comes before the key checks.
  EXPECT_EQ(mlkem768_encapsulate(Bytes(3, 0)).error().message(), mlkem_text);
  EXPECT_EQ(mlkem768_encapsulate(Bytes(MLKEM768_PUBLIC_KEY_LEN, 0)).error().kind(),
            CryptoError::Kind::RngHealthCheck);
}

TEST_F(FailedRngHealth, OperationsWithoutDrawsKeepWorking) {
  Bytes seed(64, 5);
  // The ciphertext is filler, not a real encapsulation. ML-KEM rejects implicitly, yielding a
  // pseudorandom secret instead of an error, so a value is still expected.
  EXPECT_TRUE(mlkem768_decapsulate(seed, Bytes(MLKEM768_CIPHERTEXT_LEN, 1)).has_value());
  EXPECT_TRUE(mlkem768_public_key(seed).has_value());
  auto pair = mldsa65_keypair_from_seed(Bytes(32, 1)).value();
  EXPECT_EQ(mldsa65_verify(mldsa65_public_key(pair), {}, mldsa65_sign(pair, {})), true);
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  EXPECT_TRUE(aes256gcm_seal(key, nonce, Bytes(5, 0)).has_value());
  EXPECT_TRUE(hkdf_sha256(Bytes(3, 0), {}, {}, 32).has_value());
  EXPECT_TRUE(x25519_agree(key, std::array<std::uint8_t, 32>{9}).has_value());
}

// The gate compares for equality with 2, so neighbours 1 and 3 both pass; it is not a threshold.
TEST(OsRandom, HealthValuesOtherThanTwoLetDrawsRun) {
  set_os_rng_health(1);
  EXPECT_TRUE(os_random_bytes(8).has_value());
  set_os_rng_health(3);
  EXPECT_TRUE(ml_kem::generate_keypair().has_value());
  set_os_rng_health(0);
}

// The operating system's generator fails with EIO for one test.
class FailingGenerator : public ::testing::Test {
 protected:
  static ssize_t fail(void*, std::size_t, unsigned int) {
    // EIO ends the fill loop at once; EINTR here would make getrandom_fill retry forever.
    errno = EIO;
    return -1;
  }
  void SetUp() override {
    // Both keys need working draws, so they are made before the failing generator is installed.
    recipient_ = x25519::generate_ephemeral_keypair().value();
    mlkem_public_ = ml_kem::generate_keypair().value().public_key;
    detail::set_getrandom_for_testing(&fail);
  }
  void TearDown() override { detail::set_getrandom_for_testing(nullptr); }
  X25519KeyPair recipient_;
  Bytes mlkem_public_;
};

TEST_F(FailingGenerator, PlainDrawsReportTheGeneratorError) {
  auto drawn = os_random_bytes(16);
  ASSERT_FALSE(drawn.has_value());
  // os_random_fill maps a generator failure to Serialization, whereas draw_for_key reports a
  // fault, which the next test expects.
  EXPECT_EQ(drawn.error().kind(), CryptoError::Kind::Serialization);
  EXPECT_TRUE(drawn.error().message().starts_with("Serialization error: OsRng fill: "))
      << drawn.error().message();
  EXPECT_TRUE(os_random_fill({}).has_value());  // nothing to draw, no system call
}

TEST_F(FailingGenerator, KeyDrawsAreInternalFaults) {
  EXPECT_TRUE(x25519::generate_ephemeral_keypair().error().is_fault());
  EXPECT_TRUE(x25519_ephemeral_agree(recipient_.public_key).error().is_fault());
  EXPECT_TRUE(ml_kem::generate_keypair().error().is_fault());
  EXPECT_TRUE(mlkem768_encapsulate(mlkem_public_).error().is_fault());
  EXPECT_TRUE(classical_kex_initiate(recipient_.public_key).error().is_fault());
  EXPECT_TRUE(hybrid_kex_initiate(recipient_.public_key, mlkem_public_).error().is_fault());
  EXPECT_TRUE(key_grant_wrap(recipient_.public_key, std::array<std::uint8_t, 32>{}).error().is_fault());
}

}  // namespace
}  // namespace morva::crypto

namespace morva::crypto {
namespace {

TEST(RandomUuid, FreshVersionFourIdentifiers) {
  auto a = random_uuid_v4();
  auto b = random_uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // In the 8-4-4-4-12 text form the third group starts at index 8+1+4+1 = 14, with the version
  // digit. The fourth starts at 14+4+1 = 19; its top two bits are 10, leaving 8, 9, a or b.
  EXPECT_EQ(a->to_string()[14], '4');
  EXPECT_NE(std::string("89ab").find(a->to_string()[19]), std::string::npos);
}

}  // namespace
}  // namespace morva::crypto
