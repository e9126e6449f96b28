// Files that hold key material: whole-file reads into wiping buffers and moving an unusable file
// aside. Writing secret files and making private directories are base/secret_file's; its names
// are visible here unqualified.
//
// Invariants: nothing is overwritten by `move_aside`.
// Not here: encryption, file naming rules.
#pragma once

#include "base/bytes.hpp"
#include "base/secret_file.hpp"
#include "morva-crypto/primitives.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace morva::keyring {

// The text of a system error as the keyring shows it: "No such file or directory (os error 2)".
[[nodiscard]] std::string system_error_text(const std::error_code& error);

// The whole content of `path` in a wiping buffer. A missing file is `errc::no_such_file_or_directory`.
// A file whose mode lets group or others at it is read all the same, with a WARN under
// morva_keyring::storage naming the path and the mode.
[[nodiscard]] std::expected<crypto::SecretBytes, std::error_code> read_file(
    const std::filesystem::path& path);

// True when the metadata of `path` can be read.
[[nodiscard]] bool path_metadata_readable(const std::filesystem::path& path);

// Renames `path` to the first name not taken among "{path}.{suffix}", "{path}.2.{suffix}",
// "{path}.3.{suffix}", ... (up to 999), never replacing a file; returns the new path.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> move_aside(
    const std::filesystem::path& path, std::string_view suffix);

}  // namespace morva::keyring
