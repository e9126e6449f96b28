// `NodeBuilder`: collects the settings of one mesh node host and builds a ready, not yet started
// `MeshNode`: effective configuration, storage directory, transport identity (loaded or created),
// the node core with its table store, and the driver handle.
//
// Invariants: building is synchronous and does blocking file I/O on the calling thread; the
// storage directory is created 0700 and the identity file 0600 (it holds the private keys).
// Not here: starting interfaces (`MeshNode::start`), reading configuration files, the file
// formats of the persisted tables (the store factory supplies the store).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh-std/driver/mesh_node.hpp"

namespace morva::mesh {

struct MeshConfig {
  std::string instance_name = "default";
  std::optional<std::string> storage_path;
  bool enable_transport = true;
  bool shared_instance = false;
  bool respond_to_probes = false;
  std::uint64_t flush_interval_secs = 3600;
  std::uint64_t control_channel_capacity = 256;
  std::uint64_t data_channel_capacity = 128;
  std::optional<std::uint64_t> keepalive_interval;
};

struct Config {
  MeshConfig mesh;
  std::vector<std::pair<std::string, InterfaceConfig>> interfaces;  // in file order
};

// Opens the node's table store in the storage directory; `unix_now_ms` is the wall-clock time of
// node time 0. The default keeps the tables in memory only.
using StoreFactory = std::function<std::expected<std::unique_ptr<Storage>, StackError>(
    const std::filesystem::path& storage_dir, std::uint64_t unix_now_ms)>;

class NodeBuilder {
 public:
  NodeBuilder& identity(MeshIdentity identity);
  NodeBuilder& config(Config config);
  NodeBuilder& storage_path(std::filesystem::path path);
  NodeBuilder& instance_name(std::string name);
  NodeBuilder& shared_instance(bool share);
  NodeBuilder& connect_to_shared_instance(std::string instance);
  NodeBuilder& enable_transport(bool enable);
  NodeBuilder& flush_interval_secs(std::uint64_t seconds);
  NodeBuilder& control_channel_capacity(std::uint64_t capacity);
  NodeBuilder& data_channel_capacity(std::uint64_t capacity);
  NodeBuilder& keepalive_interval(std::uint64_t seconds);
  NodeBuilder& event_channels(bool enabled);
  NodeBuilder& store_factory(StoreFactory factory);
  // Interface entries; an IPv6 address is kept as text without brackets.
  NodeBuilder& add_tcp_client(const std::string& ip, std::uint16_t port);
  NodeBuilder& add_tcp_server(const std::string& ip, std::uint16_t port);
  NodeBuilder& add_udp(const std::string& listen_ip, std::uint16_t listen_port, const std::string& forward_ip,
                       std::uint16_t forward_port);
  NodeBuilder& add_interface(InterfaceConfig config);

  // Errors (storage kind): "Failed to create storage dir: {}", "failed to load identity: {}",
  // "failed to save identity: {}"; configuration kind for a zero channel capacity.
  [[nodiscard]] std::expected<std::unique_ptr<MeshNode>, StackError> build();

 private:
  std::optional<MeshIdentity> identity_;
  std::optional<Config> config_;
  std::optional<std::filesystem::path> storage_path_;
  std::optional<std::string> instance_name_;
  std::optional<bool> shared_instance_;
  std::optional<std::string> connect_to_shared_instance_;
  std::optional<bool> enable_transport_;
  std::optional<std::uint64_t> flush_interval_secs_;
  std::optional<std::uint64_t> control_channel_capacity_;
  std::optional<std::uint64_t> data_channel_capacity_;
  std::optional<std::uint64_t> keepalive_interval_;
  std::vector<InterfaceConfig> interfaces_;
  bool event_channels_ = true;
  StoreFactory store_factory_;
};

// The configuration directory of the host: $XDG_CONFIG_HOME/mesh, else ~/.config/mesh.
[[nodiscard]] std::filesystem::path default_config_dir();

}  // namespace morva::mesh
