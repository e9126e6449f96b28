// Secret files over POSIX calls (open/fchmod/fsync/rename/renameat2), which give the modes and
// the durability that std::filesystem does not.
#include "base/secret_file.hpp"

#include "base/os_error.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morva {
namespace {

// Writes a secret through a temporary file in the target's own directory: create, fill, sync,
// close, move onto the target, then sync the directory, so the target name never refers to
// half-written content. A separate path creates directories, or tightens existing ones, so that
// group and others have no access. Failures of system calls become error codes taken from `errno`,
// which has to be read before another call can change it. Descriptors sit in an owning wrapper, so
// early returns close them too.
std::error_code last_error() { return {errno, std::system_category()}; }

std::unexpected<PrivateDirectoryError> os_refusal(std::error_code error) {
  return std::unexpected(PrivateDirectoryError{.kind = PrivateDirectoryError::Kind::Os, .error = error});
}

// One `write` may take only part of the data: of 10 bytes it may accept 4, and the next pass then
// sends the 6 left from offset 4. A signal before any byte is written gives EINTR, and the same
// range is tried again.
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

// For target `keys/a.pem`, process 4120 and counter 7 this gives `keys/a.pem.4120-7.tmp`. Staying
// in the target's directory keeps the later rename within one directory. Relaxed order is enough
// because the counter only has to hand out distinct numbers.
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

// Checks (and if ours, tightens) a directory that exists. The descriptor pins the directory, so
// the mode we judge and the one we change belong to the same inode.
std::expected<void, PrivateDirectoryError> make_existing_private(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_refusal(last_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_refusal(last_error());
  // Mode 0750 leaves 050 and goes on to the owner check; 0700 or 0500 leaves 0 and is accepted
  // unchanged.
  if ((st.st_mode & 077) == 0) return {};
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(PrivateDirectoryError{.kind = PrivateDirectoryError::Kind::ForeignOwner,
                                                 .directory = dir,
                                                 .mode = st.st_mode,
                                                 .owner = st.st_uid});
  }
  if (::fchmod(fd.get(), 0700) != 0) return os_refusal(last_error());
  return {};
}

}  // namespace

std::string PrivateDirectoryError::message() const {
  if (kind == Kind::Os) return os_error_text(error);
  return "directory " + directory.string() + " has mode " + file_mode_text(mode) +
         " and is owned by another user (uid " + std::to_string(owner) + ")";
}

// The mask drops the file type bits: 040755 becomes "0755". Four digits at most and the terminator
// fit the buffer.
std::string file_mode_text(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The member is cleared before the call, so even after a failed close the destructor won't close
// the same number again, which another thread may have been given meanwhile. With nothing open
// this reports success.
std::error_code UniqueFd::close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return last_error();
  return {};
}

std::expected<void, PrivateDirectoryError> ensure_private_directory(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return os_refusal(std::error_code(ENOTDIR, std::system_category()));
    return make_existing_private(dir);
  }
  if (errno != ENOENT) return os_refusal(last_error());
  std::filesystem::path parent = dir.parent_path();
  // The second test ends the climb at the root, whose parent is itself.
  if (!parent.empty() && parent != dir) {
    // Missing parents are made private too; existing ones are the operator's.
    struct stat parent_st{};
    // Any failure recurses, and the recursive call's own `stat` sorts a missing parent from a real
    // error.
    if (::stat(parent.c_str(), &parent_st) != 0) {
      if (auto made = ensure_private_directory(parent); !made) return made;
    } else if (!S_ISDIR(parent_st.st_mode)) {
      return os_refusal(std::error_code(ENOTDIR, std::system_category()));
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return make_existing_private(dir);  // raced with another creator
    return os_refusal(last_error());
  }
  // The umask may have taken owner bits away; 0700 is what a private directory must be.
  if (::chmod(dir.c_str(), 0700) != 0) return os_refusal(last_error());
  return {};
}

std::error_code fsync_directory(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which `open` would reject.
  std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : dir;
  UniqueFd fd(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // `link` fails with EEXIST when `to` exists, so this route doesn't overwrite either.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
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
  UniqueFd fd(raw_fd);
  // Callers pass `last_error()` as an argument, so it is read before `unlink` can change `errno`.
  const auto fail = [&](Stage stage, std::error_code error) {
    ::unlink(temp.c_str());
    return std::unexpected(SecretWriteError{stage, error});
  };
  // The umask can strip bits from the mode given to `open`; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(Stage::Write, last_error());
  if (auto error = write_all(fd.get(), content)) return fail(Stage::Write, error);
  if (::fsync(fd.get()) != 0) return fail(Stage::Write, last_error());
  // Closed before the rename, so a late write error still leaves the target untouched.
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

}  // namespace morva
