// SoftwareSecureBlobStorage: files and modes, the master key's life (created by store only),
// the refusal texts, listing, describe, and archiving a prior installation.
#include "morva-keyring/storage/software_secure_blob_storage.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "morva-keyring/keyring_test_support.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace morva::keyring {
namespace {

using testing::file_mode;
using testing::file_names;
using testing::loaded_text;
using testing::LogCapture;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Exercises the storage on real files in temporary directories, checking names, modes, contents
// and exact error texts. The master key is cached per object, so tests that need it read from disk
// again open a second object on the same directory, as a restart would. Files are also planted or
// damaged directly to reach states that the interface does not produce. Expected names start with
// "wallet" because that is this helper's default alias.
std::unique_ptr<SoftwareSecureBlobStorage> open_software_storage(const std::filesystem::path& dir,
                                                                 const std::string& alias = "wallet") {
  auto storage = SoftwareSecureBlobStorage::create(dir, alias);
  EXPECT_TRUE(storage.has_value()) << storage.error().message();
  return std::move(*storage);
}

// The nested path shows that missing parents get mode 0700 as well. The empty leaf shows that
// opening a storage writes no master key.
TEST(SoftwareSecureBlobStorage, CreateMakesAPrivateDirectoryAndTouchesNothingElse) {
  TempDir dir;
  LogCapture logs;
  auto storage = open_software_storage(dir / "keys" / "deep");
  EXPECT_EQ(file_mode(dir / "keys"), 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "keys" / "deep"));
  auto event = logs.find("SoftwareSecureBlobStorage initialized");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->target, "morva_keyring::storage");
  EXPECT_NE(event->text.find("alias=wallet"), std::string::npos);
  EXPECT_FALSE(storage->is_hardware_backed());

  auto bad_alias = SoftwareSecureBlobStorage::create(dir.path(), "../outside");
  ASSERT_FALSE(bad_alias.has_value());
  EXPECT_EQ(bad_alias.error().kind(), KeyringError::Kind::InvalidConfiguration);

  // A regular file in the middle of the path makes directory creation fail with ENOTDIR, which is
  // error 20 on Linux.
  write_bytes(dir / "file", {1});
  auto blocked = SoftwareSecureBlobStorage::create(dir / "file" / "sub", "wallet");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(),
            "Storage failed: Failed to create storage directory: Not a directory (os error 20)");
}

TEST(SoftwareSecureBlobStorage, AnOpenKeyDirectoryIsTightenedIfOursAndRefusedIfNot) {
  TempDir dir;
  // The mode is set by a separate chmod because the umask would otherwise influence what the new
  // directory gets.
  std::filesystem::create_directory(dir / "ours");
  ::chmod((dir / "ours").c_str(), 0755);
  ASSERT_TRUE(SoftwareSecureBlobStorage::create(dir / "ours", "wallet").has_value());
  EXPECT_EQ(file_mode(dir / "ours"), 0700u);

  // Skips the rest of the test only; the checks on our own directory have already run.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  std::filesystem::create_directory(dir / "theirs");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  ::chmod((dir / "theirs").c_str(), 0770);
  auto refused = SoftwareSecureBlobStorage::create(dir / "theirs", "wallet");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Storage failed: Failed to create storage directory: directory " +
                                           (dir / "theirs").string() +
                                           " has mode 0770 and is owned by another user (uid 65534)");
  // A refusal leaves the other user's directory with the mode it had.
  EXPECT_EQ(file_mode(dir / "theirs"), 0770u);
}

