// Files that hold secrets: crash-safe writes with mode 0600 from creation, and directories that
// only their owner can enter.
//
// Invariants: a secret file never exists with wider permissions than 0600, not even for a
// moment (the temporary file is created O_EXCL with 0600 and fchmod'ed before any byte is
// written); the target is only ever replaced by rename of a complete, fsync'ed file, and the
// directory is fsync'ed after the rename. Temporary names are unique per write (process id and a
// counter), so concurrent writers never share one. A `KeepExisting` write never overwrites.
// Not here: encryption, file naming rules, logging.
#pragma once

#include "base/bytes.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace morva {

// An open file descriptor, closed when dropped.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  // Closes now and reports the error close gives (a deferred write error on some filesystems).
  [[nodiscard]] std::error_code close();

 private:
  int fd_;
};

// The permission bits of a file mode as four octal digits, as messages show them: "0755".
[[nodiscard]] std::string file_mode_text(unsigned mode);

// Why a directory could not be made private; `message()` is the exact text.
struct PrivateDirectoryError {
  enum class Kind : std::uint8_t {
    Os,            // a system call failed: "Not a directory (os error 20)"
    ForeignOwner,  // "directory {dir} has mode {octal} and is owned by another user (uid {n})"
  };
  Kind kind;
  std::error_code error{};            // Os
  std::filesystem::path directory{};  // ForeignOwner
  unsigned mode = 0;                  // ForeignOwner: the directory's mode bits
  unsigned owner = 0;                 // ForeignOwner: the owning uid

  [[nodiscard]] std::string message() const;
};

// Makes `dir` a directory only its owner can enter. Missing directories (and missing parents)
// are created with mode 0700. An existing directory with any group or other bit set is
// tightened to 0700 when this process's user owns it and refused when another user does (it
// could read or replace what we put there). An empty path is the current directory, left as
// it is. Errors: `Os` (a failed system call) or `ForeignOwner`.
[[nodiscard]] std::expected<void, PrivateDirectoryError> ensure_private_directory(
    const std::filesystem::path& dir);

enum class ReplaceMode {
  Replace,       // an existing target is replaced atomically
  KeepExisting,  // an existing target wins; the write reports `already_exists`
};

struct SecretWriteError {
  enum class Stage {
    Write,   // creating, filling or syncing the temporary file
    Rename,  // moving it onto the target, or syncing the directory afterwards
  };
  Stage stage;
  std::error_code error;
  [[nodiscard]] bool already_exists() const { return error == std::errc::file_exists; }
};

// Writes `content` to `target` through a fresh temporary file in the same directory, named
// "{target file name}.{pid}-{n}.tmp", then fsyncs the file, renames it onto `target` and fsyncs
// the directory. On failure the temporary file is removed and an earlier target is untouched.
// Safe to call from several threads and processes at once.
[[nodiscard]] std::expected<void, SecretWriteError> write_secret_file(const std::filesystem::path& target,
                                                                      ByteView content, ReplaceMode mode);

// Renames `from` to `to` unless `to` exists (then `errc::file_exists`); falls back to link and
// unlink where the filesystem cannot rename without replacing.
[[nodiscard]] std::error_code rename_no_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to);

// fsync of a directory, so that renames and creations inside it survive a crash.
[[nodiscard]] std::error_code fsync_directory(const std::filesystem::path& dir);

}  // namespace morva
