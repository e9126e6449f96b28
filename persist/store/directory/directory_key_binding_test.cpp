// put_public_key on both backends refuses a key row that contradicts its registration envelope
// and stores nothing; a row that agrees with it, or an envelope that names nothing, is stored.
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/key_id.hpp"
#include "persist/federation/register.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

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
  // An envelope that signs nothing signs no id either: the id must then be derived from the key.
  auto plain = key_row("node-c", 3);
  plain.registration_envelope = json::Value(json::Object{});
  auto unnamed = d.put_public_key(plain);
  ASSERT_FALSE(unnamed.has_value()) << label;
  EXPECT_NE(unnamed.error().message().find("key_id \"node-c\" is not derived from its key"),
            std::string::npos)
      << label << ": " << unnamed.error().message();
  plain.key_id = plain.scrub_key_id =
      verify::derive_key_id("node-c", *base64_decode(plain.pubkey_ed25519_base64));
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

// A key's genuine Ed25519-only registration with another party's ML-DSA-65 key and post-quantum
// signature added verifies as hybrid (the added half checks out under the added key), but the key's
// own Ed25519 half never signed that key: neither the store nor the registration takes it, on both
// backends, and the genuine record stays storable.
// A key's genuine Ed25519-only row, and two rows naming another party's ML-DSA-65 key: grafted onto
// the genuine registration, or self-signed by the third party.
struct PqcRows {
  records::KeyRecord ed_only, grafted, impostor;
};

PqcRows pqc_rows(const std::string& id) {
  using federation::testing::HybridSigner;
  using federation::testing::key_row;
  const HybridSigner genuine("genuine", 0x21);
  const HybridSigner third("third", 0x22);
  records::KeyRecord ed_only = key_row(genuine, id, "agent", genuine, id, false, false);
  records::KeyRecord grafted = ed_only;
  grafted.pubkey_ml_dsa_65_base64 = base64_encode(third.pq_public);
  {
    const Bytes canonical = *verify::jcs_canonical_bytes(grafted.registration_envelope);
    const Bytes classical = *base64_decode(grafted.scrub_signature_classical);
    grafted.scrub_signature_pqc = base64_encode(third.pq_sign_bound(canonical, classical));
  }
  // A self-signed row naming the third party's key, its signatures made by the third party.
  records::KeyRecord impostor = key_row(genuine, id, "agent", third, id);
  impostor.pubkey_ml_dsa_65_base64 = base64_encode(third.pq_public);
  impostor.registration_envelope.as_object().insert_or_assign("pubkey_ml_dsa_65_base64",
                                                              json::Value(*impostor.pubkey_ml_dsa_65_base64));
  federation::testing::sign_row(impostor, third);

  return {ed_only, grafted, impostor};
}

struct BindingRefusalCase {
  const char* name;
  records::KeyRecord PqcRows::* row;
  const char* refusal_start;
};

const std::vector<BindingRefusalCase>& binding_refusal_cases() {
  static const std::vector<BindingRefusalCase> cases = {
      {"third party's ML-DSA key grafted on", &PqcRows::grafted,
       "scrub-signature verification failed: registration_envelope does not carry `pubkey_ml_dsa_65_base64`"},
      {"ML-DSA key named under another key's signature", &PqcRows::impostor,
       "scrub-signature verification failed: registration hybrid-verify: crypto: "},
  };
  return cases;
}

// Neither row registers, and nothing is stored; one set of backends for the table.
class DirectoryPqcBindingRefusals : public testing::DualBackendRows<BindingRefusalCase> {};

TEST_P(DirectoryPqcBindingRefusals, RegistrationRefusesTheForeignMlDsaKey) {
  const BindingRefusalCase& c = GetParam();
  auto check = [&](const federation::FederationDirectory& d, const std::string& label) {
    const std::string id = "genuine-" + label;
    const PqcRows rows = pqc_rows(id);
    auto registered = federation::admit_key_registration(d, rows.*c.row);
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error().kind_token(), "federation_signature_invalid");
    EXPECT_TRUE(registered.error().message().starts_with(c.refusal_start)) << registered.error().message();
    auto looked = d.lookup_public_key(id);
    ASSERT_TRUE(looked.has_value());
    EXPECT_FALSE(looked->has_value()) << "nothing was stored";
  };
  DualBackends& b = backends();
  {
    SCOPED_TRACE("sqlite");
    check(b.sqlite(), "sqlite");
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  check(*pg, "postgres");
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryPqcBindingRefusals, ::testing::ValuesIn(binding_refusal_cases()),
                         morva::test::row_names(binding_refusal_cases(), &BindingRefusalCase::name));

void check_pqc_key_binding(const federation::FederationDirectory& d, const std::string& label) {
  using federation::testing::HybridSigner;
  using federation::testing::key_row;
  const HybridSigner genuine("genuine", 0x21);
  const std::string id = "genuine-" + label;
  const auto [ed_only, grafted, impostor] = pqc_rows(id);

  // The grafted row is refused by the store itself, so by every path that writes a key; the
  // impostor's row names its key but the key's own Ed25519 half never signed it, which the
  // registration's signature check finds (the store leaves signatures to its callers).
  auto put = d.put_public_key(grafted);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind_token(), "federation_signature_invalid");
  EXPECT_EQ(put.error().message(),
            "scrub-signature verification failed: registration_envelope does not carry "
            "`pubkey_ml_dsa_65_base64`");
  // The key's own hybrid registration, naming its ML-DSA key, registers; so does its genuine
  // Ed25519-only row through the store.
  records::KeyRecord own = key_row(genuine, id + "-hybrid", "agent", genuine, id + "-hybrid");
  auto registered = federation::admit_key_registration(d, own);
  EXPECT_TRUE(registered.has_value()) << registered.error().message();
  auto genuine_put = d.put_public_key(ed_only);
  EXPECT_TRUE(genuine_put.has_value()) << genuine_put.error().message();
}

TEST(DirectoryKeyBinding, MlDsaKeyIsBoundOnlyByTheKeysOwnEd25519Signature) {
  DualBackends b;
  check_pqc_key_binding(b.sqlite(), "sqlite");
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  check_pqc_key_binding(*pg, "postgres");
}

}  // namespace directory_key_binding_cases
}  // namespace
}  // namespace morva::persist::store
