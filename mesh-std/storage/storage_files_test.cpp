// The storage directory's files: byte layouts, damaged documents and entries, which directory
// entries are loaded, left or deleted, and what a failed write leaves behind.
#include "mesh-std/storage/storage_files.hpp"

#include "base/test_rows.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/rpc/value.hpp"
#include "mesh-std/storage/stack_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace morva::mesh {
namespace {

// Exercises the storage files through their public functions, on real files in a scratch directory
// and on byte strings built by hand. The fixture gives a test its own empty directory and removes
// it afterwards; small helpers plant raw files, read them back and build MessagePack values. The
// tests then check exact bytes on disk, which damaged entries are skipped or deleted, and that
// failed or repeated writes leave neither a changed old file nor a stray copy of a key.
class StorageDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel processes out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("morva-storage-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an interrupted run is cleared before the test
    // starts.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes straight to the final name, bypassing the code under test, so that damaged content and
  // odd names can be planted. The stream is a temporary, closed at the end of its statement, so
  // the bytes are in place on return.
  std::filesystem::path put(const std::filesystem::path& path, ByteView bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }

  std::filesystem::path dir_;
};

// A file that cannot be opened reads as empty, so callers compare the size or the content rather
// than rely on an error.
Bytes file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Sets the first two bytes; the remaining ones keep their default, which the expected file names
// take to be zero.
DestinationHash destination(std::uint8_t first, std::uint8_t second = 0) {
  DestinationHash d;
  d.bytes[0] = first;
  d.bytes[1] = second;
  return d;
}

// Dereferences without a check, so it suits values that are known to encode.
Bytes encoded(const RpcValue& value) { return *msgpack_encode(value); }

// The fill tells entries apart: bin(16, 1) and bin(16, 2) are two different destination keys,
// while bin(64) passes as a public key by its length.
RpcValue bin(std::size_t n, std::uint8_t fill = 1) { return RpcValue::of_bytes(Bytes(n, fill)); }

TEST_F(StorageDir, ByteLayouts) {
  const DestinationHash d = destination(0x00, 0xAB);
  EXPECT_EQ(storage::to_hex(d.bytes), "00ab0000000000000000000000000000");
  Key32 ratchet{};
  ratchet.fill(7);
  ASSERT_TRUE(save_known_ratchet(dir_ / "ratchets", d, ratchet, 8.0));
  const Bytes document = file(dir_ / "ratchets" / "00ab0000000000000000000000000000");
  ASSERT_EQ(document.size(), 61u);
  // 0x82 opens a map of two entries and 0xA7 a string of seven bytes, so "ratchet" has to be the
  // first key.
  EXPECT_EQ(Bytes(document.begin(), document.begin() + 9),
            (Bytes{0x82, 0xA7, 'r', 'a', 't', 'c', 'h', 'e', 't'}));
  // 0xCB marks a float 64, and big-endian 0x4020000000000000 is 8.0, the time passed to the save
  // above.
  EXPECT_EQ(Bytes(document.end() - 9, document.end()), (Bytes{0xCB, 0x40, 0x20, 0, 0, 0, 0, 0, 0}));

  // Empty collections still produce a document: a one-byte map header here and a one-byte array
  // header below, not an empty file.
  EXPECT_EQ(*encode_known_destinations({}), Bytes{0x80});
  EXPECT_EQ(*encode_packet_hashlist({}), Bytes{0x90});

  KnownDestinationMap one;
  one[d] = KnownDestination{Bytes(32, 0), std::nullopt, 1.5, {}};
  // A record without app data goes out with nil in the fourth place and must come back with the
  // field unset, not as an empty byte string.
  auto round = decode_known_destinations(*encode_known_destinations(one));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->at(d).timestamp, 1.5);
  EXPECT_FALSE(round->at(d).app_data.has_value());
}

// `known` and `hashlist` are the messages expected from the two decoders on the same bytes; null
// means that decoder is not run for the row.
struct StorageDocumentCase {
  const char* name;
  Bytes bytes;
  const char* known;
  const char* hashlist;
};

