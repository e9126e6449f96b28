// PluginTpmSecureBlobStorage through the software plugin, and BlobTransportKeystore over both
// storages.
#include "morva-keyring/storage/plugin_tpm_secure_blob_storage.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "base/try.hpp"
#include "morva-keyring/keyring_test_support.hpp"
#include "morva-keyring/storage/blob_transport_keystore.hpp"
#include "morva-keyring/storage/software_secure_blob_storage.hpp"

#include <gtest/gtest.h>

namespace morva::keyring {
namespace {

using testing::file_mode;
using testing::file_names;
using testing::loaded_text;
using testing::plugin_path;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::SoftTpm;
using testing::TempDir;
using testing::write_bytes;

// Drives the storage over temporary directories with a software plugin loaded from a file, and
// checks file names, modes, call counts and exact error texts. make_storage returns the result
// itself, so tests can examine refusals; open_plugin_storage expects success and hands back the
// storage. Both use the alias "wallet", which is why the expected file names begin with it.
// Through SoftTpm the tests make plugin calls fail, replace their output or count them. The last
// test runs one keystore scenario over the software and the plugin storage.
KeyringResult<std::unique_ptr<PluginTpmSecureBlobStorage>> make_storage(const std::filesystem::path& dir,
                                                                        const std::string& variant = "soft") {
  auto plugin = TpmPlugin::load_from(plugin_path(variant));
  EXPECT_TRUE(plugin.has_value());
  MORVA_TRY(plugin);
  return PluginTpmSecureBlobStorage::create_with_plugin(std::move(*plugin), "wallet", dir);
}

std::unique_ptr<PluginTpmSecureBlobStorage> open_plugin_storage(const std::filesystem::path& dir,
                                                                const std::string& variant = "soft") {
  auto storage = make_storage(dir, variant);
  EXPECT_TRUE(storage.has_value()) << storage.error().message();
  return std::move(*storage);
}

TEST(PluginTpmSecureBlobStorage, SealsOneMasterSeedAndStoresBlobs) {
  TempDir dir;
  SoftTpm soft("v1");  // sealing is all this storage needs
  auto storage = open_plugin_storage(dir / "store", "v1");
  EXPECT_TRUE(storage->is_hardware_backed());
  EXPECT_EQ(file_mode(dir / "store" / "wallet.tpmplugin_seal"), 0600u);
  ASSERT_TRUE(storage->store("seed", bytes_of("0123456789")).has_value());
  // The 10 secret bytes grow by 28: a 12-byte nonce and the 16-byte GCM tag.
  EXPECT_EQ(read_bytes(dir / "store" / "wallet.seed.tpmp_blob").size(), 10u + 28u);
  EXPECT_EQ(file_mode(dir / "store" / "wallet.seed.tpmp_blob"), 0600u);
  EXPECT_EQ(loaded_text(*storage, "seed"), "0123456789");

  // A second storage over the same directory stands in for a restart: it finds the seed file and
  // must reach the same seed.
  auto second = open_plugin_storage(dir / "store", "v1");
  EXPECT_EQ(loaded_text(*second, "seed"), "0123456789");
  // The single seal belongs to the first opening and the single unseal to the second; storing and
  // loading blobs add no calls.
  EXPECT_EQ(soft.calls("seal"), 1);
  EXPECT_EQ(soft.calls("unseal"), 1);
  // The full listing also shows that no temporary files remain after the writes.
  EXPECT_EQ(file_names(dir / "store"),
            (std::vector<std::string>{"wallet.seed.tpmp_blob", "wallet.tpmplugin_seal"}));
}

TEST(PluginTpmSecureBlobStorage, ConstructionRefusals) {
  TempDir dir;
  SoftTpm soft;
  soft.set_available(false);
  EXPECT_EQ(make_storage(dir.path()).error().message(),
            "Operation not supported: morva-tpm-plugin reports no usable TPM device");
  soft.set_available(true);

  // This opening leaves a sealed seed in the directory. Without it the next two cases would mint a
  // seed and never reach the unseal behaviour they set.
  ASSERT_TRUE(make_storage(dir.path()).has_value());
  soft.set_output("unseal", Bytes(31, 1));
  EXPECT_EQ(make_storage(dir.path()).error().message(),
            "Hardware security error: unsealed master has 31 bytes, expected 32");
  soft.set_fail("unseal", 6);
  EXPECT_EQ(make_storage(dir.path()).error().message(),
            "Hardware security error: morva-tpm-plugin unseal failed (code 6)");

  // A directory without a seed file is needed here, since only minting calls seal.
  TempDir fresh;
  soft.set_fail("seal", 4);
  EXPECT_EQ(make_storage(fresh.path()).error().message(),
            "Hardware security error: morva-tpm-plugin seal failed (code 4)");
  // No seed file may remain after a failed seal, or the next opening would try to unseal it.
  EXPECT_FALSE(std::filesystem::exists(fresh / "wallet.tpmplugin_seal"));

  // A regular file as the parent makes creating the directory fail with ENOTDIR, which is 20 on
  // Linux.
  write_bytes(dir / "file", {1});
  EXPECT_EQ(make_storage(dir / "file" / "x").error().message(),
            "Storage failed: create storage dir: Not a directory (os error 20)");
}

TEST(PluginTpmSecureBlobStorage, LostTpmStateMakesTheSeedUnrecoverable) {
  TempDir dir;
  SoftTpm soft;
  {
    // The variable holds for this block, so the seed is sealed under the state in device-a.
    ScopedEnv state("MORVA_SOFT_TPM_STATE", (dir / "device-a").string());
    ASSERT_TRUE(open_plugin_storage(dir / "store")->store("k", bytes_of("v")).has_value());
  }
  soft.reset();  // forget the device key; the next one comes from another file
  ScopedEnv state("MORVA_SOFT_TPM_STATE", (dir / "device-b").string());
  // The sealed file is still there, so construction must report the failed unseal rather than mint
  // a new seed over blobs it could not open.
  EXPECT_EQ(make_storage(dir / "store").error().message(),
            "Hardware security error: morva-tpm-plugin unseal failed (code 6)");
}

TEST(PluginTpmSecureBlobStorage, MissingBlobsAreKeyNotFound) {
  TempDir dir;
  SoftTpm soft;
  auto storage = open_plugin_storage(dir.path());
  EXPECT_EQ(storage->load("never").error(), KeyringError::key_not_found("never"));
  EXPECT_FALSE(storage->exists("never"));
  EXPECT_TRUE(storage->remove("never").has_value());

  // A directory under the blob's name exists but cannot be read as a file, so load must answer
  // with StorageFailed and not with KeyNotFound.
  std::filesystem::create_directory(dir / "wallet.odd.tpmp_blob");
  EXPECT_EQ(storage->load("odd").error().message(),
            "Storage failed: read blob odd: Is a directory (os error 21)");
}

TEST(PluginTpmSecureBlobStorage, KeyIdsAndTheirFiles) {
  TempDir dir;
  SoftTpm soft;
  auto storage = open_plugin_storage(dir.path());
  // These two ids would share a file if the encoding merely turned special characters into
  // underscores; both must keep their own secret.
  ASSERT_TRUE(storage->store("a/b.c", bytes_of("dotted")).has_value());
  ASSERT_TRUE(storage->store("a_b_c", bytes_of("plain")).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "wallet.a%2Fb%2Ec.tpmp_blob"));
  EXPECT_EQ(loaded_text(*storage, "a/b.c"), "dotted");
  EXPECT_EQ(loaded_text(*storage, "a_b_c"), "plain");
  // The per-blob key is bound to the id as given: a blob moved under another id does not open.
  std::filesystem::copy_file(dir / "wallet.a_b_c.tpmp_blob", dir / "wallet.moved.tpmp_blob");
  // The copied bytes are intact; decryption fails because the id "moved" leads to another key.
  EXPECT_TRUE(
      loaded_text(*storage, "moved").starts_with("error: Storage failed: decrypt (wrong key / corrupt): "));

