// The file-backed table storage: what opening loads, what a flush writes (and when it writes
// nothing), the merge with another writer's records, packet-hash generations, ratchet files and
// their clock conversion, and a failed write that is retried.
#include "mesh-std/storage/file_storage.hpp"

#include "base/test_must.hpp"
#include "mesh-core/random.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace morva::mesh {
namespace {
namespace file_storage_cases {

class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("morva-file-storage-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<FileStorage> open(std::uint64_t epoch_offset_ms = 1000000) {
    auto storage = FileStorage::open(dir_, epoch_offset_ms);
    EXPECT_TRUE(storage.has_value());
    return std::move(*storage);
  }

  std::filesystem::path dir_;
};

DestinationHash destination(std::uint8_t n) {
  DestinationHash d;
  d.bytes.fill(n);
  return d;
}

Hash32 packet(std::uint32_t n) {
  Hash32 h{};
  for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return h;
}

MeshIdentity identity(std::uint64_t seed) {
  DeterministicRandomSource random(seed);
  return MeshIdentity::generate(random);
}

// 64 public-key bytes whose Ed25519 half is no curve point.
std::array<std::uint8_t, 64> invalid_keys() {
  std::array<std::uint8_t, 64> keys{};
  for (std::uint8_t y = 2;; ++y) {
    keys[32] = y;
    if (!MeshIdentity::from_public_key_slice(keys)) return keys;
  }
}

TEST_F(FileStorageTest, FreshDirectoryAndNothingDirty) {
  auto storage = open();
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
  storage->flush();
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// The storage directory holds private keys: a new one is made owner-only, an existing one of
// ours with wider modes is tightened, and one that another user owns is refused.
TEST_F(FileStorageTest, StorageDirectoryIsOwnerOnly) {
  auto mode_of = [](const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  const mode_t old_umask = ::umask(022);
  const bool made = FileStorage::open(dir_ / "new" / "storage").has_value();
  ::umask(old_umask);
  ASSERT_TRUE(made);
  EXPECT_EQ(mode_of(dir_ / "new" / "storage"), 0700u);

  std::filesystem::create_directories(dir_ / "loose");
  ASSERT_EQ(::chmod((dir_ / "loose").c_str(), 0777), 0);
  ASSERT_TRUE(FileStorage::open(dir_ / "loose").has_value());
  EXPECT_EQ(mode_of(dir_ / "loose"), 0700u);

  std::filesystem::create_directories(dir_ / "theirs");
  ASSERT_EQ(::chmod((dir_ / "theirs").c_str(), 0755), 0);
  if (::chown((dir_ / "theirs").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give a directory to another user here";
  }
  auto refused = FileStorage::open(dir_ / "theirs");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "storage error: Failed to create storage dir: directory " + (dir_ / "theirs").string() +
                " has mode 0755 and is owned by another user (uid " + std::to_string(::geteuid() + 1) + ")");
  EXPECT_EQ(mode_of(dir_ / "theirs"), 0755u);
}

TEST_F(FileStorageTest, FlushMergesWithTheFileAndKeepsUnusableRecords) {
  KnownDestinationMap on_disk;
  on_disk[destination(1)] = KnownDestination{Bytes(32, 7), Bytes{1}, 10.0, invalid_keys()};
  on_disk[destination(2)] =
      KnownDestination{Bytes(32, 8), std::nullopt, 20.0, identity(2).public_key_bytes()};
  std::filesystem::create_directories(dir_);
  ASSERT_TRUE(save_known_destinations(dir_ / "known_destinations", on_disk));

  auto storage = open();
  EXPECT_FALSE(storage->memory().known_destination(destination(1)));  // not a valid identity
  EXPECT_TRUE(storage->memory().known_destination(destination(2)));
  EXPECT_FALSE(storage->known_destinations_dirty());

  // Another writer adds a record after the opening.
  on_disk[destination(3)] =
      KnownDestination{Bytes(32, 9), std::nullopt, 30.0, identity(3).public_key_bytes()};
  ASSERT_TRUE(save_known_destinations(dir_ / "known_destinations", on_disk));

  storage->remember_known_destination(destination(4), identity(4));
  EXPECT_TRUE(storage->known_destinations_dirty());
  storage->flush();
  EXPECT_FALSE(storage->known_destinations_dirty());
  auto written = load_known_destinations(dir_ / "known_destinations");
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(written->size(), 4u);
  EXPECT_EQ(written->at(destination(1)).timestamp, 10.0);  // no identity in memory: untouched
  EXPECT_EQ(written->at(destination(1)).app_data, Bytes{1});
  EXPECT_GT(written->at(destination(2)).timestamp, 20.0);  // rewritten with the flush time
  EXPECT_EQ(written->at(destination(2)).packet_hash, Bytes(32, 8));
  EXPECT_EQ(written->at(destination(3)).timestamp, 30.0);  // the other writer's record survives
  EXPECT_EQ(written->at(destination(4)).packet_hash, Bytes(32, 0));
  EXPECT_EQ(written->at(destination(4)).public_key, identity(4).public_key_bytes());
}

// The records are held once, in memory: one that memory let go at its capacity keeps what an
// earlier flush wrote for it, and a record of the file keeps its packet hash and data.
TEST_F(FileStorageTest, RecordsMemoryLetGoStayInTheFile) {
  KnownDestinationMap on_disk;
  on_disk[destination(0)] = KnownDestination{Bytes(32, 5), Bytes{9}, 10.0, identity(1).public_key_bytes()};
  std::filesystem::create_directories(dir_);
  ASSERT_TRUE(save_known_destinations(dir_ / "known_destinations", on_disk));
  // A file bound above memory's capacity, so that the file keeps what memory lets go.
  auto opened = FileStorage::open(dir_, 1000000, 2 * KNOWN_DESTINATION_CAPACITY);
  ASSERT_TRUE(opened.has_value());
  auto& storage = *opened;
  storage->flush();  // nothing changed: the file stays as it was
  EXPECT_EQ(load_known_destinations(dir_ / "known_destinations")->at(destination(0)).timestamp, 10.0);

  storage->remember_known_destination(destination(0), identity(1));
  storage->flush();
  const auto first = load_known_destinations(dir_ / "known_destinations");
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->at(destination(0)).packet_hash, Bytes(32, 5));
  EXPECT_EQ(first->at(destination(0)).app_data, Bytes{9});
  EXPECT_GT(first->at(destination(0)).timestamp, 10.0);

  // Memory's whole capacity of larger hashes evicts destination(0), the smallest.
  const MeshIdentity other = identity(2);
  for (std::uint32_t n = 1; n <= KNOWN_DESTINATION_CAPACITY; ++n) {
    DestinationHash d;
    for (int i = 0; i < 4; ++i) d.bytes[12 + i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
    storage->remember_known_destination(d, other);
  }
  ASSERT_FALSE(storage->memory().known_destination(destination(0)));
  storage->flush();
  const auto second = load_known_destinations(dir_ / "known_destinations");
  ASSERT_EQ(second->size(), KNOWN_DESTINATION_CAPACITY + 1);
  EXPECT_EQ(second->at(destination(0)).timestamp, first->at(destination(0)).timestamp);
  EXPECT_EQ(second->at(destination(0)).public_key, identity(1).public_key_bytes());
  EXPECT_EQ(second->at(destination(0)).app_data, Bytes{9});
}

TEST_F(FileStorageTest, KnownDestinationsStayWithinTheirBound) {
  KnownDestinationMap on_disk;
  for (std::uint8_t n = 1; n <= 12; ++n) {
    on_disk[destination(n)] =
        KnownDestination{Bytes(32, 0), std::nullopt, static_cast<double>(n), invalid_keys()};
  }
  std::filesystem::create_directories(dir_);
  ASSERT_TRUE(save_known_destinations(dir_ / "known_destinations", on_disk));
  auto opened = FileStorage::open(dir_, 0, 10);
  ASSERT_TRUE(opened.has_value());
  (*opened)->remember_known_destination(destination(100), identity(100));
  (*opened)->flush();
  auto written = load_known_destinations(dir_ / "known_destinations");
  ASSERT_EQ(written->size(), 10u);
  EXPECT_TRUE(written->contains(destination(100)));  // known in memory: kept
  EXPECT_FALSE(written->contains(destination(3)));   // the oldest without an identity went first
  EXPECT_TRUE(written->contains(destination(4)));
}

TEST_F(FileStorageTest, PacketHashGenerationsAndTheirFile) {
  auto storage = open();
  storage->add_packet_hash(packet(0));
  storage->flush();
  EXPECT_FALSE(storage->packet_hashes_dirty());
  storage->add_packet_hash(packet(0));  // already present: still dirty
  EXPECT_TRUE(storage->packet_hashes_dirty());
  for (std::uint32_t n = 1; n <= 50000; ++n) storage->add_packet_hash(packet(n));
  // The 50001st hash rotated the generations; the older ones are still known.
  EXPECT_TRUE(storage->has_packet_hash(packet(0)));
  EXPECT_TRUE(storage->has_packet_hash(packet(50000)));
  EXPECT_FALSE(storage->has_packet_hash(packet(50001)));
  storage->flush();
  auto listed = load_packet_hashlist(dir_ / "packet_hashlist");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 50001u);

  auto reopened = open();
  EXPECT_TRUE(reopened->has_packet_hash(packet(12345)));
}

TEST_F(FileStorageTest, RatchetFilesFollowTheTables) {
  auto storage = open(3000);
  Key32 ratchet{};
  ratchet.fill(4);
  storage->remember_ratchet(destination(1), ratchet, 5000);
  storage->remember_ratchet(destination(2), ratchet, 6000);
  auto files = load_known_ratchets(dir_ / "ratchets");
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  for (const StoredRatchet& r : *files) {
    EXPECT_EQ(r.received, r.destination == destination(1) ? 8.0 : 9.0);
  }
  storage->store_ratchet_keys(destination(5), Bytes{1, 2});
  EXPECT_EQ(storage->memory().ratchet_keys(destination(5)), (Bytes{1, 2}));

  EXPECT_EQ(storage->expire_ratchets(7000, 0), 2u);
  EXPECT_TRUE(load_known_ratchets(dir_ / "ratchets")->empty());
  EXPECT_FALSE(storage->memory().known_ratchet(destination(1)).has_value());

  // Opened again with node time 0 at UNIX 10 s: a ratchet from 8 s enters at 0, one from 15 s at 5000.
  storage->remember_ratchet(destination(1), ratchet, 5000);   // received 8.0
  storage->remember_ratchet(destination(2), ratchet, 12000);  // received 15.0
  auto reopened = open(10000);
  EXPECT_EQ(reopened->memory().known_ratchet(destination(1))->learned_at, 0u);
  EXPECT_EQ(reopened->memory().known_ratchet(destination(2))->learned_at, 5000u);
  EXPECT_EQ(reopened->memory().ratchet_keys(destination(5)), (Bytes{1, 2}));
}

TEST_F(FileStorageTest, FailedFlushKeepsTheOldFileAndRetries) {
  auto storage = open();
  storage->remember_known_destination(destination(1), identity(1));
  storage->flush();
  const auto before = load_known_destinations(dir_ / "known_destinations");
  ASSERT_EQ(before->size(), 1u);

  storage->remember_known_destination(destination(2), identity(2));
  std::filesystem::create_directories(dir_ / "known_destinations.tmp" / "blocker");
  storage->flush();
  EXPECT_TRUE(storage->known_destinations_dirty());
  EXPECT_EQ(load_known_destinations(dir_ / "known_destinations")->size(), 1u);

  std::filesystem::remove_all(dir_ / "known_destinations.tmp");
  storage->flush();
  EXPECT_FALSE(storage->known_destinations_dirty());
  EXPECT_EQ(load_known_destinations(dir_ / "known_destinations")->size(), 2u);
}

TEST_F(FileStorageTest, DamagedFilesAtOpeningStartEmpty) {
  std::filesystem::create_directories(dir_);
  (void)morva::test::write_file(dir_ / "known_destinations", "\x91");
  (void)morva::test::write_file(dir_ / "packet_hashlist", "\x80");
  auto storage = open();
  EXPECT_TRUE(storage->memory().known_destinations().empty());
  EXPECT_FALSE(storage->has_packet_hash(packet(0)));
  storage->remember_known_destination(destination(1), identity(1));
  storage->flush();
  EXPECT_EQ(load_known_destinations(dir_ / "known_destinations")->size(), 1u);
}

}  // namespace file_storage_cases
}  // namespace
}  // namespace morva::mesh