const std::vector<StorageDocumentCase>& storage_document_cases() {
  // A static local is built on first use, so the rows exist whenever the suite registration asks
  // for them. In the truncated row, 0x81 promises one entry and 0xC4 starts a bin whose length
  // byte is missing.
  static const std::vector<StorageDocumentCase> cases = {
      {"wrong document type", Bytes{0x90}, "serialization error: known_destinations: expected map", nullptr},
      {"wrong document type", Bytes{0x80}, nullptr, "serialization error: packet_hashlist: expected array"},
      {"truncated", Bytes{0x81, 0xC4}, "serialization error: msgpack decode error: unexpected end of input",
       "serialization error: msgpack decode error: unexpected end of input"},
      // A value that reads but does not convert keeps the converter's whole text.
      {"string not UTF-8", Bytes{0xA1, 0xFF},
       "serialization error: msgpack decode error: non-utf8 msgpack string",
       "serialization error: msgpack decode error: non-utf8 msgpack string"},
  };
  return cases;
}

class StorageDirDocuments : public ::testing::TestWithParam<StorageDocumentCase> {};

TEST_P(StorageDirDocuments, DamagedEntriesAreDroppedOneByOne) {
  const StorageDocumentCase& c = GetParam();
  if (c.known) {
    // Calling `error()` requires a failed result, so these rows hold just documents that must be
    // refused as a whole.
    EXPECT_EQ(decode_known_destinations(c.bytes).error().message(), c.known) << c.name;
  }
  if (c.hashlist) {
    EXPECT_EQ(decode_packet_hashlist(c.bytes).error().message(), c.hashlist) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StorageDirDocuments, ::testing::ValuesIn(storage_document_cases()),
                         morva::test::row_names(storage_document_cases(), &StorageDocumentCase::name));

TEST_F(StorageDir, DamagedEntriesAreDroppedOneByOne) {
  // The argument order mirrors the stored list, so a row below can damage one field and leave the
  // other three sound.
  const auto record = [](RpcValue timestamp, RpcValue packet_hash, RpcValue key, RpcValue app_data) {
    return RpcValue::list(
        {std::move(timestamp), std::move(packet_hash), std::move(key), std::move(app_data)});
  };
  RpcValue map = RpcValue::dict();
  map.set(bin(16, 1), record(RpcValue::of_float(1.0), bin(32, 9), bin(64), bin(3)));  // kept
  map.set(bin(16, 2),
          record(RpcValue::of_int(5), RpcValue::none(), bin(64), bin(0)));  // nil hash, empty app data
  map.set(bin(16, 3), record(RpcValue::of_float(1.0), bin(32), bin(63), RpcValue::none()));  // short key
  map.set(bin(15, 4), record(RpcValue::of_float(1.0), bin(32), bin(64), RpcValue::none()));  // short hash
  map.set(bin(16, 5), RpcValue::list({RpcValue::of_float(1.0)}));                            // not 4 elements
  map.set(bin(16, 6), record(RpcValue::of_string("x"), bin(32), bin(64), RpcValue::none()));  // bad time
  auto decoded = decode_known_destinations(encoded(map));
  ASSERT_TRUE(decoded.has_value());
  // Of the six entries, the first two survive. The other four fail on key length, hash length,
  // element count and timestamp kind in turn.
  ASSERT_EQ(decoded->size(), 2u);
  DestinationHash first, second;
  first.bytes.fill(1);
  second.bytes.fill(2);
  EXPECT_EQ(decoded->at(first).app_data, (Bytes{1, 1, 1}));
  // The second record shows the defaults together: a nil hash became 32 zeros, integer 5 became
  // 5.0, and the empty app data became none.
  EXPECT_EQ(decoded->at(second).packet_hash, Bytes(32, 0));
  EXPECT_EQ(decoded->at(second).timestamp, 5.0);
  EXPECT_FALSE(decoded->at(second).app_data.has_value());

  // One item is a byte short, one is a str of the right length and one is a number. The str alone
  // is accepted, so the result holds a single hash starting with 'h'.
  RpcValue hashes = RpcValue::list({bin(31), RpcValue::of_string(std::string(32, 'h')), RpcValue::of_int(3)});
  auto list = decode_packet_hashlist(encoded(hashes));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->begin()->at(0), 'h');

  EXPECT_TRUE(load_known_destinations(dir_ / "absent")->empty());
  EXPECT_TRUE(load_packet_hashlist(dir_ / "absent")->empty());
  // The directory itself is passed as the file: the open succeeds, the read fails, and the
  // system's text must come through. Unlike an absent file, this is not treated as empty.
  EXPECT_EQ(load_known_destinations(dir_).error().message(), "storage error: Is a directory (os error 21)");
}

