/*
 * Checks the transport-key validation against a table of inputs with exact results, and the
 * content-KEM functions with real key generation and sealing. Each table row passes through one
 * helper that turns success or refusal into a single string, so the wording and the order of the
 * refusals are tested too. The sealing test takes the frame apart by hand and opens it again,
 * which pins the stored layout. The last test switches the shared random-source health state and
 * has to put it back before it asserts.
 */
#include "persist/federation/identity_aggregate.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::federation {
namespace {

// Three different fill bytes keep the keys distinct, so the reuse refusal appears only in the row
// that passes CONTENT as the transport key.
const std::string KEY_A = base64_encode(Bytes(32, 0xa1));
const std::string KEY_B = base64_encode(Bytes(32, 0xb2));
const std::string CONTENT = base64_encode(Bytes(32, 0xc3));

std::string check(std::optional<std::string_view> x, std::optional<std::string_view> ed,
                  std::string_view content = CONTENT) {
  // On success an absent key prints as "-", which is not in the standard base64 alphabet and so
  // cannot be confused with a key. On failure the kind token and the message are joined, so a row
  // pins both.
  auto r = validate_transport_pubkeys(x, ed, content);
  if (!r) return std::string(r.error().kind_token()) + ": " + r.error().message();
  return std::string(r->first.value_or("-")) + " " + std::string(r->second.value_or("-"));
}

struct TransportPubkeyCase {
  const char* name;
  // Owned strings, because the function under test takes and returns views; the row keeps the text
  // alive during the call.
  std::optional<std::string> x, ed;
  std::string expected;
};

// Some rows exist to fix the order of the checks. "%%" as the only key must yield the
// both-or-neither text, which shows that nothing is decoded first; "QQ" for both keys must name
// x25519.
const std::vector<TransportPubkeyCase>& transport_pubkey_cases() {
  const std::string prefix = "blob_invalid_argument: invalid argument: local_identity_aggregate: ";
  const std::string short_key = base64_encode(Bytes(31, 1));
  // Static, so that the returned reference stays valid and the values and the row names are taken
  // from the same list.
  static const std::vector<TransportPubkeyCase> cases = {
      {"neither", std::nullopt, std::nullopt, "- -"},
      {"both", KEY_A, KEY_B, KEY_A + " " + KEY_B},
      {"only ed25519, even malformed", std::nullopt, "%%",
       prefix + "mesh-transport pubkeys are both-or-neither (got exactly one of transport_x25519_b64 / "
                "transport_ed25519_b64)"},
      {"only x25519", KEY_A, std::nullopt,
       prefix + "mesh-transport pubkeys are both-or-neither (got exactly one of transport_x25519_b64 / "
                "transport_ed25519_b64)"},
      {"x25519 of 31 bytes", short_key, KEY_B, prefix + "transport x25519 is 31 bytes, expected 32"},
      {"x25519 reported before ed25519", "QQ", "QQ", prefix + "transport x25519 base64: Invalid padding"},
      {"ed25519 unpadded", KEY_A, "QQ", prefix + "transport ed25519 base64: Invalid padding"},
      {"ed25519 of 31 bytes", KEY_A, short_key, prefix + "transport ed25519 is 31 bytes, expected 32"},
      {"transport x25519 reuses the content key", CONTENT, KEY_B,
       prefix +
           "mesh-transport x25519 equals the content-KEM x25519 — cross-protocol key reuse (give the mesh "
           "transport a key of its own)"},
  };
  return cases;
}

class TransportPubkeyRows : public ::testing::TestWithParam<TransportPubkeyCase> {};

TEST_P(TransportPubkeyRows, BothOrNeitherAndWellFormed) {
  const TransportPubkeyCase& c = GetParam();
  EXPECT_EQ(check(c.x, c.ed), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, TransportPubkeyRows, ::testing::ValuesIn(transport_pubkey_cases()),
                         morva::test::row_names(transport_pubkey_cases(), &TransportPubkeyCase::name));

TEST(ContentKem, FreshKeysAndSealedPrivateHalves) {
  auto keys = generate_content_kem_keys();
  ASSERT_TRUE(keys.has_value());
  // 1184 bytes is the length of an ML-KEM-768 public key.
  EXPECT_EQ(keys->ml_kem_768.public_key.size(), 1184u);
  auto again = generate_content_kem_keys();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(keys->x25519.public_key, again->x25519.public_key);

  std::array<std::uint8_t, 32> master{};
  master.fill(0x42);
  const auto sealed = seal_content_kem(master, keys->x25519.private_key);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 80u);  // 4 * ceil((12 + 32 + 16) / 3)
  // Same key and same plaintext as before, so only the nonce can make the two texts differ.
  const auto second = seal_content_kem(master, keys->x25519.private_key);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*sealed, *second);  // a fresh nonce every call

  // The first 12 decoded bytes are the nonce the rest opens under.
  const Bytes framed = *base64_decode(*sealed);
  std::array<std::uint8_t, 12> nonce{};
  std::copy_n(framed.begin(), 12, nonce.begin());
  // The 60-byte frame leaves 48 bytes after the nonce, 32 of ciphertext and 16 of tag. A frame
  // split at another place would fail authentication here.
  const auto opened = crypto::aes256gcm_open(master, nonce, ByteView(framed).subspan(12));
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), keys->x25519.private_key.view().begin()));

  const auto ml_kem_sealed = seal_content_kem(master, keys->ml_kem_768.private_key);
  ASSERT_TRUE(ml_kem_sealed.has_value());
  // The ML-KEM private half is sealed as 64 bytes. The added 2 makes the integer division round
  // up: 92 bytes need 94 / 3 = 31 groups, hence 124 characters.
  EXPECT_EQ(ml_kem_sealed->size(), 4 * ((12 + 64 + 16 + 2) / 3));
}

TEST(ContentKem, RefusesOnceTheRandomSourceFailedItsHealthCheck) {
  const std::uint8_t before = crypto::os_rng_health();
  crypto::set_os_rng_health(2);
  auto keys = generate_content_kem_keys();
  std::array<std::uint8_t, 32> master{};
  auto sealed = seal_content_kem(master, Bytes(32, 1));
  // Restored before the first assertion, because a failed ASSERT leaves the test at once and later
  // tests would then run with a refusing random source.
  crypto::set_os_rng_health(before);
  ASSERT_FALSE(keys.has_value());
  // The X25519 text shows that generation stopped at the first keypair, without reaching ML-KEM.
  EXPECT_EQ(keys.error().message(),
            "backend: content-kem x25519 keygen: OS RNG failed the SP 800-90B startup "
            "health-check; refusing X25519 keygen");
  ASSERT_FALSE(sealed.has_value());
  // Sealing is refused at the nonce draw, so no encryption is attempted.
  EXPECT_EQ(sealed.error().message(),
            "backend: content-kem seal nonce: OS RNG failed the SP 800-90B startup "
            "health-check; refusing to draw");
}

}  // namespace
}  // namespace morva::persist::federation
