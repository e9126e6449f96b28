// Files that hold key material: private directories, whole-file reads into wiping buffers,
// crash-safe writes with mode 0600 from creation, and moving an unusable file aside.
//
// Invariants: a secret file never exists with wider permissions than 0600, not even for a
// moment (the temporary file is created O_EXCL with 0600 and fchmod'ed before any byte is
// written); the target is only ever replaced by rename of a complete, fsync'ed file, and the
// directory is fsync'ed after the rename. Temporary names are unique per write (process id and a
// counter), so concurrent writers never share one. Nothing is overwritten by `move_aside` or by a
// `KeepExisting` write.
// Not here: encryption, file naming rules, logging.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/bytes.hpp"
#include "morva-crypto/primitives.hpp"

namespace morva::keyring {

// The text of a system error as the keyring shows it: "No such file or directory (os error 2)".
[[nodiscard]] std::string system_error_text(const std::error_code& error);

// Creates `dir` and its missing parents with mode 0700. Existing directories are left as they
// are; an existing non-directory is ENOTDIR. An empty path is the current directory.
[[nodiscard]] std::expected<void, std::error_code> create_private_directories(
    const std::filesystem::path& dir);

// The whole content of `path` in a wiping buffer. A missing file is `errc::no_such_file_or_directory`.
[[nodiscard]] std::expected<crypto::SecretBytes, std::error_code> read_file(
    const std::filesystem::path& path);

// True when the metadata of `path` can be read.
[[nodiscard]] bool path_metadata_readable(const std::filesystem::path& path);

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
// "{target file name}.{pid}-{n}.tmp". On failure the temporary file is removed and an earlier
// target is untouched.
[[nodiscard]] std::expected<void, SecretWriteError> write_secret_file(const std::filesystem::path& target,
                                                                      ByteView content, ReplaceMode mode);

// Renames `path` to the first name not taken among "{path}.{suffix}", "{path}.2.{suffix}",
// "{path}.3.{suffix}", ... (up to 999), never replacing a file; returns the new path.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> move_aside(
    const std::filesystem::path& path, std::string_view suffix);

}  // namespace morva::keyring
