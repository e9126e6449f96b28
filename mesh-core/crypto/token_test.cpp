#include "mesh-core/crypto/token.hpp"

#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

namespace morva::mesh {
namespace {

class TokenTest : public ::testing::Test {
 protected:
  std::array<std::uint8_t, 64> key{};
  std::array<std::uint8_t, 16> iv{};
  void SetUp() override {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    iv.fill(0x42);
  }
};

TEST_F(TokenTest, Lengths) {
  for (std::size_t n : {0u, 9u, 15u, 16u, 17u, 100u}) {
    const Bytes plaintext(n, 0x61);
    auto token = token_encrypt(key, iv, plaintext);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), token_length(n));
    EXPECT_EQ(token->size(), n / 16 * 16 + 64);
    EXPECT_EQ(*token_decrypt(key, *token), plaintext);
  }
}

// The layout is IV ‖ AES-256-CBC(key[32..]) ‖ HMAC-SHA256(key[..32], IV ‖ ciphertext).
TEST_F(TokenTest, LayoutMatchesPrimitives) {
  const Bytes plaintext{'h', 'e', 'l', 'l', 'o'};
  const Bytes token = *token_encrypt(key, iv, plaintext);
  const auto ciphertext =
      *crypto::aes256cbc_encrypt(crypto::FixedView<32>(key.data() + 32, 32), iv, plaintext);
  Bytes signed_part(iv.begin(), iv.end());
  signed_part.insert(signed_part.end(), ciphertext.begin(), ciphertext.end());
  const auto tag = crypto::hmac_sha256(ByteView(key).first(32), signed_part);
  Bytes expected = signed_part;
  expected.insert(expected.end(), tag.begin(), tag.end());
  EXPECT_EQ(token, expected);
}

TEST_F(TokenTest, EveryBitFlipIsATagMismatch) {
  const Bytes token = *token_encrypt(key, iv, Bytes(20, 1));
  for (std::size_t byte = 0; byte < token.size(); ++byte) {
    Bytes flipped = token;
    flipped[byte] ^= 0x04;
    auto result = token_decrypt(key, flipped);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TokenError::TagMismatch) << byte;
  }
}

TEST_F(TokenTest, ShortAndBadPadding) {
  EXPECT_EQ(token_decrypt(key, Bytes(63, 0)).error(), TokenError::TooShort);
  // A valid tag over a ciphertext whose padding byte is 0x00 or 0x11.
  for (std::uint8_t last : {std::uint8_t{0x00}, std::uint8_t{0x11}}) {
    Bytes block(16, 0x05);
    block[15] = last;
    // Encrypt 16 bytes, then drop the full padding block: the remaining block decrypts to `block`.
    auto with_padding = *crypto::aes256cbc_encrypt(crypto::FixedView<32>(key.data() + 32, 32), iv, block);
    with_padding.resize(16);
    Bytes token(iv.begin(), iv.end());
    token.insert(token.end(), with_padding.begin(), with_padding.end());
    const auto tag = crypto::hmac_sha256(ByteView(key).first(32), token);
    token.insert(token.end(), tag.begin(), tag.end());
    EXPECT_EQ(token_decrypt(key, token).error(), TokenError::BadPadding) << int(last);
  }
}

TEST_F(TokenTest, WorksInPlaceAndIntoEveryBufferThatHoldsThePlaintext) {
  for (std::size_t length : {0u, 15u, 16u, 431u}) {
    const Bytes plaintext(length, 0x3C);
    const Bytes token = *token_encrypt(key, iv, plaintext);
    // Encrypted in place: the plaintext laid where its ciphertext goes gives the same token.
    Bytes built(token.size(), 0xEE);
    std::copy(plaintext.begin(), plaintext.end(), built.begin() + TOKEN_IV_SIZE);
    ASSERT_EQ(token_encrypt(key, iv, ByteView(built).subspan(TOKEN_IV_SIZE, length), built).value(),
              token.size());
    EXPECT_EQ(built, token) << length;
    const std::size_t ciphertext = token.size() - TOKEN_IV_SIZE - TOKEN_TAG_SIZE;
    // Room for the padding, exactly the plaintext (the padding is stripped on the side).
    for (std::size_t size : {ciphertext, length}) {
      Bytes out(size, 0xEE);
      ASSERT_EQ(token_decrypt(key, token, out).value(), length) << length << " into " << size;
      EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), out.begin()));
    }
    if (length > 0) {
      Bytes out(length - 1);
      EXPECT_EQ(token_decrypt(key, token, out).error(), TokenError::BufferTooSmall) << length;
    }
    // In place over the token's own ciphertext.
    Bytes in_place = token;
    auto written = token_decrypt(key, in_place, std::span(in_place).subspan(TOKEN_IV_SIZE, ciphertext));
    ASSERT_EQ(written.value(), length);
    EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), in_place.begin() + TOKEN_IV_SIZE));
  }
}

TEST_F(TokenTest, ArgumentChecks) {
  std::array<std::uint8_t, 63> small{};
  EXPECT_EQ(token_encrypt(ByteView(key).first(32), iv, {}, small).error(), TokenError::KeyLength);
  EXPECT_EQ(token_encrypt(key, ByteView(iv).first(8), {}, small).error(), TokenError::IvLength);
  EXPECT_EQ(token_encrypt(key, iv, {}, small).error(), TokenError::BufferTooSmall);
}

TEST(SessionKey, BothSidesDeriveTheSameKey) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  a.fill(3);
  b.fill(9);
  const auto a_public = *crypto::x25519_public_from_private(a);
  const auto b_public = *crypto::x25519_public_from_private(b);
  const Bytes link_id(16, 0xA5);
  const auto from_a = *derive_session_key(*crypto::x25519_agree(a, b_public), link_id);
  const auto from_b = *derive_session_key(*crypto::x25519_agree(b, a_public), link_id);
  EXPECT_EQ(from_a, from_b);
  const auto expected = *crypto::hkdf_sha256(*crypto::x25519_agree(a, b_public), link_id, {}, 64);
  EXPECT_TRUE(std::equal(expected.view().begin(), expected.view().end(), from_a.view().begin()));
}

}  // namespace
}  // namespace morva::mesh
