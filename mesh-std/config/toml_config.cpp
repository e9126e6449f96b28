// Reading a `Config` from a TOML document: the root keys `mesh` and `interfaces`, each key's kind
// and range checked exactly, the positions of offending values in every message.
//
// Invariants: the document reader (toml_document) gives the tree or its syntax error, never both;
// interface entries are taken in the order of the text, because interface ids are positions.
// Not here: file reading and format choice (config_file.cpp), TOML syntax.
#include "mesh-std/config/toml_config.hpp"

#include "mesh-std/config/toml_document.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace morva::mesh {

namespace {

std::string at(const TomlPosition& position) {
  if (position.line == 0) return {};
  return fmt::format(" at line {} column {}", position.line, position.column);
}

std::string_view kind_name(TomlKind kind) {
  switch (kind) {
    case TomlKind::table:
      return "a table";
    case TomlKind::array:
      return "an array";
    case TomlKind::string:
      return "a string";
    case TomlKind::integer:
      return "an integer";
    case TomlKind::floating:
      return "a float";
    case TomlKind::boolean:
      return "a boolean";
    case TomlKind::local_date:
      return "a date";
    case TomlKind::local_time:
      return "a time";
    case TomlKind::offset_date_time:
    case TomlKind::local_date_time:
      return "a date-time";
  }
  return "nothing";
}

// Reads the keys of one table into a record; the first refusal is kept.
class TableReader {
 public:
  TableReader(const TomlValue& table, std::string path) : table_(table), path_(std::move(path)) {}

  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

  void boolean(std::string_view key, bool& out) {
    if (auto v = get(key, TomlKind::boolean, "a boolean")) out = v->boolean;
  }
  void boolean(std::string_view key, std::optional<bool>& out) {
    if (auto v = get(key, TomlKind::boolean, "a boolean")) out = v->boolean;
  }
  void text(std::string_view key, std::string& out) {
    if (auto v = get(key, TomlKind::string, "a string")) out = v->text;
  }
  void text(std::string_view key, std::optional<std::string>& out) {
    if (auto v = get(key, TomlKind::string, "a string")) out = v->text;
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
    const TomlValue* node = table_.find(key);
    if (node == nullptr) return;
    if (node->kind == TomlKind::floating) {
      out = node->floating;
    } else if (node->kind == TomlKind::integer) {
      out = static_cast<double>(node->integer);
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

  const TomlValue* get(std::string_view key, TomlKind kind, std::string_view expected) {
    if (error_) return nullptr;
    const TomlValue* node = table_.find(key);
    if (node == nullptr) return nullptr;
    if (node->kind != kind) {
      refuse(*node, key, expected);
      return nullptr;
    }
    return node;
  }

  std::optional<std::int64_t> ranged(std::string_view key, std::int64_t minimum, std::int64_t maximum) {
    const TomlValue* node = get(key, TomlKind::integer, "an integer");
    if (node == nullptr) return std::nullopt;
    const std::int64_t value = node->integer;
    if (value < minimum || value > maximum) {
      error_ = fmt::format("invalid value for `{}.{}`: {} is out of range ({} to {}){}", path_, key, value,
                           minimum, maximum, at(node->position));
      return std::nullopt;
    }
    return value;
  }

  void refuse(const TomlValue& node, std::string_view key, std::string_view expected) {
    error_ = fmt::format("invalid type for `{}.{}`: expected {}, found {}{}", path_, key, expected,
                         kind_name(node.kind), at(node.position));
  }

  const TomlValue& table_;
  std::string path_;
  std::optional<std::string> error_;
};

std::optional<std::string> read_mesh(const TomlValue& table, MeshConfig& mesh) {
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

std::optional<std::string> read_interface(const TomlValue& table, const std::string& name,
                                          InterfaceConfig& out) {
  const std::string path = "interfaces." + name;
  if (table.find("type") == nullptr)
    return fmt::format("missing field `type` in `{}`{}", path, at(table.position));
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
  r.integer("max_connections_per_client", out.max_connections_per_client, 1);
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

}  // namespace

std::expected<Config, TomlConfigError> parse_toml_config(std::string_view text) {
  auto parsed = parse_toml_document(text);
  if (!parsed)
    return std::unexpected(TomlConfigError{parsed.error().description + at(parsed.error().position), true});
  const TomlValue& root = *parsed;
  Config config;
  if (const TomlValue* mesh = root.find("mesh")) {
    if (mesh->kind != TomlKind::table) {
      return std::unexpected(
          TomlConfigError{fmt::format("invalid type for `mesh`: expected a table, found {}{}",
                                      kind_name(mesh->kind), at(mesh->position))});
    }
    if (auto error = read_mesh(*mesh, config.mesh)) return std::unexpected(TomlConfigError{*error});
  }
  const TomlValue* entries = root.find("interfaces");
  if (entries == nullptr) return config;
  if (entries->kind != TomlKind::table) {
    return std::unexpected(
        TomlConfigError{fmt::format("invalid type for `interfaces`: expected a table, found {}{}",
                                    kind_name(entries->kind), at(entries->position))});
  }
  // Table entries keep the order of the text.
  for (std::size_t k = 0; k < entries->items.size(); ++k) {
    const std::string& name = entries->keys[k];
    const TomlValue& entry = entries->items[k];
    if (entry.kind != TomlKind::table) {
      return std::unexpected(
          TomlConfigError{fmt::format("invalid type for `interfaces.{}`: expected a table, found {}{}", name,
                                      kind_name(entry.kind), at(entry.position))});
    }
    InterfaceConfig interface;
    if (auto error = read_interface(entry, name, interface)) return std::unexpected(TomlConfigError{*error});
    config.interfaces.emplace_back(name, std::move(interface));
  }
  return config;
}

}  // namespace morva::mesh