// Follows one secret from the first store to the files on disk and back.
TEST(SoftwareSecureBlobStorage, FirstStoreCreatesTheMasterKeyAndBlobWithMode0600) {
  TempDir dir;
  auto storage = open_software_storage(dir.path());
  ASSERT_TRUE(storage->store("seed", bytes_of("twelve bytes")).has_value());
  EXPECT_EQ(read_bytes(dir / "wallet.master.key").size(), 32u);
  EXPECT_EQ(file_mode(dir / "wallet.master.key"), 0600u);
  // The plaintext takes 12 bytes and sealing adds 28: a 12-byte nonce and the 16-byte GCM tag.
  EXPECT_EQ(read_bytes(dir / "wallet.seed.blob").size(), 12u + 28u);
  EXPECT_EQ(file_mode(dir / "wallet.seed.blob"), 0600u);
  // The exact listing also shows that no temporary file is left behind.
  EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"wallet.master.key", "wallet.seed.blob"}));
  EXPECT_EQ(loaded_text(*storage, "seed"), "twelve bytes");

  // A new object (a restart) reads the same master key.
  EXPECT_EQ(loaded_text(*open_software_storage(dir.path()), "seed"), "twelve bytes");
  // Rewriting replaces the blob; a fresh nonce each time.
  Bytes first = read_bytes(dir / "wallet.seed.blob");
  ASSERT_TRUE(storage->store("seed", bytes_of("twelve bytes")).has_value());
  EXPECT_NE(read_bytes(dir / "wallet.seed.blob"), first);
}

// Covers both ways a load can meet a missing master key: with no blob, and with a blob that has
// lost its key.
TEST(SoftwareSecureBlobStorage, LoadNeverCreatesAMasterKey) {
  TempDir dir;
  auto storage = open_software_storage(dir.path());
  auto missing = storage->load("never");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), KeyringError::key_not_found("never"));
  EXPECT_FALSE(std::filesystem::exists(dir / "wallet.master.key"));

  // A blob whose master key is gone stays an error; no new key is minted behind it.
  ASSERT_TRUE(storage->store("seed", bytes_of("s")).has_value());
  std::filesystem::remove(dir / "wallet.master.key");
  // A new object is needed here: `storage` still has the key in memory and would open the blob
  // even without the file.
  auto orphan = open_software_storage(dir.path())->load("seed");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message(),
            "Storage failed: Failed to read master key: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "wallet.master.key"));
}

// Two ids that differ just in punctuation must get separate files, load their own secrets and come
// back from the listing unchanged.
TEST(SoftwareSecureBlobStorage, KeyIdsThatTheOldRuleMergedStayApart) {
  TempDir dir;
  auto storage = open_software_storage(dir.path());
  ASSERT_TRUE(storage->store("a/b:c", bytes_of("slashed")).has_value());
  ASSERT_TRUE(storage->store("a_b_c", bytes_of("plain")).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "wallet.a%2Fb%3Ac.blob"));
  EXPECT_TRUE(std::filesystem::exists(dir / "wallet.a_b_c.blob"));
  EXPECT_EQ(loaded_text(*storage, "a/b:c"), "slashed");
  EXPECT_EQ(loaded_text(*storage, "a_b_c"), "plain");
  auto keys = storage->list_keys();
  ASSERT_TRUE(keys.has_value());
  // Directory iteration has no defined order, so the ids are sorted before the comparison.
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"a/b:c", "a_b_c"}));
  // The slashes in the id are encoded, so it adds no path component and the file stays directly in
  // the storage directory.
  EXPECT_EQ(storage->blob_path("../../etc/x").parent_path(), dir.path());
}

// One way of damaging a stored blob, with the start of the message it must give. The full message
// is not compared, since the cipher's own text follows.
struct DamagedFilesAndTheirTextsCase {
  const char* name;
  std::size_t blob_len;  // 0 = keep the real blob and flip a byte
  const char* message_start;
};

// The lengths sit on the format's edges: 11 is one short of a nonce, 12 is a nonce with nothing
// after it, and 27 is one short of nonce plus tag (12 + 16). The list is static because the suite
// below takes both its rows and their names from it.
const std::vector<DamagedFilesAndTheirTextsCase>& damaged_files_and_their_texts_cases() {
  static const std::vector<DamagedFilesAndTheirTextsCase> cases = {
      {"11 bytes", 11, "Storage failed: Encrypted data too short"},
      {"12 bytes", 12, "Storage failed: Decryption failed: "},
      {"27 bytes", 27, "Storage failed: Decryption failed: "},
      {"tampered", 0, "Storage failed: Decryption failed: "},
  };
  return cases;
}

class SoftwareSecureBlobStorageRows : public ::testing::TestWithParam<DamagedFilesAndTheirTextsCase> {};