TEST_F(StorageDir, RatchetDirectoriesLoadLeaveOrDelete) {
  const auto ratchets = dir_ / "ratchets";
  const auto keys = dir_ / "ratchetkeys";
  const std::string hex = "000102030405060708090a0b0c0d0e0f";
  RpcValue valid = RpcValue::dict();
  valid.set("ratchet", bin(32, 5));
  // An integer on purpose: it must be read as 100.0, although the writer stores a float.
  valid.set("received", RpcValue::of_int(100));
  // A copy with one unknown string key, which must not make the document invalid.
  RpcValue noted = valid;
  noted.set("note", RpcValue::of_string("kept"));
  // Well formed but without "received", so the loader must treat it as damaged.
  RpcValue unreceived = RpcValue::dict();
  unreceived.set("ratchet", bin(32, 5));
  // `loaded` says whether the entry must appear in the result, `stays` whether its file must still
  // exist afterwards. A foreign name is not loaded but stays; a damaged ratchet is neither loaded
  // nor kept.
  struct Entry {
    std::string name;
    Bytes content;
    bool loaded;
    bool stays;
  };
  // Names fail by length (".tmp", ".out", two extra digits) or by digits ("zz"), while upper-case
  // hex is accepted. Content fails by a missing key, by 0xC1, a byte MessagePack leaves unused,
  // and by being empty.
  const Entry entries[] = {
      {hex, encoded(valid), true, true},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", encoded(noted), true, true},
      {hex + ".tmp", encoded(valid), false, true},
      {hex + ".out", encoded(valid), false, true},
      {hex + "00", encoded(valid), false, true},
      {"zz" + hex.substr(2), encoded(valid), false, true},
      {"11111111111111111111111111111111", encoded(unreceived), false, false},
      {"22222222222222222222222222222222", Bytes{0xC1}, false, false},
      {"33333333333333333333333333333333", Bytes{}, false, false},
  };
  for (const Entry& e : entries) put(ratchets / e.name, e.content);
  // Loading is also what deletes the damaged files, so the existence checks have to come after it.
  auto loaded = load_known_ratchets(ratchets);
  ASSERT_TRUE(loaded.has_value());
  std::size_t expected_loaded = 0;
  for (const Entry& e : entries) {
    EXPECT_EQ(std::filesystem::exists(ratchets / e.name), e.stays) << e.name;
    // The bool adds 0 or 1; two entries are marked as loaded, so the count ends at 2.
    expected_loaded += e.loaded;
  }
  EXPECT_EQ(loaded->size(), expected_loaded);
  for (const StoredRatchet& r : *loaded) {
    EXPECT_EQ(r.received, 100.0);
    EXPECT_EQ(r.ratchet[0], 5);
  }

  // Three arbitrary bytes are enough, because key files are not decoded. The empty file must go,
  // and the ".tmp" file must stay unread.
  put(keys / hex, Bytes{1, 2, 3});
  put(keys / "44444444444444444444444444444444", Bytes{});
  put(keys / (hex + ".tmp"), Bytes{9});
  auto stored = load_ratchet_keys(keys);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->at(0).second, (Bytes{1, 2, 3}));
  EXPECT_FALSE(std::filesystem::exists(keys / "44444444444444444444444444444444"));
  EXPECT_TRUE(std::filesystem::exists(keys / (hex + ".tmp")));
  EXPECT_TRUE(load_known_ratchets(dir_ / "absent")->empty());

  remove_known_ratchet(ratchets, destination(0));  // no such file: nothing happens
}

