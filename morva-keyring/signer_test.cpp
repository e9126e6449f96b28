// The keyring vocabulary: descriptor texts, enumeration names, error display texts and the
// shared default of attestation_with_nonce.
#include "morva-keyring/signer.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::keyring {
namespace {

// Checks the exact texts of descriptors, enumeration names and keyring errors, then the inherited
// nonce attestation. The text checks are table-driven: a function returns a static table of rows,
// and the same table supplies both the parameters and the row names of its suite. The last test
// needs a concrete signer, so a minimal stub with fixed answers stands in for one.
struct DescriptorCase {
  StorageDescriptor descriptor;
  const char* text;
};

// The table is a function-local static, built on first use and returned by reference, so both
// calls in the suite instantiation see the same rows. They cover the four storage kinds, a blob
// path present (`Some(...)`) and absent (`None`), and a path with quotes, which must come out
// escaped.
const std::vector<DescriptorCase>& descriptor_cases() {
  static const std::vector<DescriptorCase> rows = {
      {StorageSoftwareFile{"/keys/a.p256.key"}, "SoftwareFile { path: \"/keys/a.p256.key\" }"},
      {StorageHardware{HardwareType::TpmFirmware, std::filesystem::path("/k/a.tpmplugin_signer")},
       "Hardware { hardware_type: TpmFirmware, blob_path: Some(\"/k/a.tpmplugin_signer\") }"},
      {StorageHardware{HardwareType::YubiHsm, std::nullopt},
       "Hardware { hardware_type: YubiHsm, blob_path: None }"},
      {StorageSoftwareOsKeyring{"secret-service", KeyringScope::User},
       "SoftwareOsKeyring { backend: \"secret-service\", scope: User }"},
      {StorageInMemory{}, "InMemory"},
      {StorageSoftwareFile{"/odd \"name\""}, "SoftwareFile { path: \"/odd \\\"name\\\"\" }"},
  };
  return rows;
}

class StorageDescriptorText : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(StorageDescriptorText, DiagnosticText) { EXPECT_EQ(describe(GetParam().descriptor), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Rows, StorageDescriptorText, ::testing::ValuesIn(descriptor_cases()),
                         morva::test::row_names(descriptor_cases(), &DescriptorCase::text));

// Samples the first, seventh and last hardware names. Because the names are looked up by position,
// an entry inserted or dropped ahead of one of these shifts it and fails the test.
TEST(KeyringVocabulary, NamesInOrder) {
  EXPECT_EQ(to_string(HardwareType::AndroidKeystore), "AndroidKeystore");
  EXPECT_EQ(to_string(HardwareType::SoftwareOnly), "SoftwareOnly");
  EXPECT_EQ(to_string(HardwareType::ExternalSecureElement), "ExternalSecureElement");
  EXPECT_EQ(to_string(KeyringScope::System), "System");
  EXPECT_EQ(kind_name(KeyringError::Kind::OperationFailed), "OperationFailed");
}

struct ErrorTextCase {
  KeyringError error;
  const char* text;
};

// Rows cover kinds that show their detail and kinds with a fixed text. `AuthenticationRequired` is
// given the detail "ignored", which must not appear in the message, while `key_not_found("node")`
// must end in "node".
const std::vector<ErrorTextCase>& error_text_cases() {
  static const std::vector<ErrorTextCase> rows = {
      {KeyringError::storage_failed("Encrypted data too short"), "Storage failed: Encrypted data too short"},
      {KeyringError(KeyringError::Kind::AuthenticationRequired, "ignored"), "User authentication required"},
      {KeyringError(KeyringError::Kind::NoHardwareSupport),
       "No hardware security module available on this platform"},
      {KeyringError::key_not_found("node"), "Key not found: node"},
      {KeyringError(KeyringError::Kind::HardwareError, "x"), "Hardware security error: x"},
  };
  return rows;
}

class KeyringErrorText : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(KeyringErrorText, DisplayTexts) { EXPECT_EQ(GetParam().error.message(), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Rows, KeyringErrorText, ::testing::ValuesIn(error_text_cases()),
                         morva::test::row_names(error_text_cases(), &ErrorTextCase::text));

// Overrides the pure virtual operations but leaves `attestation_with_nonce` alone, so a call to it
// reaches the base class default.
class FixedSigner final : public HardwareSigner {
 public:
  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::Ed25519; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  KeyringResult<Bytes> public_key() const override { return Bytes{}; }
  KeyringResult<Bytes> sign(ByteView) const override { return Bytes{}; }
  KeyringResult<PlatformAttestation> attestation() const override {
    return SoftwareAttestation{"k", "s", "w"};
  }
  KeyringResult<void> generate_key(const KeyGenConfig&) override { return {}; }
  KeyringResult<bool> key_exists(std::string_view) const override { return false; }
  KeyringResult<void> delete_key(std::string_view) override { return {}; }
  std::string alias() const override { return "fixed"; }
  StorageDescriptor storage_descriptor() const override { return StorageInMemory{}; }
};

TEST(HardwareSigner, DefaultAttestationWithNonceIgnoresTheNonce) {
  FixedSigner signer;
  // An empty, a short and a longer nonce must all give the same result as `attestation()`, here
  // the record holding "k", "s" and "w".
  for (const Bytes& nonce : {Bytes{}, Bytes{1, 2, 3}, Bytes(64, 9)}) {
    EXPECT_EQ(signer.attestation_with_nonce(nonce), signer.attestation());
  }
}

}  // namespace
}  // namespace morva::keyring
