/*
 * Checks the token cipher through round trips, a token rebuilt by hand from the AES and HMAC
 * primitives, damaged tokens and tight or overlapping buffers, then checks the session key
 * derivation. The fixture gives the token tests one fixed key and IV, so a token depends only on
 * the plaintext. Suites that run over rows take them from functions holding static tables, which
 * are read twice: for the parameter values and for the row names.
 */
#include "mesh-core/crypto/token.hpp"

#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::mesh {
namespace {

class TokenTest : public ::testing::Test {
 protected:
  std::array<std::uint8_t, 64> key{};
  std::array<std::uint8_t, 16> iv{};
  void SetUp() override {
    // Counting bytes make the two key halves differ (0 to 31 for the HMAC, 32 to 63 for AES), so a
    // mix-up of the halves changes the token.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    iv.fill(0x42);
  }
};

// A plaintext length, or a padding byte, a row of the token suites runs with.
struct TokenRow {
  const char* name;
  std::size_t value;
};

// Joins the fixed key and IV with a row parameter; the suites derive from it so that each can be
// instantiated with its own table.
class TokenRows : public TokenTest, public ::testing::WithParamInterface<TokenRow> {};

const std::vector<TokenRow>& plaintext_lengths() {
  static const std::vector<TokenRow> rows = {{"empty", 0},     {"9 bytes", 9},   {"15 bytes", 15},
                                             {"16 bytes", 16}, {"17 bytes", 17}, {"100 bytes", 100}};
  return rows;
}

class TokenLengths : public TokenRows {};

TEST_P(TokenLengths, Lengths) {
  const std::size_t n = GetParam().value;
  const Bytes plaintext(n, 0x61);
  auto token = token_encrypt(key, iv, plaintext);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), token_length(n));
  // The formula is spelled out again so that a wrong `token_length` cannot agree with itself. 15
  // bytes give 0 + 64 = 64, 16 give 16 + 64 = 80 because a full padding block is added, and 100
  // give 96 + 64 = 160.
  EXPECT_EQ(token->size(), n / 16 * 16 + 64);
  EXPECT_EQ(*token_decrypt(key, *token), plaintext);
}

INSTANTIATE_TEST_SUITE_P(Rows, TokenLengths, ::testing::ValuesIn(plaintext_lengths()),
                         morva::test::row_names(plaintext_lengths(), &TokenRow::name));

// The layout is IV ‖ AES-256-CBC(key[32..]) ‖ HMAC-SHA256(key[..32], IV ‖ ciphertext).
TEST_F(TokenTest, LayoutMatchesPrimitives) {
  const Bytes plaintext{'h', 'e', 'l', 'l', 'o'};
  const Bytes token = *token_encrypt(key, iv, plaintext);
  const auto ciphertext =
      *crypto::aes256cbc_encrypt(crypto::FixedView<32>(key.data() + 32, 32), iv, plaintext);
  // The tag covers the IV as well as the ciphertext, in token order. Five bytes pad to one block,
  // so 32 bytes are signed and the token has 64.
  Bytes signed_part(iv.begin(), iv.end());
  signed_part.insert(signed_part.end(), ciphertext.begin(), ciphertext.end());
  const auto tag = crypto::hmac_sha256(ByteView(key).first(32), signed_part);
  Bytes expected = signed_part;
  expected.insert(expected.end(), tag.begin(), tag.end());
  EXPECT_EQ(token, expected);
}

TEST_F(TokenTest, EveryBitFlipIsATagMismatch) {
  // 20 bytes make an 80-byte token: IV in 0 to 15, ciphertext in 16 to 47, tag in 48 to 79. One
  // bit is flipped in each byte, so damage to any of the three parts must end at the tag check and
  // never surface as a padding error.
  const Bytes token = *token_encrypt(key, iv, Bytes(20, 1));
  for (std::size_t byte = 0; byte < token.size(); ++byte) {
    Bytes flipped = token;
    flipped[byte] ^= 0x04;
    auto result = token_decrypt(key, flipped);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TokenError::TagMismatch) << byte;
  }
}

// 63 is one below the smallest token, so the length is refused before any tag is compared.
TEST_F(TokenTest, Short) { EXPECT_EQ(token_decrypt(key, Bytes(63, 0)).error(), TokenError::TooShort); }

// A valid tag over a ciphertext whose padding byte is 0x00 or 0x11.
const std::vector<TokenRow>& bad_padding_bytes() {
  // Valid PKCS#7 padding bytes for a 16-byte block run from 1 to 16; 0 and 17 lie just outside
  // both ends.
  static const std::vector<TokenRow> rows = {{"padding byte 0x00", 0x00}, {"padding byte 0x11", 0x11}};
  return rows;
}

class TokenBadPadding : public TokenRows {};

TEST_P(TokenBadPadding, BadPadding) {
  Bytes block(16, 0x05);
  block[15] = static_cast<std::uint8_t>(GetParam().value);
  // Encrypt 16 bytes, then drop the full padding block: the remaining block decrypts to `block`.
  auto with_padding = *crypto::aes256cbc_encrypt(crypto::FixedView<32>(key.data() + 32, 32), iv, block);
  // A CBC block does not depend on the blocks after it, so the first 16 bytes still decrypt to
  // `block` once the padding block is cut off.
  with_padding.resize(16);
  Bytes token(iv.begin(), iv.end());
  token.insert(token.end(), with_padding.begin(), with_padding.end());
  // The tag is computed after the cut. Otherwise the result would be TagMismatch and the padding
  // check would not be reached.
  const auto tag = crypto::hmac_sha256(ByteView(key).first(32), token);
  token.insert(token.end(), tag.begin(), tag.end());
  EXPECT_EQ(token_decrypt(key, token).error(), TokenError::BadPadding);
}

INSTANTIATE_TEST_SUITE_P(Rows, TokenBadPadding, ::testing::ValuesIn(bad_padding_bytes()),
                         morva::test::row_names(bad_padding_bytes(), &TokenRow::name));

const std::vector<TokenRow>& in_place_lengths() {
  // 15 and 431 (26 * 16 + 15) leave a single padding byte, while 0 and 16 add a whole padding
  // block, the widest gap between plaintext and ciphertext.
  static const std::vector<TokenRow> rows = {
      {"empty", 0}, {"15 bytes", 15}, {"16 bytes", 16}, {"431 bytes", 431}};
  return rows;
}

class TokenInPlace : public TokenRows {};

TEST_P(TokenInPlace, WorksInPlaceAndIntoEveryBufferThatHoldsThePlaintext) {
  const std::size_t length = GetParam().value;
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
  // The guard keeps `length - 1` from wrapping at zero. One byte less than the plaintext must fail
  // even though the tag and padding are valid.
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

INSTANTIATE_TEST_SUITE_P(Rows, TokenInPlace, ::testing::ValuesIn(in_place_lengths()),
                         morva::test::row_names(in_place_lengths(), &TokenRow::name));

TEST_F(TokenTest, ArgumentChecks) {
  // One byte short of the 64 that an empty plaintext needs. The same buffer goes to all three
  // calls, so the first two also show that key and IV lengths are checked before the room.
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
  // Equal keys on both sides would not reveal a wrong salt or info, since both would share the
  // mistake; the direct HKDF call pins the inputs.
  const auto expected = *crypto::hkdf_sha256(*crypto::x25519_agree(a, b_public), link_id, {}, 64);
  EXPECT_TRUE(std::equal(expected.view().begin(), expected.view().end(), from_a.view().begin()));
}

}  // namespace
}  // namespace morva::mesh
