// Small parts the mesh host stack shares: the node clock, the atomic whole-file write of the
// stores, hexadecimal forms of hashes, the transport identity file, and the interface a
// persisting table store offers the driver.
//
// Invariants: a file written by `write_atomic` is replaced whole through a sibling temporary file
// created with mode 0600, or left as it was; nothing is synchronised to disk (these are written
// under the node lock). Files that hold private keys go through `write_secret` instead, which
// also syncs them and never leaves a copy of the key under another name.
// Not here: the formats of the known-destination, packet-hash and ratchet stores.
#pragma once

#include "base/bytes.hpp"
#include "base/secret_file.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/transport/storage.hpp"
#include "mesh-std/driver/stack_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace morva::mesh {

// Whole milliseconds since `start` on the monotonic clock.
[[nodiscard]] std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);
// Whole milliseconds since the UNIX epoch on the wall clock; 0 for a clock set before it.
[[nodiscard]] std::uint64_t unix_now_ms();

namespace storage {

// The path with its extension replaced by "tmp" ("x.bin" → "x.tmp", "known_destinations" →
// "known_destinations.tmp").
[[nodiscard]] std::filesystem::path temp_path_for(const std::filesystem::path& path);
// Writes `data` to the temporary path (created 0600, truncated) and renames it over `path`.
// Errors (storage kind): "Failed to write temp file: {}", "Failed to rename temp file: {}".
[[nodiscard]] std::expected<void, StackError> write_atomic(const std::filesystem::path& path, ByteView data);
// Writes a file of private keys: a fresh temporary name beside `path` created exclusively with
// mode 0600, synced, renamed over `path`, then the directory synced. On failure the temporary
// file is removed and `path` is as it was. Errors (storage kind): "Failed to write temp file: {}",
// "Failed to rename temp file: {}".
[[nodiscard]] std::expected<void, StackError> write_secret(const std::filesystem::path& path, ByteView data);
// Makes `dir` (and missing parents) a directory only this user can enter: created 0700, or
// tightened to 0700 when it exists with wider modes and is ours; refused when another user owns
// it.
[[nodiscard]] std::expected<void, PrivateDirectoryError> private_directory(const std::filesystem::path& dir);
[[nodiscard]] std::string to_hex(ByteView bytes);

}  // namespace storage

[[nodiscard]] std::string hex_of_hash(const Hash16& hash);
[[nodiscard]] std::string short_hex_of_hash(const Hash16& hash);

// The 64-byte transport identity file (X25519 secret, Ed25519 seed). `save` makes the directory
// private and writes with `storage::write_secret`.
struct FileIdentityStore {
  // Nothing for a missing file or one of the wrong size (warned); otherwise the failure's text
  // (`Text` kind), which callers frame.
  [[nodiscard]] static std::expected<std::optional<MeshIdentity>, StackError> load(
      const std::filesystem::path& path);
  [[nodiscard]] static std::expected<void, StackError> save(const std::filesystem::path& path,
                                                            const MeshIdentity& identity);
};

// A table store that keeps some tables on disk; the driver flushes it on its flush interval, with
// the node locked (never at shutdown).
class PersistentStorage : public Storage {
 public:
  // Writes what changed since the last flush; reports failures itself.
  virtual void flush() = 0;
};

}  // namespace morva::mesh
