// Self registration on both backends: the classical and hybrid rows, the envelope's canonical
// bytes (the ones registration and rooting verify), refusals before any write, and the repeat.
#include "persist/engine/keys/self_registration.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/key_id.hpp"
#include "persist/engine/keys/federation_keys.hpp"
#include "persist/engine/keys/keys_test_support.hpp"
#include "persist/federation/register.hpp"
#include "persist/records/signing/verify_hybrid.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace morva::persist::engine::keys {
namespace {

SelfRegistration input(std::string_view envelope = "{}") {
  SelfRegistration in;
  in.identity_type = "agent";
  in.identity_ref = "node-1";
  in.registration_envelope = *json::parse_text(envelope);
  in.roles = {"b-role", "a-role"};
  return in;
}

// A keyring signer whose public key is not an Ed25519 key.
class WideKeySigner final : public keyring::HardwareSigner {
 public:
  crypto::ClassicalAlgorithm algorithm() const override { return crypto::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  keyring::KeyringResult<Bytes> public_key() const override { return Bytes(65, 4); }
  keyring::KeyringResult<Bytes> sign(ByteView) const override { return Bytes(64, 0); }
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override {
    return std::unexpected(keyring::KeyringError::unsupported("attestation"));
  }
  keyring::KeyringResult<void> generate_key(const keyring::KeyGenConfig&) override {
    return std::unexpected(keyring::KeyringError::unsupported("generate_key"));
  }
  keyring::KeyringResult<bool> key_exists(std::string_view) const override { return true; }
  keyring::KeyringResult<void> delete_key(std::string_view) override {
    return std::unexpected(keyring::KeyringError::unsupported("delete_key"));
  }
  std::string alias() const override { return "wide"; }
  keyring::StorageDescriptor storage_descriptor() const override { return keyring::StorageInMemory{}; }
};

// The engine's keyring signer, and another key a local signer may hold instead (the engine is
// then the local identity); made once, from fixed seeds.
const std::shared_ptr<keyring::Ed25519SoftwareSigner>& registration_keyring_signer() {
  static const auto signer = testing::ed25519_signer("engine-key", 0x11);
  return signer;
}
const std::shared_ptr<keyring::Ed25519SoftwareSigner>& registration_other_key() {
  static const auto signer = testing::ed25519_signer("local-key", 0x12);
  return signer;
}

// An engine whose keyring signer is also its local identity, with the ML-DSA-65 half.
EngineHandles hybrid_self_signer(EngineHandles h) {
  h.signer = registration_keyring_signer();
  h.local_signer = testing::local_signer(registration_keyring_signer(), true);
  return h;
}

struct SelfRowCase {
  std::string name;
  std::shared_ptr<const store::LocalSigner> local;
  bool hybrid;
};

const std::vector<SelfRowCase>& self_row_cases() {
  static const std::vector<SelfRowCase> cases = [] {
    const auto& keyring_signer = registration_keyring_signer();
    const auto& other_key = registration_other_key();
    return std::vector<SelfRowCase>{
        {"no local signer", nullptr, false},
        {"local signer without ML-DSA-65", testing::local_signer(keyring_signer, false), false},
        {"local signer with ML-DSA-65", testing::local_signer(keyring_signer, true), true},
        {"local signer of another key, without ML-DSA-65", testing::local_signer(other_key, false), false},
        {"local signer of another key, with ML-DSA-65", testing::local_signer(other_key, true), true},
    };
  }();
  return cases;
}

class SelfRegistrationRows : public ::testing::TestWithParam<SelfRowCase> {};

TEST_P(SelfRegistrationRows, RowsAndRefusalsOnBothBackends) {
  const SelfRowCase& c = GetParam();
  const auto& keyring_signer = registration_keyring_signer();
  const auto& other_key = registration_other_key();
  const keyring::SharedHardwareSigner identity =
      c.local ? (c.name.find("another") != std::string::npos ? keyring::SharedHardwareSigner(other_key)
                                                             : keyring::SharedHardwareSigner(keyring_signer))
              : keyring::SharedHardwareSigner(keyring_signer);
  const std::string derived = verify::derive_key_id(identity->alias(), *identity->public_key());
  testing::DualBackends backends;
  testing::on_both(
      backends,
      [&](EngineHandles h) {
        h.signer = keyring_signer;
        h.local_signer = c.local;
        return h;
      },
      [&](const EngineHandles& handles) {
        auto key_id = register_self_federation_key(handles, input(R"({"b":1,"a":"é"})"));
        ASSERT_TRUE(key_id.has_value()) << key_id.error().message();
        EXPECT_EQ(*key_id, derived);
        auto row = **lookup_public_key(handles, derived);
        EXPECT_EQ(row.scrub_key_id, derived);
        EXPECT_EQ(row.pubkey_ed25519_base64, base64_encode(*identity->public_key()));
        EXPECT_TRUE(
            records::verify_hybrid(
                *verify::jcs_canonical_bytes(row.registration_envelope), row.scrub_signature_classical,
                row.scrub_signature_pqc ? std::optional<std::string_view>(*row.scrub_signature_pqc)
                                        : std::nullopt,
                row.pubkey_ed25519_base64,
                row.pubkey_ml_dsa_65_base64 ? std::optional<std::string_view>(*row.pubkey_ml_dsa_65_base64)
                                            : std::nullopt,
                records::policy::Ed25519Fallback{}, std::nullopt)
                .has_value());
        EXPECT_EQ(row.algorithm, "hybrid");
        EXPECT_EQ(row.roles, (std::vector<std::string>{"b-role", "a-role"}));
        EXPECT_EQ(row.valid_from, row.scrub_timestamp);
        EXPECT_EQ(row.valid_from.subsec_nanos() % 1000, 0u);
        EXPECT_EQ(row.pubkey_ml_dsa_65_base64.has_value(), c.hybrid);
        EXPECT_EQ(row.scrub_signature_pqc.has_value(), c.hybrid);
        EXPECT_EQ(row.pqc_completed_at.has_value(), c.hybrid);
        if (c.hybrid) {
          EXPECT_EQ(row.pqc_completed_at, row.valid_from);
          // The registration gate accepts the stored row as it stands: one canonicaliser.
          auto verified = federation::verify_registration(directory_of(handles.backend), row);
          EXPECT_TRUE(verified.has_value()) << verified.error().message();
        }
        // The same registration again (a restart) succeeds and changes nothing.
        auto again = register_self_federation_key(handles, input(R"({"a":"é","b":1})"));
        ASSERT_TRUE(again.has_value()) << again.error().message();
        EXPECT_EQ(*again, derived);
        EXPECT_EQ(**lookup_public_key(handles, derived), row);
        // Any other record for the same key is a conflict, the first row kept.
        for (auto change : std::vector<std::function<void(SelfRegistration&)>>{
                 [](SelfRegistration& in) {
                   in.registration_envelope = *json::parse_text(R"({"b":2,"a":"é"})");
                 },
                 [](SelfRegistration& in) { in.registration_envelope = *json::parse_text(R"({"b":1})"); },
                 [](SelfRegistration& in) {
                   in.registration_envelope = *json::parse_text(R"({"b":1,"a":"é","c":null})");
                 },
                 [](SelfRegistration& in) { in.identity_ref = "node-2"; },
                 [](SelfRegistration& in) { in.identity_type = "user"; },
                 [](SelfRegistration& in) { in.roles = {"b-role"}; },
                 [](SelfRegistration& in) { in.valid_until = *Timestamp::from_unix(4'000'000'000, 0); },
             }) {
          SelfRegistration other = input(R"({"b":1,"a":"é"})");
          change(other);
          auto refused = register_self_federation_key(handles, other);
          ASSERT_FALSE(refused.has_value());
          EXPECT_EQ(refused.error().kind_token(), "federation_conflict");
        }
        EXPECT_EQ(**lookup_public_key(handles, derived), row);
      });
}

INSTANTIATE_TEST_SUITE_P(Rows, SelfRegistrationRows, ::testing::ValuesIn(self_row_cases()),
                         morva::test::row_names(self_row_cases(), &SelfRowCase::name));

TEST(SelfRegistration, RecordContent) {
  auto keyring_signer = testing::ed25519_signer("engine-key", 0x11);
  EngineHandles handles;
  handles.signer = keyring_signer;
  const Timestamp at = *Timestamp::from_unix(1'800'000'000, 123'456'789);
  auto record = build_self_key_record(handles, input(), at);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->valid_from, *Timestamp::from_unix(1'800'000'000, 123'456'000));
  // What the key grants is signed with it: its id, whose it is, how long, which roles (none: null).
  const json::Value signed_members(json::Object{{"key_id", record->key_id},
                                                {"identity_type", "agent"},
                                                {"identity_ref", "node-1"},
                                                {"valid_from", to_rfc3339(record->valid_from)},
                                                {"valid_until", nullptr},
                                                {"roles", json::Array{"b-role", "a-role"}}});
  EXPECT_EQ(record->registration_envelope, signed_members);
  EXPECT_EQ(record->original_content_hash,
            hex_encode(crypto::sha256(*verify::jcs_canonical_bytes(signed_members))));
  EXPECT_EQ(record->pubkey_ed25519_base64, base64_encode(*keyring_signer->public_key()));
  // A member the caller's envelope names is its own statement, kept; the put checks it.
  auto named = build_self_key_record(handles, input(R"({"identity_ref": "node-1"})"), at);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->registration_envelope, signed_members);

  // A JSON array is signed in its canonical form too.
  auto array = build_self_key_record(handles, input("[2, 1]"), at);
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->original_content_hash, hex_encode(crypto::sha256(Bytes{'[', '2', ',', '1', ']'})));
}

// A peer relaying the node's key row cannot make it another identity's, never expiring or a
// steward's: each such row is refused, naming the member, and the row as signed is stored.
TEST(SelfRegistration, ARelayedRowIsStoredOnlyAsSigned) {
  testing::DualBackends backends;
  testing::on_both(backends, hybrid_self_signer, [&](const EngineHandles& handles) {
    SelfRegistration in = input();
    in.roles = {};
    in.valid_until = Timestamp::now().checked_add(Duration::from_secs(86'400)).value();
    auto signed_row = build_self_key_record(handles, in, Timestamp::now());
    ASSERT_TRUE(signed_row.has_value()) << signed_row.error().message();
    const auto& directory = directory_of(handles.backend);
    using Edit = void (*)(records::KeyRecord&);
    const std::pair<std::string_view, Edit> edits[] = {
        {"identity_ref", [](records::KeyRecord& k) { k.identity_ref = "forged-ref"; }},
        {"valid_until", [](records::KeyRecord& k) { k.valid_until.reset(); }},
        {"roles", [](records::KeyRecord& k) { k.roles = {"steward"}; }},
    };
    for (const auto& [member, edit] : edits) {
      records::KeyRecord forged = *signed_row;
      edit(forged);
      auto stored = directory.put_public_key(forged);
      ASSERT_FALSE(stored.has_value()) << member;
      EXPECT_EQ(stored.error().kind_token(), "federation_signature_invalid") << member;
      EXPECT_NE(stored.error().message().find(fmt::format("`{}`", member)), std::string::npos)
          << stored.error().message();
      EXPECT_FALSE(*lookup_public_key(handles, signed_row->key_id)) << member;
    }
    auto stored = directory.put_public_key(*signed_row);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ((**lookup_public_key(handles, signed_row->key_id)).valid_until, signed_row->valid_until);
  });
}

// A node's record in the form it signed before its granting members were signed (the envelope
// names only the ML-DSA-65 key) is stored as granting nothing; the node re-signing its own key
// moves it to the signed form, which then holds what the owner signed.
TEST(SelfRegistration, TheOwnerMovesItsOlderFormRecordToTheSignedForm) {
  testing::DualBackends backends;
  testing::on_both(backends, hybrid_self_signer, [&](const EngineHandles& handles) {
    SelfRegistration in = input();
    in.roles = {};  // an unsigned role is refused, not lowered
    auto built = build_self_key_record(handles, in, Timestamp::now());
    ASSERT_TRUE(built.has_value()) << built.error().message();
    records::KeyRecord older = *built;
    older.registration_envelope =
        json::Value(json::Object{{"pubkey_ml_dsa_65_base64", *older.pubkey_ml_dsa_65_base64}});
    const Bytes canonical = *verify::jcs_canonical_bytes(older.registration_envelope);
    older.original_content_hash = hex_encode(crypto::sha256(canonical));
    auto signature = handles.local_signer->sign(canonical);
    ASSERT_TRUE(signature.has_value());
    older.scrub_signature_classical = base64_encode(signature->classical.signature);
    older.scrub_signature_pqc = base64_encode(signature->pqc.signature);
    const auto& directory = directory_of(handles.backend);
    auto put = directory.put_public_key(older);
    ASSERT_TRUE(put.has_value()) << put.error().message();
    const records::KeyRecord lowered = **lookup_public_key(handles, older.key_id);
    EXPECT_EQ(lowered.identity_ref, "");
    EXPECT_EQ(lowered.valid_until, lowered.valid_from);

    auto key_id = register_self_federation_key(handles, in);
    ASSERT_TRUE(key_id.has_value()) << key_id.error().message();
    const records::KeyRecord now_held = **lookup_public_key(handles, *key_id);
    EXPECT_EQ(now_held.identity_ref, "node-1");
    EXPECT_EQ(now_held.valid_until, std::nullopt);
    EXPECT_NE(now_held.registration_envelope.find("identity_ref"), nullptr);
    EXPECT_TRUE(federation::verify_registration(directory, now_held).has_value());
    // The older form, relayed again, does not move it back.
    EXPECT_FALSE(directory.put_public_key(older).has_value());
    EXPECT_EQ(**lookup_public_key(handles, *key_id), now_held);
  });
}

struct RefusedRegistrationCase {
  std::string name;
  keyring::SharedHardwareSigner signer;
  std::shared_ptr<const store::LocalSigner> local;
  std::string text;  // prefix of the Backend text
};

const std::vector<RefusedRegistrationCase>& refused_registration_cases() {
  static const std::vector<RefusedRegistrationCase> cases = {
      {"keyring key not 32 bytes", std::make_shared<WideKeySigner>(), nullptr,
       "backend: register_self derive key_id: classical (Ed25519) sign: local_derived_key_id: signer "
       "public_key is "
       "65 bytes"},
  };
  return cases;
}

class SelfRegistrationRefusals : public store::testing::DualBackendRows<RefusedRegistrationCase> {};

TEST_P(SelfRegistrationRefusals, RefusedBeforeAnyWrite) {
  const RefusedRegistrationCase& c = GetParam();
  testing::on_both(
      backends(), [](EngineHandles h) { return h; },
      [&](const EngineHandles& base) {
        EngineHandles handles = base;
        handles.signer = c.signer;
        handles.local_signer = c.local;
        auto key_id = register_self_federation_key(handles, input());
        ASSERT_FALSE(key_id.has_value());
        EXPECT_EQ(key_id.error().kind_token(), "federation_backend");
        EXPECT_TRUE(key_id.error().message().starts_with(c.text)) << key_id.error().message();
        EXPECT_TRUE(lookup_keys_for_identity(handles, "node-1")->empty());
      });
}

INSTANTIATE_TEST_SUITE_P(Rows, SelfRegistrationRefusals, ::testing::ValuesIn(refused_registration_cases()),
                         morva::test::row_names(refused_registration_cases(),
                                                &RefusedRegistrationCase::name));

}  // namespace
}  // namespace morva::persist::engine::keys
