// The node clock, atomic file replacement (plain and for secrets), hex forms and the transport
// identity file.
#include "mesh-std/storage/stack_files.hpp"

#include "base/encoding.hpp"
#include "base/os_error.hpp"
#include "base/secret_file.hpp"
#include "base/try.hpp"
#include "mesh-core/log.hpp"

#include <spdlog/logger.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace morva::mesh {

// Supplies clock readings, whole-file replacement and key-file handling that the rest of the
// storage code builds on. Ordinary data goes through a sibling temporary file and a rename, while
// key material is handed to the base library's secret writer and its errors are reworded to the
// same two messages. The identity store sits on top: saving secures the directory before writing
// the key, and loading tells a missing or wrongly sized file (empty optional) from a real failure
// (error).
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would turn into an enormous time, so a clock set before the
  // epoch reads as 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace storage {

// Staying in the same directory keeps the later rename on one file system. Targets that differ in
// extension alone share a temporary name, so their writes must not overlap.
std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension("tmp");
  return temp;
}

std::expected<void, StackError> write_atomic(const std::filesystem::path& path, ByteView data) {
  const std::filesystem::path temp = temp_path_for(path);
  // 0600 from creation: an existing temp file is replaced rather than reused with its mode.
  ::unlink(temp.c_str());
  // The mode applies when the file is created, which is why the old one is unlinked first.
  // O_NOFOLLOW makes the open fail if a symbolic link has appeared under the temporary name since
  // then.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(StackError::storage("Failed to write temp file: " + os_error_text(errno)));
  std::size_t written = 0;
  // A write may take fewer bytes than asked, so the loop resumes at the offset reached. Empty data
  // skips it and installs an empty file.
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it. The code is saved before `close`,
      // which may overwrite errno.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(StackError::storage("Failed to write temp file: " + os_error_text(error)));
    }
    written += static_cast<std::size_t>(n);
  }
  // No sync to disk: ratchet files are written under the node lock on every announce.
  if (::close(fd) != 0) {
    // Some file systems report a delayed write error at close; checking it before the rename keeps
    // incomplete data from replacing the old file.
    return std::unexpected(StackError::storage("Failed to write temp file: " + os_error_text(errno)));
  }
  // Rename swaps the name in one step, so a reader opening `path` gets either the whole old file
  // or the whole new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(StackError::storage("Failed to rename temp file: " + os_error_text(errno)));
  }
  return {};
}

std::expected<void, StackError> write_secret(const std::filesystem::path& path, ByteView data) {
  auto written = write_secret_file(path, data, ReplaceMode::Replace);
  if (written) return {};
  // The stage of the failure picks the prefix, so callers see the same wording as from
  // `write_atomic`.
  const char* what = written.error().stage == SecretWriteError::Stage::Write ? "Failed to write temp file: "
                                                                             : "Failed to rename temp file: ";
  return std::unexpected(StackError::storage(what + os_error_text(written.error().error)));
}

std::expected<void, PrivateDirectoryError> private_directory(const std::filesystem::path& dir) {
  return ensure_private_directory(dir);
}

std::string to_hex(ByteView bytes) { return hex_encode(bytes); }

}  // namespace storage

std::string hex_of_hash(const Hash16& hash) { return hex_encode(hash); }
// Eight bytes at two digits each give 16 characters, the first half of the full form.
std::string short_hex_of_hash(const Hash16& hash) { return hex_encode(ByteView(hash).first(8)); }

std::expected<std::optional<MeshIdentity>, StackError> FileIdentityStore::load(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Absence is a successful result without an identity, so a caller can tell a first start from an
  // unreadable file.
  if (fd < 0 && errno == ENOENT) return std::optional<MeshIdentity>{};
  if (fd < 0) return std::unexpected(StackError::text(os_error_text(errno)));
  crypto::Secret<64> secret;
  std::size_t size = 0;
  std::uint8_t extra[256];
  // Reading goes on to end of file even after 64 bytes, because stopping there would accept a
  // longer file. With 70 bytes, 64 land in `secret`, 6 in `extra`, and the size check sees 70.
  for (;;) {
    // The first 64 bytes go to the wiped buffer; the rest is only counted.
    std::span<std::uint8_t> into = size < 64 ? secret.span().subspan(size) : std::span<std::uint8_t>(extra);
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(StackError::text(os_error_text(error)));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (size != 64) {
    mesh_logger("mesh_std::storage").warn("transport_identity has wrong size: {} (expected {})", size, 64);
    return std::optional<MeshIdentity>{};
  }
  // Content of the right size can still be refused as a key; that is an error, unlike a wrong
  // size, which yields no identity.
  auto identity = MeshIdentity::from_private_key_bytes(secret);
  if (!identity) return std::unexpected(StackError::text(identity.error().message()));
  return std::optional<MeshIdentity>{std::move(*identity)};
}

std::expected<void, StackError> FileIdentityStore::save(const std::filesystem::path& path,
                                                        const MeshIdentity& identity) {
  auto secret = identity.private_key_bytes();
  if (!secret) return std::unexpected(StackError::text(secret.error().message()));
  // The directory is made private before the key is written, and a failure here ends the save with
  // no key on disk.
  if (auto made = storage::private_directory(path.parent_path()); !made)
    return std::unexpected(StackError::text(made.error().message()));
  auto written = storage::write_secret(path, ByteView(secret->data(), secret->size()));
  // `detail()` is passed on rather than `message()`, so the text starts at "Failed to ..." without
  // the storage kind's own prefix.
  if (!written) return std::unexpected(StackError::text(written.error().detail()));
  return {};
}

}  // namespace morva::mesh
