// Key material: the Ed25519 key of a key record and the encryption keys of an occurrence.
#include "persist/records/keys/key_material.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::records {
namespace {
namespace key_material_cases {

// Puts the error's kind token before its message, so the tests pin the category as well as the
// wording.
std::string outcome(const std::expected<void, federation::Error>& r) {
  return r ? "ok" : std::string(r.error().kind_token()) + ": " + r.error().message();
}

// The public key of RFC 8032's first test vector: a point of the curve, of large order.
const Bytes RFC8032_KEY = *hex_decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

struct Ed25519KeyCase {
  std::string name;
  std::string base64;
  const char* expected;
};

const std::vector<Ed25519KeyCase>& ed25519_key_cases() {
  // The 65-byte row never reaches the point check, as the length test refuses it first. Thirty-two
  // bytes encode to 44 characters ending in one "=", so keeping 43 removes only the padding; the
  // strict decoder still refuses.
  static const std::vector<Ed25519KeyCase> cases = {
      {"a curve point", base64_encode(RFC8032_KEY), "ok"},
      {"a 65-byte key", base64_encode(Bytes(65, 4)),
       "federation_invalid_argument: invalid argument: pubkey_ed25519_base64 must decode to a 32-byte "
       "Ed25519 key, "
       "got 65 bytes (key_id k1) — a non-Ed25519 key (e.g. a 65-byte P-256 point) cannot be admitted to "
       "federation_keys"},
      {"padding cut off", base64_encode(RFC8032_KEY).substr(0, 43),
       "federation_invalid_argument: invalid argument: pubkey_ed25519_base64 is not valid base64 (key_id "
       "k1): "
       "Invalid padding"},
  };
  return cases;
}

// The key id is set because the refusals quote it, as "(key_id k1)" in the rows above.
KeyRecord record_k1() {
  KeyRecord record;
  record.key_id = "k1";
  return record;
}

class Ed25519KeysOfAKeyRecord : public ::testing::TestWithParam<Ed25519KeyCase> {};

TEST_P(Ed25519KeysOfAKeyRecord, Ed25519KeyOfAKeyRecord) {
  const Ed25519KeyCase& c = GetParam();
  KeyRecord record = record_k1();
  record.pubkey_ed25519_base64 = c.base64;
  auto r = decode_ed25519_pubkey(record);
  // outcome() takes a result without a value, so the same rendering is spelled out here for the
  // one that holds an array.
  EXPECT_EQ(r ? "ok" : std::string(r.error().kind_token()) + ": " + r.error().message(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, Ed25519KeysOfAKeyRecord, ::testing::ValuesIn(ed25519_key_cases()),
                         morva::test::row_names(ed25519_key_cases(), &Ed25519KeyCase::name));

TEST(KeyMaterial, Ed25519KeyOfAKeyRecord) {
  KeyRecord record = record_k1();
  record.pubkey_ed25519_base64 = base64_encode(RFC8032_KEY);
  // The last byte of the test key is 1a; finding it at index 31 shows that the copy reached the
  // end in order.
  EXPECT_EQ(decode_ed25519_pubkey(record)->at(31), 0x1a);
}

// Covers a match, a key one byte short and text that does not decode.
TEST(KeyMaterial, EncryptionKeyLengths) {
  EXPECT_EQ(outcome(validate_encryption_pubkeys("x25519_base64", base64_encode(Bytes(32, 1)), 32)), "ok");
  EXPECT_EQ(
      outcome(validate_encryption_pubkeys("x25519_base64", base64_encode(Bytes(31, 1)), 32)),
      "federation_invalid_argument: invalid argument: encryption_pubkeys.x25519_base64 must be 32 raw bytes, "
      "got 31");
  // Decoding comes before the length test, so the required 1184 plays no part here. Symbol 64 is
  // the character code of "@", found at offset 0.
  EXPECT_EQ(
      outcome(validate_encryption_pubkeys("ml_kem_768_base64", "@@@@", 1184)),
      "federation_invalid_argument: invalid argument: encryption_pubkeys.ml_kem_768_base64 not valid base64: "
      "Invalid symbol 64, offset 0.");
}

}  // namespace key_material_cases
}  // namespace
}  // namespace morva::persist::records
