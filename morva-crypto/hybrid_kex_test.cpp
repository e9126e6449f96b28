/*
 * Runs the key exchanges end to end with freshly generated responder keys, then pins the
 * derivation and the JSON forms with fixed inputs. The exchange tests follow one path: initiate
 * against a responder's public keys, hand the message to the respond call, compare the two session
 * keys. Faults fall into two groups that must stay apart: wrong identifiers and inputs the
 * primitives refuse give errors, while well-formed but wrong inputs succeed with a different key.
 * The JSON tests send the same messages through text and check the exact wording of refusals.
 */
#include "morva-crypto/hybrid_kex.hpp"

#include "base/test_rows.hpp"
#include "morva-crypto/constants.hpp"

#include <gtest/gtest.h>

namespace morva::crypto {
namespace {

// A responder with both published keys.
struct Responder {
  // The initialisers run for each object, so two Responders in one test hold unrelated keys.
  X25519KeyPair x25519 = x25519::generate_ephemeral_keypair().value();
  MlKem768KeyPair mlkem = ml_kem::generate_keypair().value();
};

TEST(HybridKex, BothSidesAgreeAndEveryInitiationIsFresh) {
  Responder r;
  auto first = hybrid_kex_initiate(r.x25519.public_key, r.mlkem.public_key).value();
  EXPECT_EQ(first.message.algorithm, "hybrid-x25519-mlkem768-hkdf-sha256-v1");
  EXPECT_EQ(first.message.mlkem768_ciphertext.size(), MLKEM768_CIPHERTEXT_LEN);
  auto key = hybrid_kex_respond(r.x25519.private_key, r.mlkem.private_key, r.mlkem.public_key, first.message);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, first.session_key);

