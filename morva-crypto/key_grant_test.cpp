/*
 * Exercises both key grant versions end to end with freshly generated keys: a wrap opens for its
 * recipient, and wrong keys or altered fields end in the same mismatch error. The cases then
 * separate that error from the two others, a wrong DEK length and a failure of a primitive. The
 * last fixture changes the process-wide random generator health, which it must restore because the
 * other tests need working key generation.
 */
#include "morva-crypto/key_grant.hpp"

#include "base/test_rows.hpp"
#include "morva-crypto/constants.hpp"

#include <gtest/gtest.h>

namespace morva::crypto {
namespace {

// The full text is pinned and shared by the v1 and v2 tests, so both versions must report a
// refusal in identical words.
const std::string MISMATCH =
    "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or mismatched "
    "ephemeral_public_key)";

std::array<std::uint8_t, 32> sample_dek() {
  std::array<std::uint8_t, 32> dek{};
  // The largest value is 31 * 7 = 217, so no byte wraps round and all 32 differ; a shifted or
  // reordered key would not compare equal.
  for (std::size_t i = 0; i < dek.size(); ++i) dek[i] = static_cast<std::uint8_t>(i * 7);
  return dek;
}

TEST(KeyGrant, UnwrapReturnsTheDekOnlyToTheRecipient) {
  auto recipient = x25519::generate_ephemeral_keypair().value();
  auto wrap = key_grant_wrap(recipient.public_key, sample_dek()).value();
  EXPECT_EQ(wrap.ciphertext.size(), KEY_GRANT_CIPHERTEXT_LEN);
  EXPECT_EQ(key_grant_unwrap(recipient.private_key, wrap).value(), Secret<32>(sample_dek()));

  // A valid key pair that is simply not the recipient's: the agreement succeeds with another
  // secret, and the refusal comes from the tag.
  auto stranger = x25519::generate_ephemeral_keypair().value();
  auto refused = key_grant_unwrap(stranger.private_key, wrap);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), MISMATCH);
}

// Tries 48 ciphertext, 12 nonce and 32 ephemeral key positions, one flipped bit each, always on a
// new copy of the wrap so that alterations do not add up.
TEST(KeyGrant, EveryAlteredFieldIsOneMismatch) {
  auto recipient = x25519::generate_ephemeral_keypair().value();
  auto wrap = key_grant_wrap(recipient.public_key, sample_dek()).value();
  // The range covers the encrypted key, bytes 0 to 31, as well as the tag, bytes 32 to 47.
  for (std::size_t i = 0; i < wrap.ciphertext.size(); ++i) {
    KeyGrantWrap altered = wrap;
    altered.ciphertext[i] ^= 0x80;
    EXPECT_EQ(key_grant_unwrap(recipient.private_key, altered).error(), KeyGrantError::aead_tag_mismatch())
        << i;
  }
  for (std::size_t i = 0; i < wrap.nonce.size(); ++i) {
    KeyGrantWrap altered = wrap;
    altered.nonce[i] ^= 1;
    EXPECT_EQ(key_grant_unwrap(recipient.private_key, altered).error(), KeyGrantError::aead_tag_mismatch())
        << i;
  }
  for (std::size_t i = 0; i < wrap.ephemeral_public_key.size(); ++i) {
    KeyGrantWrap altered = wrap;
    altered.ephemeral_public_key[i] ^= 1;
    EXPECT_EQ(key_grant_unwrap(recipient.private_key, altered).error(), KeyGrantError::aead_tag_mismatch())
        << i;
  }
  // This case is refused in the key agreement, before any KEK exists, yet must compare equal to a
  // failed tag.
  KeyGrantWrap low_order = wrap;
  low_order.ephemeral_public_key.fill(0);
  EXPECT_EQ(key_grant_unwrap(recipient.private_key, low_order).error(), KeyGrantError::aead_tag_mismatch());
  KeyGrantWrap truncated = wrap;
  // Ten bytes cannot even hold the 16-byte tag, so the open fails on length, and that too must not
  // be told apart.
  truncated.ciphertext.resize(10);
  EXPECT_EQ(key_grant_unwrap(recipient.private_key, truncated).error(), KeyGrantError::aead_tag_mismatch());
}

