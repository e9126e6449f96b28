// Reading key files and moving them aside, over POSIX calls.
#include "morva-keyring/storage/secret_file.hpp"

#include "base/os_error.hpp"
#include "morva-keyring/keyring_log.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morva::keyring {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::string system_error_text(const std::error_code& error) { return os_error_text(error); }

std::expected<crypto::SecretBytes, std::error_code> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // Key material that others on the machine may read (or replace) is no secret any more; said
  // every time it is read, as ssh does, but still read: a host may have its reasons.
  if ((st.st_mode & 077) != 0) {
    log_event(LOG_STORAGE, LogLevel::Warn,
              "key file is accessible by group or others; restrict it to its owner (chmod 600)",
              {{"path", path.string()}, {"mode", fmt::format("{:04o}", st.st_mode & 07777)}});
  }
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
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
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
