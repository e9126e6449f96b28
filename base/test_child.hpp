// A test that exists only in a child process that a test of the same binary starts of itself,
// with `env` set (and a --gtest_filter naming this test). In any other run it is not registered,
// so an ordinary run neither runs nor skips it; SelfChild starts one. Test binaries only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#define MORVA_CHILD_TEST(suite, name, env)                                                       \
  class suite##_##name##_Child : public ::testing::Test {                                        \
   public:                                                                                       \
    void TestBody() override;                                                                    \
  };                                                                                             \
  [[maybe_unused]] const bool suite##_##name##_registered =                                      \
      std::getenv(env) != nullptr &&                                                             \
      (::testing::RegisterTest(#suite, #name, nullptr, nullptr, __FILE__, __LINE__,              \
                               []() -> ::testing::Test* { return new suite##_##name##_Child; }), \
       true);                                                                                    \
  void suite##_##name##_Child::TestBody()

extern char** environ;

namespace morva::test {

// This test binary started again as a child running `test` (a MORVA_CHILD_TEST), with the
// caller's environment and `env` ("NAME=value" entries), its output appended to `log`; killed
// when dropped.
class SelfChild {
 public:
  SelfChild(const std::string& test, const std::vector<std::string>& env, const std::filesystem::path& log) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("GTEST_")) continue;
      entries.emplace_back(*e);
    }
    entries.insert(entries.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = log.string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  SelfChild(const SelfChild&) = delete;
  SelfChild& operator=(const SelfChild&) = delete;
  ~SelfChild() { kill(); }

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // The exit status once the child ended by itself within `limit`; none while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Sends `number` to the child (a stop, a continue); false once it has ended.
  bool signal(int number) const { return pid_ > 0 && ::kill(pid_, number) == 0; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A `T` in a file a test and its child both map: made there and constructed when `create`, else
// the one the other made. Null when the file cannot be had. Never unmapped: it lives as long as
// the test's process.
template <class T>
T* map_shared(const std::string& path, bool create) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
  if (fd < 0 || (create && ::ftruncate(fd, sizeof(T)) != 0)) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  void* mapped = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return nullptr;
  return create ? new (mapped) T : static_cast<T*>(mapped);
}

// The '|'-separated fields of a child's `env` value ("mode|path|shared file"); none when unset.
inline std::vector<std::string> child_fields(const char* env) {
  std::vector<std::string> fields;
  const char* value = std::getenv(env);
  if (value == nullptr) return fields;
  const std::string_view all(value);
  for (std::size_t from = 0;;) {
    const std::size_t bar = all.find('|', from);
    fields.emplace_back(all.substr(from, bar == std::string_view::npos ? all.npos : bar - from));
    if (bar == std::string_view::npos) return fields;
    from = bar + 1;
  }
}

}  // namespace morva::test