TEST(KeyGrant, ADekOfAnotherLengthIsRefused) {
  // A wrap made by another implementation that sealed a 31-byte key under the correct KEK.
  auto recipient = x25519::generate_ephemeral_keypair().value();
  // Repeats the steps of `key_grant_wrap` by hand, because that function accepts only a DEK of the
  // right size.
  auto agreement = x25519_ephemeral_agree(recipient.public_key).value();
  auto kek =
      derive_key_grant_kek(agreement.shared_secret, agreement.ephemeral_public_key, recipient.public_key);
  std::array<std::uint8_t, 12> nonce{};
  // The 31-byte plaintext is sealed correctly, so the tag verifies and the unwrap gets as far as
  // its length check.
  KeyGrantWrap wrap{agreement.ephemeral_public_key, nonce, aes256gcm_seal(kek, nonce, Bytes(31, 9)).value()};
  auto refused = key_grant_unwrap(recipient.private_key, wrap);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), KeyGrantError::Kind::WrongDekLength);
  EXPECT_EQ(refused.error().message(), "key_grant unwrap: expected 32-byte DEK, got 31 bytes");
}

// Recipient and DEK are the same both times, so any difference has to come from the fresh
// ephemeral key, encapsulation and nonce. A reused nonce or key would show up as an equal field.
TEST(KeyGrant, TwoWrapsDifferInEveryField) {
  auto recipient = x25519::generate_ephemeral_keypair().value();
  auto a = key_grant_wrap(recipient.public_key, sample_dek()).value();
  auto b = key_grant_wrap(recipient.public_key, sample_dek()).value();
  EXPECT_NE(a.ephemeral_public_key, b.ephemeral_public_key);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);

  Bytes mlkem_pub = ml_kem::generate_keypair().value().public_key;
  auto c = key_grant_wrap_v2(recipient.public_key, mlkem_pub, sample_dek()).value();
  auto d = key_grant_wrap_v2(recipient.public_key, mlkem_pub, sample_dek()).value();
  EXPECT_NE(c.ephemeral_x25519_public_key, d.ephemeral_x25519_public_key);
  EXPECT_NE(c.ml_kem_ciphertext, d.ml_kem_ciphertext);
  EXPECT_NE(c.nonce, d.nonce);
  EXPECT_NE(c.ciphertext, d.ciphertext);
}

// The member initialisers run for each object, so every `V2Recipient` holds new, unrelated key
// pairs.
struct V2Recipient {
  X25519KeyPair x25519 = x25519::generate_ephemeral_keypair().value();
  MlKem768KeyPair mlkem = ml_kem::generate_keypair().value();
};

TEST(KeyGrantV2, RoundTripAndMismatches) {
  V2Recipient r;
  auto wrap = key_grant_wrap_v2(r.x25519.public_key, r.mlkem.public_key, sample_dek()).value();
  EXPECT_EQ(wrap.ml_kem_ciphertext.size(), MLKEM768_CIPHERTEXT_LEN);
  EXPECT_EQ(key_grant_unwrap_v2(r.x25519.private_key, r.mlkem.private_key, r.mlkem.public_key, wrap).value(),
            Secret<32>(sample_dek()));
}

// The input of an unwrap that is the wrong one.
enum class WrongGrantInput : std::uint8_t {
  X25519Key,
  MlKemKey,
  MlKemPublicKey,
  ForeignCiphertext,
  AlteredCiphertext
};

// One row changes exactly one input of the unwrap; all the others stay those of the real
// recipient.
struct WrongGrantCase {
  const char* name;
  WrongGrantInput wrong;
};

const std::vector<WrongGrantCase>& wrong_grant_cases() {
  using W = WrongGrantInput;
  static const std::vector<WrongGrantCase> cases = {
      {"wrong X25519 key", W::X25519Key},
      {"wrong ML-KEM key", W::MlKemKey},
      {"other ML-KEM public key", W::MlKemPublicKey},
      {"ML-KEM ciphertext of another key", W::ForeignCiphertext},
      {"altered ML-KEM ciphertext", W::AlteredCiphertext},
  };
  return cases;
}

class KeyGrantV2Mismatches : public ::testing::TestWithParam<WrongGrantCase> {};

