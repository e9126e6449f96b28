// Secret files: modes from creation, atomic replacement, keep-existing writes, cleanup of
// temporary files on failure, and private directories (created, tightened, or refused).
#include "base/secret_file.hpp"

#include "base/test_rows.hpp"
#include "base/test_temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace morva {
namespace {

namespace fs = std::filesystem;

using morva::test::TempDir;

// The umask belongs to the whole process, so the destructor puts back the value that ::umask
// returned when the new one was set. Without that, later tests in this binary would create their
// files under the changed mask.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

unsigned file_mode(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so a sticky
  // open directory reads as 01777. If stat failed, st is still zeroed and the result is 0.
  return st.st_mode & 07777;
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream-buffer iterators take each byte as it is, whitespace included. A file that cannot be
  // opened reads as empty, the same as an empty file.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const Bytes& content) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to compare with a fixed
  // list. Dot files are listed too, so a hidden leftover would show.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SecretFile, WritesMode0600EvenUnderAPermissiveUmask) {
  // With a mask of 0 nothing is trimmed from the mode asked for at creation, so the 0600 seen
  // below cannot be the umask's doing.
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
  // A plain stream creates the file with 0666 less the umask, for example 0644 under 022, so the
  // 0600 found after the replacement cannot come from this file.
  write_bytes(dir / "k", {9});
  ASSERT_TRUE(write_secret_file(dir / "k", Bytes{1}, ReplaceMode::Replace).has_value());
  EXPECT_EQ(read_bytes(dir / "k"), Bytes{1});
  EXPECT_EQ(file_mode(dir / "k"), 0600u);  // the replacement's mode, not the old file's

  // The refusal comes at the Rename stage, after the Write stage, so the directory listing below
  // also checks that this path cleans up after itself.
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
  // The missing parent is not created for the caller: the failure comes at the Write stage, before
  // any rename.
  auto no_dir = write_secret_file(dir / "missing" / "k", Bytes{1}, ReplaceMode::Replace);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().stage, SecretWriteError::Stage::Write);
  EXPECT_EQ(no_dir.error().error, std::errc::no_such_file_or_directory);

  fs::create_directory(dir / "target");
  fs::create_directory(dir / "target" / "inner");  // a non-empty directory cannot be replaced
  auto onto_dir = write_secret_file(dir / "target", Bytes{1}, ReplaceMode::Replace);
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_EQ(onto_dir.error().stage, SecretWriteError::Stage::Rename);
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"target"});
}

TEST(PrivateDirectory, CreatesMissingDirectoriesWith0700) {
  ScopedUmask open_umask(0);
  TempDir dir;
  ASSERT_TRUE(ensure_private_directory(dir / "a" / "b" / "c").has_value());
  // Every level made on the way is checked, not just the last one.
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(file_mode(dir.path() / sub), 0700u) << sub;

  write_bytes(dir / "file", {1});
  EXPECT_EQ(ensure_private_directory(dir / "file").error().message(), "Not a directory (os error 20)");
  EXPECT_EQ(ensure_private_directory(dir / "file" / "sub").error().message(),
            "Not a directory (os error 20)");
  // An empty path succeeds; it is what parent_path() gives for a bare file name.
  EXPECT_TRUE(ensure_private_directory("").has_value());
}

// Each mode has at least one group or other bit, down to 0701 with a single one. The static is
// built on first use, so the suite's values and its row names can both draw on it during static
// initialisation.
const std::vector<mode_t>& loose_modes() {
  static const std::vector<mode_t> modes = {0755, 0750, 0770, 0701, 0777, 01777};
  return modes;
}

class PrivateDirectoryLoose : public ::testing::TestWithParam<mode_t> {};

TEST_P(PrivateDirectoryLoose, TightensAnOpenDirectoryOfOurs) {
  TempDir dir;
  fs::create_directory(dir / "keys");
  write_bytes(dir / "keys" / "kept", {1});
  // chmod ignores the umask, so the directory gets exactly the row's mode.
  ASSERT_EQ(::chmod((dir / "keys").c_str(), GetParam()), 0);
  ASSERT_TRUE(ensure_private_directory(dir / "keys").has_value());
  EXPECT_EQ(file_mode(dir / "keys"), 0700u);
  EXPECT_EQ(read_bytes(dir / "keys" / "kept"), Bytes{1});  // contents are left alone
}

INSTANTIATE_TEST_SUITE_P(Rows, PrivateDirectoryLoose, ::testing::ValuesIn(loose_modes()),
                         morva::test::row_names(loose_modes(), [](mode_t mode) {
                           return fmt::format("mode {:04o}", mode);
                         }));

TEST(PrivateDirectory, LeavesAPrivateDirectoryAlone) {
  TempDir dir;
  // A directory that is already private is not touched (owner bits beyond rwx stay).
  fs::create_directory(dir / "tight");
  // 0500 has no group or other bits, so it counts as private although it is not 0700.
  ASSERT_EQ(::chmod((dir / "tight").c_str(), 0500), 0);
  ASSERT_TRUE(ensure_private_directory(dir / "tight").has_value());
  EXPECT_EQ(file_mode(dir / "tight"), 0500u);
}

TEST(PrivateDirectory, RefusesAnOpenDirectoryOfAnotherUser) {
  // As root we can hand a directory to another user; otherwise /tmp is one.
  TempDir dir;
  fs::path foreign = "/tmp";
  if (::geteuid() == 0) {
    foreign = dir / "theirs";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(foreign.c_str(), 0750), 0);
  }
  struct stat st{};
  ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
  // The test needs both a foreign owner and a group or other bit: 0750 & 077 is 050, so the
  // directory made as root qualifies. A /tmp owned by the current user skips the test.
  if (st.st_uid == ::geteuid() || (st.st_mode & 077) == 0)
    GTEST_SKIP() << "no open directory of another user";
  char mode[8];
  // Four octal digits and the terminator fit the buffer; 0750 prints as "0750" and 01777 as
  // "1777".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  auto refused = ensure_private_directory(foreign);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "directory " + foreign.string() + " has mode " + mode +
                                           " and is owned by another user (uid " + std::to_string(st.st_uid) +
                                           ")");
  EXPECT_EQ(file_mode(foreign), st.st_mode & 07777u);  // left as it was
}

}  // namespace
}  // namespace morva
