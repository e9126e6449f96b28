// Test support for the key operations: an engine's handles over each backend of a DualBackends
// fixture, with software signers (the keyring signer, and optionally a local signer holding the
// same Ed25519 key, with or without an ML-DSA-65 half), and signed key records. Test code only.
#pragma once

#include "base/encoding.hpp"
#include "base/test_must.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-keyring/software_signers.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morva::persist::engine::keys::testing {

using store::testing::DualBackends;

inline std::array<std::uint8_t, 32> seed_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(byte);
  return seed;
}

inline std::shared_ptr<keyring::Ed25519SoftwareSigner> ed25519_signer(const std::string& alias,
                                                                      std::uint8_t seed) {
  auto signer = std::make_shared<keyring::Ed25519SoftwareSigner>(alias);
  const auto bytes = seed_of(seed);
  EXPECT_TRUE(signer->import_key(bytes).has_value());
  return signer;
}

inline keyring::SharedPqcSigner ml_dsa_signer(const std::string& alias, std::uint8_t seed) {
  const auto bytes = seed_of(seed);
  return keyring::SharedPqcSigner(
      morva::test::must(keyring::MlDsa65SoftwareSigner::from_seed(alias, bytes), "an ML-DSA-65 signer"));
}

// A local signer whose Ed25519 key the keyring signer `hardware` holds.
inline std::shared_ptr<const store::LocalSigner> local_signer(const keyring::SharedHardwareSigner& hardware,
                                                              bool with_pqc, std::uint8_t pqc_seed = 0x22) {
  const auto key = morva::test::must(hardware->public_key(), "the hardware signer's public key");
  std::array<std::uint8_t, 32> public_key{};
  std::copy_n(key.begin(), 32, public_key.begin());
  return store::LocalSigner::with_hardware(hardware->alias(), hardware, public_key,
                                           with_pqc ? std::optional<std::string>("engine-pq") : std::nullopt,
                                           with_pqc ? ml_dsa_signer("engine-pq", pqc_seed) : nullptr);
}

// Handles over a backend owned by the fixture (the pointer does not own it).
template <class Backend>
EngineHandles handles_over(Backend& backend, keyring::SharedHardwareSigner signer,
                           std::shared_ptr<const store::LocalSigner> local,
                           std::shared_ptr<Runtime> runtime = nullptr) {
  EngineHandles handles;
  handles.backend = std::shared_ptr<Backend>(std::shared_ptr<void>(), &backend);
  handles.signing_key_id = signer->alias();
  handles.signer = std::move(signer);
  handles.local_signer = std::move(local);
  handles.scrubber = std::make_shared<NullScrubber>();
  handles.runtime = std::move(runtime);
  return handles;
}

// Runs `body` with handles over SQLite, then over Postgres (skipped without a test cluster).
inline void on_both(DualBackends& backends, const std::function<EngineHandles(EngineHandles)>& configure,
                    const std::function<void(const EngineHandles&)>& body) {
  {
    SCOPED_TRACE("sqlite");
    EngineHandles handles;
    handles.backend = std::shared_ptr<store::SqliteBackend>(std::shared_ptr<void>(), &backends.sqlite());
    body(configure(std::move(handles)));
  }
  store::PostgresBackend* pg = backends.postgres();
  if (pg == nullptr) {
    ASSERT_TRUE(store::testing::pg_test_dsn().empty()) << "Postgres test backend could not be made";
    GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped";
  }
  SCOPED_TRACE("postgres");
  EngineHandles handles;
  handles.backend = std::shared_ptr<store::PostgresBackend>(std::shared_ptr<void>(), pg);
  body(configure(std::move(handles)));
}

// `on_both`'s configuration for tests that need only the engine's signer ("engine-key").
inline EngineHandles with_engine_signer(EngineHandles handles) {
  handles.signer = ed25519_signer("engine-key", 0x11);
  return handles;
}

// A key holder that signs registrations: Ed25519 and ML-DSA-65 from seeds of one repeated byte.
struct Registrant {
  Registrant(std::string id, std::uint8_t seed_byte) : key_id(std::move(id)), seed(seed_of(seed_byte)) {
    ed25519_b64 = base64_encode(*crypto::ed25519_public_from_seed(seed));
    auto pair = morva::test::must(crypto::mldsa65_keypair_from_seed(seed), "an ML-DSA-65 key pair");
    ml_dsa_b64 = base64_encode(crypto::mldsa65_public_key(pair));
    ml_dsa.emplace(std::move(pair));
  }

  std::string key_id;
  std::array<std::uint8_t, 32> seed;
  std::string ed25519_b64;
  std::string ml_dsa_b64;
  std::optional<crypto::MlDsa65KeyPair> ml_dsa;

  // The row of `subject_key_id` with `subject_ed25519_b64` signed by this holder over `envelope`:
  // a full hybrid signature, or (hybrid false) the Ed25519 half only and no ML-DSA-65 key.
  [[nodiscard]] records::KeyRecord sign_row(const std::string& subject_key_id,
                                            const std::string& subject_ed25519_b64,
                                            const std::optional<std::string>& subject_ml_dsa_b64,
                                            json::Value envelope, bool hybrid = true) const {
    records::KeyRecord record;
    record.key_id = subject_key_id;
    record.pubkey_ed25519_base64 = subject_ed25519_b64;
    if (hybrid) record.pubkey_ml_dsa_65_base64 = subject_ml_dsa_b64;
    record.algorithm = "hybrid";
    record.identity_type = "agent";
    record.identity_ref = "ref-" + subject_key_id;
    record.valid_from = Timestamp::from_unix_seconds(1'600'000'000);
    // The signed envelope names the ML-DSA-65 key the row carries (none names another).
    if (record.pubkey_ml_dsa_65_base64 && envelope.is_object() && !envelope.find("pubkey_ml_dsa_65_base64"))
      envelope.as_object().insert_or_assign("pubkey_ml_dsa_65_base64",
                                            json::Value(*record.pubkey_ml_dsa_65_base64));
    record.registration_envelope = std::move(envelope);
    // In the signed form: the id and what the row grants are signed with it.
    federation::add_granted_members(record.registration_envelope, federation::signed_kind("key"),
                                    federation::bound_columns(record));
    const Bytes canonical = *verify::jcs_canonical_bytes(record.registration_envelope);
    record.original_content_hash = hex_encode(crypto::sha256(canonical));
    const auto ed = *crypto::ed25519_sign(seed, canonical);
    record.scrub_signature_classical = base64_encode(ed);
    if (hybrid) {
      Bytes bound = canonical;
      bound.insert(bound.end(), ed.begin(), ed.end());
      record.scrub_signature_pqc = base64_encode(crypto::mldsa65_sign(*ml_dsa, bound));
      record.pqc_completed_at = record.valid_from;
    }
    record.scrub_key_id = key_id;
    record.scrub_timestamp = record.valid_from;
    return record;
  }

  // This holder's own self-signed row.
  [[nodiscard]] records::KeyRecord self_row(json::Value envelope, bool hybrid = true) const {
    return sign_row(key_id, ed25519_b64, ml_dsa_b64, std::move(envelope), hybrid);
  }
};

}  // namespace morva::persist::engine::keys::testing