// The intact blob of "secret" has 6 + 28 = 34 bytes, so each nonzero length in the table really
// cuts it.
TEST_P(SoftwareSecureBlobStorageRows, DamagedFilesAndTheirTexts) {
  const DamagedFilesAndTheirTextsCase& c = GetParam();
  TempDir dir;
  auto storage = open_software_storage(dir.path());
  ASSERT_TRUE(storage->store("k", bytes_of("secret")).has_value());
  Bytes blob = read_bytes(dir / "wallet.k.blob");
  if (c.blob_len == 0) {
    // Bytes 0 to 11 are the nonce, so byte 14 is the third byte of ciphertext. Flipping one bit of
    // it makes the GCM tag check fail.
    blob[14] ^= 1;
  } else {
    blob.resize(c.blob_len);
  }
  write_bytes(dir / "wallet.k.blob", blob);
  auto loaded = open_software_storage(dir.path())->load("k");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), KeyringError::Kind::StorageFailed);
  EXPECT_TRUE(loaded.error().message().starts_with(c.message_start)) << loaded.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, SoftwareSecureBlobStorageRows,
                         ::testing::ValuesIn(damaged_files_and_their_texts_cases()),
                         morva::test::row_names(damaged_files_and_their_texts_cases(),
                                                &DamagedFilesAndTheirTextsCase::name));

TEST(SoftwareSecureBlobStorage, BadMasterKeyFailsEveryStoreAndLoad) {
  TempDir dir;
  // The blob has to exist for the load below: `load` looks for it first and would otherwise answer
  // `key_not_found` without reaching the master key.
  write_bytes(dir / "wallet.k.blob", Bytes(40, 1));
  write_bytes(dir / "wallet.master.key", Bytes(31, 7));
  auto storage = open_software_storage(dir.path());
  EXPECT_EQ(storage->store("j", bytes_of("x")).error().message(),
            "Storage failed: Invalid master key length: 31");
  EXPECT_EQ(storage->load("k").error().message(), "Storage failed: Invalid master key length: 31");
  EXPECT_EQ(read_bytes(dir / "wallet.master.key").size(), 31u);  // never rewritten

  TempDir other;
  // A directory in the key file's place gives EISDIR, not "no such file", so `store` reports it
  // and does not go on to generate a key.
  std::filesystem::create_directory(other / "wallet.master.key");
  auto unreadable = open_software_storage(other.path())->store("j", bytes_of("x"));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(),
            "Storage failed: Failed to read master key: Is a directory (os error 21)");
}

// Races on two levels: threads sharing one object meet at its `init_lock_`, while the two objects
// meet at the key file, much as two processes would.
TEST(SoftwareSecureBlobStorage, ConcurrentFirstUseEndsWithOneMasterKey) {
  TempDir dir;
  auto shared = open_software_storage(dir.path());
  auto second_object = open_software_storage(dir.path());
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // Threads 0, 2 and 4 use the first object, and 1, 3 and 5 the second.
    const SecureBlobStorage& target =
        i % 2 == 0 ? static_cast<const SecureBlobStorage&>(*shared) : *second_object;
    // The index is captured by value because the loop goes on changing it. Both storages outlive
    // the threads, which are joined below.
    threads.emplace_back(
        [&target, i] { EXPECT_TRUE(target.store("k" + std::to_string(i), bytes_of("v")).has_value()); });
  }
  for (auto& t : threads) t.join();
  // A fresh object knows just the key on disk. A blob sealed under a key that lost the race would
  // fail to load here.
  auto fresh = open_software_storage(dir.path());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(loaded_text(*fresh, "k" + std::to_string(i)), "v") << i;
}

TEST(SoftwareSecureBlobStorage, ExistsAndRemove) {
  TempDir dir;
  LogCapture logs;
  auto storage = open_software_storage(dir.path());
  EXPECT_FALSE(storage->exists("k"));
  // Removing what is not there succeeds, and the next check shows that it logs no deletion.
  EXPECT_TRUE(storage->remove("k").has_value());
  EXPECT_FALSE(logs.find("Deleted blob").has_value());

  ASSERT_TRUE(storage->store("k", bytes_of("v")).has_value());
  EXPECT_TRUE(storage->exists("k"));
  EXPECT_TRUE(storage->remove("k").has_value());
  EXPECT_FALSE(storage->exists("k"));
  auto deleted = logs.find("Deleted blob");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->text, "Deleted blob key_id=k");
}

