// Key files: whole reads into wiping buffers and moving aside (writing them is tested in base).
#include "morva-keyring/storage/secret_file.hpp"

#include "base/test_rows.hpp"
#include "morva-keyring/keyring_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <vector>

namespace morva::keyring {
namespace {

using testing::file_names;
using testing::LogCapture;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Tests reading and moving key files against real files in temporary directories. Reads are
// checked for whole content and for distinct error codes, then once per row of mode_rows for the
// permission warning, which LogCapture picks up. The last test moves the same name aside
// repeatedly and checks that each earlier file survives.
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

struct ModeRow {
  mode_t mode;
  bool warned;
};

const std::vector<ModeRow>& mode_rows() {
  // A warning is due when any of the bits in 077 is set: 0640 leaves 040 and 0602 leaves 02, while
  // 0600 and 0400 leave nothing. The 0602 row covers write access without read access.
  static const std::vector<ModeRow> rows = {{0600, false}, {0400, false}, {0640, true},
                                            {0644, true},  {0602, true},  {0660, true}};
  return rows;
}

class SecretFileModes : public ::testing::TestWithParam<ModeRow> {};

// Key material others may read is still read, but never without a word.
TEST_P(SecretFileModes, AFileOthersMayReadIsWarnedAbout) {
  const ModeRow& row = GetParam();
  TempDir dir;
  write_bytes(dir / "seed", Bytes(32, 1));
  // chmod sets the exact mode of the row, which the process's umask does not alter.
  ASSERT_EQ(::chmod((dir / "seed").c_str(), row.mode), 0);
  LogCapture capture;
  ASSERT_TRUE(read_file(dir / "seed").has_value());
  const auto warning = capture.find("key file is accessible by group or others");
  // Comparing with the row catches a missing warning as well as an unwanted one; rows without a
  // warning end at the next line.
  ASSERT_EQ(warning.has_value(), row.warned);
  if (!warning) return;
  EXPECT_EQ(warning->target, LOG_STORAGE);
  EXPECT_EQ(warning->level, spdlog::level::warn);
  EXPECT_NE(warning->text.find(fmt::format("mode={:04o}", row.mode)), std::string::npos) << warning->text;
  EXPECT_NE(warning->text.find((dir / "seed").string()), std::string::npos) << warning->text;
}

INSTANTIATE_TEST_SUITE_P(Rows, SecretFileModes, ::testing::ValuesIn(mode_rows()),
                         morva::test::row_names(mode_rows(), [](const ModeRow& row) {
                           return fmt::format("mode {:04o}", row.mode);
                         }));

TEST(SecretFile, MoveAsideNeverReplaces) {
  TempDir dir;
  // Round 1 yields "k.old", round 2 finds that taken and yields "k.2.old", and round 3 yields
  // "k.3.old". The byte written is the round number, so the contents show which file went where.
  for (std::uint8_t round = 1; round <= 3; ++round) {
    write_bytes(dir / "k", {round});
    auto moved = move_aside(dir / "k", "old");
    ASSERT_TRUE(moved.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "k"));
  }
  EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"k.2.old", "k.3.old", "k.old"}));
  EXPECT_EQ(read_bytes(dir / "k.old"), Bytes{1});
  EXPECT_EQ(read_bytes(dir / "k.3.old"), Bytes{3});
  // A missing source is not a name clash, so move_aside returns the error at its first attempt
  // instead of trying further names.
  EXPECT_EQ(move_aside(dir / "absent", "old").error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace morva::keyring
