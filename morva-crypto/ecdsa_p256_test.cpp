// Deterministic ECDSA P-256: the RFC 6979 A.2.5 vectors (SHA-256), key validation, DER forms and
// verification through OpenSSL's own verifier.
#include "morva-crypto/ecdsa_p256.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::crypto {
namespace {

// A text that does not decode to exactly N bytes records a failure that names the text, and the
// caller goes on with an all-zero array instead of stopping.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view text) {
  auto bytes = hex_decode_array<N>(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::array<std::uint8_t, N>{});
}

const auto RFC_KEY = from_hex<32>("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");

// One published vector: `k` is the nonce expected for `message` under RFC_KEY, and `r` and `s` are
// the two halves of the signature, 64 hex digits apiece.
struct Rfc6979Case {
  const char* message;
  const char* k;
  const char* r;
  const char* s;
};

const std::vector<Rfc6979Case>& rfc6979_cases() {
  static const std::vector<Rfc6979Case> cases = {
      {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
       "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
       "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  return cases;
}

class EcdsaP256Rfc6979 : public ::testing::TestWithParam<Rfc6979Case> {};

TEST_P(EcdsaP256Rfc6979, AppendixA25Sha256) {
  const Rfc6979Case& c = GetParam();
  auto public_key = p256_public_key(RFC_KEY);
  ASSERT_TRUE(public_key.has_value());
  // The split follows the SEC1 layout: the first literal is 0x04 || X (66 digits), the second is Y
  // (64 digits), 130 digits for the 65 bytes.
  EXPECT_EQ(hex_encode(*public_key),
            "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  // The nonce is compared on its own before the signature, so a wrong derivation can be told apart
  // from wrong curve arithmetic. This function takes the digest, while `p256_sign` below takes the
  // message and hashes it itself.
  auto nonce = p256_rfc6979_nonce(RFC_KEY, sha256(bytes_of(c.message)));
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(hex_encode(nonce->view()), hex_encode(from_hex<32>(c.k)));
  auto signature = p256_sign(RFC_KEY, bytes_of(c.message));
  ASSERT_TRUE(signature.has_value());
  // The vectors are in upper case and `hex_encode` writes lower case, so they are decoded and
  // encoded again before the comparison.
  EXPECT_EQ(hex_encode(*signature), hex_encode(from_hex<32>(c.r)) + hex_encode(from_hex<32>(c.s)));
  auto verdict = p256_verify(*public_key, bytes_of(c.message), *signature);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(*verdict);
}

INSTANTIATE_TEST_SUITE_P(Rows, EcdsaP256Rfc6979, ::testing::ValuesIn(rfc6979_cases()),
                         morva::test::row_names(rfc6979_cases(), &Rfc6979Case::message));

struct ScalarCase {
  const char* name;
  const char* scalar;
  bool valid;
};

// The rows sit on both edges of 0 < d < n: 0 and n (ending in 2551) are refused, 1 and n - 1
// (ending in 2550) are accepted. The last row is the largest 32-byte value, well above n.
const std::vector<ScalarCase>& scalar_cases() {
  static const std::vector<ScalarCase> cases = {
      {"zero", "0000000000000000000000000000000000000000000000000000000000000000", false},
      {"one", "0000000000000000000000000000000000000000000000000000000000000001", true},
      {"order minus one", "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550", true},
      {"order", "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551", false},
      {"all ones", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", false},
  };
  return cases;
}

class EcdsaP256Scalars : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(EcdsaP256Scalars, ScalarValidity) {
  const ScalarCase& c = GetParam();
  auto scalar = from_hex<32>(c.scalar);
  EXPECT_EQ(p256_scalar_is_valid(scalar), c.valid);
  // Signing must apply the same range check as the predicate, so a refused scalar gives an error
  // and never a signature.
  auto signature = p256_sign(scalar, bytes_of("m"));
  EXPECT_EQ(signature.has_value(), c.valid);
  if (!c.valid) {
    EXPECT_EQ(signature.error().kind(), CryptoError::Kind::InvalidPrivateKey);
    EXPECT_EQ(signature.error().message(),
              "Invalid private key: ECDSA P-256 private key must be non-zero and below the group order");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EcdsaP256Scalars, ::testing::ValuesIn(scalar_cases()),
                         morva::test::row_names(scalar_cases(), &ScalarCase::name));

TEST(EcdsaP256, GeneratedKeysSignAndVerify) {
  auto key = p256_generate_private_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(p256_scalar_is_valid(key->view()));
  auto public_key = p256_public_key(key->view());
  ASSERT_TRUE(public_key.has_value());
  auto signature = p256_sign(key->view(), bytes_of("hello"));
  ASSERT_TRUE(signature.has_value());
  // ECDSA with a random nonce would give another r on the second call; equality holds because k
  // depends on the key and the digest alone.
  EXPECT_EQ(*signature, *p256_sign(key->view(), bytes_of("hello")));  // deterministic

  EXPECT_EQ(p256_verify(*public_key, bytes_of("hello"), *signature), true);
  // A wrong message is an ordinary `false`, not an error: comparing the result with a bool also
  // fails when it holds an error.
  EXPECT_EQ(p256_verify(*public_key, bytes_of("hellp"), *signature), false);
  P256Signature flipped = *signature;
  // Byte 40 lies in s (bytes 32 to 63), so r stays intact and a single bit of s is wrong.
  flipped[40] ^= 0x01;
  EXPECT_EQ(p256_verify(*public_key, bytes_of("hello"), flipped), false);
  // The length is right, so this gets past the 64-byte check and is turned down as a signature: r
  // and s must both be at least 1.
  P256Signature zero{};
  EXPECT_EQ(p256_verify(*public_key, bytes_of("hello"), zero), false);
}

TEST(EcdsaP256, VerifyRefusesMalformedInputs) {
  auto public_key = *p256_public_key(RFC_KEY);
  auto signature = *p256_sign(RFC_KEY, bytes_of("x"));

  P256PublicKey off_curve = public_key;
  // Byte 64 is the last byte of Y. It goes from 0x99 to 0x98 while X stays, so the pair no longer
  // satisfies the curve equation although length and prefix are right.
  off_curve[64] ^= 0x01;
  Bytes compressed(public_key.begin(), public_key.begin() + 33);
  // 0x02 || X is a well-formed compressed point of 33 bytes, so this key is refused for its form
  // and not for being off the curve.
  compressed[0] = 0x02;
  for (ByteView bad_key : {ByteView(off_curve), ByteView(compressed)}) {
    auto verdict = p256_verify(bad_key, bytes_of("x"), signature);
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error().message(),
              "Invalid public key: ECDSA P-256 public key must be an uncompressed curve point");
  }
  auto short_sig = p256_verify(public_key, bytes_of("x"), ByteView(signature).first(63));
  ASSERT_FALSE(short_sig.has_value());
  EXPECT_EQ(short_sig.error().message(), "Invalid signature: ECDSA P-256 signature must be 64 bytes, got 63");
}

TEST(EcdsaP256, DerRoundTripAndStrictness) {
  auto signature = *p256_sign(RFC_KEY, bytes_of("sample"));
  // Here r starts with 0xEF and s with 0xF7. Both have the top bit set, so DER puts 0x00 in front
  // and each INTEGER has 33 content bytes: 2 + 35 + 35 = 72 bytes in all.
  auto der = p256_signature_to_der(signature);
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(der->at(0), 0x30);
  auto back = p256_signature_from_der(*der);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, signature);

  // s of the "test" vector starts with 0x01: a short INTEGER must pad back to 32 bytes.
  auto test_sig = *p256_sign(RFC_KEY, bytes_of("test"));
  // r of this vector starts with 0xF1 and gains a leading 0x00 in DER, which reading back must
  // drop to fit 32 bytes; s needs no such byte.
  EXPECT_EQ(*p256_signature_from_der(*p256_signature_to_der(test_sig)), test_sig);

  // Three ways to break strictness: a byte left over after the SEQUENCE, a SEQUENCE whose stated
  // length runs past the end, and no input at all.
  Bytes trailing = *der;
  trailing.push_back(0x00);
  Bytes truncated(der->begin(), der->end() - 1);
  for (const Bytes& bad : {trailing, truncated, Bytes{}}) {
    auto parsed = p256_signature_from_der(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), "Invalid signature: ECDSA P-256 DER signature malformed");
  }
  P256Signature zero_r = signature;
  // s keeps its valid value, so a single zero half is enough for the refusal.
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  EXPECT_EQ(p256_signature_to_der(zero_r).error().message(),
            "Invalid signature: ECDSA P-256 signature has a zero component");
}

}  // namespace
}  // namespace morva::crypto