TEST_P(KeyGrantV2Mismatches, RoundTripAndMismatches) {
  // `r` is the real recipient and `other` supplies the wrong values, each well formed in itself,
  // so no row can be refused for a bad length.
  V2Recipient r;
  V2Recipient other;
  auto wrap = key_grant_wrap_v2(r.x25519.public_key, r.mlkem.public_key, sample_dek()).value();
  auto foreign = key_grant_wrap_v2(other.x25519.public_key, other.mlkem.public_key, sample_dek()).value();
  KeyGrantWrapV2 other_ciphertext = wrap;
  // A genuine encapsulation, but to the other key: decapsulating it with `r`'s key gives an
  // unrelated secret instead of an error.
  other_ciphertext.ml_kem_ciphertext = foreign.ml_kem_ciphertext;
  KeyGrantWrapV2 altered_ciphertext = wrap;
  altered_ciphertext.ml_kem_ciphertext[0] ^= 1;

  using W = WrongGrantInput;
  const W wrong = GetParam().wrong;
  const Secret<32>& x25519_private = wrong == W::X25519Key ? other.x25519.private_key : r.x25519.private_key;
  const Secret<64>& mlkem_private = wrong == W::MlKemKey ? other.mlkem.private_key : r.mlkem.private_key;
  // This row leaves both shared secrets correct and alters only the salt, which shows that the
  // public key is bound into the KEK.
  const Bytes& mlkem_public = wrong == W::MlKemPublicKey ? other.mlkem.public_key : r.mlkem.public_key;
  const KeyGrantWrapV2& given = wrong == W::ForeignCiphertext   ? other_ciphertext
                                : wrong == W::AlteredCiphertext ? altered_ciphertext
                                                                : wrap;
  auto refused = key_grant_unwrap_v2(x25519_private, mlkem_private, mlkem_public, given);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), MISMATCH);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeyGrantV2Mismatches, ::testing::ValuesIn(wrong_grant_cases()),
                         morva::test::row_names(wrong_grant_cases(), &WrongGrantCase::name));

TEST(KeyGrantV2, PrimitiveErrorsReturnAsCrypto) {
  V2Recipient r;
  auto wrap = key_grant_wrap_v2(r.x25519.public_key, r.mlkem.public_key, sample_dek()).value();
  // One byte less, 1087 instead of 1088, makes decapsulation itself fail, so the result is a
  // `Crypto` error with its reason and not the mismatch.
  wrap.ml_kem_ciphertext.pop_back();
  auto refused = key_grant_unwrap_v2(r.x25519.private_key, r.mlkem.private_key, r.mlkem.public_key, wrap);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().message(),
      "key_grant crypto: Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)");

  // ML-KEM packs its coefficients in 12 bits. These two writes set the first one to 0xfff = 4095,
  // above the modulus 3329, so the key has the right length but fails validation when wrapping.
  Bytes unreduced = r.mlkem.public_key;
  unreduced[0] = 0xff;
  unreduced[1] |= 0x0f;
  EXPECT_EQ(key_grant_wrap_v2(r.x25519.public_key, unreduced, sample_dek()).error().message(),
            "key_grant crypto: Invalid public key: ML-KEM-768 pubkey invalid");
}

class KeyGrantFailedRng : public ::testing::Test {
 protected:
  // Runs even when an `ASSERT` leaves the test early, so the failed health state does not leak
  // into later tests.
  void TearDown() override { set_os_rng_health(0); }
};

// The keys and both wraps have to be made before the health changes, since generating them needs
// the generator. Unwrapping draws no random bytes and so must go on working.
TEST_F(KeyGrantFailedRng, WrappingIsRefusedAndUnwrappingStillWorks) {
  V2Recipient r;
  auto v1 = key_grant_wrap(r.x25519.public_key, sample_dek()).value();
  auto v2 = key_grant_wrap_v2(r.x25519.public_key, r.mlkem.public_key, sample_dek()).value();
  set_os_rng_health(2);
  auto refused = key_grant_wrap(r.x25519.public_key, sample_dek());
  ASSERT_FALSE(refused.has_value());
  // `crypto_error()` may be read only for the `Crypto` kind, as it dereferences the stored
  // optional.
  EXPECT_EQ(refused.error().crypto_error().kind(), CryptoError::Kind::RngHealthCheck);
  EXPECT_FALSE(key_grant_wrap_v2(r.x25519.public_key, r.mlkem.public_key, sample_dek()).has_value());
  EXPECT_TRUE(key_grant_unwrap(r.x25519.private_key, v1).has_value());
  EXPECT_TRUE(
      key_grant_unwrap_v2(r.x25519.private_key, r.mlkem.private_key, r.mlkem.public_key, v2).has_value());
}

}  // namespace
}  // namespace morva::crypto
