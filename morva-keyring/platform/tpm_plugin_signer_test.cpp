// TpmPluginSigner through the software plugin: construction, signatures that verify, the
// attestation record and its fallbacks, the poisoned lock, and the alias rules.
#include "morva-keyring/platform/tpm_plugin_signer.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "morva-crypto/ecdsa_p256.hpp"
#include "morva-keyring/keyring_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::keyring {

// Runs TpmPluginSigner on plugin libraries built for the tests, checking construction, signing,
// attestation and alias handling. make_signer loads a plugin variant and hands it to
// create_with_plugin, and open_plugin_signer unwraps the result where success is expected. SoftTpm
// objects arm failures and count plugin calls; they and the TempDir are declared before the
// signer, so the signer is destroyed first. Attestation results pass through tpm_record before
// their fields are compared. The lock is poisoned through the friend struct here, because
// plugin_lock_ is private.
struct TpmPluginSignerTestPeer {
  static void poison(const TpmPluginSigner& signer) { signer.plugin_lock_.poison(); }
};

namespace {

using testing::file_mode;
using testing::plugin_path;
using testing::read_bytes;
using testing::SoftTpm;
using testing::TempDir;
using testing::write_bytes;

// Returns the error instead of stopping the test, so refusal cases can look at it. A plugin that
// does not load counts as a test failure, since the refusals of interest come from
// create_with_plugin.
KeyringResult<std::unique_ptr<TpmPluginSigner>> make_signer(const std::filesystem::path& dir,
                                                            const std::string& variant = "soft",
                                                            const std::string& alias = "node") {
  auto plugin = TpmPlugin::load_from(plugin_path(variant));
  EXPECT_TRUE(plugin.has_value());
  // EXPECT_TRUE records a failure and carries on, so this early return is what keeps the
  // dereference below off a failed load.
  MORVA_TRY(plugin);
  return TpmPluginSigner::create_with_plugin(std::move(*plugin), alias, dir);
}

std::unique_ptr<TpmPluginSigner> open_plugin_signer(const std::filesystem::path& dir,
                                                    const std::string& variant = "soft") {
  auto signer = make_signer(dir, variant);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // signer that opened.
  EXPECT_TRUE(signer.has_value()) << signer.error().message();
  return std::move(*signer);
}

// Uses ADD_FAILURE because fatal assertions need a function returning void. The default record
// lets the caller's remaining expectations run.
TpmAttestation tpm_record(const KeyringResult<PlatformAttestation>& attestation) {
  if (!attestation || !std::holds_alternative<TpmAttestation>(*attestation)) {
    ADD_FAILURE() << "not a Tpm attestation";
    return {};
  }
  return std::get<TpmAttestation>(*attestation);
}

// The cases share one directory, so each injected failure is undone before the next case;
// otherwise a later case could be refused for an earlier reason.
TEST(TpmPluginSigner, ConstructionRefusals) {
  TempDir dir;
  SoftTpm v1("v1");
  EXPECT_EQ(make_signer(dir.path(), "v1").error().message(),
            "Operation not supported: morva-tpm-plugin has no signer path (ABI v1)");

  SoftTpm soft;
  soft.set_available(false);
  EXPECT_EQ(make_signer(dir.path()).error().message(),
            "Operation not supported: morva-tpm-plugin reports no usable TPM device");
  soft.set_available(true);

  soft.set_fail("signer_create", 3);
  EXPECT_EQ(make_signer(dir.path()).error().message(),
            "Hardware security error: morva-tpm-plugin signer_create failed (code 3)");
  soft.set_fail("signer_create", 0);

  // A regular file stands where a parent directory is needed, so creating "keys" below it gives
  // ENOTDIR, which is 20 on Linux.
  write_bytes(dir / "file", {1});
  EXPECT_EQ(make_signer(dir / "file" / "keys").error().message(),
            "Storage failed: create storage dir: Not a directory (os error 20)");
  // A directory at the blob's own path can be opened but not read as a file, giving EISDIR, 21 on
  // Linux. It stays in place, so "node" cannot be constructed here afterwards.
  std::filesystem::create_directory(dir / "node.tpmplugin_signer");
  EXPECT_EQ(make_signer(dir.path()).error().message(),
            "Storage failed: read signer blob: Is a directory (os error 21)");
  // The slash would make the alias span two path components instead of naming one file.
  EXPECT_EQ(make_signer(dir.path(), "soft", "a/b").error().kind(), KeyringError::Kind::InvalidConfiguration);
}

TEST(TpmPluginSigner, SignsWithAKeyThatPersistsInItsBlob) {
  TempDir dir;
  SoftTpm soft;
  // "keys" does not exist yet, so this also covers creating the storage directory.
  auto signer = open_plugin_signer(dir / "keys");
  std::filesystem::path blob = dir / "keys" / "node.tpmplugin_signer";
  EXPECT_EQ(file_mode(blob), 0600u);
  EXPECT_EQ(signer->signer_blob_path(), blob);
  EXPECT_EQ(signer->algorithm(), ClassicalAlgorithm::EcdsaP256);
  EXPECT_EQ(signer->hardware_type(), HardwareType::TpmFirmware);
  EXPECT_EQ(signer->storage_descriptor(),
            StorageDescriptor(StorageHardware{HardwareType::TpmFirmware, blob}));

  auto public_key = signer->public_key();
  ASSERT_TRUE(public_key.has_value());
  auto signature = signer->sign(bytes_of("message"));
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(crypto::p256_verify(*public_key, bytes_of("message"), *signature), true);

  // The second signer finds the blob left by the first. An equal public key together with a
  // signer_create count still at 1 shows that the key was loaded, not made again.
  auto reopened = open_plugin_signer(dir / "keys");
  EXPECT_EQ(*reopened->public_key(), *public_key);
  EXPECT_EQ(soft.calls("signer_create"), 1);
  EXPECT_EQ(soft.outstanding(), 0);

  soft.set_fail("signer_sign", -5);
  EXPECT_EQ(signer->sign(bytes_of("m")).error().message(),
            "Hardware security error: morva-tpm-plugin signer_sign failed (code -5)");
  soft.set_fail("signer_sign", 0);
  EXPECT_TRUE(signer->sign(bytes_of("m")).has_value());  // a failed call leaves the plugin usable
}

TEST(TpmPluginSigner, AttestationQuotesTheNonce) {
  TempDir dir;
  SoftTpm soft;
  auto signer = open_plugin_signer(dir.path());
  const Bytes nonce = {1, 2, 3, 4, 5};
  // Read before the quote and in whole seconds, so a quote made within the same second has an
  // equal timestamp; hence GE below, not GT.
  std::int64_t before = Timestamp::now().unix_seconds();
  auto record = tpm_record(signer->attestation_with_nonce(nonce));
  EXPECT_EQ(record.tpm_version, "2.0");
  EXPECT_EQ(record.manufacturer, "unknown");
  EXPECT_FALSE(record.discrete);
  ASSERT_TRUE(record.quote.has_value());
  EXPECT_EQ(record.quote->qualifying_data, nonce);
  // Compares from the back: the quoted bytes must end in 1, 2, 3, 4, 5. This ties the nonce to the
  // data whose signature is verified below, not just to the copy in qualifying_data.
  EXPECT_TRUE(std::equal(nonce.rbegin(), nonce.rend(), record.quote->quoted.rbegin()));
  EXPECT_FALSE(record.quote->pcr_values.has_value());
  EXPECT_GE(static_cast<std::int64_t>(record.quote->timestamp), before);
  ASSERT_TRUE(record.ak_public_key.has_value());
  EXPECT_EQ(crypto::p256_verify(*record.ak_public_key, record.quote->quoted, record.quote->signature), true);
  EXPECT_EQ(record.ek_cert, to_bytes("SOFT-TPM-EK-CERTIFICATE"));
  EXPECT_EQ(file_mode(dir / "node.tpmplugin_ak"), 0600u);

  // The attestation key is kept and reused while it still quotes.
  auto fresh_nonce = tpm_record(signer->attestation());
  ASSERT_TRUE(fresh_nonce.quote.has_value());
  EXPECT_EQ(fresh_nonce.quote->qualifying_data.size(), 32u);
  EXPECT_EQ(fresh_nonce.ak_public_key, record.ak_public_key);
  EXPECT_EQ(soft.calls("ak_create"), 1);

  auto empty_nonce = tpm_record(signer->attestation_with_nonce({}));
  ASSERT_TRUE(empty_nonce.quote.has_value());
  EXPECT_TRUE(empty_nonce.quote->qualifying_data.empty());

  // An attestation key that no longer quotes is replaced.
  write_bytes(dir / "node.tpmplugin_ak", {'A', 0, 0});
  // The overwritten blob cannot quote, so one call has to create a key, store it and quote with
  // it. The ak_create count goes from 1 to 2.
  auto replaced = tpm_record(signer->attestation_with_nonce(nonce));
  ASSERT_TRUE(replaced.quote.has_value());
  EXPECT_NE(replaced.ak_public_key, record.ak_public_key);
  EXPECT_EQ(soft.calls("ak_create"), 2);
}

TEST(TpmPluginSigner, AttestationFallsBackToTheMinimalRecord) {
  const TpmAttestation minimal{"2.0", "unknown", false, std::nullopt, std::nullopt, std::nullopt};
  {
    TempDir dir;
    SoftTpm v2("v2");
    // This variant has the signer functions but not the attestation group, so the signer opens
    // normally and only attestation is reduced.
    auto signer = open_plugin_signer(dir.path(), "v2");
    EXPECT_EQ(tpm_record(signer->attestation()), minimal);
    EXPECT_EQ(tpm_record(signer->attestation_with_nonce(Bytes{1})), minimal);
  }
}

// One plugin operation made to fail, and whether a quote survives it. Creating the attestation key
// and quoting are both needed for a quote; the endorsement certificate is an extra that can be
// lost alone.
struct FailingOpCase {
  const char* failing_op;
  bool expect_quote;
};

// A function-local static is built on first use, so the suite registration, which runs during
// static initialisation, cannot see an unbuilt table.
const std::vector<FailingOpCase>& failing_op_cases() {
  static const std::vector<FailingOpCase> cases = {
      {"ak_create", false}, {"quote", false}, {"ek_certificate", true}};
  return cases;
}

class TpmPluginSignerFailingOp : public ::testing::TestWithParam<FailingOpCase> {};

TEST_P(TpmPluginSignerFailingOp, AttestationFallsBackToTheMinimalRecord) {
  const FailingOpCase& c = GetParam();
  const TpmAttestation minimal{"2.0", "unknown", false, std::nullopt, std::nullopt, std::nullopt};
  TempDir dir;
  SoftTpm soft;
  auto signer = open_plugin_signer(dir.path());
  // Armed only once the signer is open, so construction is not affected.
  soft.set_fail(c.failing_op, 1);
  auto record = tpm_record(signer->attestation_with_nonce(Bytes{7}));
  EXPECT_EQ(record.quote.has_value(), c.expect_quote);
  // Holds for every row: when the quote is lost, the certificate is dropped with it.
  EXPECT_FALSE(record.ek_cert.has_value());
  if (!c.expect_quote) {
    EXPECT_EQ(record, minimal);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, TpmPluginSignerFailingOp, ::testing::ValuesIn(failing_op_cases()),
                         morva::test::row_names(failing_op_cases(), &FailingOpCase::failing_op));

TEST(TpmPluginSigner, APoisonedLockStopsSigningButNotAttestation) {
  TempDir dir;
  SoftTpm soft;
  auto signer = open_plugin_signer(dir.path());
  // poison() releases the mutex before returning, so later calls can still take the lock; only the
  // flag stays set.
  TpmPluginSignerTestPeer::poison(*signer);
  EXPECT_EQ(signer->sign(bytes_of("m")).error().message(),
            "Hardware security error: TPM plugin lock poisoned");
  EXPECT_TRUE(tpm_record(signer->attestation_with_nonce(Bytes{1})).quote.has_value());
}

TEST(TpmPluginSigner, AliasArgumentsAreHonoured) {
  TempDir dir;
  SoftTpm soft;
  auto signer = open_plugin_signer(dir.path());
  EXPECT_EQ(signer->key_exists("node"), true);
  EXPECT_EQ(signer->key_exists("other"), false);
  EXPECT_EQ(signer->delete_key("other").error(), KeyringError::key_not_found("other"));
  EXPECT_TRUE(std::filesystem::exists(dir / "node.tpmplugin_signer"));
  EXPECT_TRUE(signer->generate_key({"node", true}).has_value());
  EXPECT_EQ(signer->generate_key({"other", false}).error().kind(), KeyringError::Kind::UnsupportedOperation);

  // Copied before the deletion, to compare with both the old signer's signature and the next
  // signer's key.
  Bytes public_key = *signer->public_key();
  ASSERT_TRUE(signer->delete_key("node").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "node.tpmplugin_signer"));
  EXPECT_EQ(signer->key_exists("node"), false);
  EXPECT_TRUE(signer->delete_key("node").has_value());
  // Signing uses the blob held in memory, so the signer outlives its file.
  EXPECT_EQ(crypto::p256_verify(public_key, bytes_of("m"), *signer->sign(bytes_of("m"))), true);
  EXPECT_NE(*open_plugin_signer(dir.path())->public_key(),
            public_key);  // the next construction makes a new key
}

}  // namespace
}  // namespace morva::keyring
