// The configuration of one mesh node: `Config` (the node's own `MeshConfig` and its interface
// entries), the search for the configuration directory and the loading of one configuration
// file, written either in TOML or in the INI dialect.
//
// Invariants: a `Config` is a plain value with every default filled in; interface entries keep
// the order in which the file lists them, so interface ids (positions) are the same on every
// run; a configuration file that cannot be read or parsed is an error carrying the reader's
// message with its line, never a silent fall-back to the defaults.
// Not here: the readers themselves (toml_config, ini_config), what the builder and driver do
// with the values.
#pragma once

#include "mesh-std/driver/interface.hpp"
#include "mesh-std/driver/stack_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::mesh {

// The node's own settings; every key is optional in a file and takes the default shown.
struct MeshConfig {
  bool enable_transport = true;
  bool use_implicit_proof = true;  // kept in the record; the node does not read it
  bool shared_instance = false;
  std::string instance_name = "default";
  std::optional<std::string> shared_instance_type;    // kept in the record only
  std::optional<std::string> shared_instance_socket;  // kept in the record only
  bool respond_to_probes = false;
  bool remote_management_enabled = false;   // kept in the record only
  std::optional<std::string> storage_path;  // used as written: neither validated nor normalised
  std::uint64_t flush_interval_secs = 3600;
  std::uint64_t control_channel_capacity = 256;  // at least 1
  std::uint64_t data_channel_capacity = 128;     // at least 1
  std::optional<std::uint64_t> keepalive_interval;

  friend bool operator==(const MeshConfig&, const MeshConfig&) = default;
};

struct Config {
  MeshConfig mesh;
  // Interface name (a label in the file only) and entry, in the order of the file.
  std::vector<std::pair<std::string, InterfaceConfig>> interfaces;

  friend bool operator==(const Config&, const Config&) = default;
};

// The configuration directory: "/etc/mesh" when its "config" is a regular file, else
// "$HOME/.config/mesh" when its "config" is, else "$HOME/.mesh" (HOME unset: "."). Creates nothing.
[[nodiscard]] std::filesystem::path find_config_dir();
// The same search with its inputs given: the system directory and the value of HOME.
[[nodiscard]] std::filesystem::path find_config_dir(const std::filesystem::path& system_dir,
                                                    const std::optional<std::string>& home);

// Joins as the usual path rule does: a "/" only when `left` does not end with one; a `right`
// beginning with "/" replaces `left`.
[[nodiscard]] std::filesystem::path join_path(const std::filesystem::path& left,
                                              const std::filesystem::path& right);

// Reads one configuration file. The extension "toml" selects TOML alone; otherwise a text holding
// "[[" is the INI dialect; otherwise TOML, then the INI dialect when the text is not TOML at all
// (a TOML text with a bad value is reported as such).
// Errors (configuration kind): "Failed to read config: {}", "Failed to parse TOML config: {}",
// "Failed to parse INI config: {}", "Failed to parse config: {}".
[[nodiscard]] std::expected<Config, StackError> load_config(const std::filesystem::path& path);

}  // namespace morva::mesh
