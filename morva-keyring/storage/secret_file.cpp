// Secret files over POSIX calls (open/fchmod/fsync/rename/renameat2), which give the modes and
// the durability that std::filesystem does not.
#include "base/os_error.hpp"
#include "morva-keyring/storage/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace morva::keyring {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now and reports the error close gives (a deferred write error on some filesystems).
  std::error_code close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return last_error();
    return {};
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, ByteView content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code fsync_directory(const std::filesystem::path& dir) {
  std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : dir;
  Fd fd(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

// Renames without replacing; falls back to link+unlink where renameat2 is not supported.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

std::filesystem::path unique_temp_path(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  std::string name = target.filename().string();
  name += '.';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  name += ".tmp";
  return target.parent_path() / name;
}

}  // namespace

std::string system_error_text(const std::error_code& error) { return os_error_text(error); }

std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  if (errno != ENOENT) return std::unexpected(last_error());
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = create_private_directories(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // raced
    return std::unexpected(last_error());
  }
  // The umask may have taken owner bits away; 0700 is what a key directory must be.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<crypto::SecretBytes, std::error_code> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // Sized from fstat plus one byte, so a file that grew is noticed; growth copies into a new
  // wiping buffer rather than reallocating an ordinary one.
  crypto::SecretBytes buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      crypto::SecretBytes bigger(buffer.size() * 2);
      std::copy(buffer.data(), buffer.data() + used, bigger.data());
      buffer = std::move(bigger);
    }
    ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return crypto::SecretBytes(ByteView(buffer.data(), used));
}

bool path_metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, SecretWriteError> write_secret_file(const std::filesystem::path& target, ByteView content,
                                                        ReplaceMode mode) {
  using Stage = SecretWriteError::Stage;
  std::filesystem::path temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
    temp = unique_temp_path(target);
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw_fd < 0 && errno != EEXIST) break;  // a leftover of a dead process: try the next name
  }
  if (raw_fd < 0) return std::unexpected(SecretWriteError{Stage::Write, last_error()});
  Fd fd(raw_fd);
  const auto fail = [&](Stage stage, std::error_code error) {
    ::unlink(temp.c_str());
    return std::unexpected(SecretWriteError{stage, error});
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(Stage::Write, last_error());
  if (auto error = write_all(fd.get(), content)) return fail(Stage::Write, error);
  if (::fsync(fd.get()) != 0) return fail(Stage::Write, last_error());
  if (auto error = fd.close()) return fail(Stage::Write, error);

  if (mode == ReplaceMode::Replace) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(Stage::Rename, last_error());
  } else if (auto error = rename_no_replace(temp, target)) {
    return fail(Stage::Rename, error);
  }
  if (auto error = fsync_directory(target.parent_path()))
    return std::unexpected(SecretWriteError{Stage::Rename, error});
  return {};
}

std::expected<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& path,
                                                                 std::string_view suffix) {
  for (int n = 1; n < 1000; ++n) {
    std::filesystem::path candidate = path;
    candidate += n == 1 ? "." + std::string(suffix) : "." + std::to_string(n) + "." + std::string(suffix);
    std::error_code error = rename_no_replace(path, candidate);
    if (!error) {
      if (auto synced = fsync_directory(path.parent_path())) return std::unexpected(synced);
      return candidate;
    }
    if (error != std::errc::file_exists) return std::unexpected(error);
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace morva::keyring
