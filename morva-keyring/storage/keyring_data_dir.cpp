// The key directory rule: MORVA_DATA_DIR, then the XDG user data directory, then ".".
#include "morva-keyring/storage/file_names.hpp"
#include "morva-keyring/storage/secure_blob_storage.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace morva::keyring {
namespace {

// Picks the keyring's directory from the environment afresh on each call and creates nothing.
// keyring_data_dir tries its own variable first, then user_data_dir, which turns to
// password_database_home when HOME is unset or empty; an empty optional hands the choice on to the
// next rule.
std::optional<std::filesystem::path> password_database_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit, and the buffer is then 16384 bytes.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  // pw_dir points into the local buffer, so the path must copy the text before the function
  // returns.
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> user_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr) {
    std::filesystem::path path(xdg);
    // An empty or relative XDG_DATA_HOME counts as unset, and the HOME rule below decides.
    if (path.is_absolute()) return path;
  }
  std::optional<std::filesystem::path> home;
  if (const char* env_home = std::getenv("HOME"); env_home != nullptr && env_home[0] != '\0') {
    home = std::filesystem::path(env_home);
  } else {
    home = password_database_home();
  }
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace

std::filesystem::path keyring_data_dir() {
  if (const char* configured = std::getenv("MORVA_DATA_DIR");
      configured != nullptr && is_valid_utf8(configured)) {
    return std::filesystem::path(configured);
  }
  if (auto data = user_data_dir()) return *data / "morva-verify";
  return ".";
}

}  // namespace morva::keyring
