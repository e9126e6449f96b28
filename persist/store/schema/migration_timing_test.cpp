// The migration timing log: file naming, the line's exact shape, and silence on every failure.
#include "persist/store/schema/migration_timing.hpp"

#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace morva::persist::store {
namespace {

using testing::TempDir;

// Each test points the environment variable at a path in the temporary directory, calls
// log_migration_timing, which looks the variable up anew on every call, and reads the resulting
// file back.
class TimingLogTest : public ::testing::Test {
 protected:
  // The environment outlives a test within one process, so a leftover value would make the next
  // test's unset case write a log.
  void TearDown() override { unsetenv(std::string(MIGRATION_TIMING_LOG_ENV).c_str()); }
  static void set_log(const std::string& value) {
    setenv(std::string(MIGRATION_TIMING_LOG_ENV).c_str(), value.c_str(), 1);
  }
  // A file that cannot be opened reads as empty text, so a non-empty result also proves that the
  // file exists.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string pid() { return std::to_string(getpid()); }

  TempDir dir_;
};

TEST_F(TimingLogTest, AppendsOneCompactJsonLinePerRunToTheProcessFile) {
  set_log(dir_.file("mt.log"));
  // Whole microseconds are kept and the rest dropped: 2,500,123,999 ns gives 2500123, and the 999
  // ns below gives 0.
  log_migration_timing({"89,90,91", std::chrono::nanoseconds(2'500'123'999), "sqlite", 3});
  log_migration_timing({"", std::chrono::nanoseconds(999), "postgres", 0});
  std::string text = read(dir_.file("mt.log") + "." + pid());
  // {"unix_ms":<13 digits>,... : the clock part varies, the rest is exact.
  auto expect_line = [](std::string_view line, std::string_view rest) {
    constexpr std::string_view HEAD = "{\"unix_ms\":";
    ASSERT_TRUE(line.starts_with(HEAD)) << line;
    // Thirteen digits hold for millisecond clocks from 2001 to 2286; a clock set outside that
    // range fails here.
    std::size_t digits = line.find_first_not_of("0123456789", HEAD.size()) - HEAD.size();
    EXPECT_EQ(digits, 13u) << line;
    EXPECT_EQ(line.substr(HEAD.size() + digits), rest);
  };
  std::size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  ASSERT_TRUE(text.ends_with("\n"));
  expect_line(std::string_view(text).substr(0, newline),
              ",\"backend\":\"sqlite\",\"total_wall_us\":2500123,\"applied_count\":3,\"applied_versions\":"
              "\"89,90,91\"}");
  // The 2 takes off both newlines, the one between the lines and the final one.
  expect_line(std::string_view(text).substr(newline + 1, text.size() - newline - 2),
              ",\"backend\":\"postgres\",\"total_wall_us\":0,\"applied_count\":0,\"applied_versions\":\"\"}");
}

TEST_F(TimingLogTest, ReplacesEveryPidPlaceholder) {
  set_log(dir_.file("run-{pid}-x-{pid}.log"));
  log_migration_timing({"1", std::chrono::nanoseconds(0), "sqlite", 1});
  EXPECT_FALSE(read(dir_.file("run-" + pid() + "-x-" + pid() + ".log")).empty());
}

TEST_F(TimingLogTest, IsSilentWhenUnsetOrUnwritable) {
  log_migration_timing(
      {"1", std::chrono::nanoseconds(0), "sqlite", 1});  // unset: nothing to check but no crash
  set_log(dir_.file("no/such/dir/mt.log"));
  log_migration_timing({"1", std::chrono::nanoseconds(0), "sqlite", 1});
  // O_CREAT makes the file but no missing parent directory, so the open fails and leaves nothing
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("no")));
}

TEST_F(TimingLogTest, AnEmptyValueNamesAFileOfTheWorkingDirectory) {
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // Empty differs from unset: getenv returns a non-null pointer, and the name becomes just "." and
  // the process id.
  set_log("");
  log_migration_timing({"7", std::chrono::nanoseconds(0), "sqlite", 1});
  // The working directory belongs to the whole process, so it is restored before the check.
  std::filesystem::current_path(previous);
  EXPECT_FALSE(read(dir_.file("." + pid())).empty());
}

}  // namespace
}  // namespace morva::persist::store
