// The software signers: keys, signatures, attestation records, the refusals, and the P-256 key
// file's handling of damaged, unreadable and concurrent files.
#include "morva-keyring/software_signers.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-keyring/keyring_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::keyring {
namespace {

using testing::file_mode;
using testing::file_names;
using testing::LogCapture;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Unwraps an attestation result down to its software record. ADD_FAILURE does not end the test, so
// after an error or another kind of attestation the caller goes on with a default-constructed
// record, and its own field checks run against that.
SoftwareAttestation software_record(const KeyringResult<PlatformAttestation>& attestation) {
  // The result is tested before it is dereferenced, because reading the value of a std::expected
  // that holds an error is undefined.
  if (!attestation || !std::holds_alternative<SoftwareAttestation>(*attestation)) {
    ADD_FAILURE() << "not a Software attestation";
    return {};
  }
  return std::get<SoftwareAttestation>(*attestation);
}

// Opens the signer through create, which loads the alias's key file when there is one and makes
// one otherwise. Two calls with the same directory and alias therefore give signers with the same
// key, which several tests below use as a reopen. The error text is evaluated only if the
// expectation fails.
std::unique_ptr<SoftwareSigner> open_software_signer(const std::filesystem::path& dir,
                                                     const std::string& alias = "node") {
  auto signer = SoftwareSigner::create(alias, dir);
  EXPECT_TRUE(signer.has_value()) << signer.error().message();
  return std::move(*signer);
}

// ---- Ed25519SoftwareSigner --------------------------------------------------------------------

TEST(Ed25519SoftwareSigner, ImportsAndSignsTheRfc8032Key) {
  Ed25519SoftwareSigner signer("vandel");
  // A new signer knows its alias but has no key until import_key, so reading the public key and
  // signing both answer KeyNotFound under that alias.
  EXPECT_EQ(signer.public_key().error(), KeyringError::key_not_found("vandel"));
  EXPECT_EQ(signer.sign(bytes_of("m")).error(), KeyringError::key_not_found("vandel"));
  EXPECT_EQ(signer.key_exists("vandel"), false);

  // The 32-byte secret key of the first Ed25519 test vector in RFC 8032. The public key and
  // signature expected below belong to the same vector.
  auto seed = hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(signer.import_key(*seed).has_value());
  EXPECT_EQ(hex_encode(*signer.public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The vector's message is empty, so this also shows that an empty input is signed and not
  // refused. Ed25519 signatures are deterministic, which is why the 64 bytes can be compared with
  // a constant.
  EXPECT_EQ(hex_encode(*signer.sign({})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(signer.key_exists("vandel"), true);
  // Having a key is not enough: the alias asked for must be the signer's own.
  EXPECT_EQ(signer.key_exists("other"), false);
  EXPECT_EQ(signer.algorithm(), ClassicalAlgorithm::Ed25519);
  EXPECT_EQ(signer.hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_TRUE(std::holds_alternative<StorageInMemory>(signer.storage_descriptor()));
}

TEST(Ed25519SoftwareSigner, RefusesAWrongKeyLengthAndKeepsItsKey) {
  LogCapture logs;
  Ed25519SoftwareSigner signer("vandel");
  // One byte short of the 32 required. The refusal has to leave the signer without a key, which
  // the KeyNotFound check below confirms.
  auto refused = signer.import_key(Bytes(31, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Invalid key: Ed25519 key must be 32 bytes, got 31 bytes");
  EXPECT_EQ(signer.public_key().error().kind(), KeyringError::Kind::KeyNotFound);
  auto event = logs.find("import_key: invalid key length");
  ASSERT_TRUE(event.has_value());
  // The whole line is compared, so the entry is held to the alias and the length; adding any part
  // of the key to it would fail here.
  EXPECT_EQ(event->text, "import_key: invalid key length alias=vandel key_len=31");

  // From here on the signer has a key, so the 33-byte import, one byte too long, tests that a
  // refusal leaves the earlier key in place.
  ASSERT_TRUE(signer.import_key(Bytes(32, 1)).has_value());
  Bytes before = *signer.public_key();
  EXPECT_FALSE(signer.import_key(Bytes(33, 2)).has_value());
  EXPECT_EQ(*signer.public_key(), before);
  ASSERT_TRUE(signer.import_key(Bytes(32, 2)).has_value());  // a later import replaces the key
  EXPECT_NE(*signer.public_key(), before);
  // ... for signing too, not only for the public key it reports.
  Bytes signature = *signer.sign(bytes_of("m"));
  EXPECT_EQ(crypto::ed25519_verify(*signer.public_key(), bytes_of("m"), signature), true);
  EXPECT_EQ(crypto::ed25519_verify(before, bytes_of("m"), signature), false);
}

TEST(Ed25519SoftwareSigner, AttestationAndTheOperationsItCannotDo) {
  Ed25519SoftwareSigner signer("vandel");
  ASSERT_TRUE(signer.import_key(Bytes(32, 3)).has_value());
  const auto record = software_record(signer.attestation());
  EXPECT_EQ(record.key_derivation, "vandel-issued");
  EXPECT_EQ(record.storage, "memory");
  EXPECT_EQ(record.security_warning,
            "SOFTWARE_ONLY: No hardware binding available. Private key can be extracted by attacker with "
            "system access.");
  // The nonce leaves no trace in a software attestation: the result equals the one made without
  // it.
  EXPECT_EQ(signer.attestation_with_nonce(bytes_of("nonce")), signer.attestation());

  // The second member of the request demands hardware. That demand is refused with its own error,
  // different from the one for an ordinary request on the next check.
  EXPECT_EQ(signer.generate_key({"vandel", true}).error().message(),
            "Hardware security error: Hardware required but Ed25519SoftwareSigner has no hardware support");
  EXPECT_EQ(signer.generate_key({"vandel", false}).error().kind(), KeyringError::Kind::UnsupportedOperation);
  // The alias is judged before the operation: a foreign alias is KeyNotFound, while the signer's
  // own alias is UnsupportedOperation.
  EXPECT_EQ(signer.delete_key("other").error(), KeyringError::key_not_found("other"));
  EXPECT_EQ(signer.delete_key("vandel").error().kind(), KeyringError::Kind::UnsupportedOperation);
  // The refused deletion must not have dropped the key from memory.
  EXPECT_TRUE(signer.sign(bytes_of("still")).has_value());
}

// ---- SoftwareSigner ----------------------------------------------------------------------------

TEST(SoftwareSigner, CreatesAKeyFileAndSignsDeterministicallyVerifiable) {
  TempDir dir;
  LogCapture logs;
  // The "keys" subdirectory is not made by the test, so create has to make it as well as the key
  // file.
  auto signer = open_software_signer(dir / "keys");
  std::filesystem::path key_file = dir / "keys" / "node.p256.key";
  EXPECT_EQ(read_bytes(key_file).size(), 32u);
  // The scalar is stored unencrypted, so file permissions are what keeps other users out: read and
  // write for the owner on the file, and access for the owner alone on the directory.
  EXPECT_EQ(file_mode(key_file), 0600u);
  EXPECT_EQ(file_mode(dir / "keys"), 0700u);
  // The listing must hold exactly one name, so a temporary or lock file left behind by the save
  // would fail the test.
  EXPECT_EQ(file_names(dir / "keys"), std::vector<std::string>{"node.p256.key"});
  EXPECT_TRUE(logs.find("SoftwareSigner: new key generated and saved to disk").has_value());
  EXPECT_EQ(logs.find("SoftwareSigner: NO HARDWARE BINDING")->level, spdlog::level::info);

  auto public_key = signer->public_key();
  ASSERT_TRUE(public_key.has_value());
  // An uncompressed P-256 point is the byte 0x04 followed by two 32-byte coordinates: 1 + 32 + 32
  // = 65.
  ASSERT_EQ(public_key->size(), 65u);
  EXPECT_EQ(public_key->at(0), 0x04);
  auto signature = signer->sign(bytes_of("hello"));
  ASSERT_TRUE(signature.has_value());
  // The signature is the fixed-width pair r and s, 32 bytes each, and not the DER form, whose
  // length varies.
  ASSERT_EQ(signature->size(), 64u);
  EXPECT_EQ(crypto::p256_verify(*public_key, bytes_of("hello"), *signature), true);
  // Signing the same message twice gives identical bytes. ECDSA with a randomly drawn nonce would
  // give a different signature each time, so this holds the signer to a deterministic nonce.
  EXPECT_EQ(*signer->sign(bytes_of("hello")), *signature);

  // The key file is the scalar: signing with it directly gives the same signature.
  auto scalar = read_bytes(key_file);
  std::array<std::uint8_t, 32> raw{};
  std::copy(scalar.begin(), scalar.end(), raw.begin());
  EXPECT_EQ(hex_encode(*crypto::p256_sign(raw, bytes_of("hello"))), hex_encode(*signature));

  // Entries from the first open are dropped, so what is found below was logged by the second one.
  // That open must find the file and load it, which the equal public keys confirm.
  logs.clear();
  auto again = open_software_signer(dir / "keys");
  EXPECT_EQ(*again->public_key(), *public_key);
  EXPECT_TRUE(logs.find("SoftwareSigner: loaded existing key from disk").has_value());
}

// One damaged key file: the bytes planted on disk, the start of the expected log entry, and the
// fields that must appear somewhere in its text.
struct UnusableKeyFilesAreMovedAsideNotOverwrittenCase {
  const char* name;
  Bytes content;
  const char* warning;
  const char* fields;
};

// The table is a function-local static, built on first use, because the suite registration below
// reads it during static initialisation. Values and row names come from the same vector, so their
// order agrees.
const std::vector<UnusableKeyFilesAreMovedAsideNotOverwrittenCase>&
unusable_key_files_are_moved_aside_not_overwritten_cases() {
  // The rows cover two separate checks. 33 and 0 bytes fail on length. The other two are 32 bytes
  // long and pass it, but are no P-256 private scalar, which must lie from 1 to the group order
  // minus 1: zero is below that range and 32 bytes of 0xFF are above it. Their expected fields
  // stop at "error=", leaving the parser's wording open.
  static const std::vector<UnusableKeyFilesAreMovedAsideNotOverwrittenCase> cases = {
      {"33 bytes", Bytes(33, 5), "SoftwareSigner: invalid key file size, generating new key",
       "alias=node expected=32 actual=33"},
      {"empty", Bytes{}, "SoftwareSigner: invalid key file size, generating new key",
       "alias=node expected=32 actual=0"},
      {"zero scalar", Bytes(32, 0), "SoftwareSigner: failed to parse key file, generating new key",
       "alias=node error="},
      {"above the order", Bytes(32, 0xFF), "SoftwareSigner: failed to parse key file, generating new key",
       "alias=node error="},
  };
  return cases;
}

class SoftwareSignerRows : public ::testing::TestWithParam<UnusableKeyFilesAreMovedAsideNotOverwrittenCase> {
};

// Opening a damaged file succeeds with a new key, and the old bytes are kept under another name.
TEST_P(SoftwareSignerRows, UnusableKeyFilesAreMovedAsideNotOverwritten) {
  const UnusableKeyFilesAreMovedAsideNotOverwrittenCase& c = GetParam();
  TempDir dir;
  LogCapture logs;
  // The damaged file has to be in place before the signer is created, since create is what reads
  // it.
  write_bytes(dir / "node.p256.key", c.content);
  auto signer = open_software_signer(dir.path());
  auto warning = logs.find(c.warning);
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->level, spdlog::level::warn);
  EXPECT_NE(warning->text.find(c.fields), std::string::npos) << warning->text;
  // The old content must survive byte for byte under the ".unusable" name, including the empty
  // file, so nothing that might still be recovered is lost.
  EXPECT_EQ(read_bytes(dir / "node.p256.key.unusable"), c.content);
  EXPECT_EQ(read_bytes(dir / "node.p256.key").size(), 32u);
  // A reopen must give the same public key. This shows that the replacement was written to disk
  // and that the saved file is itself usable.
  EXPECT_EQ(*open_software_signer(dir.path())->public_key(), *signer->public_key());
}

INSTANTIATE_TEST_SUITE_P(Rows, SoftwareSignerRows,
                         ::testing::ValuesIn(unusable_key_files_are_moved_aside_not_overwritten_cases()),
                         morva::test::row_names(unusable_key_files_are_moved_aside_not_overwritten_cases(),
                                                &UnusableKeyFilesAreMovedAsideNotOverwrittenCase::name));

// A read error says nothing about the key's content, so it is handled differently from damaged
// bytes: create fails, and the path is neither moved aside nor replaced.
TEST(SoftwareSigner, AKeyFileThatCannotBeReadFailsConstructionAndSurvives) {
  TempDir dir;
  std::filesystem::create_directory(dir / "node.p256.key");  // reads fail with EISDIR
  // The marker makes a change visible: if the directory were renamed or removed to make room for a
  // new key, the last check would miss it.
  write_bytes(dir / "node.p256.key" / "marker", {1});
  auto signer = SoftwareSigner::create("node", dir.path());
  ASSERT_FALSE(signer.has_value());
  EXPECT_EQ(signer.error().message(),
            "Storage failed: Failed to read key file: Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::exists(dir / "node.p256.key" / "marker"));
}

TEST(SoftwareSigner, ConstructionRefusals) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating "keys" beneath it fails
  // with ENOTDIR, number 20 on Linux.
  write_bytes(dir / "file", {1});
  auto blocked = SoftwareSigner::create("node", dir / "file" / "keys");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(),
            "Storage failed: Failed to create key directory: Not a directory (os error 20)");

  // Joined to the directory without a check, this alias would lead from "keys" up into its parent,
  // to node.p256.key beside it. The last line looks at exactly that path.
  auto escaping = SoftwareSigner::create("../node", dir / "keys");
  ASSERT_FALSE(escaping.has_value());
  EXPECT_EQ(escaping.error().kind(), KeyringError::Kind::InvalidConfiguration);
  EXPECT_FALSE(std::filesystem::exists(dir / "node.p256.key"));
}

TEST(SoftwareSigner, AliasArgumentsAreHonoured) {
  TempDir dir;
  auto signer = open_software_signer(dir.path());
  // Both signers share one directory, so the other alias's key file really exists while the first
  // signer is asked about it.
  auto other = open_software_signer(dir.path(), "other");
  EXPECT_EQ(signer->key_exists("node"), true);
  EXPECT_EQ(signer->key_exists("other"), false);  // another alias's file is not this signer's key
  EXPECT_EQ(signer->delete_key("other").error(), KeyringError::key_not_found("other"));
  // The refusal must come before any file is touched: the other signer's key is still on disk.
  EXPECT_TRUE(std::filesystem::exists(dir / "other.p256.key"));

  EXPECT_EQ(signer->generate_key({"node", true}).error().message(),
            "Hardware security error: Hardware required but SoftwareSigner has no hardware support");
  // For its own alias and without a hardware demand the request succeeds, even though construction
  // already made the key.
  EXPECT_TRUE(signer->generate_key({"node", false}).has_value());
  // A signer serves one alias only, so it does not create a key for another one.
  EXPECT_EQ(signer->generate_key({"other", false}).error().kind(), KeyringError::Kind::UnsupportedOperation);
}

// The signer works from the key it holds in memory; the file matters only when a signer is opened.
// Deletion therefore takes effect at the next open.
TEST(SoftwareSigner, DeleteKeyRemovesTheFileButNotTheLoadedKey) {
  TempDir dir;
  LogCapture logs;
  auto signer = open_software_signer(dir.path());
  Bytes before = *signer->public_key();
  ASSERT_TRUE(signer->delete_key("node").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "node.p256.key"));
  EXPECT_TRUE(logs.find("Software key deleted from disk").has_value());
  // Signed after the file is gone and verified with the public key read before, so the signer has
  // neither lost its key nor switched to a new one.
  EXPECT_EQ(crypto::p256_verify(before, bytes_of("m"), *signer->sign(bytes_of("m"))), true);
  // Deletion can be repeated: a missing file counts as success for the signer's own alias.
  EXPECT_TRUE(signer->delete_key("node").has_value());  // already gone
  // With no file to load, a new open generates a different key, so the old identity is not
  // recoverable from the directory.
  EXPECT_NE(*open_software_signer(dir.path())->public_key(), before);
}

TEST(SoftwareSigner, DescribesItsFile) {
  TempDir dir;
  auto signer = open_software_signer(dir.path());
  std::filesystem::path key_file = dir / "node.p256.key";
  const auto record = software_record(signer->attestation());
  EXPECT_EQ(record.key_derivation, "random");
  // The record names the full path after "file:". The ML-DSA signer below uses the prefix
  // "software-file:", so the two are not interchangeable.
  EXPECT_EQ(record.storage, "file:" + key_file.string());
  EXPECT_EQ(record.security_warning,
            "SOFTWARE_ONLY: No hardware binding available. Private key stored on disk without encryption.");
  // As with Ed25519, the nonce does not change the attestation.
  EXPECT_EQ(signer->attestation_with_nonce(bytes_of("n")), signer->attestation());
  auto descriptor = signer->storage_descriptor();
  ASSERT_TRUE(std::holds_alternative<StorageSoftwareFile>(descriptor));
  EXPECT_EQ(std::get<StorageSoftwareFile>(descriptor).path, key_file);
  EXPECT_EQ(signer->algorithm(), ClassicalAlgorithm::EcdsaP256);
  EXPECT_EQ(signer->alias(), "node");
}

// ---- MlDsa65SoftwareSigner ---------------------------------------------------------------------

TEST(MlDsa65SoftwareSigner, FromBytesAndFromAFile) {
  LogCapture logs;
  // Any fixed 32 bytes will do. The same seed is used again below, so that the two signers can be
  // compared.
  Bytes seed(32, 9);
  auto in_memory = MlDsa65SoftwareSigner::from_seed("pqc", seed);
  ASSERT_TRUE(in_memory.has_value());
  EXPECT_EQ(logs.find("MlDsa65SoftwareSigner: NO HARDWARE BINDING")->target, "morva_keyring::pqc");
  EXPECT_EQ(logs.find("MlDsa65SoftwareSigner: NO HARDWARE BINDING")->level, spdlog::level::info);
  auto public_key = (*in_memory)->public_key();
  ASSERT_TRUE(public_key.has_value());
  EXPECT_EQ(public_key->size(), crypto::MLDSA65_PUBLIC_KEY_LEN);
  auto signature = (*in_memory)->sign(bytes_of("m"));
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(crypto::mldsa65_verify(*public_key, bytes_of("m"), *signature), true);
  EXPECT_TRUE(std::holds_alternative<StorageInMemory>((*in_memory)->storage_descriptor()));
  const auto memory_record = software_record((*in_memory)->attestation());
  EXPECT_EQ(memory_record.key_derivation, "seed-bytes-or-file");
  EXPECT_EQ(memory_record.storage, "memory");
  // Only the start of the warning is fixed here; the rest of its text may change without failing
  // the test.
  EXPECT_TRUE(
      memory_record.security_warning.starts_with("SOFTWARE_ONLY: ML-DSA-65 signer has no hardware binding."));

  // The path only describes where the seed came from. The key is made from the bytes passed in,
  // and this test creates no such file, yet the call succeeds.
  auto from_file = MlDsa65SoftwareSigner::from_seed("pqc", seed, std::filesystem::path("/keys/pqc.seed"));
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ((*from_file)->storage_descriptor(), StorageDescriptor(StorageSoftwareFile{"/keys/pqc.seed"}));
  EXPECT_EQ(software_record((*from_file)->attestation()).storage, "software-file:/keys/pqc.seed");
  // Key generation from a seed is deterministic, so the same seed gives the same public key
  // whatever the storage description says.
  EXPECT_EQ(*(*from_file)->public_key(), *public_key);

  // One byte short. The message has two prefixes because the inner error's text is kept whole
  // inside the keyring's InvalidKey error.
  auto short_seed = MlDsa65SoftwareSigner::from_seed("pqc", Bytes(31, 1));
  ASSERT_FALSE(short_seed.has_value());
  EXPECT_EQ(short_seed.error().message(),
            "Invalid key: Invalid private key: ML-DSA-65 seed must be 32 bytes, got 31");
}

}  // namespace
}  // namespace morva::keyring
