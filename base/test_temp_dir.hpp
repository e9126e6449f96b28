// Temporary directories for tests, so that a run leaves nothing behind in the system's temporary
// directory. Test binaries only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace morva::test {

namespace detail {

inline void remove_tree(const std::filesystem::path& path) {
  std::error_code ignored;
  // A test may have taken its own access away; the owner gets it back to remove the tree.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path, ignored);
}

// The directories to remove when the test binary exits, after every test has run.
class RemovedAtExit {
 public:
  static RemovedAtExit& instance() {
    static RemovedAtExit removed;
    return removed;
  }
  void add(std::filesystem::path path) {
    const std::lock_guard lock(mutex_);
    paths_.push_back(std::move(path));
  }
  ~RemovedAtExit() {
    for (const auto& path : paths_) remove_tree(path);
  }

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> paths_;
};

}  // namespace detail

// A new directory `<prefix>-XXXXXX` of its own, removed with everything in it when this goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "morva-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { detail::remove_tree(path_); }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A new, empty directory `<name>-XXXXXX` that lasts until the test binary exits, for what outlives
// the scope that made it (a node handed its storage path, say).
inline std::filesystem::path temp_dir_until_exit(std::string_view name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
  detail::RemovedAtExit::instance().add(pattern);
  return pattern;
}

}  // namespace morva::test
