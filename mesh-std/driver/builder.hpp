// `NodeBuilder`: collects the settings of one mesh node host and builds a ready, not yet started
// `MeshNode`: effective configuration, storage directory, transport identity (loaded or created),
// the node core with its table store, and the driver handle.
//
// Invariants: building is synchronous and does blocking file I/O on the calling thread; the
// storage directory is created 0700 when it is made here and the identity file 0600 (it holds
// the private keys).
// Not here: starting interfaces (`MeshNode::start`), the configuration readers (config/), the
// file formats of the persisted tables (storage/).
#pragma once

#include "mesh-std/config/config.hpp"
#include "mesh-std/driver/mesh_node.hpp"
#include "mesh-std/interfaces/auto_interface.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::mesh {

// Opens the node's table store in the storage directory; `unix_now_ms` is the wall-clock time of
// node time 0. The default is the file storage of the mesh tables in that directory.
using StoreFactory = std::function<std::expected<std::unique_ptr<Storage>, StackError>(
    const std::filesystem::path& storage_dir, std::uint64_t unix_now_ms)>;

class NodeBuilder {
 public:
  NodeBuilder& identity(MeshIdentity identity);
  NodeBuilder& config(Config config);
  // A configuration file, read at build unless a `config` was given; a path that does not exist
  // leaves the defaults.
  NodeBuilder& config_path(std::filesystem::path path);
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
  // Completed incoming resources are proved or refused by the host (MeshNode::prove_resource).
  NodeBuilder& hold_resource_proofs(bool hold);
  NodeBuilder& store_factory(StoreFactory factory);
  // Interface entries; a client's IPv6 address is kept as text without brackets, a server's is
  // put in brackets (its entry is parsed with the port). A server given no share per client address
  // keeps the listener's own.
  NodeBuilder& add_tcp_client(const std::string& ip, std::uint16_t port);
  NodeBuilder& add_tcp_server(const std::string& ip, std::uint16_t port,
                              std::optional<std::uint64_t> max_connections_per_client = std::nullopt);
  NodeBuilder& add_udp(const std::string& listen_ip, std::uint16_t listen_port, const std::string& forward_ip,
                       std::uint16_t forward_port);
  // "AutoInterface" with the settings' keys; the group id as text (invalid UTF-8 replaced by U+FFFD).
  NodeBuilder& add_auto(const AutoInterfaceConfig& config);
  NodeBuilder& add_interface(InterfaceConfig config);

  // Errors: those of `load_config`; (storage kind) "Failed to create storage dir: {}",
  // "failed to load identity: {}", "failed to save identity: {}"; configuration kind for a zero
  // channel capacity.
  [[nodiscard]] std::expected<std::unique_ptr<MeshNode>, StackError> build();

 private:
  std::optional<MeshIdentity> identity_;
  std::optional<Config> config_;
  std::optional<std::filesystem::path> config_path_;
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
  bool hold_resource_proofs_ = false;
  StoreFactory store_factory_;
};

}  // namespace morva::mesh