  auto second = hybrid_kex_initiate(r.x25519.public_key, r.mlkem.public_key).value();
  // Message equality covers all fields, so this fails only if ephemeral key and ciphertext both
  // repeat. The responder keys are the same in both calls; the difference comes from the
  // randomness of the initiation.
  EXPECT_NE(second.message, first.message);
  EXPECT_NE(second.session_key, first.session_key);
}

// The input of a respond call that is the wrong one.
enum class WrongKexInput : std::uint8_t {
  X25519Key,
  MlKemKey,
  MlKemPublicKey,
  Ciphertext,
  EphemeralKey,
  ForeignCiphertext
};

struct WrongKexCase {
  const char* name;
  WrongKexInput wrong;
};

const std::vector<WrongKexCase>& wrong_kex_cases() {
  using W = WrongKexInput;
  static const std::vector<WrongKexCase> cases = {
      {"wrong X25519 key", W::X25519Key},
      {"wrong ML-KEM key", W::MlKemKey},
      {"other ML-KEM public key", W::MlKemPublicKey},
      {"altered ciphertext", W::Ciphertext},
      {"altered ephemeral key", W::EphemeralKey},
      {"ciphertext of another key", W::ForeignCiphertext},
  };
  return cases;
}

class HybridKexWrongInput : public ::testing::TestWithParam<WrongKexCase> {};

// Each row changes one input of an otherwise correct respond call, so a match with the sent key
// would mean that this input does not reach the derivation.
TEST_P(HybridKexWrongInput, AnyWrongInputGivesADifferentKeyWithoutError) {
  Responder r;
  Responder other;
  auto sent = hybrid_kex_initiate(r.x25519.public_key, r.mlkem.public_key).value();
  auto foreign = hybrid_kex_initiate(other.x25519.public_key, other.mlkem.public_key).value();

  HybridHandshakeMsg altered_ciphertext = sent.message;
  // One flipped bit keeps the length at 1088, so decapsulation raises no error; ML-KEM answers
  // with a pseudorandom secret instead.
  altered_ciphertext.mlkem768_ciphertext[7] ^= 1;
  HybridHandshakeMsg altered_ephemeral = sent.message;
  // The ephemeral key counts twice, in the X25519 agreement and in the salt.
  altered_ephemeral.x25519_ephemeral_pub[3] ^= 1;
  HybridHandshakeMsg other_ciphertext = sent.message;
  // Unlike the flipped bit, this is a genuine ciphertext, but made for the other responder's
  // ML-KEM key.
  other_ciphertext.mlkem768_ciphertext = foreign.message.mlkem768_ciphertext;

  using W = WrongKexInput;
  const W wrong = GetParam().wrong;
  const Secret<32>& x25519_private = wrong == W::X25519Key ? other.x25519.private_key : r.x25519.private_key;
  const Secret<64>& mlkem_private = wrong == W::MlKemKey ? other.mlkem.private_key : r.mlkem.private_key;
  // The public key enters the salt alone, so in its row both shared secrets are right and only the
  // transcript tells the keys apart.
  const Bytes& mlkem_public = wrong == W::MlKemPublicKey ? other.mlkem.public_key : r.mlkem.public_key;
  const HybridHandshakeMsg& message = wrong == W::Ciphertext          ? altered_ciphertext
                                      : wrong == W::EphemeralKey      ? altered_ephemeral
                                      : wrong == W::ForeignCiphertext ? other_ciphertext
                                                                      : sent.message;
  auto key = hybrid_kex_respond(x25519_private, mlkem_private, mlkem_public, message);
  // Success is part of the contract: the responder cannot see the mismatch at this point.
  ASSERT_TRUE(key.has_value());
  EXPECT_NE(*key, sent.session_key);
}

INSTANTIATE_TEST_SUITE_P(Rows, HybridKexWrongInput, ::testing::ValuesIn(wrong_kex_cases()),
                         morva::test::row_names(wrong_kex_cases(), &WrongKexCase::name));

TEST(HybridKex, IdentifierMismatchesAreRefused) {
  Responder r;
  auto hybrid = hybrid_kex_initiate(r.x25519.public_key, r.mlkem.public_key).value().message;
  auto classical = classical_kex_initiate(r.x25519.public_key).value().message;

  HybridHandshakeMsg v2 = hybrid;
  // Everything but the identifier is valid, so the refusal can come from nothing else.
  v2.algorithm = "hybrid-x25519-mlkem768-hkdf-sha256-v2";
  auto refused = hybrid_kex_respond(r.x25519.private_key, r.mlkem.private_key, r.mlkem.public_key, v2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), HybridKexError::Kind::AlgorithmMismatch);
  EXPECT_EQ(refused.error().message(),
            "hybrid_kex algorithm mismatch: observed hybrid-x25519-mlkem768-hkdf-sha256-v2, expected "
            "hybrid-x25519-mlkem768-hkdf-sha256-v1");

  HybridHandshakeMsg classical_name = hybrid;
  // The classical identifier is a known one, yet the hybrid responder takes its own and no other.
  classical_name.algorithm = classical.algorithm;
  EXPECT_EQ(hybrid_kex_respond(r.x25519.private_key, r.mlkem.private_key, r.mlkem.public_key, classical_name)
                .error()
                .kind(),
            HybridKexError::Kind::AlgorithmMismatch);
  HybridHandshakeMsg upper = hybrid;
  upper.algorithm = "HYBRID-x25519-mlkem768-hkdf-sha256-v1";  // no case folding
  EXPECT_FALSE(
      hybrid_kex_respond(r.x25519.private_key, r.mlkem.private_key, r.mlkem.public_key, upper).has_value());

  ClassicalHandshakeMsg hybrid_name = classical;
  // The reverse direction. The text starts with `hybrid_kex` here as well, since both exchanges
  // share one error type.
  hybrid_name.algorithm = hybrid.algorithm;
  EXPECT_EQ(classical_kex_respond(r.x25519.private_key, hybrid_name).error().message(),
            "hybrid_kex algorithm mismatch: observed hybrid-x25519-mlkem768-hkdf-sha256-v1, expected "
            "classical-x25519-hkdf-sha256-v1");
}