TEST_F(StorageDir, FailedWritesLeaveTheOldFile) {
  // `write_atomic` does not create directories, so the open of the temporary file is what fails
  // here.
  auto no_parent = storage::write_atomic(dir_ / "missing" / "known_destinations", Bytes{0x80});
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().message(),
            "storage error: Failed to write temp file: No such file or directory (os error 2)");

  // The final name is a non-empty directory: the rename fails, and a secret's temporary file
  // goes with the failure rather than leave a copy of the key behind.
  put(dir_ / "transport_identity" / "inside", Bytes{1});
  // A fixed seed makes the generated identities the same on each run.
  DeterministicRandomSource random(3);
  auto saved = FileIdentityStore::save(dir_ / "transport_identity", MeshIdentity::generate(random));
  ASSERT_FALSE(saved.has_value());
  // The text begins directly with the step that failed: `save` hands on the error's detail without
  // the "storage error: " prefix seen in the check above.
  EXPECT_TRUE(saved.error().message().starts_with("Failed to rename temp file: ")) << saved.error().message();
  // The one entry left is the target directory itself; a temporary file that had not been removed
  // would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()),
            1);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "transport_identity" / "inside"));

  // Key files are owner-only from creation.
  const MeshIdentity identity = MeshIdentity::generate(random);
  ASSERT_TRUE(FileIdentityStore::save(dir_ / "id", identity));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "id").c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = FileIdentityStore::load(dir_ / "id");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  // Comparing the hashes shows that the 64 bytes came back as the same identity, not merely as
  // some valid one.
  EXPECT_EQ((*loaded)->identity_hash(), identity.identity_hash());
  // The directory does not exist yet, so this also covers its creation by the save.
  ASSERT_TRUE(save_ratchet_keys(dir_ / "ratchetkeys", destination(1), Bytes{1}));
  ASSERT_EQ(::stat((dir_ / "ratchetkeys" / storage::to_hex(destination(1).bytes)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Secret files are written whole under a fresh name and renamed into place: an earlier stray
// "{name}.tmp" (here a link to a file elsewhere) is neither followed nor taken over, and the
// directory that holds a secret is made owner-only.
TEST_F(StorageDir, SecretFilesUseFreshTemporaryNamesInAPrivateDirectory) {
  const std::filesystem::path elsewhere = put(dir_ / "elsewhere", Bytes{1, 2, 3});
  const std::filesystem::path keys = dir_ / "node";
  std::filesystem::create_directories(keys);
  // Set explicitly because the mode after creation depends on the umask. The check for 0700
  // further down needs a directory that starts out wider.
  ASSERT_EQ(::chmod(keys.c_str(), 0755), 0);
  // This is the very name `temp_path_for` would give for the identity file, so a secret writer
  // using that predictable name would run into the link.
  std::filesystem::create_symlink(elsewhere, keys / "transport_identity.tmp");
  DeterministicRandomSource random(4);
  const MeshIdentity identity = MeshIdentity::generate(random);
  ASSERT_TRUE(FileIdentityStore::save(keys / "transport_identity", identity));
  // Unchanged content shows the link was not written through, and the next check that the link
  // itself was not replaced.
  EXPECT_EQ(file(elsewhere), (Bytes{1, 2, 3}));
  EXPECT_TRUE(std::filesystem::is_symlink(keys / "transport_identity.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  // Saving tightened the existing directory from 0755 to 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*FileIdentityStore::load(keys / "transport_identity"))->identity_hash(),
            identity.identity_hash());

  // A ratchet-key file over an older one: replaced whole, no temporary file left.
  ASSERT_TRUE(save_ratchet_keys(keys / "ratchetkeys", destination(2), Bytes{1}));
  // Saved twice for the same destination with different lengths: appending would give {1, 2, 2},
  // so {2, 2} proves a replacement.
  ASSERT_TRUE(save_ratchet_keys(keys / "ratchetkeys", destination(2), Bytes{2, 2}));
  EXPECT_EQ(file(keys / "ratchetkeys" / storage::to_hex(destination(2).bytes)), (Bytes{2, 2}));
  // A count of one means that neither save left its temporary file beside the final one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keys / "ratchetkeys"),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace morva::mesh
