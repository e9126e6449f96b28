// Secret files: modes from creation, atomic replacement, keep-existing writes, cleanup of
// temporary files on failure, private directories and moving aside.
#include "morva-keyring/storage/secret_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "morva-keyring/keyring_test_support.hpp"

namespace morva::keyring {
namespace {

using testing::file_mode;
using testing::file_names;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(SecretFile, WritesMode0600EvenUnderAPermissiveUmask) {
  ScopedUmask open_umask(0);
  TempDir dir;
  auto written = write_secret_file(dir / "k", Bytes{1, 2, 3}, ReplaceMode::Replace);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(file_mode(dir / "k"), 0600u);
  EXPECT_EQ(read_bytes(dir / "k"), (Bytes{1, 2, 3}));
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"k"});  // no temporary left
}

TEST(SecretFile, ReplaceAndKeepExisting) {
  TempDir dir;
  write_bytes(dir / "k", {9});
  ASSERT_TRUE(write_secret_file(dir / "k", Bytes{1}, ReplaceMode::Replace).has_value());
  EXPECT_EQ(read_bytes(dir / "k"), Bytes{1});

  auto kept = write_secret_file(dir / "k", Bytes{2}, ReplaceMode::KeepExisting);
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(kept.error().already_exists());
  EXPECT_EQ(kept.error().stage, SecretWriteError::Stage::Rename);
  EXPECT_EQ(read_bytes(dir / "k"), Bytes{1});
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"k"});

  ASSERT_TRUE(write_secret_file(dir / "fresh", Bytes{3}, ReplaceMode::KeepExisting).has_value());
  EXPECT_EQ(read_bytes(dir / "fresh"), Bytes{3});
}

TEST(SecretFile, FailuresNameTheirStageAndLeaveNoTemporary) {
  TempDir dir;
  auto no_dir = write_secret_file(dir / "missing" / "k", Bytes{1}, ReplaceMode::Replace);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().stage, SecretWriteError::Stage::Write);
  EXPECT_EQ(no_dir.error().error, std::errc::no_such_file_or_directory);

  std::filesystem::create_directory(dir / "target");
  std::filesystem::create_directory(dir / "target" / "inner");  // a non-empty directory cannot be replaced
  auto onto_dir = write_secret_file(dir / "target", Bytes{1}, ReplaceMode::Replace);
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_EQ(onto_dir.error().stage, SecretWriteError::Stage::Rename);
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"target"});
}

TEST(SecretFile, PrivateDirectories) {
  ScopedUmask open_umask(0);
  TempDir dir;
  ASSERT_TRUE(create_private_directories(dir / "a" / "b" / "c").has_value());
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(file_mode(dir.path() / sub), 0700u) << sub;

  std::filesystem::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  ASSERT_TRUE(create_private_directories(dir / "open").has_value());
  EXPECT_EQ(file_mode(dir / "open"), 0755u);  // an existing directory is the operator's choice

  write_bytes(dir / "file", {1});
  auto blocked = create_private_directories(dir / "file" / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
  EXPECT_TRUE(create_private_directories("").has_value());
}

TEST(SecretFile, ReadFile) {
  TempDir dir;
  write_bytes(dir / "k", Bytes(5000, 7));
  auto content = read_file(dir / "k");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->size(), 5000u);
  EXPECT_EQ(read_file(dir / "none").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir.path()).error(), std::errc::is_a_directory);
  EXPECT_EQ(system_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
            "No such file or directory (os error 2)");
}

TEST(SecretFile, MoveAsideNeverReplaces) {
  TempDir dir;
  for (std::uint8_t round = 1; round <= 3; ++round) {
    write_bytes(dir / "k", {round});
    auto moved = move_aside(dir / "k", "old");
    ASSERT_TRUE(moved.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "k"));
  }
  EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"k.2.old", "k.3.old", "k.old"}));
  EXPECT_EQ(read_bytes(dir / "k.old"), Bytes{1});
  EXPECT_EQ(read_bytes(dir / "k.3.old"), Bytes{3});
  EXPECT_EQ(move_aside(dir / "absent", "old").error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace morva::keyring