TEST(HybridKex, PrimitiveErrorsReturnAsCrypto) {
  Responder r;
  // One byte short of the 1184 an ML-KEM-768 key needs. The X25519 key is good, so the first
  // primitive passes and the error comes from the encapsulation.
  auto short_key = hybrid_kex_initiate(r.x25519.public_key, Bytes(1183, 0));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(
      short_key.error().message(),
      "hybrid_kex crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1183)");

  auto message = hybrid_kex_initiate(r.x25519.public_key, r.mlkem.public_key).value().message;
  // 1087 bytes instead of 1088. Identifier and ephemeral key are still valid, so the call gets as
  // far as decapsulation, which reports a length fault in the ciphertext as a serialization error
  // and not as a bad key.
  message.mlkem768_ciphertext.pop_back();
  auto short_ciphertext =
      hybrid_kex_respond(r.x25519.private_key, r.mlkem.private_key, r.mlkem.public_key, message);
  ASSERT_FALSE(short_ciphertext.has_value());
  EXPECT_EQ(
      short_ciphertext.error().message(),
      "hybrid_kex crypto: Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)");

  // A low-order X25519 key would make the X25519 half a public value: refused on both sides.
  std::array<std::uint8_t, 32> low_order{};
  // The all-zero point yields an all-zero secret for any private key. On the initiator's side it
  // arrives as the responder's public key.
  EXPECT_EQ(classical_kex_initiate(low_order).error().crypto_error().kind(),
            CryptoError::Kind::InvalidPublicKey);
  // On the responder's side the same point arrives as the message's ephemeral key, under a valid
  // identifier so that the check before it passes.
  ClassicalHandshakeMsg low_order_message{std::string(CLASSICAL_KEX_ALGORITHM), low_order};
  EXPECT_EQ(
      classical_kex_respond(r.x25519.private_key, low_order_message).error().message(),
      "hybrid_kex crypto: Invalid public key: X25519 peer public key has low order (all-zero shared secret)");

  // A kind without payload, built directly through its factory: its text must come out as it
  // stands in the table.
  EXPECT_EQ(HybridKexError::ml_kem_only_rejected().message(),
            "hybrid_kex: ML-KEM-only mode rejected \u2014 v1 requires X25519 fallback");
}

TEST(ClassicalKex, BothSidesAgree) {
  auto responder = x25519::generate_ephemeral_keypair().value();
  auto sent = classical_kex_initiate(responder.public_key).value();
  EXPECT_EQ(sent.message.algorithm, "classical-x25519-hkdf-sha256-v1");
  EXPECT_EQ(classical_kex_respond(responder.private_key, sent.message).value(), sent.session_key);
  auto other = x25519::generate_ephemeral_keypair().value();
  // The wrong private key still gives a value; `value()` would throw if the respond call returned
  // an error.
  EXPECT_NE(classical_kex_respond(other.private_key, sent.message).value(), sent.session_key);
}

TEST(KexDerivation, TranscriptIsOrderSensitiveAndLabelled) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(1);
  std::array<std::uint8_t, 32> a{};
  a.fill(2);
  std::array<std::uint8_t, 32> b{};
  b.fill(3);
  // Secret and label are equal on both sides, so the swapped public keys in the salt are the sole
  // difference.
  EXPECT_NE(derive_classical_session_key(secret, a, b), derive_classical_session_key(secret, b, a));
  Bytes ciphertext(MLKEM768_CIPHERTEXT_LEN, 4);
  Bytes mlkem_pub(MLKEM768_PUBLIC_KEY_LEN, 5);
  // The same swap for the hybrid form. Both secrets hold equal bytes here, so this says nothing
  // about their order in the input key material.
  EXPECT_NE(derive_hybrid_session_key(secret, secret, a, b, ciphertext, mlkem_pub),
            derive_hybrid_session_key(secret, secret, b, a, ciphertext, mlkem_pub));

  // The classical key is HKDF(ikm = secret, salt = a || b, info = the classical label).
  Bytes salt(a.begin(), a.end());
  salt.insert(salt.end(), b.begin(), b.end());
  // Calls HKDF directly with a salt built by hand, so a change to the order, the label or the
  // length shows up here even if both sides of the exchange change together.
  auto expected = hkdf_sha256(secret, salt,
                              ByteView(reinterpret_cast<const std::uint8_t*>(CLASSICAL_KEX_INFO.data()),
                                       CLASSICAL_KEX_INFO.size()),
                              32)
                      .value();
  EXPECT_EQ(derive_classical_session_key(secret, a, b), expected.first<32>());
}

}  // namespace
}  // namespace morva::crypto

