// Reading a `Config` from a TOML document: the root keys `mesh` and `interfaces`, each key's kind
// and range checked exactly, the positions of offending values in every message.
//
// Invariants: the TOML library stays inside this file (no exceptions: its parse result is
// examined); interface entries are taken in the order of their position in the text, because the
// library's table is ordered by name and interface ids are positions.
// Not here: file reading and format choice (config_file.cpp).
#include "mesh-std/config/toml_config.hpp"

#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace morva::mesh {

namespace {

std::string at(const toml::source_region& region) {
  if (region.begin.line == 0) return {};
  return fmt::format(" at line {} column {}", region.begin.line, region.begin.column);
}

std::string_view kind_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// Reads the keys of one table into a record; the first refusal is kept.
class TableReader {
 public:
  TableReader(const toml::table& table, std::string path) : table_(table), path_(std::move(path)) {}

  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

  void boolean(std::string_view key, bool& out) {
    if (auto v = get(key, toml::node_type::boolean, "a boolean")) out = v->as_boolean()->get();
  }
  void boolean(std::string_view key, std::optional<bool>& out) {
    if (auto v = get(key, toml::node_type::boolean, "a boolean")) out = v->as_boolean()->get();
  }
  void text(std::string_view key, std::string& out) {
    if (auto v = get(key, toml::node_type::string, "a string")) out = v->as_string()->get();
  }
  void text(std::string_view key, std::optional<std::string>& out) {
    if (auto v = get(key, toml::node_type::string, "a string")) out = v->as_string()->get();
  }
  template <typename T>
  void integer(std::string_view key, T& out, std::int64_t minimum = 0) {
    if (auto v = ranged(key, minimum, max_of<T>())) out = static_cast<T>(*v);
  }
  template <typename T>
  void integer(std::string_view key, std::optional<T>& out, std::int64_t minimum = 0) {
    if (auto v = ranged(key, minimum, max_of<T>())) out = static_cast<T>(*v);
  }
  void signed8(std::string_view key, std::optional<std::int8_t>& out) {
    if (auto v = ranged(key, -128, 127)) out = static_cast<std::int8_t>(*v);
  }
  void real(std::string_view key, std::optional<double>& out) {
    if (error_) return;
    const toml::node* node = table_.get(key);
    if (node == nullptr) return;
    if (const auto* f = node->as_floating_point()) {
      out = f->get();
    } else if (const auto* i = node->as_integer()) {
      out = static_cast<double>(i->get());
    } else {
      refuse(*node, key, "a float");
    }
  }

 private:
  template <typename T>
  static std::int64_t max_of() {
    // TOML integers are signed 64-bit: an unsigned 64-bit key reaches 2^63 - 1.
    if constexpr (sizeof(T) >= 8) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::numeric_limits<T>::max());
  }

  const toml::node* get(std::string_view key, toml::node_type type, std::string_view expected) {
    if (error_) return nullptr;
    const toml::node* node = table_.get(key);
    if (node == nullptr) return nullptr;
    if (node->type() != type) {
      refuse(*node, key, expected);
      return nullptr;
    }
    return node;
  }

  std::optional<std::int64_t> ranged(std::string_view key, std::int64_t minimum, std::int64_t maximum) {
    const toml::node* node = get(key, toml::node_type::integer, "an integer");
    if (node == nullptr) return std::nullopt;
    const std::int64_t value = node->as_integer()->get();
    if (value < minimum || value > maximum) {
      error_ = fmt::format("invalid value for `{}.{}`: {} is out of range ({} to {}){}", path_, key, value, minimum,
                           maximum, at(node->source()));
      return std::nullopt;
    }
    return value;
  }

  void refuse(const toml::node& node, std::string_view key, std::string_view expected) {
    error_ = fmt::format("invalid type for `{}.{}`: expected {}, found {}{}", path_, key, expected,
                         kind_name(node.type()), at(node.source()));
  }

  const toml::table& table_;
  std::string path_;
  std::optional<std::string> error_;
};

std::optional<std::string> read_mesh(const toml::table& table, MeshConfig& mesh) {
  TableReader r(table, "mesh");
  r.boolean("enable_transport", mesh.enable_transport);
  r.boolean("use_implicit_proof", mesh.use_implicit_proof);
  r.boolean("shared_instance", mesh.shared_instance);
  r.text("instance_name", mesh.instance_name);
  r.text("shared_instance_type", mesh.shared_instance_type);
  r.text("shared_instance_socket", mesh.shared_instance_socket);
  r.boolean("respond_to_probes", mesh.respond_to_probes);
  r.boolean("remote_management_enabled", mesh.remote_management_enabled);
  r.text("storage_path", mesh.storage_path);
  r.integer("flush_interval_secs", mesh.flush_interval_secs);
  // A zero capacity would make an unusable channel: refused while the position is known.
  r.integer("control_channel_capacity", mesh.control_channel_capacity, 1);
  r.integer("data_channel_capacity", mesh.data_channel_capacity, 1);
  r.integer("keepalive_interval", mesh.keepalive_interval);
  return r.error();
}

