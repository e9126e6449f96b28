/*
 * Exercises the wraps and unwraps as a caller would, through base64 and JSON text, with key pairs
 * generated afresh in each test. A wrap goes to its unwrap either untouched, which must give back
 * the same DEK text, or after with_member has changed it, which mostly must be refused. Refusals
 * whose text is fixed are compared whole through expect_failure; where the tail comes from a
 * decoder or parser, just the prefix is checked. Damaged v1 envelopes with a fixed message are
 * rows of a table run by one parameterised test.
 */
#include "persist/ffi/crypto/key_grant.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace morva::persist::ffi {
namespace {
namespace key_grant_cases {

using Kind = KeyGrantFailure::Kind;

// Keys are held as base64 because that is the form the functions under test take.
struct X25519Recipient {
  std::string priv_b64, pub_b64;
};
struct HybridRecipient {
  X25519Recipient x25519;
  std::string ml_kem_priv_b64, ml_kem_pub_b64;
};

X25519Recipient x25519_recipient() {
  auto pair = crypto::x25519::generate_ephemeral_keypair();
  // EXPECT is used because ASSERT returns without a value and so compiles only in functions
  // returning void.
  EXPECT_TRUE(pair.has_value());
  return {base64_encode(pair->private_key.view()), base64_encode(pair->public_key)};
}
HybridRecipient hybrid_recipient() {
  auto kem = crypto::ml_kem::generate_keypair();
  EXPECT_TRUE(kem.has_value());
  return {x25519_recipient(), base64_encode(kem->private_key.view()), base64_encode(kem->public_key)};
}

// Holds the encoded form, 44 characters for 32 bytes, so it can be passed as dek_b64 and compared
// directly with what an unwrap returns.
const std::string DEK = base64_encode(Bytes(32, 0x5a));

void expect_failure(const KeyGrantOutcome& outcome, Kind kind, const std::string& message) {
  // The assertion guards the two error() calls below, which are undefined on a success. The
  // streamed *outcome is evaluated only when the assertion fails, that is, when there is a value
  // to print. A failure returns from this helper, not from the calling test.
  ASSERT_FALSE(outcome.has_value()) << *outcome;
  EXPECT_EQ(outcome.error().kind, kind);
  EXPECT_EQ(outcome.error().message, message);
}

// Rewrites one member of an envelope (none: removes it).
std::string with_member(const std::string& envelope, const std::string& name,
                        std::optional<json::Value> value) {
  json::Value v = *json::parse_text(envelope);
  // Works on a copy of the members, so the envelope text passed in can be reused for the next
  // case.
  json::Object object = v.as_object();
  if (value) {
    // Replaces an existing member or adds a new one; the value may be of any JSON type, which lets
    // a case put a number where a string belongs.
    object.insert_or_assign(name, *value);
  } else {
    object.erase(name);
  }
  return json::write_compact(json::Value(std::move(object)));
}

// This text carries its own "key_grant unwrap: " prefix, and the function under test adds another.
// A v1 failure thus reads "key_grant unwrap: key_grant unwrap: AEAD ...", and a v2 failure
// "key_grant v2 unwrap: key_grant unwrap: AEAD ...".
const std::string AEAD_MISMATCH =
    "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or mismatched "
    "ephemeral_public_key)";

TEST(KeyGrantMethods, V1RoundTripEnvelopeAndWrongKey) {
  X25519Recipient alice = x25519_recipient(), bob = x25519_recipient();
  auto wrapped = wrap_dek_for_recipient_b64(alice.pub_b64, DEK);
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message;
  // Comparing raw text, not parsed JSON, pins the compact form and the order of the first two
  // members.
  EXPECT_TRUE(wrapped->starts_with(R"({"algorithm":"x25519-aes256-gcm-hkdf-sha256","ciphertext_b64":")"))
      << *wrapped;
  json::Value envelope = *json::parse_text(*wrapped);
  // 64 characters are 48 bytes: the 32-byte DEK and the 16-byte GCM tag. The next two sizes follow
  // from 32 bytes (44 characters, one of them padding) and 12 bytes (16 characters).
  EXPECT_EQ(envelope.find("ciphertext_b64")->as_string().size(), 64u);
  EXPECT_EQ(envelope.find("ephemeral_public_key_b64")->as_string().size(), 44u);
  EXPECT_EQ(envelope.find("nonce_b64")->as_string().size(), 16u);
  // Catches a member added to the envelope without a matching change here.
  EXPECT_EQ(envelope.as_object().size(), 4u);

  auto unwrapped = unwrap_dek_b64(alice.priv_b64, *wrapped);
  ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().message;
  EXPECT_EQ(*unwrapped, DEK);

  // Fresh randomness per wrap; both unwrap. The algorithm member is never consulted.
  auto second = wrap_dek_for_recipient_b64(alice.pub_b64, DEK);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *wrapped);
  // An expected compares equal to a plain string only when it holds a value, so a refusal fails
  // this check as well as a wrong DEK.
  EXPECT_EQ(unwrap_dek_b64(alice.priv_b64, with_member(*second, "algorithm", std::nullopt)), DEK);
  EXPECT_EQ(unwrap_dek_b64(alice.priv_b64, with_member(*second, "algorithm", json::Value("other"))), DEK);

  // Bob's key is well formed, so decoding succeeds and the mismatch is found only by the
  // authentication tag, hence RuntimeError.
  expect_failure(unwrap_dek_b64(bob.priv_b64, *wrapped), Kind::RuntimeError,
                 "key_grant unwrap: " + AEAD_MISMATCH);
}

TEST(KeyGrantMethods, V1InputRefusalsInOrder) {
  X25519Recipient alice = x25519_recipient();
  const std::string wrapped = *wrap_dek_for_recipient_b64(alice.pub_b64, DEK);
  // Valid base64 of the wrong length, so it gets past the decoder and reaches the size check.
  const std::string short_dek = base64_encode(Bytes(16, 1));
  expect_failure(wrap_dek_for_recipient_b64(alice.pub_b64, short_dek), Kind::ValueError,
                 "dek_b64 must be 32 bytes, got 16");
  auto bad_key = wrap_dek_for_recipient_b64("not base64!", short_dek);  // the recipient is decoded first
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_TRUE(bad_key.error().message.starts_with("recipient_x25519_pub_b64 b64 decode: "))
      << bad_key.error().message;

  // An unfinished object fails in the parser, before any member is looked up.
  auto not_json = unwrap_dek_b64(alice.priv_b64, "{");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(not_json.error().message.starts_with("wrap_json decode: ")) << not_json.error().message;
  auto bad_ciphertext =
      unwrap_dek_b64(alice.priv_b64, with_member(wrapped, "ciphertext_b64", json::Value("@@")));
  ASSERT_FALSE(bad_ciphertext.has_value());
  EXPECT_TRUE(bad_ciphertext.error().message.starts_with("ciphertext_b64 decode: "))
      << bad_ciphertext.error().message;
  // Both members decode before the nonce's length is judged.
  auto both_bad =
      unwrap_dek_b64(alice.priv_b64, with_member(with_member(wrapped, "ciphertext_b64", json::Value("@@")),
                                                 "nonce_b64", json::Value(base64_encode(Bytes(16, 0)))));
  // The 16-byte nonce would be refused on its own; seeing the ciphertext message instead shows
  // which check ran first.
  ASSERT_FALSE(both_bad.has_value());
  EXPECT_TRUE(both_bad.error().message.starts_with("ciphertext_b64 decode: ")) << both_bad.error().message;
}

struct V1EnvelopeCase {
  const char* name;
  // Builds the damaged envelope at test time from a fresh valid wrap. The second argument is
  // needed by the row that makes its own v2 wrap for the same recipient.
  std::function<std::string(const std::string& wrapped, const std::string& recipient_pub_b64)> wrap_json;
  std::string message;
};

const std::vector<V1EnvelopeCase>& v1_envelope_cases() {
  using W = const std::string&;
  // Built on the first call and then shared, as the list is asked for twice, for the values and
  // for their names. Building it runs no cryptography; that waits until a row's function is
  // called.
  static const std::vector<V1EnvelopeCase> cases = {
      {"array", [](W, W) { return std::string("[1,2]"); }, "wrap_json: missing ephemeral_public_key_b64"},
      {"v2 envelope",
       [](W, W pub) { return *wrap_dek_for_recipient_v2_b64(pub, hybrid_recipient().ml_kem_pub_b64, DEK); },
       "wrap_json: missing ephemeral_public_key_b64"},
      {"nonce a number", [](W wrapped, W) { return with_member(wrapped, "nonce_b64", json::Value(12)); },
       "wrap_json: missing nonce_b64"},
      {"no ciphertext", [](W wrapped, W) { return with_member(wrapped, "ciphertext_b64", std::nullopt); },
       "wrap_json: missing ciphertext_b64"},
      {"16-byte nonce",
       [](W wrapped, W) {
         // Sixteen zero bytes decode without error, so this row reaches the length check that
         // follows the ciphertext's decoding.
         return with_member(wrapped, "nonce_b64", json::Value(base64_encode(Bytes(16, 0))));
       },
       "nonce must be 12 bytes, got 16"},
      {"short ephemeral",
       [](W wrapped, W) {
         // One byte short: the rest of the envelope is intact, so the ephemeral key's size is the
         // sole reason for refusal.
         return with_member(wrapped, "ephemeral_public_key_b64", json::Value(base64_encode(Bytes(31, 9))));
       },
       "ephemeral_public_key_b64 must be 32 bytes, got 31"},
  };
  return cases;
}

class KeyGrantV1Envelopes : public ::testing::TestWithParam<V1EnvelopeCase> {};

// The recipient's key is valid in every row, so the refusal can come only from the envelope. Each
// row expects a ValueError, which means it must stop before the unwrap primitive runs.
TEST_P(KeyGrantV1Envelopes, V1InputRefusalsInOrder) {
  const V1EnvelopeCase& c = GetParam();
  X25519Recipient alice = x25519_recipient();
  const std::string wrapped = *wrap_dek_for_recipient_b64(alice.pub_b64, DEK);
  expect_failure(unwrap_dek_b64(alice.priv_b64, c.wrap_json(wrapped, alice.pub_b64)), Kind::ValueError,
                 c.message);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeyGrantV1Envelopes, ::testing::ValuesIn(v1_envelope_cases()),
                         morva::test::row_names(v1_envelope_cases(), &V1EnvelopeCase::name));

TEST(KeyGrantMethods, V2RoundTripAndRefusals) {
  HybridRecipient alice = hybrid_recipient(), bob = hybrid_recipient();
  auto wrapped = wrap_dek_for_recipient_v2_b64(alice.x25519.pub_b64, alice.ml_kem_pub_b64, DEK);
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message;
  EXPECT_TRUE(
      wrapped->starts_with(R"({"algorithm":"x25519-mlkem768-aes256-gcm-hkdf-sha256","ciphertext_b64":")"));
  json::Value envelope = *json::parse_text(*wrapped);
  // 1088 bytes is the fixed ciphertext size of ML-KEM-768. It is measured after decoding, so
  // base64 padding plays no part.
  EXPECT_EQ(base64_decode(envelope.find("ml_kem_ciphertext_b64")->as_string())->size(), 1088u);

  auto unwrapped =
      unwrap_dek_v2_b64(alice.x25519.priv_b64, alice.ml_kem_priv_b64, alice.ml_kem_pub_b64, *wrapped);
  ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().message;
  EXPECT_EQ(*unwrapped, DEK);

  // Another ML-KEM public key changes the derived key; another X25519 key fails the same way.
  expect_failure(
      unwrap_dek_v2_b64(alice.x25519.priv_b64, alice.ml_kem_priv_b64, bob.ml_kem_pub_b64, *wrapped),
      Kind::RuntimeError, "key_grant v2 unwrap: " + AEAD_MISMATCH);
  expect_failure(
      unwrap_dek_v2_b64(bob.x25519.priv_b64, alice.ml_kem_priv_b64, alice.ml_kem_pub_b64, *wrapped),
      Kind::RuntimeError, "key_grant v2 unwrap: " + AEAD_MISMATCH);

  // Versions are not interchangeable: a valid v1 wrap for the same X25519 key stops at the first
  // v2 member looked up.
  const std::string v1 = *wrap_dek_for_recipient_b64(alice.x25519.pub_b64, DEK);
  expect_failure(unwrap_dek_v2_b64(alice.x25519.priv_b64, alice.ml_kem_priv_b64, alice.ml_kem_pub_b64, v1),
                 Kind::ValueError, "wrap_json: missing ephemeral_x25519_public_key_b64");
  expect_failure(unwrap_dek_v2_b64(alice.x25519.priv_b64, alice.ml_kem_priv_b64, alice.ml_kem_pub_b64,
                                   with_member(*wrapped, "ml_kem_ciphertext_b64", std::nullopt)),
                 Kind::ValueError, "wrap_json: missing ml_kem_ciphertext_b64");

  // The key decodes, and the primitive then refuses its length, so the kind is RuntimeError and
  // the message carries the primitive's text after this layer's prefix.
  auto short_kem = wrap_dek_for_recipient_v2_b64(alice.x25519.pub_b64, base64_encode(Bytes(1000, 3)), DEK);
  expect_failure(
      short_kem, Kind::RuntimeError,
      "key_grant v2 wrap: key_grant crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected "
      "1184, got 1000)");
  auto bad_kem_text = wrap_dek_for_recipient_v2_b64(alice.x25519.pub_b64, "***", DEK);
  ASSERT_FALSE(bad_kem_text.has_value());
  EXPECT_TRUE(bad_kem_text.error().message.starts_with("recipient_ml_kem_pub_b64 decode: "));
  // The envelope is valid here, and the private key is refused before it is parsed.
  auto bad_priv = unwrap_dek_v2_b64(alice.x25519.priv_b64, "***", alice.ml_kem_pub_b64, *wrapped);
  ASSERT_FALSE(bad_priv.has_value());
  EXPECT_TRUE(bad_priv.error().message.starts_with("recipient_ml_kem_priv_b64 decode: "));
  // "@" is still a JSON string, so the lookup succeeds and the failure comes from decoding that
  // member.
  auto bad_kem_ct = unwrap_dek_v2_b64(alice.x25519.priv_b64, alice.ml_kem_priv_b64, alice.ml_kem_pub_b64,
                                      with_member(*wrapped, "ml_kem_ciphertext_b64", json::Value("@")));
  ASSERT_FALSE(bad_kem_ct.has_value());
  EXPECT_TRUE(bad_kem_ct.error().message.starts_with("ml_kem_ciphertext_b64 decode: "));
}

}  // namespace key_grant_cases
}  // namespace
}  // namespace morva::persist::ffi