namespace morva::crypto {
namespace {

// Writes a JSON array of `count` equal numbers without spaces, as the compact writer does:
// numbers(3, 9) gives [9,9,9] and numbers(0, 9) gives [].
std::string numbers(std::size_t count, int value) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

TEST(HandshakeJson, MessagesTravelAsJson) {
  Responder r;
  auto sent = hybrid_kex_initiate(r.x25519.public_key, r.mlkem.public_key).value();
  std::string text = json::write_compact(sent.message);
  // Only the beginning is compared, because the key bytes that follow are random in each run.
  EXPECT_TRUE(
      text.starts_with(R"({"algorithm":"hybrid-x25519-mlkem768-hkdf-sha256-v1","x25519_ephemeral_pub":[)"));
  auto received = json::read_text<HybridHandshakeMsg>(text);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, sent.message);
  // The parsed message must still lead to the sender's key, so the JSON form loses nothing the
  // derivation needs.
  EXPECT_EQ(
      hybrid_kex_respond(r.x25519.private_key, r.mlkem.private_key, r.mlkem.public_key, *received).value(),
      sent.session_key);

  // With a fixed key the whole text can be compared, which pins the member order and the absence
  // of spaces.
  const std::string classical_text =
      R"({"algorithm":"classical-x25519-hkdf-sha256-v1","x25519_ephemeral_pub":)" + numbers(32, 9) + "}";
  ClassicalHandshakeMsg expected{"classical-x25519-hkdf-sha256-v1", {}};
  expected.x25519_ephemeral_pub.fill(9);
  EXPECT_EQ(json::write_compact(expected), classical_text);
  EXPECT_EQ(json::read_text<ClassicalHandshakeMsg>(classical_text), expected);
  // The array form has no names: values are taken by position, in the order in which the record
  // lists its fields.
  EXPECT_EQ(
      json::read_text<ClassicalHandshakeMsg>(R"(["classical-x25519-hkdf-sha256-v1",)" + numbers(32, 9) + "]"),
      expected);
}

// `text` is a std::string because some rows build it at run time with numbers().
struct RefusedForm {
  const char* name;
  std::string text;
  const char* message;
};

// Some rows break more than one rule, and the expected message shows which is reported: the
// repeated `algorithm` and the 31-number key are refused where they occur, ahead of the missing
// ciphertext.
const std::vector<RefusedForm>& refused_forms() {
  static const std::vector<RefusedForm> rows = {
      {"missing ciphertext", R"({"algorithm":"x","x25519_ephemeral_pub":)" + numbers(32, 1) + "}",
       "missing field `mlkem768_ciphertext`"},
      {"duplicate algorithm", R"({"algorithm":"x","algorithm":"y"})", "duplicate field `algorithm`"},
      {"31-byte ephemeral key", R"({"algorithm":"x","x25519_ephemeral_pub":)" + numbers(31, 1) + "}",
       "invalid length 31, expected an array of length 32"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct HybridHandshakeMsg"},
      {"short array form", R"(["x"])",
       "invalid length 1, expected struct HybridHandshakeMsg with 3 elements"},
  };
  return rows;
}

class HandshakeJsonRefused : public ::testing::TestWithParam<RefusedForm> {};

TEST_P(HandshakeJsonRefused, RefusedForms) {
  auto read = json::read_text<HybridHandshakeMsg>(GetParam().text);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Rows, HandshakeJsonRefused, ::testing::ValuesIn(refused_forms()),
                         morva::test::row_names(refused_forms(), &RefusedForm::name));

TEST(HandshakeJson, RefusedForms) {
  // The element count follows the record: 2 fields here, 3 for the hybrid message in the rows
  // above.
  EXPECT_EQ(json::read_text<ClassicalHandshakeMsg>("[]").error().message,
            "invalid length 0, expected struct ClassicalHandshakeMsg with 2 elements");
}

}  // namespace
}  // namespace morva::crypto
