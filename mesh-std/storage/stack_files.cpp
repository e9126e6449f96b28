// The node clock, atomic file replacement, hex forms and the transport identity file.
#include "mesh-std/storage/stack_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/encoding.hpp"
#include "mesh-core/log.hpp"

#include <spdlog/logger.h>

namespace morva::mesh {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

namespace storage {

std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension("tmp");
  return temp;
}

std::expected<void, StackError> write_atomic(const std::filesystem::path& path, ByteView data) {
  const std::filesystem::path temp = temp_path_for(path);
  // 0600 from creation: an existing temp file is replaced rather than reused with its mode.
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(StackError::storage("Failed to write temp file: " + std::string(std::strerror(errno))));
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(StackError::storage("Failed to write temp file: " + std::string(std::strerror(error))));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    return std::unexpected(StackError::storage("Failed to write temp file: " + std::string(std::strerror(errno))));
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) return std::unexpected(StackError::storage("Failed to rename temp file: " + ec.message()));
  return {};
}

std::string to_hex(ByteView bytes) { return hex_encode(bytes); }

}  // namespace storage

std::string hex_of_hash(const Hash16& hash) { return hex_encode(hash); }
std::string short_hex_of_hash(const Hash16& hash) { return hex_encode(ByteView(hash).first(8)); }

std::expected<std::optional<MeshIdentity>, std::string> FileIdentityStore::load(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return std::unexpected(ec.message());
    return std::optional<MeshIdentity>{};
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (size != 64) {
    mesh_logger("mesh_std::storage").warn("transport_identity has wrong size: {} (expected {})", size, 64);
    return std::optional<MeshIdentity>{};
  }
  std::ifstream in(path, std::ios::binary);
  Bytes bytes(64);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), 64)) return std::unexpected("failed to read " + path.string());
  auto identity = MeshIdentity::from_private_key_bytes(bytes);
  std::fill(bytes.begin(), bytes.end(), 0);
  if (!identity) return std::unexpected(identity.error().message());
  return std::optional<MeshIdentity>{std::move(*identity)};
}

std::expected<void, std::string> FileIdentityStore::save(const std::filesystem::path& path,
                                                         const MeshIdentity& identity) {
  auto secret = identity.private_key_bytes();
  if (!secret) return std::unexpected(secret.error().message());
  auto written = storage::write_atomic(path, ByteView(secret->data(), secret->size()));
  if (!written) return std::unexpected(written.error().detail());
  return {};
}

}  // namespace morva::mesh
