// The checked steps of test support: a write that meets a full disk, and a failed step of each
// error form, stop with the step's name and the error's words instead of going on.
#include "base/test_must.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva::test {
namespace {

// The message a failed step throws, or "" when it did not throw.
template <class Step>
std::string thrown_by(Step&& step) {
  try {
    step();
  } catch (const StepFailed& failed) {
    return failed.what();
  }
  return "";
}

TEST(TestMust, AWriteThatMeetsAFullDiskFailsNamingTheFile) {
  EXPECT_EQ(thrown_by([] { (void)write_file("/dev/full", std::string(1 << 16, 'x')); }),
            "writing /dev/full: No space left on device");
  EXPECT_EQ(thrown_by([] { (void)write_file("/nonexistent-dir/cert.pem", "pem"); }),
            "writing /nonexistent-dir/cert.pem: No such file or directory");
  const std::filesystem::path written = std::filesystem::temp_directory_path() / "morva-test-must-written";
  EXPECT_EQ(thrown_by([&] { (void)write_file(written, "pem"); }), "");
  std::filesystem::remove(written);
}

struct MethodError {
  std::string message() const { return "by method"; }
};
struct MemberError {
  std::string message = "by member";
};
enum class CodeError : int { Refused = 3 };

TEST(TestMust, AFailedStepNamesItselfAndItsErrorInEachForm) {
  EXPECT_EQ(thrown_by([] { (void)must(std::expected<int, MethodError>(std::unexpect), "opening"); }),
            "opening: by method");
  EXPECT_EQ(thrown_by([] { (void)must(std::expected<int, MemberError>(std::unexpect), "opening"); }),
            "opening: by member");
  EXPECT_EQ(thrown_by([] { must(std::expected<void, std::string>(std::unexpect, "by text"), "opening"); }),
            "opening: by text");
  EXPECT_EQ(thrown_by([] {
              (void)must(std::expected<int, CodeError>(std::unexpect, CodeError::Refused), "opening");
            }),
            "opening: error 3");
  EXPECT_EQ(thrown_by([] { (void)must(std::optional<int>(), "finding"); }), "finding: nothing came back");
  EXPECT_EQ(must(std::expected<int, MethodError>(7), "opening"), 7);
}

}  // namespace
}  // namespace morva::test