std::optional<std::string> read_interface(const toml::table& table, const std::string& name, InterfaceConfig& out) {
  const std::string path = "interfaces." + name;
  if (table.get("type") == nullptr) return fmt::format("missing field `type` in `{}`{}", path, at(table.source()));
  TableReader r(table, path);
  r.text("type", out.type);
  r.boolean("enabled", out.enabled);
  r.boolean("outgoing", out.outgoing);
  r.integer("bitrate", out.bitrate);
  r.text("listen_ip", out.listen_ip);
  r.integer("listen_port", out.listen_port);
  r.text("target_host", out.target_host);
  r.integer("target_port", out.target_port);
  r.text("forward_ip", out.forward_ip);
  r.integer("forward_port", out.forward_port);
  r.text("port", out.port);
  r.integer("speed", out.speed);
  r.integer("databits", out.databits);
  r.text("parity", out.parity);
  r.integer("stopbits", out.stopbits);
  r.integer("buffer_size", out.buffer_size, 1);  // sizes a bounded channel
  r.integer("reconnect_interval_secs", out.reconnect_interval_secs);
  r.integer("max_reconnect_tries", out.max_reconnect_tries);
  r.text("group_id", out.group_id);
  r.text("discovery_scope", out.discovery_scope);
  r.integer("discovery_port", out.discovery_port);
  r.integer("data_port", out.data_port);
  r.text("devices", out.devices);
  r.text("ignored_devices", out.ignored_devices);
  r.boolean("multicast_loopback", out.multicast_loopback);
  r.text("networkname", out.networkname);
  r.text("passphrase", out.passphrase);
  r.integer("ifac_size", out.ifac_size);
  r.integer("frequency", out.frequency);
  r.integer("bandwidth", out.bandwidth);
  r.integer("spreading_factor", out.spreading_factor);
  r.integer("coding_rate", out.coding_rate);
  r.signed8("tx_power", out.tx_power);
  r.boolean("flow_control", out.flow_control);
  r.real("airtime_limit_short", out.airtime_limit_short);
  r.real("airtime_limit_long", out.airtime_limit_long);
  r.boolean("csma_enabled", out.csma_enabled);
  return r.error();
}

bool before(const toml::source_region& a, const toml::source_region& b) {
  if (a.begin.line != b.begin.line) return a.begin.line < b.begin.line;
  return a.begin.column < b.begin.column;
}

}  // namespace

std::expected<Config, TomlConfigError> parse_toml_config(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    return std::unexpected(TomlConfigError{std::string(error.description()) + at(error.source()), true});
  }
  const toml::table& root = parsed.table();
  Config config;
  if (const toml::node* mesh = root.get("mesh")) {
    const toml::table* table = mesh->as_table();
    if (table == nullptr) {
      return std::unexpected(TomlConfigError{
          fmt::format("invalid type for `mesh`: expected a table, found {}{}", kind_name(mesh->type()), at(mesh->source()))});
    }
    if (auto error = read_mesh(*table, config.mesh)) return std::unexpected(TomlConfigError{*error});
  }
  const toml::node* interfaces = root.get("interfaces");
  if (interfaces == nullptr) return config;
  const toml::table* entries = interfaces->as_table();
  if (entries == nullptr) {
    return std::unexpected(TomlConfigError{fmt::format("invalid type for `interfaces`: expected a table, found {}{}",
                                                       kind_name(interfaces->type()), at(interfaces->source()))});
  }
  struct Entry {
    const toml::key* key;
    const toml::node* node;
  };
  std::vector<Entry> ordered;
  for (const auto& [key, node] : *entries) ordered.push_back({&key, &node});
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Entry& a, const Entry& b) { return before(a.key->source(), b.key->source()); });
  for (const Entry& entry : ordered) {
    const std::string name(entry.key->str());
    const toml::table* table = entry.node->as_table();
    if (table == nullptr) {
      return std::unexpected(TomlConfigError{fmt::format("invalid type for `interfaces.{}`: expected a table, found {}{}",
                                                         name, kind_name(entry.node->type()), at(entry.node->source()))});
    }
    InterfaceConfig interface;
    if (auto error = read_interface(*table, name, interface)) return std::unexpected(TomlConfigError{*error});
    config.interfaces.emplace_back(name, std::move(interface));
  }
  return config;
}

}  // namespace morva::mesh
