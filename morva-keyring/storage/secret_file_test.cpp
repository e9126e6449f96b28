// Key files: whole reads into wiping buffers and moving aside (writing them is tested in base).
#include "morva-keyring/storage/secret_file.hpp"

#include "morva-keyring/keyring_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace morva::keyring {
namespace {

using testing::file_names;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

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