  // The first name is a well-formed blob name for the empty key id and will be listed. The others
  // each break a rule: no room for an id, another alias, a temporary file's ending, an unencoded
  // dot, or a different suffix.
  for (const char* stray : {"wallet..tpmp_blob", "wallet.tpmp_blob", "other.x.tpmp_blob",
                            "wallet.y.tpmp_blob.1-2.tmp", "wallet.a.b.tpmp_blob", "wallet.z.blob"}) {
    write_bytes(dir / stray, Bytes(30, 1));
  }
  auto keys = storage->list_keys();
  ASSERT_TRUE(keys.has_value());
  // Directory order is unspecified, so the ids are sorted before the comparison.
  std::sort(keys->begin(), keys->end());
  // "moved" and the empty id appear although neither blob can be opened, because listing goes by
  // file names and does not decrypt.
  EXPECT_EQ(*keys, (std::vector<std::string>{"", "a/b.c", "a_b_c", "moved"}));
}

TEST(PluginTpmSecureBlobStorage, DamagedBlobs) {
  TempDir dir;
  SoftTpm soft;
  auto storage = open_plugin_storage(dir.path());
  // These lengths lie on either side of the 12-byte nonce limit: 11 bytes stop at the length
  // check, while 12 bytes get as far as decryption and fail there.
  write_bytes(dir / "wallet.short.tpmp_blob", Bytes(11, 0));
  write_bytes(dir / "wallet.nonce.tpmp_blob", Bytes(12, 0));
  EXPECT_EQ(storage->load("short").error().message(), "Storage failed: ciphertext too short");
  EXPECT_TRUE(storage->load("nonce").error().message().starts_with(
      "Storage failed: decrypt (wrong key / corrupt): "));
}

TEST(PluginTpmSecureBlobStorage, FreshSeedArchivesAPriorInstallation) {
  TempDir dir;
  SoftTpm soft;
  {
    // The prior installation must use the same directory and alias, because archiving is done for
    // one alias in one directory.
    auto software = SoftwareSecureBlobStorage::create(dir.path(), "wallet");
    ASSERT_TRUE((*software)->store("seed", bytes_of("old")).has_value());
  }
  auto storage = open_plugin_storage(dir.path());
  EXPECT_TRUE(std::filesystem::exists(dir / "wallet.master.key.superseded-pre-v8"));
  EXPECT_TRUE(std::filesystem::exists(dir / "wallet.seed.blob.superseded-pre-v8"));
  // The id "seed" is free for use again, since the old blob was moved to another name and the new
  // one has its own suffix.
  ASSERT_TRUE(storage->store("seed", bytes_of("new")).has_value());
  auto names_before = file_names(dir.path());
  // With the sealed seed present, construction takes the unseal branch, which does not archive, so
  // the directory listing must not change.
  open_plugin_storage(dir.path());  // unseals; archives nothing
  EXPECT_EQ(file_names(dir.path()), names_before);
  EXPECT_EQ(storage->describe(), "PluginTpmSecureBlobStorage:\n- Alias: wallet\n- Storage dir: \"" +
                                     dir.path().string() +
                                     "\"\n- Backend: morva-tpm-plugin (dlopen)\n- Hardware backed: true");
}

// The instantiation below reads this list twice, for the parameters and for the test names; one
// shared list keeps both in the same order.
const std::vector<std::string>& keystore_storages() {
  static const std::vector<std::string> names = {"software", "tpm"};
  return names;
}

class BlobTransportKeystoreOver : public ::testing::TestWithParam<std::string> {};

TEST_P(BlobTransportKeystoreOver, OverBothStorages) {
  const std::string& name = GetParam();
  TempDir dir;
  SoftTpm soft;
  SharedSecureBlobStorage storage;
  if (name == "software")
    storage = std::move(*SoftwareSecureBlobStorage::create(dir / "sw", "edge"));
  else
    storage = std::move(*make_storage(dir / "tpm"));
  BlobTransportKeystore keystore(storage);
  EXPECT_EQ(keystore.is_hardware_backed(), name == "tpm");
  // The keystore turns the storage's KeyNotFound into a successful result holding an empty
  // optional, hence the two separate checks here.
  auto missing = keystore.load("mesh");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(keystore.generate_and_store("mesh").has_value());
  auto generated = keystore.load("mesh");
  ASSERT_TRUE(generated.has_value() && generated->has_value());

  std::array<std::uint8_t, 64> identity{};
  identity.fill(0x5A);
  // Storing under "mesh" again replaces the generated identity, and index 63, the last of the 64
  // bytes, is then read back.
  ASSERT_TRUE(keystore.store("mesh", identity).has_value());
  EXPECT_EQ((*keystore.load("mesh"))->view()[63], 0x5A);

  // Written straight to the storage, so the 32-byte value does not pass through the keystore's
  // store; load must notice the wrong length itself.
  ASSERT_TRUE(storage->store("short", Bytes(32, 1)).has_value());
  EXPECT_EQ(keystore.load("short").error().message(),
            "Invalid key: transport identity short is 32 bytes, expected 64");
  ASSERT_TRUE(keystore.remove("mesh").has_value());
  EXPECT_FALSE(keystore.load("mesh")->has_value());
}

INSTANTIATE_TEST_SUITE_P(Rows, BlobTransportKeystoreOver, ::testing::ValuesIn(keystore_storages()),
                         morva::test::row_names(keystore_storages(), [](const std::string& n) { return n; }));

}  // namespace
}  // namespace morva::keyring
