// put_public_key on both backends refuses a key row that contradicts its registration envelope
// and stores nothing; a row that agrees with it, or an envelope that names nothing, is stored.
#include "base/encoding.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <array>

namespace morva::persist::store {
namespace {
namespace directory_key_binding_cases {

using testing::DualBackends;

const Timestamp T0 = Timestamp::from_unix_seconds(1'767'225'600);  // 2026-01-01T00:00:00Z

records::KeyRecord key_row(const std::string& key_id, std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  records::KeyRecord k;
  k.key_id = key_id;
  k.pubkey_ed25519_base64 = base64_encode(*crypto::ed25519_public_from_seed(seed));
  k.algorithm = "hybrid";
  k.identity_type = "node";
  k.identity_ref = "ref-" + key_id;
  k.valid_from = T0;
  k.registration_envelope = json::Value(json::Object{{"algorithm", "hybrid"},
                                                     {"identity_type", "node"},
                                                     {"key_id", key_id},
                                                     {"pubkey_ed25519_base64", k.pubkey_ed25519_base64},
                                                     {"purpose", "federation-peering"},
                                                     {"valid_from", to_rfc3339(T0)}});
  k.original_content_hash = "00";
  k.scrub_signature_classical = "sig";
  k.scrub_key_id = key_id;
  k.scrub_timestamp = T0;
  return k;
}

void check_binding(const federation::FederationDirectory& d, const char* label) {
  // The envelope of node-a stored under another key id, or with another public key or type.
  auto renamed = key_row("node-a", 1);
  renamed.key_id = renamed.scrub_key_id = "node-b";
  auto rekeyed = key_row("node-a", 1);
  rekeyed.pubkey_ed25519_base64 = key_row("node-x", 2).pubkey_ed25519_base64;
  auto retyped = key_row("node-a", 1);
  retyped.identity_type = "steward";
  for (const auto* k : {&renamed, &rekeyed, &retyped}) {
    auto stored = d.put_public_key(*k);
    ASSERT_FALSE(stored.has_value()) << label << ": " << k->key_id;
    EXPECT_EQ(stored.error().kind_token(), "federation_signature_invalid") << label;
    EXPECT_TRUE(
        stored.error().message().starts_with("scrub-signature verification failed: registration_envelope "
                                             "member `"))
        << label << ": " << stored.error().message();
  }
  auto looked = d.lookup_public_key("node-b");
  ASSERT_TRUE(looked.has_value()) << label;
  EXPECT_FALSE(looked->has_value()) << label << ": nothing was stored";
  auto plain = key_row("node-c", 3);
  plain.registration_envelope = json::Value(json::Object{});
  for (const auto& k : {key_row("node-a", 1), plain}) {
    auto stored = d.put_public_key(k);
    EXPECT_TRUE(stored.has_value()) << label << ": " << (stored ? "" : stored.error().message());
  }
}

TEST(DirectoryKeyBinding, RowMustNotContradictItsRegistrationEnvelope) {
  DualBackends b;
  check_binding(b.sqlite(), "sqlite");
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  check_binding(*pg, "postgres");
}

}  // namespace directory_key_binding_cases
}  // namespace
}  // namespace morva::persist::store
