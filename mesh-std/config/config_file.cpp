// The configuration directory search and the reading of one configuration file: whole-file read
// as UTF-8, the choice between TOML and the INI dialect, and the wrapping of reader messages.
//
// Invariants: the search only tests markers and creates nothing; a text that is TOML but holds a
// bad value is reported as TOML, never re-read as INI (where every TOML key is unknown and the
// defaults would silently result); nothing is cached between calls.
// Not here: the readers, the storage directory rule (the builder).
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "mesh-std/config/config.hpp"
#include "mesh-std/config/ini_config.hpp"
#include "mesh-std/config/toml_config.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace morva::mesh {

namespace {

bool is_marker(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);  // follows symbolic links
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::filesystem::path join_path(const std::filesystem::path& left, const std::filesystem::path& right) {
  const std::string& r = right.native();
  if (!r.empty() && r.front() == '/') return right;
  const std::string& l = left.native();
  if (l.empty() || l.back() == '/') return std::filesystem::path(l + r);
  return std::filesystem::path(l + "/" + r);
}

std::filesystem::path find_config_dir(const std::filesystem::path& system_dir,
                                      const std::optional<std::string>& home) {
  if (is_marker(join_path(system_dir, "config"))) return system_dir;
  const std::filesystem::path base = home ? std::filesystem::path(*home) : std::filesystem::path(".");
  const std::filesystem::path user = join_path(base, ".config/mesh");
  if (is_marker(join_path(user, "config"))) return user;
  return join_path(base, ".mesh");
}

std::filesystem::path find_config_dir() {
  const char* home = std::getenv("HOME");
  return find_config_dir("/etc/mesh", home != nullptr ? std::optional<std::string>(home) : std::nullopt);
}

std::expected<Config, StackError> load_config(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(StackError::config("Failed to read config: " + text.error()));
  if (path.filename().extension() == ".toml") {
    auto config = parse_toml_config(*text);
    if (!config)
      return std::unexpected(StackError::config("Failed to parse TOML config: " + config.error().message));
    return std::move(*config);
  }
  if (text->find("[[") != std::string::npos) {
    auto config = parse_ini_config(*text);
    if (!config)
      return std::unexpected(StackError::config("Failed to parse INI config: " + config.error().message()));
    return std::move(*config);
  }
  auto toml = parse_toml_config(*text);
  if (toml) return std::move(*toml);
  if (!toml.error().is_syntax)
    return std::unexpected(StackError::config("Failed to parse TOML config: " + toml.error().message));
  auto ini = parse_ini_config(*text);
  if (!ini) return std::unexpected(StackError::config("Failed to parse config: " + ini.error().message()));
  return std::move(*ini);
}

}  // namespace morva::mesh