TEST(SoftwareSecureBlobStorage, ListKeysAndDescribe) {
  TempDir dir;
  auto storage = open_software_storage(dir.path());
  EXPECT_EQ(storage->describe(), "SoftwareSecureBlobStorage:\n- Alias: wallet\n- Storage dir: \"" +
                                     dir.path().string() + "\"\n- Hardware backed: false\n- Stored keys: []");
  ASSERT_TRUE(storage->store("one", bytes_of("1")).has_value());
  // Each stray fails a different test: "wallet.blob" has no room for an id, the temporary,
  // archived and ".key" names have the wrong ending, "other." is another alias, and "a%zz" does
  // not decode.
  for (const char* stray : {"wallet.blob", "wallet.two.blob.123-0.tmp", "other.three.blob",
                            "wallet.four.blob.superseded-pre-v8", "wallet.a%zz.blob", "wallet.p256.key"}) {
    write_bytes(dir / stray, {1});
  }
  // With 12 characters, exactly prefix plus suffix, this is the shortest name accepted, and its id
  // is empty.
  write_bytes(dir / "wallet..blob", Bytes(40, 1));  // the empty key id
  auto keys = storage->list_keys();
  ASSERT_TRUE(keys.has_value());
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"", "one"}));

  std::filesystem::remove(dir / "wallet..blob");
  EXPECT_TRUE(storage->describe().ends_with("\n- Stored keys: [\"one\"]"));
}

// Mixes files that must move with near misses that must stay, then runs the archiving again.
TEST(SoftwareSecureBlobStorage, ArchiveSupersededKeys) {
  TempDir dir;
  LogCapture logs;
  for (const char* name :
       {"wallet.master.key", "wallet.tpm_seal", "wallet.tpm_softfallback", "wallet.seed.blob",
        "wallet.old.tpm_blob", "wallet.p256.key", "wallet.seed.blob.9-1.tmp", "wallet.x.tpmp_blob",
        "other.master.key", "other.seed.blob", "wallet.a.blob.superseded-pre-v8", "walletx.seed.blob"}) {
    // Each file holds its own name as content, so the loop below can tell that every archive came
    // from the legacy path it is paired with.
    write_bytes(dir / name, to_bytes(name));
  }
  // An archive of an earlier round already holds the master key's archive name.
  write_bytes(dir / "wallet.master.key.superseded-pre-v8", {0xAA});

  auto moved = archive_superseded_keys(dir.path(), "wallet", "morva-tpm-plugin");
  std::vector<std::string> legacy_names;
  for (const auto& [legacy, archived] : moved) {
    legacy_names.push_back(legacy.filename().string());
    EXPECT_EQ(read_bytes(archived), to_bytes(legacy.filename().string()));
  }
  std::sort(legacy_names.begin(), legacy_names.end());
  EXPECT_EQ(legacy_names,
            (std::vector<std::string>{"wallet.master.key", "wallet.old.tpm_blob", "wallet.seed.blob",
                                      "wallet.tpm_seal", "wallet.tpm_softfallback"}));
  // The earlier archive keeps its single byte, and the newly moved key takes the numbered name,
  // which starts at 2.
  EXPECT_EQ(read_bytes(dir / "wallet.master.key.superseded-pre-v8"), Bytes{0xAA});
  EXPECT_TRUE(std::filesystem::exists(dir / "wallet.master.key.2.superseded-pre-v8"));
  for (const char* kept :
       {"wallet.p256.key", "wallet.seed.blob.9-1.tmp", "wallet.x.tpmp_blob", "other.master.key",
        "other.seed.blob", "wallet.a.blob.superseded-pre-v8", "walletx.seed.blob"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;
  }
  auto warned = logs.find("KEY SUPERSEDED");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, spdlog::level::warn);
  EXPECT_NE(warned->text.find("backend=morva-tpm-plugin"), std::string::npos);

  // Nothing is left to move on a second run, since the archived names are skipped. A missing
  // directory also gives an empty result, not an error.
  EXPECT_TRUE(archive_superseded_keys(dir.path(), "wallet", "morva-tpm-plugin").empty());
  EXPECT_TRUE(archive_superseded_keys(dir / "absent", "wallet", "morva-tpm-plugin").empty());
}

}  // namespace
}  // namespace morva::keyring
